// Forwarder and HostRewrite: the request headers the upstream sees.
#include "modules/relay/handlers.h"

#include "modules/trace/trace.h"

namespace qrytide::relay {

namespace {
constexpr std::string_view kProto = "X-Forwarded-Proto";
constexpr std::string_view kFor = "X-Forwarded-For";
}  // namespace

Task<Served> Forwarder::Serve(SessionPtr session, WriterPtr w, RequestPtr r) { co_return *ServeNow(session, w, r); }

std::optional<Served> Forwarder::ServeNow(const SessionPtr& session, const WriterPtr& w, const RequestPtr& r) {
  if (!session) return Served{ResponseError, w, r};
  requireWriterAndRequest(Name(), w, r);
  // Looked at where it is stored: a copy of the std::any would copy its string.
  if (const std::any* pinned = session->FindValue(kProto)) {
    // A later request on the connection gets the first one's values.
    if (const auto* proto = std::any_cast<std::string>(pinned)) r->header.set(kProto, *proto);
    if (auto forwardedFor = session->GetString(kFor); !forwardedFor.empty()) r->header.set(kFor, forwardedFor);
  } else {
    std::string scheme(r->header.get(kProto));
    if (scheme.empty()) scheme = r->tls ? "https" : "http";
    r->header.set(kProto, scheme);
    session->SetValue(std::string(kProto), scheme);
    session->SetValue(std::string(kFor), std::string(r->header.get(kFor)));
  }
  return Served{ResponseContinue, w, r};
}

Task<Served> HostRewrite::Serve(SessionPtr session, WriterPtr w, RequestPtr r) {
  requireWriterAndRequest(Name(), w, r);
  r->header.set("X-Forwarded-Host", original_);
  // The request keeps Host apart from its header map: this is the one Host
  // line the upstream receives.
  r->host = host_;
  co_return Served{ResponseContinue, w, r};
}

}  // namespace qrytide::relay
