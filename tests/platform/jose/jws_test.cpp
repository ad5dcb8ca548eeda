/*
 * Tests key parsing, signing and verification of JWS tokens against published RFC examples,
 * against the library's own signatures and against a Node script run as a child process. Key text
 * goes through Jwk::parse, and a token then goes to verifyCompact with a list of keys and a list
 * of allowed algorithms. The refusal tables compare whole error messages, so they also pin which
 * check speaks first when a token has several faults. Apart from the RFC keys, signing keys are
 * generated afresh for each test. The Node tests need a node program that the shell can find and
 * the script in the source tree.
 */
#include "platform/jose/jose.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/json.h"
#include "support/temp_dir.h"
#include "support/testdata.h"

namespace qrytide::platform::jose {
namespace {

// RFC 7515 A.2 (RS256) and A.3 (ES256): the keys and the signed examples.
constexpr const char* kRfcRsaJwk =
    R"({"kty":"RSA","n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ","e":"AQAB"})";
constexpr const char* kRfcRs256 =
    "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZ"
    "cAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-"
    "eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";
constexpr const char* kRfcEcJwk =
    R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
constexpr const char* kRfcEs256 =
    "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
// The line breaks and leading spaces belong to the payload: the signature covers the exact bytes,
// so verification has to return them unchanged and not as reformatted JSON.
constexpr std::string_view kRfcPayload = "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";

// HS256 is absent because it takes a shared secret and not a public key. The Node test also
// compares the number of keys it receives with the size of this list.
const std::vector<std::string> kAsymmetric = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                              "PS512", "ES256", "ES384", "ES512", "EdDSA"};

// Throws because gtest's ASSERT macros work only in functions that return void; the exception
// fails the calling test.
Jwk jwk(std::string_view text) {
  auto k = Jwk::parse(text);
  if (!k) throw std::runtime_error(k.error().message());
  return *k;
}

TEST(Jws, VerifiesTheRfcExamples) {
  for (auto [key, token, alg] : {std::tuple{kRfcRsaJwk, kRfcRs256, "RS256"}, std::tuple{kRfcEcJwk, kRfcEs256, "ES256"}}) {
    std::vector<Jwk> keys{jwk(key)};
    auto v = verifyCompact(token, keys, kAsymmetric);
    ASSERT_TRUE(v) << alg << ": " << v.error().message();
    EXPECT_EQ(v->alg, alg);
    EXPECT_EQ(v->payload, kRfcPayload);
    EXPECT_EQ(v->header, fmt::format("{{\"alg\":\"{}\"}}", alg));
    // The other example's key does not fit the algorithm.
    std::vector<Jwk> other{jwk(key == kRfcRsaJwk ? kRfcEcJwk : kRfcRsaJwk)};
    // The message tells a key of the wrong type apart from a signature that does not match, which
    // would read "invalid signature".
    EXPECT_EQ(verifyCompact(token, other, kAsymmetric).error().message(),
              fmt::format("jose: no key fits algorithm \"{}\"", alg));
  }
}

TEST(Jwk, ThumbprintOfTheRfcExample) {
  // RFC 7638 section 3.1; members beyond the required ones do not count.
  auto k = jwk(
      R"({"kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw","e":"AQAB","alg":"RS256","kid":"2011-04-29"})");
  EXPECT_EQ(k.thumbprint(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_EQ(k.kid(), "2011-04-29");
  EXPECT_EQ(k.alg(), "RS256");
  EXPECT_TRUE(k.fits("RS256"));
  EXPECT_FALSE(k.fits("PS256")) << "the key's own alg limits it";
  // The members come out sorted by name, although kRfcEcJwk starts with "kty". Other tests insert
  // text at index 1, just behind the opening brace, and count on a member following there.
  EXPECT_EQ(jwk(kRfcEcJwk).canonicalJson(),
            R"({"crv":"P-256","kty":"EC","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");
}

TEST(Jwk, RefusesKeysThatCannotVerify) {
  // These are the valid coordinates of the RFC key, so each EC case built from them fails for the
  // one part it changes.
  std::string x = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU", y = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
  std::string ec = R"({"kty":"EC","crv":"P-256","x":")";
  // y + 1 moves the point off the curve.
  std::string yBytes = *base64UrlDecode(y);
  // For a given x only y and p - y lie on the curve, so the neighbouring value cannot be a valid
  // partner.
  yBytes.back() = static_cast<char>(yBytes.back() + 1);
  // 128 bytes make 1024 bits, and the leading byte 0xc5 has its top bit set, so the modulus really
  // has that full length.
  std::string smallRsa = base64UrlEncode(std::string(128, '\xc5'));
  // The lengths in the messages follow from the input: 40 base64url characters carry 40 * 6 / 8 =
  // 30 bytes, where P-256 wants 32. The pair of all-zero coordinates has the right length and so
  // gets as far as the curve check.
  struct Case {
    std::string jwk;
    const char* error;
  } cases[] = {
      {"[1]", "jose: JWK is not a JSON object"},
      {"{", "jose: malformed JWK: unexpected end of JSON input"},
      {R"({"crv":"P-256"})", "jose: JWK has no member \"kty\""},
      {R"({"kty":"oct","k":"c2VjcmV0"})", "jose: unsupported key type \"oct\""},
      {R"({"kty":1})", "jose: JWK member \"kty\" is not a string"},
      {R"({"kty":"EC","crv":"P-192","x":"AA","y":"AA"})", "jose: unsupported EC curve \"P-192\""},
      {R"({"kty":"EC","crv":"Ed25519","x":"AA"})", "jose: unsupported EC curve \"Ed25519\""},
      {R"({"kty":"OKP","crv":"X25519","x":"AA"})", "jose: unsupported OKP curve \"X25519\""},
      {ec + x + R"("})", "jose: JWK has no member \"y\""},
      {ec + x.substr(0, 40) + R"(","y":")" + y + R"("})", "jose: JWK member \"x\" of P-256 must be 32 bytes, not 30"},
      {ec + x + R"(","y":")" + y + R"(=="})", "jose: JWK member \"y\" is not base64url"},
      {ec + x + R"(","y":")" + base64UrlEncode(yBytes) + R"("})", "jose: EC point is not on curve P-256"},
      {ec + base64UrlEncode(std::string(32, '\0')) + R"(","y":")" + base64UrlEncode(std::string(32, '\0')) + R"("})",
       "jose: EC point is not on curve P-256"},
      {R"({"kty":"RSA","n":")" + smallRsa + R"(","e":"AQAB"})", "jose: RSA key of 1024 bits is too small"},
      {R"({"kty":"RSA","e":"AQAB"})", "jose: JWK has no member \"n\""},
  };
  for (const auto& c : cases) {
    auto k = Jwk::parse(c.jwk);
    // Must stop the test here, because reading error() from a result that holds a key is not
    // allowed.
    ASSERT_FALSE(k) << c.jwk;
    EXPECT_EQ(k.error().message(), c.error) << c.jwk;
  }
}

