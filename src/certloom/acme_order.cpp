// Issuing: the order, its authorizations and challenges, polling with
// Retry-After under the issuance limit, finalization and the chain; also
// revocation, the pre-check and renewal information.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "certloom/acme_impl.h"
#include "platform/base64.h"
#include "platform/http/cookie.h"
#include "platform/ip.h"

namespace qrytide::certloom {

namespace p = platform;
using namespace acme;
using namespace std::chrono_literals;

namespace {

// The first wait between polls and its ceiling; each poll without a
// Retry-After doubles it. The floor keeps a "Retry-After: 0" from spinning.
constexpr p::Clock::duration kPollFirst = 250ms;
// Caps the wait that pollWhile works out itself: 250 ms, 500 ms, 1 s, 2 s, 4 s, then 5 s instead
// of 8 s. A Retry-After from the server is not held to it.
constexpr p::Clock::duration kPollMax = 5s;
constexpr p::Clock::duration kPollFloor = 100ms;

constexpr std::string_view kPemChain = "application/pem-certificate-chain";

// The reply's Retry-After (seconds or an HTTP date), when it has one.
std::optional<p::Clock::duration> retryAfter(const Reply& reply) {
  // A missing header yields nullopt, which tells pollWhile to use its own backoff.
  auto text = reply.header.get("Retry-After");
  if (text.empty()) return std::nullopt;
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must fill the whole value. "120" is 120 seconds, while "12x", a negative number or
  // one too large for long long falls through to the date parser, and from there to nullopt.
  if (ec == std::errc() && end == text.data() + text.size() && seconds >= 0) {
    // At most a day, so 100000 becomes 86400. This also keeps the conversion to the finer clock
    // duration far from overflowing.
    return std::chrono::seconds(std::min<long long>(seconds, 24 * 3600));
  }
  if (auto at = p::http::parseHttpDate(text)) {
    auto left = *at - std::chrono::system_clock::now();
    // A date already past gives a negative remainder, raised here to zero; pollWhile then lifts it
    // to its floor.
    return std::max<p::Clock::duration>(std::chrono::duration_cast<p::Clock::duration>(left), 0s);
  }
  return std::nullopt;
}

// Built outside the awaiting expressions: g++ 12 cannot keep an
// initializer list's array alive across a co_await.
std::vector<std::string> pendingOnly() { return {"pending"}; }
// Used after finalizing, when the authority is still producing the certificate; pendingOnly serves
// the waits before that.
std::vector<std::string> processingOnly() { return {"processing"}; }

// T must be default constructible and known to json::decode. `what` only names the object in the
// error, as in "acme: reading the order".
template <class T>
p::Result<T> decodeReply(const Reply& reply, std::string_view what) {
  T v;
  if (auto st = json::decode(reply.body, v); !st) {
    return p::fail(p::Error::wrap(fmt::format("acme: reading the {}", what), st.error()));
  }
  return v;
}

// Removes the answers of one challenge when its authorization ends.
class PendingAnswer {
 public:
  // Publishes the answer at once, so the object must exist before the authority is told to
  // validate. A null `cert` means an HTTP-01 answer, filed by host and token; otherwise the
  // certificate is filed by host alone.
  PendingAnswer(PendingAnswers& answers, std::string host, std::string token, std::string keyAuth,
                p::CertificatePtr cert)
      : answers_(answers), host_(std::move(host)), token_(std::move(token)), cert_(std::move(cert)) {
    if (cert_) {
      answers_.tlsAlpn[host_] = cert_;
    } else {
      answers_.http[host_][token_] = std::move(keyAuth);
    }
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    // Several orders can have tokens open for one host, so only this token goes. The host's own
    // entry is removed with its last token, which keeps the map from collecting empty hosts.
    if (auto it = answers_.http.find(host_); !cert_ && it != answers_.http.end()) {
      it->second.erase(token_);
      if (it->second.empty()) answers_.http.erase(it);
    }
    // Another order for the host may have put its own certificate in since.
    if (auto it = answers_.tlsAlpn.find(host_); cert_ && it != answers_.tlsAlpn.end() && it->second == cert_) {
      answers_.tlsAlpn.erase(it);
    }
  }

