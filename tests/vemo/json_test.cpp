/*
 * Checks the JSON wrappers at their edges: the exact bytes Encode and EncodePrettyFile produce,
 * how much of a stream Decode consumes, and what is left behind when encoding fails. Item supplies
 * ordinary values for both directions, while Stamped makes the encoder fail. Results carry an
 * error instead of throwing, so the tests look at the message and then at the stream or file.
 */
#include "vemo/encoding/json/json.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/temp_dir.h"

namespace qrytide::vemo::json {
namespace {

struct Item {
  std::string name;
  int count = 0;
  std::map<std::string, int> tags;
  // Declared only inside the class, this is found by argument lookup through Tag<Item>; the fields
  // appear in the output in the order given here.
  friend constexpr auto jsonFields(platform::json::Tag<Item>) {
    return platform::json::fields(platform::json::field("name", &Item::name),
                                  platform::json::field("count", &Item::count),
                                  platform::json::field("tags", &Item::tags, platform::json::omitEmpty));
  }
};

// A time Go's encoder refuses.
struct Stamped {
  platform::Time at = platform::Time::date(10000, 1, 1, 0, 0, 0, 0);
  friend constexpr auto jsonFields(platform::json::Tag<Stamped>) {
    return platform::json::fields(platform::json::field("at", &Stamped::at));
  }
};

TEST(VemoJson, EncodeIsCompactEscapedAndEndsWithNewline) {
  std::ostringstream out;
  // The map sorts its keys, so "a" comes out before "z" although it is inserted second.
  ASSERT_TRUE(Encode(out, Item{"<b>&\u2028", 2, {{"z", 1}, {"a", 2}}}));
  EXPECT_EQ(out.str(), R"({"name":"\u003cb\u003e\u0026\u2028","count":2,"tags":{"a":2,"z":1}})" "\n");
}

// Decode takes exactly one value and leaves what follows on the stream.
TEST(VemoJson, DecodeStopsAfterTheFirstValue) {
  struct Case {
    const char* stream;
    const char* rest;  // what a second read finds
  };
  // Braces and brackets inside strings, even after an escaped quote, must not count as nesting,
  // and the unknown "extra" member is passed over.
  const Case cases[] = {
      {R"({"name":"a}{\"","count":1} {"name":"b","count":2})", R"( {"name":"b","count":2})"},
      {"\n\t{\"count\":1}[1,2]", "[1,2]"},
      {R"({"count":1,"name":"x]}","extra":{"k":[[{}]]}})" "\ntrailing", "\ntrailing"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.stream);
    Item it;
    ASSERT_TRUE(Decode(in, it)) << c.stream;
    EXPECT_EQ(it.count, 1) << c.stream;
    // Stream buffer iterators do not skip blanks, so the space before the second object shows up
    // in rest.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, c.rest) << c.stream;
  }

  std::istringstream two("7 8");
  int a = 0, b = 0;
  ASSERT_TRUE(Decode(two, a));
  ASSERT_TRUE(Decode(two, b));
  EXPECT_EQ(a * 10 + b, 78);
  EXPECT_FALSE(Decode(two, a));  // end of stream

  std::istringstream bad(R"({"count":"x"})");
  Item it;
  EXPECT_FALSE(Decode(bad, it));
}

TEST(VemoJson, EncodePrettyFileReplacesContent) {
  testing::TempDir dir;
  auto path = dir.file("metrics.json");
  // Longer than the new text, so a tail left by a missing truncation would show.
  testing::writeFile(path, std::string(500, 'x'));
  ASSERT_TRUE(EncodePrettyFile(path, Item{"a", 1, {}}));
  EXPECT_EQ(testing::readFile(path), "{\n\t\"name\": \"a\",\n\t\"count\": 1\n}\n");

  auto missing = EncodePrettyFile(dir.file("no/such/dir/m.json"), Item{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("no/such/dir/m.json") + ": no such file or directory");

  // A value the encoder refuses leaves the file empty, and Encode writes nothing.
  const std::string refused =
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]";
  // The path still holds the JSON written above, so an empty file afterwards proves it was
  // truncated.
  auto year = EncodePrettyFile(path, Stamped{});
  ASSERT_FALSE(year);
  EXPECT_EQ(year.error().message(), refused);
  EXPECT_EQ(testing::readFile(path), "");
  std::ostringstream out;
  auto encoded = Encode(out, Stamped{});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), refused);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qrytide::vemo::json
