// The pages' static files over a loopback server, fetched with curl as a
// browser would: gzip when asked for, types by extension, listings, 404s.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "modules/dashboard/assets.h"
#include "modules/dashboard/templates.h"
#include "platform/http/server.h"
#include "platform/loop.h"
#include "platform/tcp.h"
#include "support/command.h"
#include "support/raw_reply.h"
#include "support/testdata.h"

namespace qrytide::dashboard {
namespace {

// Each test gets a fresh loop, server and port. The loop has to run beside the test thread,
// because curl() blocks that thread until the server has answered.
class DashboardAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.start();
    auto dir = assetsDir();
    ASSERT_TRUE(dir) << dir.error().message();
    server = platform::http::Server::make(loop.executor(), assetsHandler(std::move(*dir)));
    // Port 0 lets the system pick a free port, so the number is read back from the listener before
    // curl() can build a URL.
    auto listener = platform::listenTcp(loop.executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    std::shared_ptr<platform::TcpListener> l = std::move(*listener);
    port = l->port();
    platform::spawn(loop.executor(), server->serve(l), "assets server");
  }
  void TearDown() override {
    // The server comes in as a parameter, not a capture: a coroutine copies its parameters into
    // its own frame, while captures stay in the lambda object. Closing happens on the loop, so it
    // must come before loop.stop().
    loop.run([](std::shared_ptr<platform::http::Server> s) -> platform::Task<void> {
      s->close();
      co_return;
    }(server));
    loop.stop();
  }

  // Runs curl to its end through the shell. -i puts the status line and headers in front of the
  // body for parseReply. The flags go into the command line as written, so a header with spaces
  // needs its own quotes.
  testing::RawReply curl(const std::string& path, const std::string& flags = "") {
    return testing::parseReply(testing::runShell(fmt::format("curl -s -i {} http://127.0.0.1:{}{}", flags, port, path)));
  }

  platform::Loop loop;
  std::shared_ptr<platform::http::Server> server;
  int port = 0;
};

// Gives the contents of an embedded file as the reference for what the server sends. Paths here
// start at "htdocs/", which URLs leave out: /css/bulma.min.css is htdocs/css/bulma.min.css. An
// unknown path fails the test but returns an empty string, so the caller runs on.
std::string embedded(std::string_view path) {
  for (const auto& f : staticFiles()) {
    if (f.path == path) return platform::contents(f).value();
  }
  ADD_FAILURE() << path << " is not embedded";
  return {};
}

TEST_F(DashboardAssets, BulmaGoesOutGzippedOnlyWhenAskedAndInflatesToTheSameBytes) {
  // The bytes npm installed, served as they are.
  std::ifstream npm(testing::dashboardNpmDir() + "/node_modules/bulma/css/bulma.min.css", std::ios::binary);
  ASSERT_TRUE(npm.good()) << testing::dashboardNpmDir();
  const std::string bulma{std::istreambuf_iterator<char>(npm), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(bulma.starts_with("/*! bulma.io v0.9.0 | MIT License"));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole style sheets.
  EXPECT_TRUE(embedded("htdocs/css/bulma.min.css") == bulma);

  // Setting the header by hand makes curl ask for gzip without unpacking it, so the body and its
  // size are those sent over the wire.
  auto packed = curl("/css/bulma.min.css", "-H 'Accept-Encoding: gzip'");
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.get("Vary"), "Accept-Encoding");
  EXPECT_EQ(packed.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(packed.get("Content-Length"), std::to_string(packed.body.size()));
  EXPECT_LT(packed.body.size(), bulma.size() / 5);

  // With --compressed curl asks for compression and unpacks the body itself, but the printed
  // headers still say gzip.
  auto decoded = curl("/css/bulma.min.css", "--compressed");
  EXPECT_EQ(decoded.get("Content-Encoding"), "gzip");
  EXPECT_TRUE(decoded.body == bulma) << "curl --compressed gives the style sheet itself";

  auto plain = curl("/css/bulma.min.css");
  EXPECT_EQ(plain.get("Content-Encoding"), "");
  EXPECT_TRUE(plain.body == bulma);
}

TEST_F(DashboardAssets, TypesListingsAndMissingPaths) {
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // A directory answers with an HTML listing, and missing paths with plain text, whatever their
  // extension: all.css is not text/css when it is a 404.
  const Case cases[] = {
      {"/css/qrytide.css", 200, "text/css; charset=utf-8"},
      {"/js/client_api.js", 200, "text/javascript; charset=utf-8"},
      {"/images/favicon.ico", 200, "image/vnd.microsoft.icon"},
      {"/images/logo_small.png", 200, "image/png"},
      {"/css/", 200, "text/html; charset=utf-8"},
      {"/fa/css/all.css", 404, "text/plain; charset=utf-8"},
      {"/nothing", 404, "text/plain; charset=utf-8"},
      {"/templates/error.html", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // Compression is on for each row, so the type must stay that of the file and not become a gzip
    // type.
    auto reply = curl(c.path, "--compressed");
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.get("Content-Type"), c.type) << c.path;
  }
  auto listing = curl("/css/");
  // The file name is both link target and link text, relative to the listed directory.
  for (std::string_view name : {"bulma.min.css", "qrytide.css", "bulma-LICENSE.txt", "fontawesome-LICENSE.txt"}) {
    EXPECT_NE(listing.body.find(fmt::format("<a href=\"{0}\">{0}</a>", name)), std::string::npos) << name;
  }
  // The icon is an empty file: it answers 200 with its image type, as the table checks, and no
  // bytes.
  EXPECT_EQ(curl("/images/favicon.ico").body, "");
  EXPECT_TRUE(curl("/images/logo_small.png").body.starts_with("\x89PNG"));
  EXPECT_NE(curl("/js/client_api.js").body.find("function isValid(value)"), std::string::npos);
}

}  // namespace
}  // namespace qrytide::dashboard
