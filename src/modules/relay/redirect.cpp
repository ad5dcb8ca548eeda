// ACMECHallenger, SecureRedirect and URLRedirect.
#include "modules/acme/acme.h"
#include "modules/relay/handlers.h"
#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "platform/http/reply.h"
#include "platform/http/url.h"

namespace qrytide::relay {
namespace {

void dumpSecureRedirectReq(const http::Request& r) {
  trace::Debugf("[secure-redirect]:\n  X-Forwarded-Proto: '{}'\n  X-Forwarded-For: '{}'\n  TLS: {}\n  Remote Address: {}\n",
                lower(r.header.get("X-Forwarded-Proto")), lower(r.header.get("X-Forwarded-For")), r.tls,
                r.remoteAddr);
}

}  // namespace

Task<Served> ACMECHallenger::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  auto cfg = acme::CertConfig();
  // Without a certificate configuration no challenge can be answered, so the request ends with an
  // empty 500.
  if (!cfg) {
    w->writeHeader(500);
    co_return Served{ResponseSent, w, r};
  }
  // True means the challenge reply has been written, so the chain must stop. Any other request
  // passes on untouched.
  if (co_await cfg->ServeHTTPMagic(*w, *r)) {
    trace::Debugf("[acme-challenger] invoked underlying challender response successfully");
    co_return Served{ResponseSent, w, r};
  }
  co_return Served{ResponseContinue, w, r};
}

Task<Served> SecureRedirect::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  dumpSecureRedirectReq(*r);
  // Only this header decides; r.tls is just logged. A missing header counts as not https and is
  // redirected, while "HTTPS" passes because of the lowering.
  if (lower(r->header.get("X-Forwarded-Proto")) == "https") co_return Served{ResponseContinue, w, r};
  http::Url target;
  target.scheme = "https";
  target.host = r->host;
  target.path = r->url.path;
  // The raw path goes along so that an escaped slash, for instance, stays escaped in the new
  // address.
  target.rawPath = r->url.rawPath;
  target.rawQuery = r->url.rawQuery;
  r->close = true;
  // Headers are set first, since the redirect sends them.
  w->header().set("Connection", "close");
  w->header().set("Server", "Quarrytide");
  (void)co_await http::redirect(*w, *r, target.string(), 301);
  co_return Served{ResponseSent, w, r};
}

std::shared_ptr<URLRedirect> NewURLRedirect(std::string_view address) {
  auto u = http::parseUrl(address);
  // Callers must test for null, which stands for an address that does not parse, has another
  // scheme or names no host.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return nullptr;
  // Only scheme and host are kept, because Serve appends each request's own path and query. A path
  // in the configured address is dropped.
  return std::make_shared<URLRedirect>(u->scheme + "://" + u->host);
}

Task<Served> URLRedirect::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  // The target as the request line gave it; an absolute-form target's own
  // scheme and host are not ours to repeat.
  std::string uri = r->requestUri.starts_with("/") ? r->requestUri : r->url.requestUri();
  (void)co_await http::redirect(*w, *r, destination_ + uri, 302);
  co_return Served{ResponseSent, w, r};
}

}  // namespace qrytide::relay