 private:
  // Held by reference, so the answers must outlive this object. In authorize they do, because
  // `self` is declared earlier and therefore released later.
  PendingAnswers& answers_;
  std::string host_, token_;
  p::CertificatePtr cert_;
};

// Polls `url` (POST-as-GET) from the reply it last gave while the object's
// status is one of `busy`, waiting Retry-After or the backoff between polls.
template <class T>
p::Task<p::Result<T>> pollWhile(std::shared_ptr<AcmeIssuer::Impl> self, p::CancelToken ctx, std::string url,
                                Reply reply, std::vector<std::string> busy, p::Deadline deadline,
                                std::string what) {
  // `self` is a parameter held in the coroutine frame, so the Impl stays alive while the poll
  // sleeps or waits for a reply.
  auto backoff = kPollFirst;
  for (;;) {
    // The reply passed in is examined first, so an object that is already finished costs neither a
    // wait nor a request.
    QRY_CO_TRY(auto object, decodeReply<T>(reply, what));
    // Any status outside `busy` ends the loop, "invalid" included. Success here means only that
    // the waiting is over; the caller must still check the status.
    if (std::find(busy.begin(), busy.end(), object.status) == busy.end()) co_return object;
    auto wait = retryAfter(reply).value_or(backoff);
    wait = std::max(wait, kPollFloor);
    // The doubling happens on each round, also one that waited by Retry-After. After two such
    // rounds the next wait of our own is 1 s, not 250 ms.
    backoff = std::min(backoff * 2, kPollMax);
    // Checked before sleeping: with 30 s left and a Retry-After of 60 s the call fails now instead
    // of sleeping past the limit. The wrapped TimeoutError keeps the cause recognizable.
    if (p::steadyClock().now() + wait >= deadline) {
      co_return p::fail(
          p::Error::wrap(fmt::format("acme: the {} was still {} at the time limit", what, object.status),
                         p::TimeoutError()));
    }
    // Cancelling `ctx` ends the sleep with an error, which is returned to the caller.
    QRY_CO_CHECK(co_await p::steadyClock().sleepFor(wait, ctx));
    QRY_CO_TRY(auto next, co_await self->postAsAccount(ctx, url, "", deadline));
    reply = std::move(next);
  }
}

}  // namespace

// Proves control of one name: reads the authorization, picks a challenge, publishes its answer,
// asks the authority to validate and polls until the authorization leaves "pending".
p::Task<p::Status> AcmeIssuer::Impl::authorize(p::CancelToken ctx, std::string url, p::Deadline deadline) {
  auto self = shared_from_this();
  QRY_CO_TRY(auto reply, co_await postAsAccount(ctx, url, "", deadline));
  QRY_CO_TRY(auto authz, decodeReply<Authorization>(reply, "authorization"));
  // The answers are keyed by this lower-case form, whatever case the authority sent.
  std::string name = lower(authz.identifier.value);
  // An authority may hand back an authorization that was proved earlier; then there is nothing to
  // answer.
  if (authz.status == "valid") co_return p::ok();
  if (authz.status != "pending") {
    co_return p::fail(fmt::format("acme: the authorization for {} is {}", name, authz.status));
  }
  const Challenge* chosen = nullptr;
  // The order in the settings decides, not the authority's. With TLS-ALPN-01 set before HTTP-01
  // and only HTTP-01 offered, the first pass finds nothing and the second picks HTTP-01.
  for (const auto& type : settings.challenges) {
    if (type != kHttp01 && type != kTlsAlpn01) continue;  // answered by no one here
    auto it = std::find_if(authz.challenges.begin(), authz.challenges.end(),
                           [&](const Challenge& c) { return c.type == type; });
    if (it != authz.challenges.end()) {
      chosen = &*it;
      break;
    }
  }
  if (!chosen) {
    co_return p::fail(fmt::format("acme: {} offers none of the challenges [{}] for {}", directoryUrl,
                                  fmt::join(settings.challenges, " "), name));
  }
  Challenge challenge = *chosen;
  std::string keyAuth = keyAuthorization(challenge.token);
  p::CertificatePtr cert;
  // Only TLS-ALPN-01 needs a certificate, with the key authorization built into it. For HTTP-01
  // `cert` stays null, which is how PendingAnswer tells the two apart.
  if (challenge.type == kTlsAlpn01) {
    QRY_CO_TRY(auto made, tlsAlpnCertificate(name, keyAuth));
    cert = std::move(made);
  }
  // Answerable before the authority is told to look.
  PendingAnswer answer(answers, name, challenge.token, keyAuth, cert);
  // The empty JSON object says the challenge is ready; an empty payload would only fetch it. The
  // reply's content is not needed, since the authorization itself is polled next.
  QRY_CO_CHECK(co_await postAsAccount(ctx, challenge.url, "{}", deadline));
  // `reply` is still the authorization read before the challenge was started, so the first round
  // finds it "pending" and waits before asking again. `answer` stays in scope throughout, keeping
  // the challenge answerable until polling ends.
  QRY_CO_TRY(auto done, co_await pollWhile<Authorization>(self, ctx, url, std::move(reply), pendingOnly(), deadline,
                                                          "authorization of " + name));
  if (done.status == "valid") co_return p::ok();
  // Our challenge is recognized by its URL, so that its own error is the one reported. Without
  // one, only the final status can be given.
  for (const auto& c : done.challenges) {
    if (c.url == challenge.url && c.error) {
      co_return p::fail(p::Error::wrap(fmt::format("acme: validating {} by {}", name, challenge.type),
                                       problemError(*c.error)));
    }
  }
  co_return p::fail(fmt::format("acme: the authorization for {} is {}", name, done.status));
}

// Takes one request from new order to downloaded chain. Each step uses the same deadline, so time
// spent on authorizations is no longer available for finalizing or downloading.
p::Task<p::Result<IssuedCertificate>> AcmeIssuer::Impl::issue(p::CancelToken ctx, p::CertificateRequest csr) {
  auto self = shared_from_this();
  auto deadline = p::steadyClock().after(kAcmeIssueLimit);
  auto names = csr.altNames().dns;
  if (names.empty()) co_return p::fail("acme: the certificate request names no DNS names");
  // Must come before the first use of `dir`, which holds the endpoint URLs.
  QRY_CO_CHECK(co_await loadDirectory(deadline));

  std::vector<Identifier> ids;
  for (const auto& n : names) ids.push_back({.type = "dns", .value = n});
  std::string payload = R"({"identifiers":)" + encodeCompact(ids) + "}";
  QRY_CO_TRY(auto created, co_await postAsAccount(ctx, dir->newOrder, std::move(payload), deadline));
  // The order's own URL comes only in this header, not in the body. Without it the order could not
  // be polled later.
  std::string orderUrl(created.header.get("Location"));
  if (orderUrl.empty()) co_return p::fail(fmt::format("acme: {} gave the new order no URL", dir->newOrder));
  QRY_CO_TRY(auto order, decodeReply<Order>(created, "order"));

  // One after another; the first name that fails ends the whole issuance.
  for (const auto& authz : order.authorizations) {
    QRY_CO_CHECK(co_await authorize(ctx, authz, deadline));
  }

  auto orderFailed = [&](const Order& o) {
    if (o.error) return p::Error::wrap(fmt::format("acme: the order is {}", o.status), problemError(*o.error));
    return p::Error(fmt::format("acme: the order is {}", o.status));
  };
  // The order decoded above predates the authorizations, so it is fetched again before its status
  // is judged.
  QRY_CO_TRY(auto current, co_await postAsAccount(ctx, orderUrl, "", deadline));
  QRY_CO_TRY(order, co_await pollWhile<Order>(self, ctx, orderUrl, std::move(current), pendingOnly(), deadline, "order"));
  // "ready" means it can be finalized, and "valid" that a certificate already exists, in which
  // case finalizing is skipped.
  if (order.status != "ready" && order.status != "valid") co_return p::fail(orderFailed(order));

  if (order.status == "ready") {
    std::string finalize = R"({"csr":)" + json::quoteString(p::base64UrlEncode(csr.der())) + "}";
    QRY_CO_TRY(auto finalized, co_await postAsAccount(ctx, order.finalize, std::move(finalize), deadline));
    // Polling starts from the finalize reply, which is itself the order, but repeats against the
    // order URL and not the finalize URL.
    QRY_CO_TRY(order, co_await pollWhile<Order>(self, ctx, orderUrl, std::move(finalized), processingOnly(), deadline,
                                                "order"));
  }
  // Catches what polling let through: "invalid", a status that did not advance, or a valid order
  // without a certificate URL.
  if (order.status != "valid" || order.certificate.empty()) co_return p::fail(orderFailed(order));

  QRY_CO_TRY(auto chain, co_await postAsAccount(ctx, order.certificate, "", deadline, std::string(kPemChain)));
  // The chain comes leaf first: the first certificate must carry our key.
  auto leaf = p::ParsedCertificate::fromPem(chain.body);
  if (!leaf) co_return p::fail(p::Error::wrap("acme: reading the issued certificate", leaf.error()));
  // The caller pairs this chain with the private key behind the request; a leaf for another key
  // could not be served with it.
  if (!(leaf->publicKey() == csr.publicKey())) {
    co_return p::fail("acme: the issued certificate is not for the request's key");
  }
  co_return IssuedCertificate{.Certificate = std::move(chain.body)};
}

// ---------------------------------------------------------------- AcmeIssuer

p::Task<p::Result<IssuedCertificate>> AcmeIssuer::Issue(p::CancelToken ctx, p::CertificateRequest csr) {
  // The copy keeps the Impl alive if the AcmeIssuer is destroyed while the issuance is suspended.
  auto self = impl_;
  co_return co_await self->issue(std::move(ctx), std::move(csr));
}

// Sends nothing: it refuses names that cannot be ordered before any request is spent on them. One
// bad name refuses the whole list.
p::Task<p::Status> AcmeIssuer::PreCheck(p::CancelToken, std::vector<std::string> names, bool) {
  for (const auto& n : names) {
    if (n.empty()) co_return p::fail("acme: cannot request a certificate for an empty name");
    if (p::isIpAddress(n)) {
      co_return p::fail(fmt::format("acme: cannot request a certificate for {}: only DNS names are supported", n));
    }
  }
  co_return p::ok();
}

p::Task<p::Status> AcmeIssuer::Revoke(p::CancelToken ctx, CertificateResource cert, int reason) {
  auto self = impl_;
  auto deadline = p::steadyClock().after(kAcmeIssueLimit);
  // Only the leaf is sent, as base64url DER, so the PEM may hold the full chain.
  auto leaf = p::ParsedCertificate::fromPem(cert.CertificatePEM);
  if (!leaf) co_return p::fail(p::Error::wrap("acme: reading the certificate to revoke", leaf.error()));
  QRY_CO_CHECK(co_await self->loadDirectory(deadline));
  if (self->dir->revokeCert.empty()) co_return p::fail(fmt::format("acme: {} has no revokeCert", self->directoryUrl));
  // Doubled braces are literal ones in a format string, so reason 1 gives
  // {"certificate":"...","reason":1}.
  std::string payload = fmt::format(R"({{"certificate":{},"reason":{}}})",
                                    json::quoteString(p::base64UrlEncode(leaf->der())), reason);
  QRY_CO_CHECK(co_await self->postAsAccount(ctx, self->dir->revokeCert, std::move(payload), deadline));
  co_return p::ok();
}

namespace {

struct SuggestedWindow {
  p::Time start, end;
  friend constexpr auto jsonFields(json::Tag<SuggestedWindow>) {
    return json::fields(json::field("start", &SuggestedWindow::start), json::field("end", &SuggestedWindow::end));
  }
};
struct RenewalInfoObject {
  SuggestedWindow suggestedWindow;
  std::string explanationURL;
  friend constexpr auto jsonFields(json::Tag<RenewalInfoObject>) {
    return json::fields(json::field("suggestedWindow", &RenewalInfoObject::suggestedWindow),
                        json::field("explanationURL", &RenewalInfoObject::explanationURL));
  }
};

// The renewal-information identifier of a certificate: its authority key
// identifier and the DER content of its serial number, each base64url,
// joined by ".".
p::Result<std::string> renewalCertId(const p::ParsedCertificate& cert) {
  // This pointer and the serial's belong to the certificate and must not be freed. The buffer from
  // i2d_ASN1_INTEGER is different: given a null pointer it allocates one, which is freed after
  // copying.
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert.get());
  if (!aki) return p::fail("acme: the certificate has no authority key identifier");
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  unsigned char* der = nullptr;
  int len = i2d_ASN1_INTEGER(serial, &der);
  if (len < 2) return p::fail("acme: cannot encode the certificate's serial number");
  std::string encoded(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  // Drop the tag and the length (one byte, or 0x8N and N more).
  std::size_t header = 2;
  // For 02 03 01 E2 40 the length byte is 03, so two bytes go and 01 E2 40 stays. A length byte of
  // 81 means one more length byte, making the header three. A leading zero in the content, as in
  // 00 87, is kept.
  if (static_cast<unsigned char>(encoded[1]) & 0x80) header += static_cast<unsigned char>(encoded[1]) & 0x7f;
  // substr would throw if the start lay beyond the end.
  if (header > encoded.size()) return p::fail("acme: cannot encode the certificate's serial number");
  std::string akiBytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)),
                       static_cast<std::size_t>(ASN1_STRING_length(aki)));
  return p::base64UrlEncode(akiBytes) + "." + p::base64UrlEncode(encoded.substr(header));
}

}  // namespace

