/*
 * Pins down password hashing from both sides: fixed derived keys for Verify, and freshly salted
 * texts that Hash makes, Parse splits and Verify accepts. Parse is lenient about the iteration
 * count and leaves it to Verify to refuse values below one. Salt drawing is tested separately
 * through a supplied number source, which makes its result predictable.
 */
#include "vemo/password/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace qrytide::vemo::password {
namespace {

// Derived keys computed independently with Python's hashlib.pbkdf2_hmac("sha224", ...).
struct KnownAnswer {
  const char* password;
  const char* salt;
  int iterations;
  // Hex text of 56 digits, which is 28 bytes.
  const char* key;
};
// The rows cover a colon in the password, an empty password with the lowest accepted count,
// non-ASCII UTF-8 bytes, and a high iteration count.
constexpr KnownAnswer kKnownAnswers[] = {
    {"secret", "abcdEFGH", 1000, "b048d00ceb380e18b0cd13253f014fe1db47a7a6bb835b27048cfba6"},
    {"user:password", "0123abcd", 1000,
     "78939bf72c44e3bd34a472494dd939852af7c882ac47ed02eb1510b3"},
    {"", "ZZZZZZZZ", 1, "8e1f2f01684e29f327fa264c2873b0b2184e22b24bd0b2fa74ed4ec0"},
    {"p\xc3\xa4ss", "saltsalt", 2, "431c55179d9f67ffd309ec400661aeaf3c15c57e9fd0016087f82058"},
    {"dashboard-pass", "Qw3rTy00", 210000,
     "b35004217f68ea69867aaf6a9e698f2e30a50646dbc482284f13140f"},
};

TEST(PasswordTest, KnownAnswersVerifyAndNearMissesDoNot) {
  for (const auto& v : kKnownAnswers) {
    SCOPED_TRACE(v.password);
    EXPECT_TRUE(Verify(v.password, v.salt, v.key, v.iterations));
    std::string upper = v.key;
    // Only the letters a to f change, so this shows that hex case does not matter.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_TRUE(Verify(v.password, v.salt, upper, v.iterations));
    EXPECT_FALSE(Verify(std::string(v.password) + "x", v.salt, v.key, v.iterations));
    // For the first row this salt differs only in letter case, so salts must be compared exactly.
    EXPECT_FALSE(Verify(v.password, "abcdefgh", v.key, v.iterations));
    EXPECT_FALSE(Verify(v.password, v.salt, v.key, v.iterations + 1));
    // The 64-byte derivation's tail after the 28 kept bytes is not part of the key.
    EXPECT_FALSE(Verify(v.password, v.salt, std::string(v.key) + "08", v.iterations));
  }
}

TEST(PasswordTest, KeyTextDecodingRules) {
  const auto& v = kKnownAnswers[0];
  std::string key = v.key;
  struct Case {
    std::string keyText;
    bool verifies;
  };
  // The full key is 56 digits. Replacing digit 20 with "g" keeps that length but ends decoding
  // after 20 digits, or 10 bytes, so the key no longer matches.
  const Case cases[] = {
      {key + "z", true},             // decoding stops at the first non-digit
      {key + "0", true},             // a final unpaired digit is dropped
      {key.substr(0, 54), false},    // 27 bytes
      {key.substr(0, 20) + "g" + key.substr(21), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyText);
    EXPECT_EQ(Verify(v.password, v.salt, c.keyText, v.iterations), c.verifies);
  }
}

TEST(PasswordTest, IterationsBelowOneAreRefused) {
  EXPECT_FALSE(Hash("pw", 0).has_value());
  EXPECT_FALSE(Hash("pw", -5).has_value());
  const auto& v = kKnownAnswers[0];
  // Password, salt and key all belong together here, so the count alone causes the refusal.
  EXPECT_FALSE(Verify(v.password, v.salt, v.key, 0));
  EXPECT_FALSE(Verify(v.password, v.salt, v.key, -1000));
}

TEST(PasswordTest, HashRoundTripsThroughParseAndVerify) {
  auto a = Hash("user:password", kRuleIterations);
  auto b = Hash("user:password", kRuleIterations);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->text, b->text);  // fresh salts
  for (const auto* h : {&*a, &*b}) {
    // The prefix has 19 characters, then come 8 of salt, a dollar sign and 56 hex digits: 84 in
    // total.
    ASSERT_EQ(h->text.size(), std::string("pbkdf2:sha224:1000$").size() + 8 + 1 + 56);
    EXPECT_TRUE(h->text.starts_with("pbkdf2:sha224:1000$"));
    EXPECT_EQ(h->key.size(), kKeyLength);
    auto p = Parse(h->text);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->method, "pbkdf2");
    EXPECT_EQ(p->digest, "sha224");
    EXPECT_EQ(p->iterations, 1000);
    EXPECT_EQ(p->salt.size(), kSaltLength);
    EXPECT_TRUE(Verify("user:password", p->salt, p->key, p->iterations));
    EXPECT_FALSE(Verify("user:passwort", p->salt, p->key, p->iterations));
  }
  // The digest name is read but not consulted.
  std::string other = a->text;
  // Verify has no digest parameter, so the changed name cannot affect its answer.
  other.replace(other.find("sha224"), 6, "md5");
  auto p = Parse(other);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->digest, "md5");
  EXPECT_TRUE(Verify("user:password", p->salt, p->key, p->iterations));
}

