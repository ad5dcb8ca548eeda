// The file server over embedded files: the folder rules it shares with the
// server over a folder, and the choice between the stored gzip bytes and the
// inflated file.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fmt/format.h>

#include "platform/gzip.h"
#include "platform/http/file_server.h"
#include "support/http_recorder.h"

namespace qrytide::platform::http {
namespace {

using testing::ResponseRecorder;
using testing::runLoop;

// Packs the text into one gzip stream with a single deflate call. That works only while the output
// buffer can take the whole result, as Z_FINISH returns Z_STREAM_END just when nothing is left to
// write. An empty text still gives a header and a trailer, so the result is not an empty string.
std::string gzipped(std::string_view text) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib wrap the data as gzip rather than in its own zlib format.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound reads the stream's settings, so it has to follow deflateInit2.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case; total_out is what deflate really wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// 20 bytes of rule, 300 blanks and 10 bytes of comment make 330. The blanks pack well, so the
// stored and inflated sizes differ and a Content-Length tells which of them was sent. These
// constants are built in the order they stand, so a text must come before its packed form.
const std::string kCss = "body { color: red }\n" + std::string(300, ' ') + "/* end */\n";
const std::string kCssGz = gzipped(kCss);
const std::string kNoExt = "<html><body>sniffed</body></html>";
const std::string kNoExtGz = gzipped(kNoExt);
const std::string kEmptyGz = gzipped("");

// The tree "static/htdocs" beside "static/templates", which the served
// subtree must never show.
const EmbeddedFile kFiles[] = {
    {"static/templates/page.html", "SECRET", false, 6},
    {"static/htdocs/css/site.css", kCssGz, true, kCss.size()},
    {"static/htdocs/css/plain.js", "var a;", false, 6},
    {"static/htdocs/images/empty.ico", kEmptyGz, true, 0},
    {"static/htdocs/docs/index.html", "<h1>docs</h1>", false, 13},
    {"static/htdocs/page", kNoExtGz, true, kNoExt.size()},
};

// The target must be one that parses, since its parsed form is taken without a check. Fields go in
// through add, so a name given twice keeps both values, which the Accept-Encoding table relies on.
Request makeRequest(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> fields) {
  Request r;
  r.method = std::move(method);
  r.host = "dash.test";
  r.requestUri = target;
  r.url = *parseRequestUri(target);
  for (auto& [k, v] : fields) r.header.add(k, v);
  r.body = std::make_shared<StringBody>("");
  return r;
}

// Runs one request through the handler to its end and hands back what was recorded. A handler
// error fails the test here, so callers look at the reply alone.
ResponseRecorder serve(const HandlerPtr& h, std::string method, std::string target,
                       std::vector<std::pair<std::string, std::string>> fields = {}) {
  ResponseRecorder rec;
  Request r = makeRequest(std::move(method), std::move(target), std::move(fields));
  auto st = runLoop(h->serveHttp(rec, r));
  EXPECT_TRUE(st) << st.error().message();
  return rec;
}

TEST(EmbeddedTree, SubtreesListAndFind) {
  EmbeddedTree all(kFiles);
  auto htdocs = all.sub("static/htdocs");
  ASSERT_TRUE(htdocs);
  EXPECT_NE(htdocs->file("css/site.css"), nullptr);
  // A folder is not a file, though two files' paths begin with its name.
  EXPECT_EQ(htdocs->file("css"), nullptr);
  EXPECT_EQ(htdocs->file("templates/page.html"), nullptr);
  EXPECT_TRUE(htdocs->isDir(""));
  EXPECT_TRUE(htdocs->isDir("css"));
  // A folder's name has to match up to a slash: "cs" merely begins "css".
  EXPECT_FALSE(htdocs->isDir("cs"));
  // The listing shows direct children alone, sorted, with css named once for its two files.
  auto root = htdocs->list("");
  std::vector<std::string> names;
  for (auto& e : root) names.push_back(e.name + (e.dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"css/", "docs/", "images/", "page"}));
  EXPECT_EQ(all.sub("static/htdoc").error().message(), "open static/htdoc: file does not exist");
  // An empty name is refused rather than taken to mean the whole tree.
  EXPECT_FALSE(all.sub(""));
  auto bytes = htdocs->contents(*htdocs->file("css/site.css"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(**bytes, kCss);
  EXPECT_EQ(htdocs->contents(*htdocs->file("css/site.css")).value().get(), bytes->get());  // inflated once
}

// A weight above zero accepts gzip, however small: q=0.001 passes while q=0.000 refuses. A coding
// has to match as a whole word, in upper or lower case, and "*" stands in for gzip unless gzip is
// named itself.
TEST(EmbeddedTree, AcceptEncodingWeights) {
  struct Case {
    std::vector<std::string> lines;
    bool gzip;
  };
  const Case cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"deflate, GZIP;q=0.5"}, true},
      {{"br", "x-gzip"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip; q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"*"}, true},
      {{"gzip;q=0, *"}, false},  // named outright, refused
      {{"identity"}, false},
      {{"gzipx, xgzip"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    // One field per line, so {"br", "x-gzip"} arrives as two Accept-Encoding fields and the second
    // still counts.
    for (const auto& l : c.lines) fields.emplace_back("Accept-Encoding", l);
    Request r = makeRequest("GET", "/", fields);
    EXPECT_EQ(acceptsGzip(r), c.gzip) << (c.lines.empty() ? "(none)" : c.lines[0]);
  }
}

TEST(EmbeddedTree, ServesStoredGzipOnlyToThoseWhoAskAndNoRange) {
  auto handler = fileServer(EmbeddedTree(kFiles).sub("static/htdocs").value());
  const std::pair<std::string, std::string> gz{"Accept-Encoding", "gzip, deflate"};

  auto packed = serve(handler, "GET", "/css/site.css", {gz});
  EXPECT_EQ(packed.code, 200);
  EXPECT_EQ(packed.body, kCssGz);
  EXPECT_EQ(packed.sentHeader.get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.sentHeader.get("Vary"), "Accept-Encoding");
  // The length is that of the bytes sent, not the 330 of the inflated file.
  EXPECT_EQ(packed.sentHeader.get("Content-Length"), std::to_string(kCssGz.size()));
  EXPECT_EQ(packed.sentHeader.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(packed.sentHeader.get("Accept-Ranges"), "");
  EXPECT_EQ(packed.sentHeader.get("Last-Modified"), "");

  auto plain = serve(handler, "GET", "/css/site.css");
  EXPECT_EQ(plain.body, kCss);
  EXPECT_EQ(plain.sentHeader.get("Content-Encoding"), "");
  // The same URL can answer in two forms, so a cache has to be told even when the plain one is
  // sent.
  EXPECT_EQ(plain.sentHeader.get("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.sentHeader.get("Content-Length"), std::to_string(kCss.size()));
  EXPECT_EQ(plain.sentHeader.get("Accept-Ranges"), "bytes");

  // A range counts in the file's own bytes, so it outranks gzip: bytes=5-9 includes both ends and
  // gives five bytes, "{ col", out of 330.
  auto ranged = serve(handler, "GET", "/css/site.css", {gz, {"Range", "bytes=5-9"}});
  EXPECT_EQ(ranged.code, 206);
  EXPECT_EQ(ranged.body, kCss.substr(5, 5));
  EXPECT_EQ(ranged.sentHeader.get("Content-Encoding"), "");
  EXPECT_EQ(ranged.sentHeader.get("Content-Range"), fmt::format("bytes 5-9/{}", kCss.size()));

  // HEAD announces the size that the same GET would send, here the packed one.
  auto head = serve(handler, "HEAD", "/css/site.css", {gz});
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sentHeader.get("Content-Length"), std::to_string(kCssGz.size()));

  auto refused = serve(handler, "GET", "/css/site.css", {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_EQ(refused.body, kCss);

  // A file stored as it is never varies.
  auto js = serve(handler, "GET", "/css/plain.js", {gz});
  EXPECT_EQ(js.body, "var a;");
  EXPECT_EQ(js.sentHeader.get("Content-Encoding"), "");
  EXPECT_EQ(js.sentHeader.get("Vary"), "");
  EXPECT_EQ(js.sentHeader.get("Content-Type"), "text/javascript; charset=utf-8");

  // A type that has to be sniffed is sniffed from the file itself.
  auto sniffed = serve(handler, "GET", "/page", {gz});
  // The stored bytes of this file would be sniffed as gzip, not HTML. The reply is the inflated
  // text even though this client takes gzip.
  EXPECT_EQ(sniffed.body, kNoExt);
  EXPECT_EQ(sniffed.sentHeader.get("Content-Type"), "text/html; charset=utf-8");

  // A packed file of size 0 inflates to nothing and is still a 200, with its type taken from the
  // extension.
  auto empty = serve(handler, "GET", "/images/empty.ico");
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.sentHeader.get("Content-Type"), "image/vnd.microsoft.icon");
}

TEST(EmbeddedTree, FolderRulesMatchTheFolderServer) {
  auto handler = fileServer(EmbeddedTree(kFiles).sub("static/htdocs").value());
  struct Case {
    std::string target;
    int code;
    std::string location;
    std::string body;  // a part of it
  };
  // Locations are relative to the request: "/css/site.css/" goes up one level with "../site.css",
  // and an index file goes to its folder with "./". The two targets with ".." aim at
  // static/templates, outside the subtree, and end as plain 404s.
  const Case cases[] = {
      {"/css/", 200, "", "<a href=\"plain.js\">plain.js</a>\n<a href=\"site.css\">site.css</a>"},
      {"/", 200, "", "<a href=\"css/\">css/</a>"},
      {"/css", 301, "css/", ""},
      {"/css/site.css/", 301, "../site.css", ""},
      {"/docs/", 200, "", "<h1>docs</h1>"},
      {"/docs/index.html", 301, "./", ""},
      {"/missing.css", 404, "", "404 page not found"},
      {"/fa/css/all.css", 404, "", "404 page not found"},
      {"/../static/templates/page.html", 404, "", "404 page not found"},
      {"/css/../../templates/page.html", 404, "", "404 page not found"},
  };
  for (const auto& c : cases) {
    auto rec = serve(handler, "GET", c.target);
    EXPECT_EQ(rec.code, c.code) << c.target;
    EXPECT_EQ(rec.sentHeader.get("Location"), c.location) << c.target;
    // An empty expected body is found in whatever came, so the redirects are checked by code and
    // Location alone.
    EXPECT_NE(rec.body.find(c.body), std::string::npos) << c.target << ": " << rec.body;
    EXPECT_EQ(rec.body.find("SECRET"), std::string::npos) << c.target;
  }
}

// The limit is inclusive: 330 bytes fit a limit of 330 and fail at 329. Cutting the last four
// bytes leaves the gzip trailer incomplete, and a stray byte after the stream's end is an error
// too rather than being ignored.
TEST(Gzip, InflatesWholeStreamsWithinTheLimit) {
  EXPECT_EQ(gunzip(kCssGz, kCss.size()).value(), kCss);
  EXPECT_EQ(gunzip(kEmptyGz, 0).value(), "");
  EXPECT_EQ(gunzip(kCssGz, kCss.size() - 1).error().message(), fmt::format("gzip: data over {} bytes", kCss.size() - 1));
  EXPECT_EQ(gunzip(std::string_view(kCssGz).substr(0, kCssGz.size() - 4), 1 << 20).error().message(), "gzip: invalid data");
  EXPECT_EQ(gunzip("not gzip", 1 << 20).error().message(), "gzip: invalid data");
  EXPECT_EQ(gunzip(kCssGz + "x", 1 << 20).error().message(), "gzip: invalid data");
}

}  // namespace
}  // namespace qrytide::platform::http
