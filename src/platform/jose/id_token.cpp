/*
 * Verifies an ID token and returns its claims as JSON text. The constructor settles the permitted
 * algorithms and the clock; verify has the key set check the signature first, then tests issuer,
 * audience and times on the payload that came back. The first failed check ends it with an error.
 */
#include "platform/jose/id_token.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/jose/jose_impl.h"

namespace qrytide::platform::jose {

namespace {

using json::Node;

// A NumericDate claim as seconds since the epoch, or none when absent.
Result<std::optional<double>> numericDate(const Node& claims, std::string_view name) {
  auto m = detail::member(claims, name);
  if (!m) return std::optional<double>();
  double v = 0;
  std::string_view lit = m->kind() == Node::Kind::number ? m->number() : std::string_view();
  // The whole literal must convert, and fractions are allowed. A claim of another kind leaves lit
  // empty and fails the same way.
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (lit.empty() || ec != std::errc() || end != lit.data() + lit.size() || !std::isfinite(v))
    return fail(fmt::format("jose: id token claim \"{}\" is not a number", name));
  return std::optional<double>(v);
}

double secondsSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

bool audienceHas(const Node& aud, std::string_view clientId) {
  // The audience may be one string or an array; in an array one match is enough, and elements that
  // are not strings are passed over.
  if (aud.kind() == Node::Kind::string) return aud.string() == clientId;
  if (aud.kind() != Node::Kind::array) return false;
  for (std::size_t i = 0; i < aud.size(); ++i)
    if (aud[i].kind() == Node::Kind::string && aud[i].string() == clientId) return true;
  return false;
}

}  // namespace

IdTokenVerifier::IdTokenVerifier(std::shared_ptr<KeySet> keys, IdTokenConfig config)
    : keys_(std::move(keys)), config_(std::move(config)) {
  auto& algs = config_.algorithms;
  // Noted before the filter runs: an empty list falls back to RS256, but one such as {"HS256"} is
  // filtered down to nothing and stays empty.
  bool advertised = !algs.empty();
  algs.erase(std::remove_if(algs.begin(), algs.end(), [](const std::string& a) { return !isAsymmetric(a); }),
             algs.end());
  if (!advertised) algs.push_back("RS256");
  if (!config_.now) config_.now = [] { return std::chrono::system_clock::now(); };
}

Task<Result<std::string>> IdTokenVerifier::verify(std::string token) const {
  QRY_CO_TRY(auto jws, co_await keys_->verify(std::move(token), config_.algorithms));
  auto doc = json::Document::parse(jws.payload);
  if (!doc || doc->root().kind() != Node::Kind::object) co_return fail("jose: id token claims are not a JSON object");
  Node claims = doc->root();

  auto iss = detail::member(claims, "iss");
  std::string_view issuer = iss && iss->kind() == Node::Kind::string ? iss->string() : std::string_view();
  // The separate test for a missing claim matters because issuer is then empty text, which would
  // equal an empty configured issuer.
  if (!iss || issuer != config_.issuer)
    co_return fail(fmt::format("jose: id token issued by {}, not {}", json::quoteString(issuer),
                               json::quoteString(config_.issuer)));
  auto aud = detail::member(claims, "aud");
  if (!aud || !audienceHas(*aud, config_.clientId))
    co_return fail(fmt::format("jose: id token audience does not contain {}", json::quoteString(config_.clientId)));

  double now = secondsSinceEpoch(config_.now());
  QRY_CO_TRY(auto exp, numericDate(claims, "exp"));
  if (!exp) co_return fail("jose: id token has no \"exp\"");
  // The token is already expired at the second exp names: with exp 1000, 999.5 passes and 1000
  // fails. No skew is granted here.
  if (now >= *exp) co_return fail("jose: id token expired");
  QRY_CO_TRY(auto nbf, numericDate(claims, "nbf"));
  // Allows for an issuer whose clock runs ahead: the token is accepted from nbf minus
  // kNotBeforeSkew.
  if (nbf && now + static_cast<double>(kNotBeforeSkew.count()) < *nbf)
    co_return fail("jose: id token is not valid yet");
  co_return std::move(jws.payload);
}

}  // namespace qrytide::platform::jose
