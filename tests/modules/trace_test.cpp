/*
 * Drives the logging module end to end: a test points it at a temporary folder with Init, writes
 * through the trace functions, Access or the ACME logger, then reads the files back and compares
 * the text. The log files and the level are shared by the whole process, and a later Init
 * redirects them, so each test that reads log files makes its own TempDir and calls Init before
 * logging. The first test is the exception, as it logs before any Init and therefore has to run
 * before the others. The last two tests check time and string formatting directly, without log
 * files.
 */
#include "modules/trace/trace.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qrytide::trace {
namespace {

using qrytide::testing::readFile;
using qrytide::testing::TempDir;

// Splits on newlines, so an empty file gives an empty vector. A missing final newline would not
// show here, which is why LineForms looks at the raw text for it.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every line with its "2024/05/01 17:03:09 " prefix stripped; a line without
// one (the rest of a multi-line entry) is kept whole.
std::vector<std::string> bodies(const std::string& path) {
  // The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all, the same 20
  // that substr skips below. Changing one means changing the other.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (auto& line : lines(path)) {
    out.push_back(std::regex_search(line, stamp) ? line.substr(20) : line);
  }
  return out;
}

// Runs first in its process (tests/own-process.txt).
// trace.log and access.log drop what comes before Init; acme.log entries are
// kept and lead the first acme.log, and only the first.
TEST(TraceTest, SilentBeforeInitButAcmeEntriesAreKept) {
  Error("nothing");
  Errorf("{}", 1);
  Access("203.0.113.9", "entry");
  // This handle is taken before Init and used again after it, to show that it follows the output
  // to the file opened later.
  auto early = AcmeLogger();
  ASSERT_NE(early, nullptr);
  early->info("early entry", {Field::string("identifier", "a.test")});
  early->debug("below info, dropped");
  TempDir dir, second;
  ASSERT_TRUE(Init(dir.str(), kDebug));
  EXPECT_EQ(readFile(dir.file("trace.log")), "");
  EXPECT_EQ(readFile(dir.file("access.log")), "");
  AcmeLogger()->info("after init");
  early->info("late through the early logger");
  auto got = lines(dir.file("acme.log"));
  // Three lines, in order: the kept early entry, the one after Init and the late one. A fourth
  // would mean that the debug entry was kept before Init.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("\tINFO\tearly entry\t{\"identifier\": \"a.test\"}"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("\tINFO\tafter init"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("\tINFO\tlate through the early logger"), std::string::npos) << got[2];
  // A later Init (the daemon's move to the log folder) starts a clean file.
  ASSERT_TRUE(Init(second.str(), kDebug));
  AcmeLogger()->info("in the second folder");
  got = lines(second.file("acme.log"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("in the second folder"), std::string::npos);
}

// Runs the same calls at each level and compares the whole file, so both missing and extra entries
// fail. The expected lists follow call order, which puts the two formatted entries last.
TEST(TraceTest, LevelGating) {
  struct Case {
    int level;
    std::vector<std::string> expected;
  };
  // An entry is written when its own level is at least the configured one. At 2, for example, d, i
  // and df are dropped while w, e and ef stay; -1 behaves like 0, and 4 silences even errors.
  const Case cases[] = {
      {-1, {"[DEBUG] d", "[INFO] i", "[WARN] w", "[ERROR] e", "[DEBUG] df", "[ERROR] ef"}},
      {0, {"[DEBUG] d", "[INFO] i", "[WARN] w", "[ERROR] e", "[DEBUG] df", "[ERROR] ef"}},
      {1, {"[INFO] i", "[WARN] w", "[ERROR] e", "[ERROR] ef"}},
      {2, {"[WARN] w", "[ERROR] e", "[ERROR] ef"}},
      {3, {"[ERROR] e", "[ERROR] ef"}},
      {4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    TempDir dir;
    ASSERT_TRUE(Init(dir.str(), c.level));
    Debug("d");
    Info("i");
    Warn("w");
    Error("e");
    Debugf("{}f", "d");
    Errorf("{}f", "e");
    Access("10.0.0.1", "a");
    EXPECT_EQ(bodies(dir.file("trace.log")), c.expected);
    // The access log has no level, so its line must appear in every case, including level 4.
    EXPECT_EQ(bodies(dir.file("access.log")), std::vector<std::string>{"[10.0.0.1] a"});
  }
}

// Covers the kinds of argument a log call takes (format string, wrapped error, number, plain text)
// and how each ends up on one line.
TEST(TraceTest, LineForms) {
  TempDir dir;
  ASSERT_TRUE(Init(dir.str(), kDebug));
  Infof("{} of {}", 1, 2);
  Warn(platform::Error::wrap("dial failed", platform::Error("connection refused")));
  Info(42);
  Warn("ends with newline\n");
  Error("two\nlines");
  Info("");
  Access("203.0.113.9", "[http]: 3:203.0.113.9:5000->example.com:443");
  // One trailing newline in the text is not doubled, while an inner one becomes a backslash and an
  // n. An empty text still makes an entry, with the space after its tag.
  EXPECT_EQ(bodies(dir.file("trace.log")),
            (std::vector<std::string>{"[INFO] 1 of 2", "[WARN] dial failed: connection refused",
                                      "[INFO] 42", "[WARN] ends with newline", "[ERROR] two\\nlines",
                                      "[INFO] "}));
  // Reads with lines() rather than bodies(), because the stamp itself is part of what is matched
  // here.
  auto access = lines(dir.file("access.log"));
  ASSERT_EQ(access.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      access[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[203\.0\.113\.9\] \[http\]: 3:203\.0\.113\.9:5000->example\.com:443)")))
      << access[0];
  // The newline rule: exactly one newline per entry, never an empty line.
  std::string raw = readFile(dir.file("trace.log"));
  EXPECT_EQ(raw.find("\n\n"), std::string::npos);
  EXPECT_EQ(raw.back(), '\n');
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("trace.log").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Values from outside never start a line of their own nor make one without
// end: texts, errors and lone values are escaped and cut; the format's own
// line breaks stay, and so does a Raw text.
TEST(TraceTest, ValuesAreEscapedAndCut) {
  TempDir dir;
  ASSERT_TRUE(Init(dir.str(), kDebug));
  // The text after the newline has the exact shape of a real entry. Written unescaped, it would
  // stand as its own line and bodies() would strip its stamp like any other.
  const std::string forged = "/inj\n2026/01/01 00:00:00 [ERROR] FORGED\r\x1b[2J\t";
  const std::string escaped = "/inj\\n2026/01/01 00:00:00 [ERROR] FORGED\\r\\x1b[2J\\t";
  Errorf("request for '{}'", forged);
  // A string_view and a C string must be escaped just like the std::string above.
  Errorf("{} and {}", std::string_view(forged), forged.c_str());
  Warnf("{}", platform::Error::wrap("upstream said", platform::Error(forged)));
  Error(forged);
  Warn(platform::Error(forged));
  Access("203.0.113.9", forged);
  // One entry gives three lines here: the break in the format string and the one inside Raw are
  // both written as they are.
  Infof("kept:\n{}", Raw{"a\nb"});
  // The cut applies to a single value, not to the line: the first kMaxValue nines stay, the note
  // counts the other 100000 - kMaxValue bytes, and " of 7" still follows.
  Infof("port {} of {}", std::string(100000, '9'), 7);
  EXPECT_EQ(bodies(dir.file("trace.log")),
            (std::vector<std::string>{
                "[ERROR] request for '" + escaped + "'",
                "[ERROR] " + escaped + " and " + escaped,
                "[WARN] upstream said: " + escaped,
                "[ERROR] " + escaped,
                "[WARN] " + escaped,
                "[INFO] kept:",
                "a",
                "b",
                "[INFO] port " + std::string(kMaxValue, '9') + "[... " + std::to_string(100000 - kMaxValue) +
                    " more bytes] of 7",
            }));
  auto access = bodies(dir.file("access.log"));
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0], "[203.0.113.9] " + escaped);
  // Control bytes, 0x7f included, become \x and two hex digits, while the two bytes of a valid
  // UTF-8 character pass unchanged.
  EXPECT_EQ(Escape("\x7f\x01ok\xc3\xa9"), "\\x7f\\x01ok\xc3\xa9");
}

// First come folders that are refused outright, then an Init that fails halfway, where the part
// already done stays in force.
TEST(TraceTest, InitFailures) {
  TempDir dir;
  std::string file = dir.file("plain");
  qrytide::testing::writeFile(file, "x");
  auto notDir = Init(file, kDebug);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), file + " is not a directory");

  auto missing = Init(dir.file("missing"), kDebug);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + dir.file("missing") + ": no such file or directory");
  // A count of 1 shows that neither failed Init created a folder or a file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // only "plain"

  // The first folder works; in the second, trace.log cannot be opened: the new
  // access writer is installed and the old trace writer kept.
  TempDir first, second;
  ASSERT_TRUE(Init(first.str(), kDebug));
  // A directory cannot be opened for writing, whatever the user's rights, so this failure also
  // happens when the test runs as root.
  std::filesystem::create_directory(second.file("trace.log"));
  auto partial = Init(second.str(), kInfo);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "open " + second.file("trace.log") + ": is a directory");
  // Dropped although that Init failed: the level is already kInfo, while the trace output still
  // goes to the first folder.
  Debug("gated by the new level");
  Info("to the old trace.log");
  Access("1.1.1.1", "to the new access.log");
  EXPECT_EQ(bodies(first.file("trace.log")), std::vector<std::string>{"[INFO] to the old trace.log"});
  // The first folder's access log stays empty because Access writes to the second one from the
  // partial Init on.
  EXPECT_EQ(bodies(first.file("access.log")).size(), 0u);
  EXPECT_EQ(bodies(second.file("access.log")),
            std::vector<std::string>{"[1.1.1.1] to the new access.log"});
  EXPECT_FALSE(std::filesystem::exists(second.file("acme.log")));
}

