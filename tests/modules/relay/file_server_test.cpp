/*
 * Serves files from a temporary web root over real connections and checks the raw HTTP replies
 * byte by byte. Fixture builds the tree, withFileServer puts the handler into a one-link chain
 * behind a test server, and request() sends one hand-written request and parses the answer. The
 * fixed modification time and the computed contents of the big file let the tests state dates,
 * ranges and bodies exactly. Some tests look beyond the reply: at trace.log, at the number of
 * times a file is opened, or at the platform's file server called without a network.
 */
#include "modules/relay/file_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "modules/relay/reverse_proxy.h"
#include "modules/trace/trace.h"
#include "support/async.h"
#include "support/raw_reply.h"
#include "support/http_recorder.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace qrytide::relay {
namespace {

namespace fs = std::filesystem;
using testing::RelayTestServer;
using testing::runLoop;
using testing::TempDir;
using namespace std::string_view_literals;

// Content of the files that must not be served. Tests search whole raw replies for it, so a leak
// in a header or an error text would be found as well.
constexpr std::string_view kSecret = "TOP-SECRET";
// 26 bytes in alphabetical order, so a range can be read off directly: offsets 0 to 4 are "abcde"
// and the last three are "xyz".
constexpr std::string_view kAlpha = "abcdefghijklmnopqrstuvwxyz";
// The fixture files' modification time: Tue, 02 Jan 2024 03:04:05 GMT.
constexpr time_t kMtime = 1704164645;
// Must name the same second as kMtime. 2 January 2024 begins at 1704153600, and 3 h 4 min 5 s are
// 11045 seconds more, which gives 1704164645.
constexpr std::string_view kLastModified = "Tue, 02 Jan 2024 03:04:05 GMT";
// This date and the next lie on either side of kLastModified, for conditions that a file satisfies
// or fails by its age.
constexpr std::string_view kBefore = "Mon, 01 Jan 2024 00:00:00 GMT";
constexpr std::string_view kAfter = "Wed, 03 Jan 2024 00:00:00 GMT";

using Reply = testing::RawReply;
using testing::parseReply;

// Bytes that differ at every offset of a big file, to catch a misplaced chunk.
std::string pattern(std::size_t n, std::size_t from = 0) {
  // With from set, the result equals that slice of the whole pattern, so a part can be checked
  // without building the full file. Multiplying by 7 alone would repeat every 26 bytes; the
  // division by 251 shifts the sequence as it goes on. Offset 251 gives 1757 + 1 = 1758, remainder
  // 16, so "Q" where the plain product would give "P".
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + ((from + i) * 7 + (from + i) / 251) % 26);
  return s;
}
constexpr std::size_t kBigSize = 700 * 1024;  // streamed in several reads

void write(const fs::path& p, std::string_view content) {
  // Creates the folders on the way, so the fixture can name nested files without making their
  // parents first.
  fs::create_directories(p.parent_path());
  testing::writeFile(p.string(), std::string(content));
  // Sets access and modification time alike. This has to follow the writing, which would otherwise
  // put the current time back and break the Last-Modified checks.
  timeval times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimes(p.c_str(), times);
}

