#include "platform/http/header.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qrytide::platform::http {
namespace {

// The wire form of a map, for comparing maps whole.
std::string wireOf(const Header& h) {
  std::string out;
  h.write(out);
  return out;
}

TEST(HeaderMap, FindsKeysWithoutCaseAndKeepsArrivalOrder) {
  Header h;
  h.add("content-TYPE", "text/plain");
  h.add("x-b", "1");
  h.add("X-B", "2");
  h.add("with space", "as is");  // not a token: kept and found as it came
  h.set("A", "only");
  struct Case {
    std::string_view key;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"Content-Type", {"text/plain"}}, {"CONTENT-type", {"text/plain"}}, {"x-b", {"1", "2"}},
      {"with space", {"as is"}},        {"With space", {}},                {"a", {"only"}},
      {"Missing", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.values(c.key).strings(), c.values) << c.key;
    EXPECT_EQ(h.has(c.key), !c.values.empty()) << c.key;
    EXPECT_EQ(h.get(c.key), c.values.empty() ? "" : c.values.front()) << c.key;
  }
  std::vector<std::string> keys;
  for (const auto& [key, values] : h.entries()) keys.emplace_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Content-Type", "X-B", "with space", "A"}));
  EXPECT_EQ(wireOf(h), "A: only\r\nContent-Type: text/plain\r\nX-B: 1\r\nX-B: 2\r\nwith space: as is\r\n");
  // Blanks around a value are trimmed and line breaks inside it become spaces.
  Header broken;
  broken.add("X-Split", " \tone\r\ntwo\nthree \r\n");
  EXPECT_EQ(wireOf(broken), "X-Split: one  two three\r\n");

  // set() replaces every value, del() removes the key and keeps the others' order.
  h.set("x-b", "3");
  h.del("CONTENT-TYPE");
  h.add("Content-Type", "again");
  EXPECT_EQ(h.values("X-B").strings(), std::vector<std::string>{"3"});
  keys.clear();
  for (const auto& [key, values] : h.entries()) keys.emplace_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"X-B", "with space", "A", "Content-Type"}));
}

// The wire form of one value: blanks (space, tab, CR, LF) trimmed from its
// ends, CR and LF inside it written as spaces, any other byte as it is, at
// every length and position (values are scanned eight bytes at a time).
TEST(HeaderMap, WritesEachValueTrimmedWithItsLineBreaksAsSpaces) {
  struct Case {
    std::string value, wire;
  } cases[] = {
      {"v", "v"},
      {"  v  ", "v"},
      {"seven b", "seven b"},
      {"eight by", "eight by"},
      {"nine byte", "nine byte"},
      {"\tab\tc\t", "ab\tc"},
      {"sixteen bytes..\r", "sixteen bytes.."},
      {"seventeen bytes..\n", "seventeen bytes.."},
      {"a line\r\nbreak in a longer value", "a line  break in a longer value"},
      {"long value with a break at its en\nd", "long value with a break at its en d"},
      {"ctl \x01 and \x7f and \xc3\xa9 kept", "ctl \x01 and \x7f and \xc3\xa9 kept"},
      {"exactly sixteen!", "exactly sixteen!"},
      {"  thirty-two bytes of plain text!!  ", "thirty-two bytes of plain text!!"},
      {"a plain value longer than thirty-two bytes", "a plain value longer than thirty-two bytes"},
      {" \r\n\t ", ""},
  };
  for (const auto& c : cases) {
    Header h;
    h.add("K", c.value);
    EXPECT_EQ(wireOf(h), "K: " + c.wire + "\r\n") << c.value;
  }
  // Keys sharing a first byte, and more keys than a reply usually has, sorted.
  Header many;
  std::string sorted;
  for (int i = 39; i >= 0; --i) many.add(fmt::format("K-{:02}", i), "v");
  for (int i = 0; i < 40; ++i) sorted += fmt::format("K-{:02}: v\r\n", i);
  EXPECT_EQ(wireOf(many), sorted);
  Header few;
  few.add("Content-Type", "t");
  few.add("Accept-Ranges", "r");
  few.add("Content-Length", "1");
  few.add("Age", "a");
  EXPECT_EQ(wireOf(few), "Accept-Ranges: r\r\nAge: a\r\nContent-Length: 1\r\nContent-Type: t\r\n");
}