TEST(EcKey, PublicJwkPadsCoordinatesAndSurvivesPem) {
  // Among a few fresh keys, coordinates below 2^248 are likely enough to
  // matter; every one must still be 32 bytes.
  for (int i = 0; i < 8; ++i) {
    // A coordinate below 2^248 has a zero top byte. If that byte were dropped, the member would
    // hold 31 bytes and Jwk::parse would refuse it, so parsing the key again checks the padding.
    auto key = EcKey::generate();
    ASSERT_TRUE(key);
    Jwk pub = key->publicJwk();
    auto reparsed = Jwk::parse(pub.canonicalJson());
    ASSERT_TRUE(reparsed) << reparsed.error().message();
    EXPECT_EQ(reparsed->thumbprint(), pub.thumbprint());
    auto loaded = EcKey::fromPem(key->pem());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->publicJwk().canonicalJson(), pub.canonicalJson());
  }
  EXPECT_EQ(EcKey::fromPem("junk").error().message(), "jose: no private key in PEM text");
  // A well-formed key on another curve, so the refusal comes from the curve and not from the PEM
  // syntax.
  auto p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), p384, nullptr, nullptr, 0, nullptr, nullptr);
  // The BIO already holds the PEM text, so the key can go.
  EVP_PKEY_free(p384);
  char* data = nullptr;
  // data points into memory owned by bio and has no terminating zero, so bio must outlive the call
  // to fromPem and the length must go along.
  long n = BIO_get_mem_data(bio.get(), &data);
  EXPECT_EQ(EcKey::fromPem(std::string_view(data, n)).error().message(),
            "jose: the private key is not an EC P-256 key");
}