// Asks the kernel to drop the file's cached pages from `from` on (written
// out first, so that they can go).
void evict(const fs::path& p, std::size_t from) {
  // A read-only descriptor is enough for both calls below. The length 0 in the advice means up to
  // the end of the file. It is a request to the kernel, not a guarantee, so the tests compare
  // bodies and do not check whether the cache was really emptied.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, static_cast<off_t>(from), 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The web root "root" beside "x" and "outside/secret.txt", which no request
// may ever reach.
struct Fixture {
  // Must be declared before root, whose initializer uses it: members are initialized in the order
  // of declaration.
  TempDir base;
  fs::path root = base.path() / "root";
  Fixture() {
    write(base.path() / "x", kSecret);
    write(base.path() / "outside" / "secret.txt", kSecret);
    write(root / "hello.txt", "hello, world\n");
    write(root / "alpha.txt", kAlpha);
    write(root / "style.CSS", "body { color: red }\n");
    // Has no extension, so its type can come from the content alone.
    write(root / "page", "<html><body>sniffed</body></html>");
    // The length is given because the content holds zero bytes, at which a plain string literal
    // would end. It is 8 bytes of signature, 4 of length and 4 of "IHDR", 16 in total.
    write(root / "blob", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    write(root / "site" / "index.html", "<h1>site</h1>\n");
    // The three names in this folder each need different care in a listing: HTML escaping, an
    // encoded space, and a colon that a browser could take for the end of a URL scheme.
    write(root / "list" / "<b>&x.txt", "x");
    write(root / "list" / "a b.txt", "x");
    write(root / "list" / "colon:x", "x");
    fs::create_directories(root / "list" / "sub");
    write(root / "big.bin", pattern(kBigSize));
    write(root / "empty.txt", "");
    write(root / "locked.txt", kSecret);
    // Taken away after the writing, since an ordinary user could not open the file for writing
    // without these rights.
    fs::permissions(root / "locked.txt", fs::perms::none);
    // A link to itself, so opening it fails with neither "not found" nor "permission denied". That
    // makes it the case for status 500.
    fs::create_symlink("loop", root / "loop");
    // An existing folder from which the traversal targets climb up. It also shares its name with
    // the start of "a\0b", a name that must not be cut at the zero byte.
    fs::create_directories(root / "a");
    // Readable to the unprivileged user of the 403 case.
    fs::permissions(base.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }
};

// Runs `body` against a relay test server whose chain is one handler (a
// FileServer, or a proxy with a web root).
template <class F>
void withFileServer(HandlerPtr files, F body) {
  // The handler and the body are passed as arguments and not captured, because a coroutine keeps
  // its parameters in its own frame but not the captures of its lambda. runLoop returns after the
  // coroutine has ended, so a body may refer to locals of the calling test.
  runLoop([](HandlerPtr files, F body) -> Task<void> {
    auto chain = std::make_shared<Chain>();
    chain->Add(files);
    auto server = RelayTestServer::start(co_await boost::asio::this_coro::executor, chain);
    CO_ASSERT_TRUE(server.has_value());
    // The first star unwraps the expected result, the second the pointer to the server in it. The
    // check above has to come first.
    co_await body(**server);
    (*server)->stop();
  }(std::move(files), std::move(body)));
}

// `headers`: extra header lines, each ending in CRLF.
Task<Reply> request(RelayTestServer& server, std::string method, std::string target, std::string headers = {}) {
  // Written by hand so that the target goes out exactly as given, with its "..", "%2e" or "%00"
  // intact. Connection: close asks the server to end the connection after this one reply.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n" + headers;
  // Adds the empty line that ends the head. This is why extra headers must bring their own CRLF,
  // as lines() provides.
  co_return parseReply(co_await server.exchange(raw + "\r\n"));
}

std::string lines(const std::vector<std::string>& headers) {
  std::string out;
  for (const auto& h : headers) out += h + "\r\n";
  return out;
}

TEST(FileServer, TypesIndexAndListing) {
  Fixture fx;
  struct Case {
    std::string path;
    std::string type;
    std::string body;
  };
  // The listing row shows the escaping in full: the name is HTML-escaped in the text and
  // percent-encoded in the link, a folder gets a trailing slash, and "colon:x" is linked as
  // "./colon:x" so that "colon" is not read as a scheme.
  const Case cases[] = {
      {"/hello.txt", "text/plain; charset=utf-8", "hello, world\n"},
      {"/style.CSS", "text/css; charset=utf-8", "body { color: red }\n"},  // extension in any case
      {"/page", "text/html; charset=utf-8", "<html><body>sniffed</body></html>"},
      {"/blob", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"/empty.txt", "text/plain; charset=utf-8", ""},
      {"/site/", "text/html; charset=utf-8", "<h1>site</h1>\n"},
      {"/list/", "text/html; charset=utf-8",
       "<pre>\n"
       "<a href=\"%3Cb%3E&x.txt\">&lt;b&gt;&amp;x.txt</a>\n"
       "<a href=\"a%20b.txt\">a b.txt</a>\n"
       "<a href=\"./colon:x\">colon:x</a>\n"
       "<a href=\"sub/\">sub/</a>\n"
       "</pre>\n"},
  };
  withFileServer(std::make_shared<FileServer>(fx.root.string()), [&](RelayTestServer& server) -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto reply = co_await request(server, "GET", c.path);
      EXPECT_EQ(reply.status, 200) << reply.raw;
      EXPECT_EQ(reply.get("Content-Type"), c.type);
      EXPECT_EQ(reply.body, c.body);
      // The listing is compared with itself, which always holds: the time of the folder "list" is
      // not set by the fixture, so there is no fixed date to expect.
      EXPECT_EQ(reply.get("Last-Modified"), c.path == "/list/" ? reply.get("Last-Modified") : kLastModified);
      if (c.path != "/list/") {
        EXPECT_EQ(reply.get("Accept-Ranges"), "bytes");
        EXPECT_EQ(reply.get("Content-Length"), std::to_string(c.body.size()));
      }
    }
    // HEAD: the GET's header, no body.
    auto head = co_await request(server, "HEAD", "/hello.txt");
    EXPECT_EQ(head.status, 200);
    // The length of "hello, world" and its line break, 12 + 1, although no body follows.
    EXPECT_EQ(head.get("Content-Length"), "13");
    EXPECT_EQ(head.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(head.body, "");
    // A big file arrives whole and in order.
    auto big = co_await request(server, "GET", "/big.bin");
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.get("Content-Length"), std::to_string(kBigSize));
    EXPECT_EQ(big.get("Content-Type"), "text/plain; charset=utf-8");  // sniffed from its first bytes
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on failure, 700 KiB
    // apiece.
    EXPECT_TRUE(big.body == pattern(kBigSize)) << "big.bin differs, " << big.body.size() << " bytes";
    // The same once the page cache has dropped all of it, or all after its
    // first read: what is not cached is read on the workers, from where the
    // cached part ended.
    for (std::size_t from : {std::size_t{0}, std::size_t{100000}}) {
      SCOPED_TRACE(from);
      // Needed before both requests, since reading the file for the first one brings its pages
      // back into the cache. With 100000 the page holding that offset is kept, as the advice
      // leaves partial pages alone.
      evict(fx.root / "big.bin", from);
      auto again = co_await request(server, "GET", "/big.bin");
      EXPECT_TRUE(again.body == pattern(kBigSize)) << "big.bin differs, " << again.body.size() << " bytes";
      evict(fx.root / "big.bin", from);
      // Starts 10 bytes before offset 100000, so in the second round the range begins in the
      // cached part and runs on into the dropped one. Both ends count: 400009 - 99990 + 1 = 300020
      // bytes.
      auto part = co_await request(server, "GET", "/big.bin", "Range: bytes=99990-400009\r\n");
      EXPECT_TRUE(part.body == pattern(300020, 99990)) << part.body.size() << " bytes";
    }
  });
}

TEST(FileServer, Redirects) {
  Fixture fx;
  struct Case {
    std::string target;
    std::string location;
  };
  // The locations are relative to the request path: "site/" asked from "/site" leads to "/site/",
  // and "../hello.txt" from "/hello.txt/" leads back to the file. The query is kept when a slash
  // is added.
  const Case cases[] = {
      {"/site/index.html", "./"},
      {"/index.html", "./"},  // even when there is none
      {"/site", "site/"},
      {"/site?q=1", "site/?q=1"},
      {"/hello.txt/", "../hello.txt"},
  };
  withFileServer(std::make_shared<FileServer>(fx.root.string()), [&](RelayTestServer& server) -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      auto reply = co_await request(server, "GET", c.target);
      EXPECT_EQ(reply.status, 301) << reply.raw;
      EXPECT_EQ(reply.get("Location"), c.location);
      EXPECT_EQ(reply.body, "");
    }
  });
}

