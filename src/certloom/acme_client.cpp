// Talking to the authority: the directory, nonces and signed requests
// (flattened JWS, application/jose+json), with badNonce retries.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "certloom/acme_impl.h"
#include "platform/http/url.h"

namespace qrytide::certloom {

namespace p = platform;
namespace http = platform::http;
using namespace acme;

namespace acme {

namespace {
constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";
// How often a request is signed again with a fresh nonce after badNonce.
constexpr int kBadNonceRetries = 10;
}  // namespace

p::Error problemError(const Problem& problem) {
  if (problem.type.empty()) return p::Error(problem.detail.empty() ? "acme: unknown problem" : problem.detail);
  return p::Error(fmt::format("{}: {}", problem.type, problem.detail));
}

bool isProblem(const Reply& r, std::string_view name) {
  return r.problem && r.problem->type == fmt::format("{}{}", kProblemPrefix, name);
}

}  // namespace acme

namespace {

// The directory URL as a folder name: scheme dropped, lower case, every byte
// outside [a-z0-9._-] (and any run of them) written as one "-". It begins
// with the host, so it is never "." or "..".
std::string issuerKeyOf(std::string_view directory) {
  if (auto pos = directory.find("://"); pos != std::string_view::npos) directory.remove_prefix(pos + 3);
  std::string key;
  for (unsigned char c : directory) {
    c = static_cast<unsigned char>(std::tolower(c));
    bool safe = std::isalnum(c) || c == '.' || c == '_' || c == '-';
    if (safe) {
      key += static_cast<char>(c);
    } else if (!key.empty() && key.back() != '-') {
      key += '-';
    }
  }
  while (!key.empty() && key.back() == '-') key.pop_back();
  if (key.empty() || key.find_first_not_of('.') == std::string::npos) key = "acme-" + key;
  return key;
}

}  // namespace

AcmeIssuer::Impl::Impl(AcmeSettings s, std::string d, std::string st, std::string e)
    : settings(std::move(s)), directoryUrl(std::move(d)), storage(std::move(st)), email(std::move(e)),
      issuerKey(issuerKeyOf(directoryUrl)),
      client(std::make_shared<http::Client>(http::ClientOptions{
          .caFile = settings.caFile, .timeout = kAcmeRequestTimeout, .maxRedirects = 0})) {}

p::Task<p::Result<Reply>> AcmeIssuer::Impl::send(http::ClientRequest req, p::Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - p::steadyClock().now());
  if (left <= std::chrono::milliseconds(0)) {
    co_return p::fail(p::Error::wrap(fmt::format("acme: {} {}", req.method, req.url), p::TimeoutError()));
  }
  req.timeout = std::min<std::chrono::milliseconds>(left, kAcmeRequestTimeout);
  // Named jobs only: g++ 12 mangles a lambda temporary awaited in a coroutine.
  auto job = [c = client, req = std::move(req)] { return c->send(req); };
  QRY_CO_TRY(auto res, co_await p::offload(std::move(job)));
  Reply reply{.status = res.status, .header = std::move(res.header), .body = std::move(res.body)};
  if (auto nonce = reply.header.get("Replay-Nonce"); !nonce.empty()) nonces.emplace_back(nonce);
  if (reply.status >= 400) {
    Problem problem;
    if (json::decode(reply.body, problem) && !problem.type.empty()) {
      reply.problem = std::move(problem);
    } else {
      reply.problem = Problem{.detail = fmt::format("acme: {}: status {}", res.url, reply.status),
                              .status = reply.status};
    }
  }
  co_return reply;
}

