// JSON Web Keys, key sets, signatures and ID tokens as the sign-on and the
// ACME client meet them. The first byte picks the reader:
//   0  one JWK, with its canonical form and thumbprint
//   1  a JWKS document
//   2  "<JWKS>\n<compact JWS>": the token verified by the document's keys
//   3  "<header JSON>\n<payload>\n<signature>", each part base64url-encoded
//      into a compact JWS and verified by our own key
//   4  a compact JWS verified with a shared secret (HS256)
//   5  ID-token claims, signed by our own key and checked by the verifier,
//      so that every claim check is reached
#include <boost/asio/io_context.hpp>

#include "harness.h"
#include "platform/base64.h"
#include "platform/jose/id_token.h"
#include "platform/jose/jose.h"
#include "platform/jose/keyset.h"

namespace qrytide::fuzz {
namespace {

namespace jose = platform::jose;

const std::vector<std::string> kAlgorithms{"RS256", "RS384", "RS512", "PS256", "PS384", "PS512",
                                           "ES256", "ES384", "ES512", "EdDSA", "HS256", "none"};

// One key for the whole run: generating it per input would cost more than
// the parsing under test.
const jose::EcKey& ourKey() {
  static const jose::EcKey key = jose::EcKey::generate().value();
  return key;
}

std::pair<std::string_view, std::string_view> splitLine(std::string_view s) {
  std::size_t eol = s.find('\n');
  if (eol == std::string_view::npos) return {s, {}};
  return {s.substr(0, eol), s.substr(eol + 1)};
}

void verified(const platform::Result<jose::Verified>& v) {
  if (v) check(!v->alg.empty(), "a verified token has no algorithm");
}

platform::Task<void> checkIdToken(std::string token) {
  auto keys = std::make_shared<jose::StaticKeySet>(std::vector<jose::Jwk>{ourKey().publicJwk()});
  jose::IdTokenVerifier verifier(keys, {.issuer = "https://op.test",
                                        .clientId = "client",
                                        .algorithms = {"ES256"},
                                        .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); }});
  (void)co_await verifier.verify(std::move(token));
}

}  // namespace

void jose(Input in) {
  const std::uint8_t mode = takeByte(in) % 6;
  std::string_view all = text(in);
  switch (mode) {
    case 0:
      if (auto k = jose::Jwk::parse(all)) {
        (void)k->canonicalJson();
        (void)k->thumbprint();
        for (const auto& alg : kAlgorithms) (void)k->fits(alg);
        check(jose::Jwk::parse(k->canonicalJson()).has_value(), "a key's canonical form does not parse");
      }
      break;
    case 1:
      (void)jose::parseKeySet(all);
      break;
    case 2: {
      auto [jwks, token] = splitLine(all);
      auto keys = jose::parseKeySet(jwks);
      if (keys) verified(jose::verifyCompact(token, *keys, kAlgorithms));
      break;
    }
    case 3: {
      auto [header, rest] = splitLine(all);
      auto [payload, signature] = splitLine(rest);
      std::string token = platform::base64UrlEncode(header) + "." + platform::base64UrlEncode(payload) + "." +
                          platform::base64UrlEncode(signature);
      std::vector<jose::Jwk> keys{ourKey().publicJwk()};
      verified(jose::verifyCompact(token, keys, kAlgorithms));
      break;
    }
    case 4:
      verified(jose::verifyCompactHs256(all, "fuzz-secret"));
      break;
    default: {
      auto token = jose::signCompact(jose::Signer::es256(ourKey()), {.kid = "k"}, all);
      check(token.has_value(), "our own key does not sign");
      boost::asio::io_context ctx;
      start(ctx, checkIdToken(*token));
      settle(ctx);
      break;
    }
  }
}

}  // namespace qrytide::fuzz