TEST(FileServer, Ranges) {
  Fixture fx;
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/26", "abcde"},
      {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
      {"bytes=20-", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=24-100", 206, "bytes 24-25/26", "yz"},
      {"bytes=-100", 206, "bytes 0-25/26", std::string(kAlpha)},
      {"bytes= 3-3 ,", 206, "bytes 3-3/26", "d"},
      {"bytes=26-", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},                 // inverted
      {"bytes=99999999999999999999-", 416, "", "invalid range\n"},  // past 64 bits
      {"bytes=--3", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"bytes=0-,0-", 200, "", std::string(kAlpha)},  // more than the file together: ignored
      {"bytes=-0", 416, "bytes */26", "invalid range: failed to overlap\n"},  // the last no bytes
      {"bytes=0-0,-0", 206, "bytes 0-0/26", "a"},
  };
  withFileServer(std::make_shared<FileServer>(fx.root.string()), [&](RelayTestServer& server) -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.range);
      auto reply = co_await request(server, "GET", "/alpha.txt", "Range: " + c.range + "\r\n");
      EXPECT_EQ(reply.status, c.status) << reply.raw;
      EXPECT_EQ(reply.get("Content-Range"), c.contentRange);
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.get("Content-Length"), std::to_string(c.body.size()));
    }
    // An empty file ignores a range it cannot satisfy.
    auto empty = co_await request(server, "GET", "/empty.txt", "Range: bytes=0-10\r\n");
    EXPECT_EQ(empty.status, 200);

    // Several ranges: multipart/byteranges, parts in the order asked, from
    // memory (small file) and from streamed reads across a read boundary.
    struct Multi {
      std::string path;
      std::string range;
      std::string type;
      std::vector<std::pair<std::string, std::string>> parts;  // Content-Range, bytes
    };
    // 262144, the boundary that the first range of the big file straddles: 262139 to 262148, five
    // bytes on either side. The second range then goes back to offset 10, so the server has to
    // move backwards in the file.
    const std::size_t edge = 256 * 1024;
    const std::vector<Multi> multis = {
        {"/alpha.txt", "bytes=0-1,4-5", "text/plain; charset=utf-8", {{"bytes 0-1/26", "ab"}, {"bytes 4-5/26", "ef"}}},
        {"/big.bin",
         fmt::format("bytes={}-{},10-19", edge - 5, edge + 4),
         "text/plain; charset=utf-8",
         {{fmt::format("bytes {}-{}/{}", edge - 5, edge + 4, kBigSize), pattern(10, edge - 5)},
          {fmt::format("bytes 10-19/{}", kBigSize), pattern(10, 10)}}},
    };
    for (const auto& m : multis) {
      SCOPED_TRACE(m.range);
      auto reply = co_await request(server, "GET", m.path, "Range: " + m.range + "\r\n");
      EXPECT_EQ(reply.status, 206) << reply.raw.substr(0, 400);
      auto ctype = reply.get("Content-Type");
      constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
      // Must stop the test here if the type is a different one: substr below throws when the value
      // is shorter than the prefix.
      CO_ASSERT_TRUE(ctype.starts_with(kPrefix));
      std::string boundary = ctype.substr(kPrefix.size());
      EXPECT_EQ(boundary.size(), 60u);
      // The boundary differs per reply, so the expected body is built around the one received. The
      // first part opens with "--" and the boundary, later ones have a CRLF in front, and the end
      // carries another "--" behind the boundary.
      std::string want;
      for (std::size_t i = 0; i < m.parts.size(); ++i) {
        want += (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: " + m.parts[i].first +
                "\r\nContent-Type: " + m.type + "\r\n\r\n" + m.parts[i].second;
      }
      want += "\r\n--" + boundary + "--\r\n";
      EXPECT_TRUE(reply.body == want) << reply.body.substr(0, 400);
      EXPECT_EQ(reply.get("Content-Length"), std::to_string(want.size()));
    }
    // Up to 64 ranges are served; more are the whole file.
    auto zeros = [](int n) {
      // Gives n ranges of one byte, so zeros(3) is "bytes=0-0,0-0,0-0".
      std::string s = "bytes=0-0";
      for (int i = 1; i < n; ++i) s += ",0-0";
      return s;
    };
    // The big file is needed to test the count by itself. On the 26-byte file, 64 one-byte ranges
    // would already ask for more than the file holds and be ignored for that reason. Here even
    // 100000 of them stay below the file's 716800 bytes.
    auto most = co_await request(server, "GET", "/big.bin", "Range: " + zeros(64) + "\r\n");
    EXPECT_EQ(most.status, 206);
    EXPECT_EQ(testing::occurrences(most.body, "Content-Range: bytes 0-0/"), 64u);
    for (int n : {65, 100000}) {
      auto whole = co_await request(server, "GET", "/big.bin", "Range: " + zeros(n) + "\r\n");
      EXPECT_EQ(whole.status, 200) << n;
      // No Content-Range and status 200 together mean that the header was ignored, not answered
      // with an error.
      EXPECT_EQ(whole.get("Content-Range"), "") << n;
      EXPECT_EQ(whole.body.size(), static_cast<std::size_t>(kBigSize)) << n;
    }
    // A single range inside a streamed file.
    auto one = co_await request(server, "GET", "/big.bin", "Range: bytes=300000-300009\r\n");
    // Offset 300000 lies past the 262144 boundary, so the reply has to start in the middle of the
    // file and not at its first read.
    EXPECT_EQ(one.status, 206);
    EXPECT_EQ(one.body, pattern(10, 300000));
  });
}

