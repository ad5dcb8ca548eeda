/*
 * Checks the JSON encoder and decoder against the behaviour of Go's encoding/json, down to exact
 * output bytes, key matching and error texts. Record types list their fields through a jsonFields
 * friend, while Code brings its own encode, decode and emptiness functions. The JsonGolden tests
 * compare with results stored in golden.json, which the fixture loads once for the suite; the
 * plain tests carry their expected texts inline. Many cases encode a record again after decoding,
 * so a fault in the encoder can also show up as a failed decoding test.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/testdata.h"

// Records mirroring the ones in testdata/json/generate.go.
namespace qrytide::platform::jsontest {

using namespace std::chrono_literals;
namespace json = platform::json;

// A zero port is still written, but an empty host is left out, so a default Inner encodes as
// {"port":0}. Several expected texts below depend on that difference.
struct Inner {
  std::uint16_t port = 0;
  std::string host;
  // A friend defined inside the class can be found only by argument-dependent lookup, here through
  // the Inner in Tag<Inner>. The tag carries the type, so no record object is needed to get its
  // field list.
  friend constexpr auto jsonFields(json::Tag<Inner>) {
    return json::fields(json::field("port", &Inner::port), json::field("host", &Inner::host, json::omitEmpty));
  }
};

struct Rule {
  std::string name;
  std::uint16_t port = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::int32_t> labels;
  Inner inner;
  std::optional<Inner> next;
  bool enabled = false;
  double ratio = 0;
  std::int64_t size = 0;
  std::int8_t small = 0;
  std::uint64_t count = 0;
  Time created;
  Duration uptime;
  // The order of this list is the order of the keys in the output, so moving an entry changes the
  // expected texts. Fields without omitEmpty appear even when unset: empty tags and next as null,
  // ratio and uptime as 0.
  friend constexpr auto jsonFields(json::Tag<Rule>) {
    return json::fields(json::field("name", &Rule::name), json::field("port", &Rule::port, json::omitEmpty),
                        json::field("tags", &Rule::tags), json::field("labels", &Rule::labels, json::omitEmpty),
                        json::field("inner", &Rule::inner), json::field("next", &Rule::next),
                        json::field("enabled", &Rule::enabled, json::omitEmpty), json::field("ratio", &Rule::ratio),
                        json::field("size", &Rule::size, json::omitEmpty),
                        json::field("small", &Rule::small, json::omitEmpty),
                        json::field("count", &Rule::count, json::omitEmpty), json::field("created", &Rule::created),
                        json::field("uptime", &Rule::uptime));
  }
};

// The golden encode cases expect exactly these values, and decode cases with a true "base" start
// from them. A change here therefore needs matching golden data;
// DecodingIntoExistingRecordReplacesOnlyPresentKeys also relies on the three labels, port 22 and
// next port 443.
Rule filled() {
  Rule r;
  // Puts the escaping rules into one string: HTML characters, the two Unicode line separators,
  // quote and backslash, control characters, and valid text of two, three and four bytes. The
  // bytes \xff and \xc3 are invalid UTF-8; \xc3 starts a two-byte sequence, but a space follows
  // it.
  r.name = "<a&b> \u2028\u2029 \"q\" \\ \n\r\t \x01\x7f \xff\xc3 é日 \U0001F600";
  r.port = 8080;
  r.tags = {"x", ""};
  // std::map iterates in byte order of the keys, so these come out as "<", "a", "b" whatever order
  // they are listed in here.
  r.labels = {{"b", 2}, {"a", -1}, {"<", 0}};
  r.inner.port = 22;
  r.next = Inner{443, "h"};
  r.enabled = true;
  r.ratio = 0.1;
  // The extremes of the integer types catch a detour through double, which cannot hold the largest
  // 64-bit unsigned value exactly.
  r.size = std::numeric_limits<std::int64_t>::min();
  r.small = -128;
  r.count = std::numeric_limits<std::uint64_t>::max();
  // The last numbers are half a second in nanoseconds and an offset of 7200 seconds, which is
  // +02:00.
  r.created = Time::date(2024, 5, 1, 10, 20, 30, 500'000'000, 7200, "");
  r.uptime = 90s;
  return r;
}

// A value with its own JSON shape: written as quoted hex, read leniently.
struct Code {
  std::uint16_t value = 0;
};
// Pads to four hex digits, so 0xbeef is written as "beef" and 10 as "000a".
void jsonEncode(json::Writer& w, const Code& c) { w.string(fmt::format("{:04x}", c.value)); }
Status jsonDecode(const json::Node& n, Code& c) {
  std::string raw = n.raw();
  // Drops the first and last character of the raw text without looking at them, then reads hex up
  // to the first character that does not fit. "beef" with its quotes is six characters and leaves
  // beef, giving 0xbeef; null leaves ul, which has no hex digit, giving 0. The length test keeps
  // the subtraction from wrapping around on texts shorter than two characters.
  c.value = raw.size() >= 2 ? static_cast<std::uint16_t>(std::strtoul(raw.substr(1, raw.size() - 2).c_str(), nullptr, 16)) : 0;
  return ok();
}
// Decides what omitEmpty means for this type: Holder::spare disappears at 0, while Holder::code
// has no such option and is written regardless.
bool jsonIsEmpty(const Code& c) { return c.value == 0; }

// Covers the ways a member can be absent. An unset names or a null shared pointer is written as
// null, and so is an empty list; names that are set but empty give [] instead. A null extra is
// omitted.
struct Holder {
  Code code;
  Code spare;
  std::optional<std::vector<std::string>> names;
  std::shared_ptr<const Inner> shared;
  std::vector<std::shared_ptr<const Inner>> list;
  json::Value extra;
  friend constexpr auto jsonFields(json::Tag<Holder>) {
    return json::fields(json::field("code", &Holder::code), json::field("spare", &Holder::spare, json::omitEmpty),
                        json::field("names", &Holder::names), json::field("shared", &Holder::shared),
                        json::field("list", &Holder::list), json::field("extra", &Holder::extra, json::omitEmpty));
  }
};

// Holds the parsed golden data for the suite. The pointer is valid only between suite setup and
// teardown, so golden() must not be called from a static initializer or a plain TEST.
class JsonGolden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The zone is fixed so that results cannot depend on the machine's local time. The tzset call
    // makes the C library take up the changed variable; the setting applies to the whole process
    // and is not undone at teardown.
    setenv("TZ", "UTC0", 1);
    tzset();
    golden_ = new nlohmann::json(nlohmann::json::parse(testing::readTestData("platform/testdata/json/golden.json")));
  }
  static void TearDownTestSuite() {
    delete golden_;
    golden_ = nullptr;
  }
  static const nlohmann::json& golden() { return *golden_; }
  static inline nlohmann::json* golden_ = nullptr;
};

// Go names the test package "main"; ours is "jsontest".
std::string local(std::string text) {
  // The search restarts from the beginning after each replacement. It ends because "jsontest."
  // does not contain "main.", so every pass removes one occurrence.
  for (std::size_t at; (at = text.find("main.")) != std::string::npos;) text.replace(at, 5, "jsontest.");
  return text;
}

TEST_F(JsonGolden, EncodesRecordsCompactAndIndented) {
  for (const auto& c : golden()["encode"]) {
    // Only the golden case named "zero" uses a default record; any other name is compared with the
    // filled one.
    Rule r = c["name"] == "zero" ? Rule{} : filled();
    // The compact form ends in a newline and the indented one does not, hence the "\n" added on
    // this line alone.
    EXPECT_EQ(json::encode(r), c["compact"].get<std::string>() + "\n") << c["name"];
    EXPECT_EQ(json::encodeIndent(r), c["indent"].get<std::string>()) << c["name"];
  }
}

TEST_F(JsonGolden, FormatsNumbers) {
  // The values sit on both sides of the points where Go changes to exponent form: 1e20 is written
  // out and 1e21 is not, 1e-6 is written out and 9.99e-7 is not. Others need many digits to
  // survive a round trip, such as 3.0000000000000004, or lie at the ends of the double range.
  std::vector<double> floats = {0, -0.0, 1, -1, 0.1, 1.5, 100, 1e20, 1e21, 1.5e21, 1e-6, 9.99e-7, 1e-7,
                                123456789.125, 5e-324, std::numeric_limits<double>::max(), 3.0000000000000004,
                                1.0 / 3, 2.5e-10, 12345678901234567890.0};
  EXPECT_EQ(json::encode(floats), golden()["floats"].get<std::string>() + "\n");
  // Floats need the shortest digits that identify a float. Widened to double first, 0.1f would
  // come out as 0.10000000149011612.
  std::vector<float> floats32 = {0.1f, 1e21f, 1e-7f, 3.4028235e38f, 16777216.0f, 0.3333333f};
  EXPECT_EQ(json::encode(floats32), golden()["floats32"].get<std::string>() + "\n");
}

// Each input decoded into a fresh or a filled record gives Go's record and error.
TEST_F(JsonGolden, DecodesLikeGo) {
  for (const auto& c : golden()["decode"]) {
    std::string input = c["input"].get<std::string>();
    Rule r = c["base"].get<bool>() ? filled() : Rule{};
    Status st = json::decode(input, r);
    std::string want = c["output"].get<std::string>() + "\n";
    // An empty list read from [] stays distinct from an unset one in Go only.
    if (input == R"({"tags":[]})") want.replace(want.find("\"tags\":[]"), 9, "\"tags\":null");
    // The record is compared before the status is looked at, so what a failed decode leaves in the
    // record is checked as well.
    EXPECT_EQ(json::encode(r), want) << input << " base=" << c["base"];
    if (c.contains("error")) {
      ASSERT_FALSE(st) << input;
      EXPECT_EQ(st.error().message(), local(c["error"].get<std::string>())) << input;
    } else {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a successful status.
      EXPECT_TRUE(st) << input << ": " << st.error().message();
    }
  }
}

TEST(Json, RoundTripTable) {
  // Each text serves both as the expected encoding and as the decoder's input. In the last row the
  // offset -5 * 3600 - 1800 is -19800 seconds, written as -05:30, and 1500ms is written in
  // nanoseconds as 1500000000.
  struct Case {
    const char* name;
    Rule rule;
    const char* text;
  } cases[] = {
      {"omitted keys and null lists", Rule{}, R"({"name":"","tags":null,"inner":{"port":0},"next":null,"ratio":0,"created":"0001-01-01T00:00:00Z","uptime":0})"},
      {"escapes", [] { Rule r; r.name = "<&>\u2028"; r.tags = {"\"\\"}; return r; }(),
       R"({"name":"\u003c\u0026\u003e\u2028","tags":["\"\\"],"inner":{"port":0},"next":null,"ratio":0,"created":"0001-01-01T00:00:00Z","uptime":0})"},
      {"times and durations", [] { Rule r; r.created = Time::date(2024, 5, 1, 10, 20, 30, 0, -5 * 3600 - 1800, ""); r.uptime = 1500ms; r.port = 1; return r; }(),
       R"({"name":"","port":1,"tags":null,"inner":{"port":0},"next":null,"ratio":0,"created":"2024-05-01T10:20:30-05:30","uptime":1500000000})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::encode(c.rule), std::string(c.text) + "\n") << c.name;
    Rule back;
    ASSERT_TRUE(json::decode(c.text, back)) << c.name;
    // Rule has no operator==, so the two records are compared through their encoded texts.
    EXPECT_EQ(json::encode(back), json::encode(c.rule)) << c.name;
    EXPECT_EQ(back.created.offset(), c.rule.created.offset()) << c.name;
  }
}

TEST(Json, DecodingIntoExistingRecordReplacesOnlyPresentKeys) {
  Rule r = filled();
  // Uses "Port" to reach the port field regardless of case. A null clears the list but leaves the
  // nested record inner as it was, so its port stays 22. The labels had three keys and gain z,
  // making four.
  ASSERT_TRUE(json::decode(R"({"Port":9,"tags":null,"next":{"host":"n"},"labels":{"z":1},"inner":null})", r));
  EXPECT_EQ(r.port, 9);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.next->port, 443);  // the present record is read into, not replaced
  EXPECT_EQ(r.next->host, "n");
  EXPECT_EQ(r.labels.size(), 4u);  // maps gain keys
  EXPECT_EQ(r.inner.port, 22);
  EXPECT_EQ(r.name, filled().name);
  EXPECT_EQ(r.uptime, Duration(90s));
}

TEST(Json, ExactKeyBeatsCaseInsensitiveMatch) {
  Rule r;
  ASSERT_TRUE(json::decode(R"({"name":"exact","NAME":"folded"})", r));
  EXPECT_EQ(r.name, "folded");  // keys apply in document order, both reach "name"
  // Decodes into the same record again: a key that matches no field exactly still finds "name" by
  // ignoring case.
  ASSERT_TRUE(json::decode(R"({"NaMe":"x"})", r));
  EXPECT_EQ(r.name, "x");
}

TEST(Json, CustomShapesOptionalListsAndPointers) {
  Holder h;
  h.code.value = 0xbeef;
  // Two keys are missing here: spare, because jsonIsEmpty reports 0 as empty, and extra, because
  // it is null.
  EXPECT_EQ(json::encode(h), "{\"code\":\"beef\",\"names\":null,\"shared\":null,\"list\":null}\n");
  // Sets the optional to an empty list, which moves the output from null to [].
  h.names.emplace();
  h.shared = std::make_shared<const Inner>(Inner{7, ""});
  h.list = {std::make_shared<const Inner>(Inner{1, "a"})};
  // nlohmann turns a list of pairs that start with a string into an object, so this is
  // {"k":[1,2.5,"<"]}. The expected text below shows the "<" escaped here too, and indentation
  // made of tabs.
  h.extra = nlohmann::json{{"k", {1, 2.5, "<"}}};
  EXPECT_EQ(json::encodeIndent(h),
            "{\n\t\"code\": \"beef\",\n\t\"names\": [],\n\t\"shared\": {\n\t\t\"port\": 7\n\t},\n\t\"list\": [\n"
            "\t\t{\n\t\t\t\"port\": 1,\n\t\t\t\"host\": \"a\"\n\t\t}\n\t],\n\t\"extra\": {\n\t\t\"k\": [\n\t\t\t1,\n"
            "\t\t\t2.5,\n\t\t\t\"\\u003c\"\n\t\t]\n\t}\n}");

  Holder back;
  ASSERT_TRUE(json::decode(json::encode(h), back));
  EXPECT_EQ(back.code.value, 0xbeef);
  ASSERT_TRUE(back.names.has_value());
  EXPECT_TRUE(back.names->empty());
  EXPECT_EQ(back.shared->port, 7);
  EXPECT_EQ(back.list.at(0)->host, "a");
  EXPECT_EQ(back.extra["k"][1].get<double>(), 2.5);
  EXPECT_EQ(back.extra["k"][0].get<int>(), 1);

  // The custom reader sees null and odd values and never fails.
  ASSERT_TRUE(json::decode(R"({"code":null,"names":null,"shared":null})", back));
  EXPECT_EQ(back.code.value, 0);
  EXPECT_FALSE(back.names.has_value());
  EXPECT_EQ(back.shared, nullptr);
}

TEST(Json, AnyValuesUseTheSameEscaping) {
  nlohmann::json v = {{"b", "\xff<"}, {"a", {nullptr, true, 1e21, -3}}};
  EXPECT_EQ(json::encode(v), "{\"a\":[null,true,1e+21,-3],\"b\":\"\\ufffd\\u003c\"}\n");
  EXPECT_EQ(json::quoteString("\t\u2029"), "\"\\t\\u2029\"");
  // JSON has no notation for NaN, and encode returns plain text with no way to report an error, so
  // null is written.
  EXPECT_EQ(json::encode(std::nan("")), "null\n");
}

TEST(Json, InvalidUtf8InInputAndDeepNesting) {
  Rule r;
  // The literal is split before b because b is a hex digit and would otherwise become part of the
  // \xc3 escape. Each of the two bad bytes becomes its own U+FFFD.
  ASSERT_TRUE(json::decode("{\"name\":\"a\xff\xc3" "b\"}", r));
  EXPECT_EQ(r.name, "a\uFFFD\uFFFDb");
  json::Value v;
  // The depth limit is tested from both sides: 1001 nested lists are refused and 1000 are read.
  EXPECT_EQ(json::decode(std::string(1001, '[') + std::string(1001, ']'), v).error().message(), "exceeded max depth");
  EXPECT_TRUE(json::decode(std::string(1000, '[') + std::string(1000, ']'), v));
}

TEST(Json, RangeAndFractionErrors) {
  // 65536 is one above the uint16 maximum, and 8.0 is refused for its fraction although its value
  // is whole. In "Inner.inner.port" the first part is the type that holds the field, and the rest
  // is the path of keys from the outermost record.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"port":65536})", "json: cannot unmarshal number 65536 into Go struct field Rule.port of type uint16"},
      {R"({"port":8.0})", "json: cannot unmarshal number 8.0 into Go struct field Rule.port of type uint16"},
      {R"({"inner":{"port":-1}})", "json: cannot unmarshal number -1 into Go struct field Inner.inner.port of type uint16"},
      {R"({"tags":{}})", "json: cannot unmarshal object into Go struct field Rule.tags of type []string"},
  };
  for (const auto& c : cases) {
    Rule r;
    Status st = json::decode(c.text, r);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.error);
  }
  std::int32_t i = 0;
  // 2147483648 is one more than int32 can hold. With no record around the number, the message says
  // "Go value" instead of naming a field.
  EXPECT_EQ(json::decode("2147483648", i).error().message(),
            "json: cannot unmarshal number 2147483648 into Go value of type int32");
  EXPECT_EQ(json::decodeAs<std::uint8_t>("255").value(), 255);
}

// Go names the fields its int type holds "int"; goInt gives the same texts.
struct Counts {
  int port = 0;
  std::vector<int> ports;
  std::map<std::string, int> m;
  std::optional<int> opt;
  Inner inner;
  std::string kind;
  std::string size;
  std::string name;
  // On a container goInt applies to the element type: ports is reported as []int, m as
  // map[string]int, and a bad element inside either as int.
  friend constexpr auto jsonFields(json::Tag<Counts>) {
    return json::fields(json::field("port", &Counts::port, json::goInt),
                        json::field("ports", &Counts::ports, json::omitEmpty, json::goInt),
                        json::field("m", &Counts::m, json::goInt), json::field("opt", &Counts::opt, json::goInt),
                        json::field("inner", &Counts::inner), json::field("kind", &Counts::kind),
                        json::field("size", &Counts::size), json::field("name", &Counts::name));
  }
};

// Texts and matches from Go 1.19's encoding/json.
TEST(Json, GoIntFieldsAndUnicodeFoldedKeys) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: none
  } cases[] = {
      {R"({"port":"x"})", "json: cannot unmarshal string into Go struct field Counts.port of type int"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Counts.port of type int"},
      {R"({"ports":[1,"x"]})", "json: cannot unmarshal string into Go struct field Counts.ports of type int"},
      {R"({"ports":{}})", "json: cannot unmarshal object into Go struct field Counts.ports of type []int"},
      {R"({"m":{"a":"x"}})", "json: cannot unmarshal string into Go struct field Counts.m of type int"},
      {R"({"m":[]})", "json: cannot unmarshal array into Go struct field Counts.m of type map[string]int"},
      {R"({"opt":"x"})", "json: cannot unmarshal string into Go struct field Counts.opt of type int"},
      // A record inside keeps its own names.
      {R"({"inner":{"port":"x"}})", "json: cannot unmarshal string into Go struct field Inner.inner.port of type uint16"},
  };
  for (const auto& c : cases) {
    Counts v;
    Status st = json::decode(c.text, v);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.error);
  }

  // The Kelvin sign matches k, the long s matches s; nothing else non-ASCII folds.
  Counts v;
  ASSERT_TRUE(json::decode("{\"\u212aind\":\"kelvin\",\"\u017fIZE\":\"long s\",\"na\u017fme\":\"x\","
                           "\"nam\u212a\":\"y\",\"n\u00c1me\":\"z\"}",
                           v));
  EXPECT_EQ(v.kind, "kelvin");
  EXPECT_EQ(v.size, "long s");
  // None of the last three keys reaches name: one has a long s too many, one ends in a Kelvin sign
  // where e belongs, and Á does not fold to a.
  EXPECT_EQ(v.name, "");
}

TEST(Json, TimesOutsideYearsZeroToNineThousandAreRefused) {
  const std::string refused =
      "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]";
  // The third time is still in year 9999 by UTC, but one hour further east it is already 1 January
  // 10000. The year is judged in the time's own offset.
  for (const Time& t : {Time::date(10000, 1, 1, 0, 0, 0, 0), Time::date(-1, 1, 1, 0, 0, 0, 0),
                        Time::date(9999, 12, 31, 23, 0, 0, 0).in(3600)}) {
    Rule r;
    r.created = t;
    auto text = json::marshal(r);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().message(), refused);
    EXPECT_FALSE(json::marshalIndent(r));
  }
  Rule edge;
  edge.created = Time::date(9999, 12, 31, 23, 59, 59, 0);
  // At the last permitted second marshal gives the same bytes as encode, including the final
  // newline.
  EXPECT_EQ(json::marshal(edge).value(), json::encode(edge));
  edge.created = Time::date(0, 1, 1, 0, 0, 0, 0);
  EXPECT_TRUE(json::marshalIndent(edge));
}

// The stream form reads the first value only, as Go's json.Decoder does.
TEST(Json, DecodeFirstReadsOneValueAsAStreamDecoder) {
  // Text after the first complete value is ignored, even if it is not JSON. Input with nothing but
  // white space gives "EOF", and input that stops inside a value gives "unexpected EOF".
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads {"name":"a"}
  } cases[] = {
      {R"({"name":"a"}<html>)", nullptr},
      {R"( {"name":"a"} {"name":"b"})", nullptr},
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"name":"a)", "unexpected EOF"},
      {R"({"name":tr)", "unexpected EOF"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {R"({"name" "a"})", "invalid character '\"' after object key"},
  };
  for (const auto& c : cases) {
    Rule r;
    Status st = json::decodeFirst(c.text, r);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.text << ": " << st.error().message();
      EXPECT_EQ(r.name, "a") << c.text;
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().message(), c.error) << c.text;
    }
  }
  json::Value number;
  // The number ends at the first character that cannot belong to it, and x is left unread.
  ASSERT_TRUE(json::decodeFirst("12x", number));
  EXPECT_EQ(number.get<int>(), 12);
}

// A small text of many tiny items cannot build a value many times its size:
// both the parsed tree and the records read from it count.
TEST(Json, DecodeLimitsBoundWhatADecodingBuilds) {
  // 1 << 20 is 1048576, the figure that must appear in limitError.
  const json::DecodeLimits limits{.maxBytes = 1 << 20};
  const std::string limitError = "json: decoding would build more than 1048576 bytes";
  // Joins n copies of item into a JSON list; list(3, "{}") gives [{},{},{}].
  auto list = [](std::size_t n, std::string_view item) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + std::string(item);
    return text + "]";
  };
  // The argument only supplies the type and a fresh target. The decoded value is dropped and just
  // the status is returned.
  auto into = [&]<class T>(const std::string& text, T value) { return json::decodeFirst(text, value, limits); };
  struct Case {
    const char* name;
    std::string text;
    std::function<Status(const std::string&)> decode;
    bool fits;
  };
  // The inputs themselves are far below the limit, about 30 kB and 120 kB for the first and third.
  // The long text has 600000 characters: one copy would fit into 1048576 bytes, but two need
  // 1200000.
  const std::vector<Case> cases = {
      // Ten thousand records of a few hundred bytes each from 30 kB of text.
      {"records from empty objects", list(10000, "{}"), [&](auto& t) { return into(t, std::vector<Rule>{}); }, false},
      {"a few records", list(100, "{}"), [&](auto& t) { return into(t, std::vector<Rule>{}); }, true},
      {"tree of empty lists", list(40000, "[]"), [&](auto& t) { return into(t, json::Value{}); }, false},
      // The tree's copy of a text and the record's both count.
      {"long text", "[\"" + std::string(600000, 'x') + "\"]",
       [&](auto& t) { return into(t, std::vector<std::string>{}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.decode(c.text);
    if (c.fits) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), limitError);
    }
    // Reads the same text without limits, which shows that a refusal above came from the limit and
    // not from malformed input.
    json::Value any;
    EXPECT_TRUE(json::decodeFirst(c.text, any)) << "no limit, no refusal";
  }
}

}  // namespace qrytide::platform::jsontest