// Init on a folder already in use must append; truncating would lose the "one" entries.
TEST(TraceTest, SecondInitAppends) {
  TempDir dir;
  ASSERT_TRUE(Init(dir.str(), kDebug));
  Info("one");
  Access("a", "one");
  ASSERT_TRUE(Init(dir.str(), kDebug));
  Info("two");
  Access("a", "two");
  EXPECT_EQ(bodies(dir.file("trace.log")), (std::vector<std::string>{"[INFO] one", "[INFO] two"}));
  EXPECT_EQ(bodies(dir.file("access.log")), (std::vector<std::string>{"[a] one", "[a] two"}));
}

// Eight threads write 200 long entries each to both files, so each file must end with 1600 whole
// lines. A line mixed from two threads would show a foreign letter or a wrong length.
TEST(TraceTest, ConcurrentEntriesAreNeverTorn) {
  TempDir dir;
  ASSERT_TRUE(Init(dir.str(), kDebug));
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &dir] {
      // Each thread has its own letter, for example 'd' for thread 3, so a body tells from its
      // digit what its payload must be.
      std::string payload(5000, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) {
        Infof("{} {}", t, payload);
        Access(std::to_string(t), payload);
        // Re-initialising while others log must not tear the writer references.
        if (t == 0 && i % 50 == 0) (void)Init(dir.str(), kDebug);
      }
    });
  }
  // The threads hold dir by reference and may still be writing, so they have to end before the
  // files are read.
  for (auto& th : threads) th.join();
  for (const char* name : {"trace.log", "access.log"}) {
    auto got = bodies(dir.file(name));
    ASSERT_EQ(got.size(), std::size_t(kThreads * kPerThread)) << name;
    for (const auto& body : got) {
      // "[INFO] <t> <payload>" or "[<t>] <payload>", the payload all one letter.
      bool traceForm = body.starts_with("[INFO] ");
      // The digit is at index 7 in "[INFO] 3 ddd" and at 1 in "[3] ddd"; the payload starts at 9
      // and 4, which is digit + 2 and digit + 3. This relies on one-digit thread numbers, so
      // kThreads must not exceed 10.
      std::size_t digit = traceForm ? 7 : 1;
      // Stops before the substr calls below, which would throw on a body too short for their start
      // position.
      ASSERT_GT(body.size(), digit + 2) << body.substr(0, 40);
      int t = body[digit] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << body.substr(0, 40);
      EXPECT_EQ(body.substr(digit + 1, 2), traceForm ? std::string(" ") + char('a' + t) : "] ");
      EXPECT_EQ(body.substr(digit + (traceForm ? 2 : 3)), std::string(5000, char('a' + t)));
    }
  }
}