p::Task<p::Status> AcmeIssuer::Impl::loadDirectory(p::Deadline deadline) {
  if (dir) co_return p::ok();
  // Requests are named before they are passed: g++ 12 copies a braced
  // temporary argument of a coroutine bit by bit.
  http::ClientRequest req{.method = "GET", .url = directoryUrl};
  QRY_CO_TRY(auto reply, co_await send(std::move(req), deadline));
  if (reply.problem) co_return p::fail(problemError(*reply.problem));
  Directory d;
  if (auto st = json::decode(reply.body, d); !st) {
    co_return p::fail(p::Error::wrap(fmt::format("acme: directory {}", directoryUrl), st.error()));
  }
  if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty()) {
    co_return p::fail(fmt::format("acme: directory {} lacks newNonce, newAccount or newOrder", directoryUrl));
  }
  dir = std::move(d);
  co_return p::ok();
}

p::Task<p::Result<std::string>> AcmeIssuer::Impl::takeNonce(p::Deadline deadline) {
  if (nonces.empty()) {
    QRY_CO_CHECK(co_await loadDirectory(deadline));
    http::ClientRequest req{.method = "HEAD", .url = dir->newNonce};
    QRY_CO_TRY(auto reply, co_await send(std::move(req), deadline));
    if (reply.problem) co_return p::fail(problemError(*reply.problem));
    if (nonces.empty()) co_return p::fail(fmt::format("acme: {} gave no Replay-Nonce", dir->newNonce));
  }
  std::string nonce = std::move(nonces.back());
  nonces.pop_back();
  co_return nonce;
}

p::Task<p::Result<Reply>> AcmeIssuer::Impl::post(std::string url, std::string payload, Signing signing,
                                                 p::Deadline deadline, std::string accept) {
  for (int attempt = 0;; ++attempt) {
    QRY_CO_TRY(auto nonce, co_await takeNonce(deadline));
    p::jose::JwsHeader header{.nonce = std::move(nonce), .url = url};
    if (signing.useJwk) {
      header.jwk = accountKey->publicJwk();
    } else {
      header.kid = accountUrl;
    }
    QRY_CO_TRY(auto jws, p::jose::signFlattened(p::jose::Signer::es256(*accountKey), header, payload));
    http::ClientRequest req{.method = "POST", .url = url, .body = std::move(jws)};
    req.header.set("Content-Type", "application/jose+json");
    if (!accept.empty()) req.header.set("Accept", accept);
    QRY_CO_TRY(auto reply, co_await send(std::move(req), deadline));
    // The reply's own nonce is in the pool already: the next attempt uses it.
    if (isProblem(reply, "badNonce") && attempt < kBadNonceRetries) continue;
    co_return reply;
  }
}

p::Task<p::Result<Reply>> AcmeIssuer::Impl::postAsAccount(p::CancelToken ctx, std::string url, std::string payload,
                                                          p::Deadline deadline, std::string accept) {
  QRY_CO_CHECK(co_await ensureAccount(ctx, deadline));
  std::string signedAs = accountUrl;
  QRY_CO_TRY(auto reply, co_await post(url, payload, {}, deadline, accept));
  if (isProblem(reply, "accountDoesNotExist")) {
    // The authority forgot the account (or never had it): register the key
    // again, unless a request beside this one already did, and repeat the
    // request as the new account.
    auto lock = co_await accountMu.lock(ctx);
    if (!lock) co_return p::fail(lock.error());
    if (accountUrl == signedAs) QRY_CO_CHECK(co_await registerAccount(deadline));
    lock->unlock();
    QRY_CO_TRY(auto again, co_await post(std::move(url), std::move(payload), {}, deadline, std::move(accept)));
    reply = std::move(again);
  }
  if (reply.problem) co_return p::fail(problemError(*reply.problem));
  co_return reply;
}

// ---------------------------------------------------------------- AcmeIssuer

AcmeIssuer::AcmeIssuer(AcmeSettings settings, std::string directory, std::string storage, std::string email)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(directory), std::move(storage), std::move(email))) {}

AcmeIssuer::~AcmeIssuer() = default;

const std::string& AcmeIssuer::directory() const { return impl_->directoryUrl; }

std::string AcmeIssuer::IssuerKey() const { return impl_->issuerKey; }

}  // namespace qrytide::certloom