// Keys of the same length that differ in one byte, at each length the
// lookup compares differently (below 8 bytes, up to 16, up to 24, beyond),
// are each found as themselves.
TEST(HeaderMap, FindsEachOfKeysThatDifferInOneByte) {
  for (std::size_t length : {5, 8, 12, 16, 17, 24, 25, 40}) {
    Header h;
    const std::string key = "K" + std::string(length - 1, 'x');
    std::vector<std::string> keys = {key};
    for (std::size_t at : {std::size_t(1), length / 2, length - 1}) {
      std::string other = key;
      other[at] = 'y';
      keys.push_back(other);
    }
    for (const auto& k : keys) h.add(k, k);
    for (const auto& k : keys) EXPECT_EQ(h.get(k), k) << length;
    std::sort(keys.begin(), keys.end());
    std::string wire;
    for (const auto& k : keys) wire += k + ": " + k + "\r\n";
    EXPECT_EQ(wireOf(h), wire) << length;
    EXPECT_EQ(h.get(std::string(length, 'x')), "") << length;
  }
}

// Values are held by the map itself: views stay good while other fields
// come, copies own their bytes, and a moved-from map is empty.
TEST(HeaderMap, CopiesAndViewsOwnTheirBytes) {
  Header h;
  h.add("Set-Cookie", "a=1");
  const std::string_view first = h.get("Set-Cookie");
  for (int i = 0; i < 200; ++i) h.add(fmt::format("X-{}", i), std::string(40, 'v'));
  h.add("Set-Cookie", "b=2");
  EXPECT_EQ(first, "a=1");

  Header copy = h;
  h.set("Set-Cookie", "changed");
  h.del("X-7");
  EXPECT_EQ(copy.values("Set-Cookie").strings(), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(copy.entries().size(), 201u);
  EXPECT_TRUE(copy.has("x-7"));
  EXPECT_FALSE(h.has("x-7"));
  EXPECT_EQ(h.entries().size(), 200u);

  Header moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from maps are empty
  EXPECT_EQ(moved.get("X-199"), std::string(40, 'v'));
  copy = moved;
  EXPECT_EQ(wireOf(copy), wireOf(moved));
}

// Past the few keys a scan finds, an index does: finding, deleting and
// adding again keep answering the same as a small map does.
TEST(HeaderMap, ManyKeysAreFoundThroughTheIndex) {
  Header h;
  constexpr int kKeys = 3000;
  for (int i = 0; i < kKeys; ++i) h.add(fmt::format("k-{}", i), fmt::format("{}", i));
  for (int i = 0; i < kKeys; i += 2) h.del(fmt::format("K-{}", i));
  h.add("k-1", "again");
  for (int i = 0; i < kKeys; ++i) {
    const auto values = h.values(fmt::format("K-{}", i)).strings();
    if (i % 2 == 0) {
      EXPECT_TRUE(values.empty()) << i;
    } else {
      EXPECT_EQ(values.front(), fmt::format("{}", i)) << i;
      EXPECT_EQ(values.size(), i == 1 ? 2u : 1u) << i;
    }
  }
  EXPECT_EQ(h.entries().size(), std::size_t(kKeys / 2));
  EXPECT_EQ(h.entries().front().key, "K-1");
}

// The copy taken before a change holds the map as it was, once.
TEST(HeaderMap, CopiesBeforeTheNextChange) {
  Header h, before;
  h.set("A", "1");
  h.copyBeforeChange(&before);
  EXPECT_TRUE(before.empty());
  EXPECT_TRUE(h.copiesBeforeChange());
  h.set("B", "2");
  EXPECT_FALSE(h.copiesBeforeChange());
  h.set("A", "3");
  EXPECT_EQ(wireOf(before), "A: 1\r\n");
  EXPECT_EQ(wireOf(h), "A: 3\r\nB: 2\r\n");
}

}  // namespace
}  // namespace qrytide::platform::http