p::Task<p::Result<std::optional<RenewalInfo>>> AcmeIssuer::GetRenewalInfo(p::CancelToken, CertificateResource cert) {
  auto self = impl_;
  auto deadline = p::steadyClock().after(kAcmeIssueLimit);
  QRY_CO_CHECK(co_await self->loadDirectory(deadline));
  // An empty optional means that the authority offers no renewal information, which is not an
  // error.
  if (self->dir->renewalInfo.empty()) co_return std::optional<RenewalInfo>();
  QRY_CO_TRY(auto leaf, p::ParsedCertificate::fromPem(cert.CertificatePEM));
  QRY_CO_TRY(auto id, renewalCertId(leaf));
  std::string base = self->dir->renewalInfo;
  // Puts exactly one slash before the identifier, whether or not the directory's URL ends in one.
  if (base.empty() || base.back() != '/') base += '/';
  // A plain GET through `send`, not signed by the account as the order requests are.
  p::http::ClientRequest req{.method = "GET", .url = base + id};
  QRY_CO_TRY(auto reply, co_await self->send(std::move(req), deadline));
  if (reply.problem) co_return p::fail(problemError(*reply.problem));
  QRY_CO_TRY(auto object, decodeReply<RenewalInfoObject>(reply, "renewal information"));
  co_return std::optional<RenewalInfo>(RenewalInfo{.start = object.suggestedWindow.start.chrono(),
                                                   .end = object.suggestedWindow.end.chrono(),
                                                   .explanationUrl = object.explanationURL});
}

}  // namespace qrytide::certloom
