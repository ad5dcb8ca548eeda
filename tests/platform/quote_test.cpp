/*
 * Compares quote() and quoteRune() with expected literals and a table file, covering short
 * escapes, control bytes, invalid UTF-8, unprintable code points and text that passes through
 * unchanged.
 */
#include "platform/quote.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/testdata.h"

namespace qrytide::platform {
namespace {

std::string unhex(const std::string& h) {
  std::string out;
  // Two digits make one byte; an odd last digit is dropped, so "6a7" gives the single byte 0x6a.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Quote, Table) {
  struct Case {
    // A view, because the case that begins with a NUL byte needs its length of 3 given explicitly.
    std::string_view in;
    const char* out;
  } cases[] = {
      {"example.com", R"("example.com")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"é日本", "\"é日本\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(Quote, RuneTable) {
  struct Case {
    // Surrogates and values above 0x10ffff, here 0xd800 and 0x110000, come out as U+FFFD, the
    // bytes ef bf bd.
    char32_t in;
    const char* out;
  } cases[] = {
      {'x', "'x'"},          {'\'', R"('\'')"},       {'"', R"('"')"},           {'\\', R"('\\')"},
      {0, R"('\x00')"},      {'\n', R"('\n')"},       {0x7f, R"('\x7f')"},       {0xc3, "'\xC3\x83'"},
      {0x85, R"('\u0085')"}, {0xa0, R"('\u00a0')"},    {0xad, R"('\u00ad')"},     {0x1f600, "'\xF0\x9F\x98\x80'"},
      {0x110000, "'\xEF\xBF\xBD'"}, {0xd800, "'\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteRune(c.in), c.out) << c.out;
}

TEST(Quote, GoldenTable) {
  auto cases = nlohmann::json::parse(testing::readTestData("platform/testdata/formats/quote.json"));
  for (const auto& c : cases) {
    EXPECT_EQ(quote(unhex(c["in"].get<std::string>())), c["out"].get<std::string>()) << c["in"];
  }
}

}  // namespace
}  // namespace qrytide::platform