// Columns are separated by tabs: time, level, logger name, message, then the fields as JSON. An
// entry without a name or fields has no empty column in their place.
TEST(TraceTest, AcmeConsoleForm) {
  TempDir dir;
  ASSERT_TRUE(Init(dir.str(), kError));  // the trace level does not gate acme.log
  auto root = AcmeLogger();
  ASSERT_NE(root, nullptr);
  root->debug("dropped below info");
  root->info("plain message");
  // Nested names are joined with a dot, giving certs.acme. The duration of 1500 ms is written as
  // "1.5s", and the time field loses everything below a millisecond.
  root->named("certs")->named("acme")->warn(
      "renewing", {Field::string("identifiers", "a.example \"b\"\n"), Field::integer("attempt", 2),
                   Field::boolean("ok", false), Field::duration("wait", std::chrono::milliseconds(1500)),
                   Field::time("at", platform::Time::date(2024, 5, 1, 15, 3, 9, 123456789, 0)),
                   Field::error(platform::Error("no route"))});
  // The last argument follows its entry as it stands, with its line break and tab unescaped. Three
  // entries therefore make five lines.
  root->log(Level::error, "failed", {}, "goroutine 1:\n\tmain.go:10");
  auto got = lines(dir.file("acme.log"));
  // Accepts Z or a numeric offset, since the zone of the machine running the test decides which is
  // written.
  const std::string ts = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{4}))";
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(ts + "\tINFO\tplain message"))) << got[0];
  EXPECT_TRUE(std::regex_match(
      got[1], std::regex(ts + R"(\tWARN\tcerts\.acme\trenewing\t\{"identifiers": "a\.example \\"b\\"\\n", "attempt": 2, "ok": false, "wait": "1\.5s", "at": ")" + ts + R"(", "error": "no route"\})")))
      << got[1];
  EXPECT_TRUE(std::regex_match(got[2], std::regex(ts + "\tERROR\tfailed"))) << got[2];
  EXPECT_EQ(got[3], "goroutine 1:");
  EXPECT_EQ(got[4], "\tmain.go:10");
}