// Splits a flattened JWS back into the compact form.
std::string compactOf(const std::string& flattened) {
  // Exactly three members are expected, so an additional one such as an unprotected "header" is
  // noticed. The parts are joined as they are, without decoding, because the signature covers
  // their encoded text.
  auto j = nlohmann::json::parse(flattened);
  EXPECT_EQ(j.size(), 3u);
  return j["protected"].get<std::string>() + "." + j["payload"].get<std::string>() + "." +
         j["signature"].get<std::string>();
}

TEST(Jws, SignsEs256AndHs256InBothForms) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  // Without a "kid" every key that fits is tried.
  std::vector<Jwk> keys{EcKey::generate()->publicJwk(), key->publicJwk()};
  std::string payload = R"({"termsOfServiceAgreed":true})";
  // The header carries the key itself and no kid, as a request for a new account does in ACME.
  JwsHeader header{.jwk = key->publicJwk(), .nonce = "n-1", .url = "https://ca.test/new-account"};

  auto compact = signCompact(Signer::es256(*key), header, payload);
  ASSERT_TRUE(compact);
  auto flat = signFlattened(Signer::es256(*key), header, payload);
  ASSERT_TRUE(flat);
  for (const std::string& token : {*compact, compactOf(*flat)}) {
    // keys starts with an unrelated key of the same type, so verification has to go on after a
    // first key whose signature check fails.
    auto v = verifyCompact(token, keys, {"ES256"});
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->payload, payload);
    // Fixes the order of the header members, and shows that an unset kid is left out.
    EXPECT_EQ(v->header, R"({"alg":"ES256","jwk":)" + key->publicJwk().canonicalJson() +
                             R"(,"nonce":"n-1","url":"https://ca.test/new-account"})");
  }

  // An empty payload (a POST-as-GET) and a header with "kid" only.
  auto asGet = signFlattened(Signer::es256(*key), {.kid = "https://ca.test/acct/1"}, "");
  ASSERT_TRUE(asGet);
  EXPECT_EQ(nlohmann::json::parse(*asGet)["payload"], "");
  // The right key is in the list but has no kid. Once a token names one, keys are not simply tried
  // in turn as they were above.
  EXPECT_EQ(verifyCompact(compactOf(*asGet), keys, {"ES256"}).error().message(),
            "jose: no key with kid \"https://ca.test/acct/1\"");
  // Inserting at index 1 puts the new member right behind the opening brace; its trailing comma
  // joins it to the members already there.
  std::vector<Jwk> account{jwk(key->publicJwk().canonicalJson().insert(1, R"("kid":"https://ca.test/acct/1",)"))};
  auto v = verifyCompact(compactOf(*asGet), account, {"ES256"});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->kid, "https://ca.test/acct/1");
  EXPECT_EQ(v->payload, "");

  // HS256 (external account binding): only with the same secret.
  auto mac = signFlattened(Signer::hs256("eab secret"), {.kid = "eab-1", .url = "u"}, key->publicJwk().canonicalJson());
  ASSERT_TRUE(mac);
  EXPECT_TRUE(verifyCompactHs256(compactOf(*mac), "eab secret"));
  EXPECT_EQ(verifyCompactHs256(compactOf(*mac), "eab secreT").error().message(), "jose: invalid signature");
  // An ES256 token is turned away for its algorithm, before its signature could be compared with a
  // MAC.
  EXPECT_EQ(verifyCompactHs256(*compact, "eab secret").error().message(), "jose: algorithm \"ES256\" is not HS256");
  // The secret is checked at signing time; creating the signer does not report it.
  EXPECT_EQ(signCompact(Signer::hs256(""), {}, "x").error().message(), "jose: empty HMAC secret");
}

TEST(Jws, RefusesMalformedAndMisfittingTokens) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  Jwk pub = key->publicJwk();
  std::vector<Jwk> keys{pub};
  // The one valid token from which the cases are cut. Its payload "{}" encodes as "e30", which the
  // padded variant "e30=" below plays on.
  auto good = *signCompact(Signer::es256(*key), {.kid = ""}, "{}");
  auto dot = good.find('.'), last = good.rfind('.');
  std::string sig = *base64UrlDecode(good.substr(last + 1));
  // Keeps the encoded payload and replaces the other two parts. The old signature does not cover
  // the new header, so each case built this way has to be refused for its own fault before the
  // signature is checked.
  auto withHeader = [&](std::string header, std::string signature) {
    return base64UrlEncode(header) + good.substr(dot, last - dot) + "." + base64UrlEncode(signature);
  };
  // Several inputs are shaped to reach one particular check. The ES384 case stretches the
  // signature to 64 + 32 = 96 bytes, the right size for that algorithm, so only the allowed list
  // can refuse it. The "+" belongs to plain base64 but not to base64url.
  struct Case {
    std::string token;
    const char* error;
  } cases[] = {
      {good.substr(0, last), "jose: compact JWS must have three parts"},
      {good + ".", "jose: compact JWS must have three parts"},
      {"=" + good, "jose: JWS header is not base64url"},
      {good.substr(0, dot + 1) + "e30=" + good.substr(last), "jose: JWS payload is not base64url"},
      {good.substr(0, last) + ".+" + good.substr(last + 2), "jose: JWS signature is not base64url"},
      {withHeader("{\"alg\":", sig), "jose: malformed JWS header: unexpected end of JSON input"},
      {withHeader("[]", sig), "jose: JWS header is not a JSON object"},
      {withHeader("{}", sig), "jose: JWS header has no \"alg\""},
      {withHeader(R"({"alg":"ES256","kid":7})", sig), "jose: JWS header member \"kid\" is not a string"},
      {withHeader(R"({"alg":"ES256","crit":["exp"],"exp":1})", sig), "jose: JWS header names critical extensions"},
      {withHeader(R"({"alg":"none"})", ""), "jose: algorithm \"none\" is not allowed with a key set"},
      {withHeader(R"({"alg":"HS256"})", sig), "jose: algorithm \"HS256\" is not allowed with a key set"},
      {withHeader(R"({"alg":"ES256K"})", sig), "jose: unsupported algorithm \"ES256K\""},
      {withHeader(R"({"alg":"ES384"})", sig + sig.substr(0, 32)), "jose: algorithm \"ES384\" is not allowed"},
      {withHeader(R"({"alg":"ES256"})", sig.substr(1)), "jose: ES256 signature must be 64 bytes, not 63"},
      {withHeader(R"({"alg":"ES256","kid":"k9"})", sig), "jose: no key with kid \"k9\""},
      // A later "alg" wins, as the last of repeated members does.
      {withHeader(R"({"alg":"ES256","alg":"none"})", sig), "jose: algorithm \"none\" is not allowed with a key set"},
  };
  for (const auto& c : cases) {
    // The allowed list explains two similar messages: ES384 is known but not listed, whereas
    // ES256K is not known at all.
    auto v = verifyCompact(c.token, keys, {"ES256", "RS256"});
    ASSERT_FALSE(v) << c.token;
    EXPECT_EQ(v.error().message(), c.error) << c.token;
  }
  // The header is signed too: the same signature under another header fails.
  EXPECT_EQ(verifyCompact(withHeader(R"({"alg":"ES256","typ":"JWT"})", sig), keys, {"ES256"}).error().message(),
            "jose: invalid signature");
}

