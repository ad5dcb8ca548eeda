// The dashboard in a real browser: headless Chromium on the management API's
// HTTPS server, with a tunnel on the fake edge behind the switch. One browser
// runs every case, each in a context of its own.
#include <gtest/gtest.h>

#include "support/dashboard_browser.h"
#include "support/dashboard_stack.h"
#include "support/inspector_captures.h"
#include "vemo/password/password.h"

namespace qrytide {
namespace {

// Were this inserted as HTML, it would add elements to the page and its script would set
// window.pwned; the markup case looks for both.
constexpr const char* kMarkupDomain = "<b>bold</b><script>window.pwned=true</script>.example";

HttpRule httpRule(std::string domain) {
  return std::make_shared<const wirlet::HttpServiceRule>(wirlet::HttpServiceRule{.Domain = std::move(domain)});
}

class DashboardBrowser : public testing::DashboardStack {
 protected:
  // Both members are set in the constructor because googletest runs SetUp after it, so the stack
  // finds them in place when it is brought up.
  DashboardBrowser() {
    // The switch waits in real seconds for the tunnel.
    realClock = true;
    editConfig = [](Configuration& c) {
      c.Auth = AuthConfig{.Dashboard = vemo::password::Hash(testing::kBrowserPassword, 1000).value().text};
      // The remove case deletes keep.example, which leaves the markup domain as the one rule for
      // the case after it.
      c.Https = {httpRule("keep.example"), httpRule(kMarkupDomain)};
    };
  }
};

TEST_F(DashboardBrowser, SignInSwitchRemoveDialogAndMarkup) {
  if (auto missing = testing::browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  // The order of the cases matters: "remove" has to come before "markup", whose page is expected
  // to list a single domain.
  auto run = testing::runDashboardBrowser(base, testing::kBrowserPassword, {"password", "switch", "remove", "markup"});
  ASSERT_TRUE(run.ran) << run.output;
  for (const auto& [name, seen] : run.cases) EXPECT_TRUE(seen["ok"].get<bool>()) << name << ": " << seen.dump();

  EXPECT_EQ(run.cases["password"]["notice"], "Invalid password");

  // On at the fake edge, then off again.
  EXPECT_EQ(run.cases["switch"]["on"], true);
  EXPECT_EQ(run.cases["switch"]["off"], true);
  // The edge's state is read on the loop thread, where the stack runs. Each comparison adds 0 or
  // 1, so n is the number of login requests.
  auto logins = onLoop([&] {
    std::size_t n = 0;
    for (const auto& p : edge->paths()) n += p == "/api/v1.0/auth";
    return n;
  });
  EXPECT_GE(logins, 1u);
  // Both must be false: the tunnel itself has stopped and the dashboard no longer reports it as
  // online.
  EXPECT_FALSE(onLoop([&] { return tun->IsStarted() || dash->Online(); }));

  // Only "Yes" posted, and only the row's form.
  const auto& posts = run.cases["remove"]["posts"];
  ASSERT_EQ(posts.size(), 1u) << posts.dump();
  EXPECT_EQ(posts[0]["path"], "/tunnel/http/delete");
  EXPECT_EQ(posts[0]["body"], "domain=keep.example&action=delete");
  EXPECT_EQ(run.cases["remove"]["question"],
            "This operation will remove the HTTP/S traffic rule from the client and prevent any future incoming "
            "traffic, do you want to continue?");

  // "Yes" removed the rule before the next case looked.
  EXPECT_EQ(onLoop([&] { return config.Https.size() == 1 && config.Https[0]->Domain == kMarkupDomain; }), true);

  auto& markup = run.cases["markup"];
  // The cell holds the whole domain as text, tags included, while no element was created and no
  // script ran.
  EXPECT_EQ(markup["cells"], nlohmann::json::array({kMarkupDomain}));
  EXPECT_EQ(markup["elements"], 0);
  EXPECT_EQ(markup["pwned"], false);
  EXPECT_TRUE(markup["dialogs"].empty());
}

class InspectorBrowser : public DashboardBrowser {
 protected:
  void SetUp() override {
    // The inspector needs its directory before Init, and it is ready before the base class brings
    // up the dashboard that serves it.
    DefaultConfig().DirPath = dir.str();
    ASSERT_TRUE(inspector::Init());
    DashboardBrowser::SetUp();
  }
  void TearDown() override {
    (void)loop.run(inspector::Reset());
    // Every feed connection is closed by now: this event drops them.
    loop.run([]() -> platform::Task<void> {
      // Named: g++ 12 frees a braced temporary inside co_await twice.
      inspector::Event last;
      // The broadcaster outlives this fixture, so a subscriber left behind would be counted by the
      // next wait on Subscribers(). Sending to a closed feed is what removes it.
      last.Type = "init";
      co_await inspector::Broadcaster.Send(last);
    }());
    DashboardBrowser::TearDown();
    // Closed last, after the dashboard that uses it is gone.
    inspector::Close();
  }
};

TEST_F(InspectorBrowser, CapturesArriveLiveNewestFirstAndShowAsText) {
  if (auto missing = testing::browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string folder = dir.str();
  // Saved oldest first, alternating between two tunnels so that filtering by one has something to
  // hide. The first body is stored HTML-escaped, and the second is a link to a stored image in
  // place of the bytes.
  for (auto r : {testing::makeCapture(folder, "tcp:a.test:80", "/<b>x</b>",
                                      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
                                      "&lt;p onclick=&#34;x&#34;&gt;hi &amp;amp; bye&lt;/p&gt;&lt;script&gt;window.pwned=true&lt;/script&gt;"),
                 testing::makeCapture(folder, "tcp:b.test:80", "/logo.png",
                                      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n\n"
                                      "<a target='_blank' href='/assets/0123456789abcdef0123456789abcdef.png'>logo.png</a>\n"),
                 testing::makeCapture(folder, "tcp:a.test:80", "/third", "HTTP/1.1 204 No Content\r\n\r\n")}) {
    loop.run(inspector::SaveRequest(r));
  }
  // The fourth once the page's feed is open.
  onLoop([&] {
    // The folder is a parameter, not a capture: a coroutine copies its parameters into its own
    // frame, whereas captures live in the lambda object, which is gone before the first wait ends.
    platform::spawn(loop.executor(), [](std::string folder) -> platform::Task<void> {
      while (inspector::Broadcaster.Subscribers() == 0) co_await testing::sleepFor(std::chrono::milliseconds(20));
      co_await testing::sleepFor(std::chrono::milliseconds(300));
      co_await inspector::SaveRequest(testing::makeCapture(folder, "tcp:b.test:80", "/live", "HTTP/1.1 200 OK\r\n\r\nok"));
    }(folder), "live capture");
    // Returns with the capture task still waiting. Blocking on it here would hang, since the
    // browser that opens the feed is started below.
    return true;
  });
  auto run = testing::runDashboardBrowser(base, testing::kBrowserPassword, {"inspector"});
  ASSERT_TRUE(run.ran) << run.output;
  auto& seen = run.cases["inspector"];
  ASSERT_TRUE(seen["ok"].get<bool>()) << seen.dump();
  using nlohmann::json;
  EXPECT_EQ(seen["lines"], json::array({"GET /live", "GET /third", "GET /logo.png", "GET /<b>x</b>"}));
  EXPECT_EQ(seen["rowTuples"], json::array({"tcp:b.test:80", "tcp:a.test:80", "tcp:b.test:80", "tcp:a.test:80"}));
  // Four rows give two tunnel entries after "--", so duplicates are merged.
  EXPECT_EQ(seen["options"], json::array({"--", "tcp:a.test:80", "tcp:b.test:80"}));
  // Filtering on tcp:b.test:80 keeps the live row and the logo row, still newest first.
  EXPECT_EQ(seen["filtered"], json::array({"GET /live", "GET /logo.png"}));
  EXPECT_EQ(seen["unfiltered"], seen["lines"]);
  EXPECT_EQ(seen["markup"]["request"], "GET /<b>x</b> HTTP/1.1\r\nHost: site.test\r\n\r\n");
  // One level of escaping is undone and no more: the stored "&amp;amp;" shows as "&amp;", and
  // "&lt;p" as a literal "<p".
  EXPECT_EQ(seen["markup"]["response"], "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
                                        "<p onclick=\"x\">hi &amp; bye</p><script>window.pwned=true</script>");
  EXPECT_EQ(seen["markup"]["highlighted"], json::array({"GET /<b>x</b>"}));
  // The stored link is replaced by a plain note naming the file, so no anchor reaches the page.
  EXPECT_EQ(seen["png"]["response"], "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n\n[stored body: logo.png]\n");
  EXPECT_EQ(seen["png"]["highlighted"], json::array({"GET /logo.png"}));
  EXPECT_EQ(seen["elements"], 0);
  EXPECT_EQ(seen["pwned"], false);
  EXPECT_EQ(seen["otherRows"], 4);
  EXPECT_EQ(seen["afterSecondPage"], 4);
  EXPECT_EQ(seen["afterReset"], 0);
  EXPECT_EQ(seen["path"], "/inspector");
  EXPECT_TRUE(seen["dialogs"].empty()) << seen["dialogs"].dump();
  // The reset must have emptied the store as well as the rows on the page.
  EXPECT_TRUE(loop.run(inspector::GetRequests()).empty());
}

}  // namespace
}  // namespace qrytide