TEST(TraceTest, AcmeTimestampZone) {
  const char* saved = getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards,
  // saved is only tested for null.
  std::string restore = saved ? saved : "";
  struct Case {
    const char* tz;
    std::string suffix;
    std::string field;
  };
  // POSIX TZ offsets count westwards: XST-2 lies two hours east of UTC, so 15:03 becomes 17:03
  // +0200, and YST+5:30 lies west, giving 09:33 -0530.
  const auto at = platform::Time::date(2024, 5, 1, 15, 3, 9, 123456789, 0);
  for (const Case& c : {Case{"UTC0", "Z", "2024-05-01T15:03:09.123Z"},
                        Case{"XST-2", "+0200", "2024-05-01T17:03:09.123+0200"},
                        Case{"YST+5:30", "-0530", "2024-05-01T09:33:09.123-0530"}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(Field::time("at", at).json, "\"" + c.field + "\"");
    // The current time cannot be compared with a fixed text, so only its shape is checked: 23
    // characters up to the milliseconds, then the zone.
    std::string t = detail::isoMillisNow();
    EXPECT_TRUE(std::regex_match(t.substr(0, 23),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})")))
        << t;
    EXPECT_TRUE(t.ends_with(c.suffix)) << c.tz << " " << t;
    EXPECT_EQ(t.size(), 23 + c.suffix.size());
  }
  // A TZ that was not set is removed again rather than left empty, and tzset makes the C library
  // reread it for later tests.
  if (saved) setenv("TZ", restore.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(TraceTest, JsonStringEscaping) {
  struct Case {
    std::string in, out;
  };
  // Angle brackets and the ampersand stay as they are. Each invalid byte, here 0xff and a lead
  // byte with nothing after it, becomes U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {"plain <&>", "\"plain <&>\""},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\x01\t\r", 3), R"("\u0001\t\r")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff" "x\xc3", "\"bad\xef\xbf\xbdx\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::jsonString(c.in), c.out);
}

}  // namespace
}  // namespace qrytide::trace