// ---------------------------------------------------------------- node

std::string runNode(const std::string& args, int* status) {
  // Standard error is merged into the output, so a failure message from node appears in the test
  // report; it also means that a stray warning breaks the exact comparisons. The shell parses
  // args, so a caller must quote special characters, as the sign call does.
  std::string cmd = fmt::format("node {}/tests/platform/jose/node_peer.js {} 2>&1", qrytide::testing::sourceDir(), args);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // When the process cannot be started, status keeps the caller's initial -1 and the check for the
  // exit code fails.
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  // WEXITSTATUS is meaningful only after a normal exit; a child killed by a signal is reported as
  // -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

TEST(JwsNode, NodeVerifiesOurSignatures) {
  testing::TempDir dir;
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  testing::writeFile(dir.file("ec.json"), key->publicJwk().canonicalJson());
  // The secret contains bytes that are not text, so it travels to the script as base64url.
  std::string secret = "\x01\x02 an EAB MAC key \xff";
  testing::writeFile(dir.file("secret"), base64UrlEncode(secret));
  // The "ü" takes two bytes in UTF-8, which shows that both sides sign bytes and not characters.
  std::string payload = R"({"iss":"qrytide","n":"ü"})";
  struct Case {
    std::string alg, keyFile, token;
  } cases[] = {
      {"ES256", "ec.json", *signCompact(Signer::es256(*key), {.kid = "k1"}, payload)},
      {"ES256", "ec.json", compactOf(*signFlattened(Signer::es256(*key), {.nonce = "n", .url = "u"}, payload))},
      {"HS256", "secret", *signCompact(Signer::hs256(secret), {.kid = "eab"}, payload)},
      {"HS256", "secret", compactOf(*signFlattened(Signer::hs256(secret), {.url = "u"}, payload))},
  };
  for (const auto& c : cases) {
    int status = -1;
    std::string out = runNode(fmt::format("verify {} {} {}", c.alg, dir.file(c.keyFile), c.token), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "valid\n");
  }
  // And node notices a fault: one bit of the payload flipped.
  std::string bad = cases[0].token;
  // The payload starts with {" and so encodes as "eyJ..."; the changed character turns from "y"
  // into "x". That is still valid base64url, so the fault shows in the signature and not in the
  // decoding.
  bad[bad.find('.') + 2] ^= 1;
  int status = -1;
  EXPECT_EQ(runNode(fmt::format("verify ES256 {} {}", dir.file("ec.json"), bad), &status), "invalid\n");
  EXPECT_EQ(status, 1);
}

TEST(JwsNode, WeVerifyEveryAlgorithmNodeSigns) {
  int status = -1;
  // The single quotes keep the shell from taking the JSON apart. The output is parsed as a whole,
  // with one list of keys and one of tokens.
  std::string out = runNode("sign '{\"sub\":\"node\"}'", &status);
  ASSERT_EQ(status, 0) << out;
  auto j = nlohmann::json::parse(out);
  std::vector<Jwk> keys;
  for (const auto& k : j["keys"]) keys.push_back(jwk(k.dump()));
  // A script that offered fewer keys than there are algorithms would otherwise pass with part of
  // them untested.
  ASSERT_EQ(keys.size(), kAsymmetric.size());
  for (const auto& t : j["tokens"]) {
    std::string token = t["token"], alg = t["alg"];
    auto v = verifyCompact(token, keys, kAsymmetric);
    ASSERT_TRUE(v) << alg << ": " << v.error().message();
    EXPECT_EQ(v->payload, R"({"sub":"node"})");
    EXPECT_EQ(v->alg, alg);
    // The same signature over a changed payload fails.
    std::string tampered = token;
    // The third payload character turns from "J" into "K", again a valid one, so decoding succeeds
    // and only the signature can give the change away.
    tampered[tampered.find('.') + 3] ^= 1;
    EXPECT_EQ(verifyCompact(tampered, keys, kAsymmetric).error().message(), "jose: invalid signature") << alg;
  }
}

}  // namespace
}  // namespace qrytide::platform::jose