TEST(FileServer, ConditionalRequests) {
  Fixture fx;
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // Copied into strings because a string literal cannot be joined with a string_view by a plus
  // sign.
  const std::string l(kLastModified), before(kBefore), after(kAfter);
  // An equal date counts as unchanged: If-Modified-Since gives 304 and If-Unmodified-Since lets
  // the request pass. A date that cannot be parsed is ignored. If-Range with the file's own date
  // allows the range; with another date or a tag the client gets the whole file.
  const Case cases[] = {
      {{"If-Modified-Since: " + l}, 304, ""},
      {{"If-Modified-Since: " + after}, 304, ""},
      {{"If-Modified-Since: " + before}, 200, std::string(kAlpha)},
      {{"If-Modified-Since: not a date"}, 200, std::string(kAlpha)},
      {{"If-Unmodified-Since: " + before}, 412, ""},
      {{"If-Unmodified-Since: " + l}, 200, std::string(kAlpha)},
      {{"If-None-Match: *"}, 304, ""},
      {{"If-Match: \"other\""}, 412, ""},
      {{"Range: bytes=0-1", "If-Range: " + l}, 206, "ab"},
      {{"Range: bytes=0-1", "If-Range: " + before}, 200, std::string(kAlpha)},  // stale: the whole file
      {{"Range: bytes=0-1", "If-Range: \"some-tag\""}, 200, std::string(kAlpha)},
  };
  withFileServer(std::make_shared<FileServer>(fx.root.string()), [&](RelayTestServer& server) -> Task<void> {
    for (const auto& c : cases) {
      // The last header tells the cases apart, since the three range cases begin with the same
      // Range line.
      SCOPED_TRACE(c.headers.back());
      auto reply = co_await request(server, "GET", "/alpha.txt", lines(c.headers));
      EXPECT_EQ(reply.status, c.status) << reply.raw;
      EXPECT_EQ(reply.body, c.body);
      if (c.status == 304) {
        // A 304 carries no body, so it has no type either, but the date stays for the client to go
        // on using.
        EXPECT_EQ(reply.get("Content-Type"), "");
        EXPECT_EQ(reply.get("Last-Modified"), kLastModified);
      }
    }
    // A folder's listing answers If-Modified-Since too.
    fs::last_write_time(fx.root / "list", fs::file_time_type::clock::now() - std::chrono::hours(1));
    // The date is far in the future, so the folder counts as unchanged whatever its own time is.
    auto listing = co_await request(server, "GET", "/list/", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n");
    EXPECT_EQ(listing.status, 304) << listing.raw;
  });
}

// Runs the process as the unprivileged user while it lives (all threads: the
// C library applies seteuid to every one), so that a file's mode binds even
// when the tests run as root.
class AsNobody {
 public:
  // Does nothing unless the process is root. Other users need no change, as the empty mode of
  // locked.txt already keeps them out.
  AsNobody() : active_(::geteuid() == 0) {
    // Changes just the effective user. The real one stays root, and that is what allows the
    // destructor to switch back.
    if (active_) EXPECT_EQ(::seteuid(65534), 0);
  }
  ~AsNobody() {
    if (active_) EXPECT_EQ(::seteuid(0), 0);
  }

 private:
  bool active_;
};

TEST(FileServer, Errors) {
  Fixture fx;
  withFileServer(std::make_shared<FileServer>(fx.root.string()), [&](RelayTestServer& server) -> Task<void> {
    auto missing = co_await request(server, "GET", "/nope.txt");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    auto through = co_await request(server, "GET", "/hello.txt/more");  // a file on the way
    EXPECT_EQ(through.status, 404);
    // Declared outside the block so that the reply can be checked after the user has been switched
    // back. Fixture leaves the base folder readable to others, so the refusal comes from the
    // file's own mode and not from a folder on the way.
    Reply locked;
    {
      AsNobody nobody;
      locked = co_await request(server, "GET", "/locked.txt");
    }
    EXPECT_EQ(locked.status, 403) << locked.raw;
    EXPECT_EQ(locked.body, "403 Forbidden\n");
    EXPECT_EQ(locked.get("Content-Type"), "text/plain; charset=utf-8");
    auto loop = co_await request(server, "GET", "/loop");
    // The link to itself exists but cannot be resolved, and the client learns no more than the
    // general error text.
    EXPECT_EQ(loop.status, 500);
    EXPECT_EQ(loop.body, "500 Internal Server Error\n");
  });
}

TEST(FileServer, SparseFilePastFourGiB) {
  Fixture fx;
  // 5368709220 bytes. Cut to 32 bits this would be 1073741924, so a narrow type anywhere on the
  // way shows in the numbers below. The 64-bit operand matters, as shifting a plain int 5 by 30
  // overflows.
  const std::int64_t size = (std::int64_t{5} << 30) + 100;
  {
    int fd = ::open((fx.root / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, which leaves a hole that reads as zeros. Just the last
    // 7 bytes are really written.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, "THE-END", 7, size - 7), 7);
    ::close(fd);
  }
  withFileServer(std::make_shared<FileServer>(fx.root.string()), [&](RelayTestServer& server) -> Task<void> {
    auto tail = co_await request(server, "GET", "/huge.bin", "Range: bytes=-7\r\n");
    EXPECT_EQ(tail.status, 206) << tail.raw;
    EXPECT_EQ(tail.get("Content-Range"), fmt::format("bytes {}-{}/{}", size - 7, size - 1, size));
    EXPECT_EQ(tail.get("Content-Length"), "7");
    EXPECT_EQ(tail.body, "THE-END");
    // Six bytes from size - 10 to size - 5: three zeros out of the hole, then the first three
    // letters of the text, which begins at size - 7.
    auto near = co_await request(server, "GET", "/huge.bin", fmt::format("Range: bytes={}-{}\r\n", size - 10, size - 5));
    EXPECT_EQ(near.body, std::string(3, '\0') + "THE");
    // HEAD checks the full length without moving 5 GiB over the connection.
    auto head = co_await request(server, "HEAD", "/huge.bin");
    EXPECT_EQ(head.get("Content-Length"), std::to_string(size));
  });
}

// Paths that try to leave the root: on the wire (where the router may
// redirect first) and handed straight to the platform's file server.
TEST(FileServer, TraversalNeverLeavesTheRoot) {
  Fixture fx;
  struct Case {
    std::string target;
    int direct;  // the file server's own answer
  };
  // Covers plain and percent-encoded dots and slashes, mixed forms, zero bytes and the looping
  // link. If "/hello.txt%00.png" were cut at the zero byte, it would name an existing file, so its
  // 404 shows that the whole name is judged.
  const Case cases[] = {
      {"/../x", 404},
      {"/%2e%2e/x", 404},
      {"/a/..%2f..%2fx", 404},
      {"/a/%2e%2e/%2e%2e/outside/secret.txt", 404},
      {"/..%2foutside%2fsecret.txt", 404},
      {"/x%00.txt", 404},
      {"/hello.txt%00.png", 404},
      {"/loop", 500},
      {"/loop/x", 500},
  };
  withFileServer(std::make_shared<FileServer>(fx.root.string()), [&](RelayTestServer& server) -> Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      auto reply = co_await request(server, "GET", c.target);
      // Over the network several answers are allowed, because a redirect may come before the file
      // server sees the path. The exact status is checked in the second half, without a router.
      EXPECT_TRUE(reply.status == 301 || reply.status == 404 || reply.status == 500) << reply.raw;
      EXPECT_EQ(reply.raw.find(kSecret), std::string::npos);
    }
  });
  auto files = http::fileServer(http::Dir(fx.root.string()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto req = http::Request::make("GET", "http://site.test" + c.target);
    ASSERT_TRUE(req.has_value());
    testing::ResponseRecorder rec;
    // An error status is still a completed reply: the call has to succeed for the 404 and 500
    // cases as well.
    EXPECT_TRUE(runLoop(files->serveHttp(rec, *req)).has_value());
    EXPECT_EQ(rec.code, c.direct) << rec.body;
    EXPECT_EQ(rec.body.find(kSecret), std::string::npos);
  }
  // The Dir itself: every name lands below the root.
  http::Dir dir(fx.root.string() + "/");
  // Climbing above the top stays at the top, so both ".." vanish and "x" lands in the root. The
  // slash added to the root's name above must not show up twice.
  EXPECT_EQ(dir.fullName("../../x"), fx.root.string() + "/x");
  EXPECT_EQ(dir.fullName("/"), fx.root.string());
  // A file "x" does exist one level above the root. The open fails because the name is turned into
  // "x" inside the root, where there is none.
  EXPECT_FALSE(dir.open("../x").has_value());
  // The sv suffix keeps all three bytes of the name. As a C string it would end after "a", which
  // is a folder in the root and could be opened.
  EXPECT_EQ(dir.open("a\0b"sv).error().errnum, ENOENT);
}

// The reply and the log text of one request, for tests that need both.
struct Logged {
  Reply reply;
  std::string log;
};

// An empty defaultDoc means that no default document is used. The log goes to a folder of its own,
// so a check for an absent line is not disturbed by other requests.
Logged serveLogged(const fs::path& root, std::string defaultDoc, std::string target) {
  TempDir logs;
  EXPECT_TRUE(trace::Init(logs.str(), trace::kDebug));
  Logged out;
  withFileServer(std::make_shared<FileServer>(root.string(), defaultDoc), [&](RelayTestServer& server) -> Task<void> {
    out.reply = co_await request(server, "GET", target);
  });
  out.log = testing::readFile(logs.file("trace.log"));
  // Sets the level back to the default for the tests that follow. The text has been read before,
  // so this call cannot affect it.
  EXPECT_TRUE(trace::Init(logs.str(), trace::kDefaultLevel));
  return out;
}

using testing::contains;

// Counts the opens of one file (inotify), so that a test sees a file that is
// opened more than once.
class OpenCounter {
 public:
  // Counting starts when the object is made, and the watch is on the file itself, so it notices
  // opens made by the server. The non-blocking flag is what lets take() finish once no events are
  // left.
  explicit OpenCounter(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Closes are watched too: two opens in a row would be merged into one event.
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE) < 0) throw std::runtime_error("inotify");
  }
  ~OpenCounter() { ::close(fd_); }
  // The opens since the last call.
  int take() {
    int n = 0;
    // Aligned for inotify_event, because the bytes are read through a pointer to that type below.
    alignas(inotify_event) char buf[4096];
    ssize_t got = 0;
    // One read can return several events. The loop ends when read gives -1 on an empty queue,
    // where a blocking descriptor would wait for the next event.
    while ((got = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + got;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->mask & IN_OPEN) ++n;
        // An event is followed by a name of e->len bytes, so the step has to include it to reach
        // the next event.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

// A served file is opened once, and served from that descriptor: by the
// file server and by a proxy's web-root overlay alike.
TEST(FileServer, EachServedFileIsOpenedOnce) {
  Fixture fx;
  // Written before the handlers are used and before a counter exists. It serves as the default
  // document of the file server and as the page for the overlay's root.
  write(fx.root / "index.html", "<h1>home</h1>\n");
  auto files = std::make_shared<FileServer>(fx.root.string(), "index.html");
  // Port 1: a request that went upstream would fail with 502.
  auto overlay = NewReverseProxy(fx.root.string(), "127.0.0.1", 1, false);
  ASSERT_NE(overlay, nullptr);
  struct Case {
    const char* name;
    HandlerPtr handler;
    std::string path;
    fs::path file;  // the file served
    std::string body;
  };
  const Case cases[] = {
      {"a file", files, "/hello.txt", fx.root / "hello.txt", "hello, world\n"},
      {"a folder's index.html", files, "/site/", fx.root / "site" / "index.html", "<h1>site</h1>\n"},
      {"the default document", files, "/nope", fx.root / "index.html", "<h1>home</h1>\n"},
      {"a file of the overlay", overlay, "/hello.txt", fx.root / "hello.txt", "hello, world\n"},
      {"the overlay's root", overlay, "/", fx.root / "index.html", "<h1>home</h1>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made after the fixture has written the files, so that those opens are not counted, and
    // before the server handles the request.
    OpenCounter opens(c.file);
    withFileServer(c.handler, [&](RelayTestServer& server) -> Task<void> {
      auto reply = co_await request(server, "GET", c.path);
      EXPECT_EQ(reply.status, 200) << reply.raw;
      EXPECT_EQ(reply.body, c.body);
    });
    // Read after the server has stopped. A result of 2 would mean that the file was opened once to
    // look and again to serve; 0 would mean that the reply came from another file than the one
    // watched.
    EXPECT_EQ(opens.take(), 1);
  }
}

TEST(FileServer, DefaultDocument) {
  Fixture fx;
  write(fx.root / "index.html", "<html><body>home</body></html>");
  // HTML content under a .txt name. The fixture's hello.txt is served as text/plain, so the
  // text/html expected for this file has to come from its content.
  write(fx.root / "fallback.txt", "<html><body>fallback</body></html>");
  const std::string root = fx.root.string();
  // The system's message with the full path, as logged when the requested file cannot be opened.
  // It is expected even in cases where the default document then gives a 200.
  const std::string openMissing = "[ERROR] open " + root + "/nope: no such file or directory";
  {
    SCOPED_TRACE("default index.html");
    auto run = serveLogged(fx.root, "index.html", "/nope");
    EXPECT_EQ(run.reply.status, 200) << run.reply.raw;
    EXPECT_EQ(run.reply.body, "<html><body>home</body></html>");
    EXPECT_EQ(run.reply.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(contains(run.log, "[INFO] [file-server] request for resource '/nope'")) << run.log;
    EXPECT_TRUE(contains(run.log, openMissing)) << run.log;
    EXPECT_TRUE(contains(run.log, "[WARN] loading error document index.html in place original request /nope")) << run.log;
  }
  {
    SCOPED_TRACE("the type comes from the content, not the name");
    auto run = serveLogged(fx.root, "fallback.txt", "/nope");
    EXPECT_EQ(run.reply.status, 200);
    EXPECT_EQ(run.reply.get("Content-Type"), "text/html; charset=utf-8");
  }
  {
    SCOPED_TRACE("a missing default document");
    // Both failed opens are logged, the one for the request and the one for the default document,
    // and the client gets the ordinary 404.
    auto run = serveLogged(fx.root, "missing.html", "/nope");
    EXPECT_EQ(run.reply.status, 404);
    EXPECT_EQ(run.reply.body, "404 page not found\n");
    EXPECT_TRUE(contains(run.log, openMissing)) << run.log;
    EXPECT_TRUE(contains(run.log, "[ERROR] open " + root + "/missing.html: no such file or directory")) << run.log;
  }
  {
    SCOPED_TRACE("no default document");
    auto run = serveLogged(fx.root, "", "/nope");
    EXPECT_EQ(run.reply.status, 404);
    EXPECT_TRUE(contains(run.log, openMissing));
    // The warning belongs to the switch to a default document, so it must be absent when none is
    // set.
    EXPECT_FALSE(contains(run.log, "[WARN]"));
  }
  {
    SCOPED_TRACE("a path that opens is served as it is");
    auto run = serveLogged(fx.root, "index.html", "/hello.txt");
    EXPECT_EQ(run.reply.body, "hello, world\n");
    EXPECT_FALSE(contains(run.log, "[ERROR]"));
    EXPECT_FALSE(contains(run.log, "[WARN]"));
  }
  {
    SCOPED_TRACE("a path with a line break forges no line");
    // "%0a" becomes a line break and "%20" a space in the decoded path. No such file exists, so
    // the default document answers with 200, and the path passes through both the request line and
    // the error line of the log. Both have to show the break as a backslash and the letter n.
    auto run = serveLogged(fx.root, "index.html", "/inj%0a2026/01/01%2000:00:00%20[ERROR]%20FORGED");
    EXPECT_EQ(run.reply.status, 200);
    EXPECT_TRUE(contains(run.log, "[INFO] [file-server] request for resource '/inj\\n2026/01/01 00:00:00 [ERROR] FORGED'"))
        << run.log;
    EXPECT_TRUE(contains(run.log, "[ERROR] open " + root + "/inj\\n2026")) << run.log;
    EXPECT_FALSE(contains(run.log, "\n2026/01/01 00:00:00 [ERROR] FORGED")) << run.log;
  }
  // The overlay's question.
  FileServer files(root);
  EXPECT_TRUE(runLoop(files.Opens("/hello.txt")));
  // A folder counts as opened too, although a request for "/site" without the slash is answered
  // with a redirect.
  EXPECT_TRUE(runLoop(files.Opens("/site")));
  EXPECT_FALSE(runLoop(files.Opens("/nope")));
  EXPECT_EQ(files.Name(), "file-server");
}

}  // namespace
}  // namespace qrytide::relay