TEST(PasswordTest, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    int iterations;
    std::string salt, key;
  };
  // A count that is not a number or overflows parses as 0 rather than failing; only the separators
  // decide success. "a:b:$$" has three colon parts, and its last splits at two dollar signs into
  // an empty count, salt and key.
  const Case cases[] = {
      {"pbkdf2:sha224:1000$abcdEFGH$00ff", true, 1000, "abcdEFGH", "00ff"},
      {"pbkdf2:sha224:many$abcdEFGH$00ff", true, 0, "abcdEFGH", "00ff"},
      {"pbkdf2:sha224:-3$s$k", true, -3, "s", "k"},
      {"pbkdf2:sha224:+7$s$k", true, 7, "s", "k"},
      {"pbkdf2:sha224:99999999999999999999$s$k", true, 0, "s", "k"},
      {"a:b:$$", true, 0, "", ""},
      {"pbkdf2:sha224:1000$abcdEFGH$00:ff", false, 0, "", ""},   // four colon parts
      {"pbkdf2:sha224", false, 0, "", ""},
      {"pbkdf2:sha224:1000$abcdEFGH", false, 0, "", ""},          // one dollar sign
      {"pbkdf2:sha224:1000$a$b$c", false, 0, "", ""},
      {"", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Parse(c.text);
    ASSERT_EQ(p.has_value(), c.ok);
    // Failed rows have no value to read, so their remaining columns are placeholders.
    if (!c.ok) {
      EXPECT_EQ(p.error().message(), "invalid format");
      continue;
    }
    EXPECT_EQ(p->iterations, c.iterations);
    EXPECT_EQ(p->salt, c.salt);
    EXPECT_EQ(p->key, c.key);
  }
}

TEST(PasswordTest, SaltDrawing) {
  // Six-bit values 0..9 from the lowest bits fill the salt from its end; 63 is
  // skipped; after ten draws a new value is taken.
  std::uint64_t first = 0;
  const int picks[] = {0, 63, 1, 25, 26, 51, 52, 61, 62, 63};
  // Pick i lands in bits 6i to 6i+5, so the first pick is lowest and the tenth ends at bit 59. The
  // cast comes first because an int is too narrow for these shifts.
  for (int i = 0; i < 10; ++i) first |= std::uint64_t(picks[i]) << (6 * i);
  std::vector<std::uint64_t> values = {first, 2};
  std::size_t next = 0;
  std::string salt = detail::drawSalt([&] { return values.at(next++); });
  // Picked in order: a b z A Z 0 9 0, written last to first.
  EXPECT_EQ(salt, "090ZAzba");
  // Skipping the first 63 leaves eight usable picks by the ninth draw, so the salt is full before
  // the second value is needed.
  EXPECT_EQ(next, 1u);

  // Ten draws of 63 use up the first value without adding a character. In 0x3 the lowest six bits
  // give 3, "d", which goes last, and the zero bits above give seven times "a". A third request
  // would make at() throw.
  values = {std::uint64_t(0x7fffffffffffffff), 0x3};  // all 63s, then "d" then a run of "a"
  next = 0;
  EXPECT_EQ(detail::drawSalt([&] { return values.at(next++); }), "aaaaaaad");
}

}  // namespace
}  // namespace qrytide::vemo::password
