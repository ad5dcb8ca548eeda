// The security and settings pages over HTTP on a complete configuration:
// what each post stores and saves (or refuses without saving), what the
// gate asks for afterwards, the monitors and the edge server's rename, and
// the configuration download.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/dashboard_stack.h"
#include "support/text.h"
#include "vemo/password/password.h"

namespace qrytide::dashboard {
namespace {

using testing::contains;
using testing::DashReply;

constexpr const char* kOldPassword = "old password";

// The configuration is saved once before a test body runs, so a test can take the file's bytes as
// its starting point and detect whether a post wrote to it.
class DashboardPages : public testing::DashboardStack {
 protected:
  // The base set-up has to come first, because save() needs the configuration, the folder and the
  // running loop.
  void SetUp() override {
    DashboardStack::SetUp();
    save();
  }

  // Writes the configuration in memory to its file and returns the bytes.
  std::string save() {
    // Saving runs on the loop, where the handlers' configuration is read and changed in these
    // tests. A failed save is reported but does not stop the test, so file() then returns whatever
    // is on disk.
    EXPECT_TRUE(onLoop([&] { return config.Save().has_value(); }));
    return file();
  }
  std::string file() const { return testing::readFile(dir.file("config.json")); }
  // The lambda returns by value, so the caller gets a copy made on the loop and can inspect it on
  // the test thread while the server goes on working.
  Configuration live() {
    return onLoop([&] { return config; });
  }
  // Goes through the fixture's own client, so once that client has signed in, later posts carry
  // its session.
  DashReply post(const std::string& path, std::string body) { return send(path, "POST", std::move(body)); }

  // A fresh browser: no session yet.
  DashReply signInAs(http::Client& c, const std::string& password) {
    // The password must be escaped because the body is form encoded: kOldPassword has a space, and
    // a plus sign or ampersand would be read as something else.
    return send(c, "/login", "POST", "password=" + platform::http::queryEscape(password));
  }
};

class DashboardSecurityPage : public DashboardPages {};

// The configuration starts without an Auth record, so no sign-in is needed and a record that shows
// up afterwards could only come from a post that should have been refused.
TEST_F(DashboardSecurityPage, RefusedPostsSaveNothing) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  };
  // The first row has two faults, five bytes and a differing confirmation, and expects the
  // mismatch text, which fixes the order of the checks. The next two sit one below their limits, 7
  // of 8 and 15 of 16. Empty text marks the rows answered with 400 and no message.
  const Case cases[] = {
      {"differing before short", "action=resetPassword&password=short&confirmPassword=other", 500,
       "passwords do not match"},
      {"7 bytes", "action=resetPassword&password=1234567&confirmPassword=1234567", 500,
       "password must be at least 8 characters"},
      {"15-byte token", "action=resetAPIToken&newAPIToken=0123456789abcde", 500,
       "API token must be at least 16 characters"},
      {"no action", "password=12345678&confirmPassword=12345678", 400, ""},
      {"unknown action", "action=setPassword&password=12345678&confirmPassword=12345678", 400, ""},
  };
  const std::string before = file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/security", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.header.has("Location"));
    EXPECT_TRUE(contains(r.body, "Something went wrong..."));
    // The text is matched together with its surrounding tags, so a message with something added
    // before or after it fails too.
    if (!c.text.empty()) EXPECT_TRUE(contains(r.body, "<pre class=\"has-text-wrap\">" + c.text + "</pre>")) << r.body;
    // Bites for the rows without text: their page must leave out the details block. With a text
    // the condition is false whatever the page holds.
    EXPECT_FALSE(contains(r.body, "Additional Information") && c.text.empty());
    EXPECT_FALSE(live().Auth);
    EXPECT_EQ(file(), before);
  }
  // The body would be a valid action in a post to the security page, so the 400 comes from the
  // method.
  for (const char* path : {"/security", "/settings"}) {
    EXPECT_EQ(send(path, "PUT", "action=clearPassword").status, 400) << path;
  }
}

// The rows build on each other and must stay in this order: the record made by the third is still
// there for the fourth.
TEST_F(DashboardSecurityPage, AcceptedPostsStoreFreshHashesAndSave) {
  struct Case {
    const char* name;
    std::string body;
    std::string dashboard, api;  // the secret each hash must verify, "" for none
  };
  // The fourth row posts a token alone yet expects the password of the third as well, so storing
  // one secret must leave the other in place. Its lengths, 8 and 16, are the smallest accepted.
  const Case cases[] = {
      {"clear without a record", "action=clearPassword", "", ""},
      {"disable without a record", "action=disableAPIToken", "", ""},
      {"8 bytes", "action=resetPassword&password=12345678&confirmPassword=12345678", "12345678", ""},
      {"16-byte token", "action=resetAPIToken&newAPIToken=0123456789abcdef", "12345678", "0123456789abcdef"},
  };
  // Clearing something that was never set must write the same bytes as before, so this copy is
  // what the first two rows are compared with.
  const std::string unchanged = file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the file gone, finding the right content afterwards proves that this post saved, even
    // where the bytes are equal to the old ones.
    std::filesystem::remove(dir.file("config.json"));
    auto r = post("/security", c.body);
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.location(), "/security");
    auto now = live();
    // A missing record and a record with an empty hash count as the same thing here: no
    // protection.
    const std::string dashboard = now.Auth ? now.Auth->Dashboard : std::string();
    const std::string api = now.Auth ? now.Auth->API : std::string();
    EXPECT_EQ(dashboard.empty(), c.dashboard.empty());
    EXPECT_EQ(api.empty(), c.api.empty());
    for (const auto& [hash, secret] : {std::pair{dashboard, c.dashboard}, std::pair{api, c.api}}) {
      // The emptiness checks above have already covered a secret that is not expected.
      if (secret.empty()) continue;
      // The prefix pins the digest and the count of 210000, and verifying the secret shows that
      // the rest of the text belongs to it.
      EXPECT_TRUE(hash.starts_with("pbkdf2:sha224:210000$")) << hash;
      EXPECT_TRUE(vemo::password::VerifyText(secret, hash));
    }
    if (c.dashboard.empty()) {
      EXPECT_EQ(file(), unchanged);
    } else {
      EXPECT_TRUE(contains(file(), dashboard));
    }
    // The test's client is signed in from here on.
    if (!c.dashboard.empty() && c.api.empty()) {
      // Reached in the third row alone. Storing the password closes the page to this client at
      // once, and without signing in here the fourth row's post would be sent to the sign-in page.
      EXPECT_EQ(send("/security").location(), "/login");
      EXPECT_EQ(signInAs(client, c.dashboard).location(), "/");
    }
  }
  // The same token again: a new salt, so a new hash.
  const std::string first = live().Auth->API;
  EXPECT_EQ(post("/security", "action=resetAPIToken&newAPIToken=0123456789abcdef").status, 302);
  EXPECT_NE(live().Auth->API, first);
}

// One client stays signed in through the whole test and makes the changes, while separate clients
// show what a browser without a session meets after each change.
TEST_F(DashboardSecurityPage, TheGateFollowsThePasswordAndTheToken) {
  onLoop([&] {
    // This hash uses a count of 1000, not the 210000 of a posted password. Signing in with it
    // still works, since the count is part of the hash text.
    config.Auth = AuthConfig{.Dashboard = vemo::password::Hash(kOldPassword, 1000).value().text};
    return true;
  });
  // Everything below depends on this session, so the test stops here if it cannot be opened.
  ASSERT_EQ(signInAs(client, kOldPassword).location(), "/");
  auto page = send("/security");
  ASSERT_EQ(page.status, 200);
  for (const char* part : {"Tunnel</strong><span class=\"m-l-xs m-r-xs\">/</span><span>Security",
                           "Dashboard authentication is currently <strong>enabled</strong>",
                           "API token authentication is currently <strong>disabled</strong>",
                           "Enter new API token (min 16 characters)", "<title>Quarrytide - Security</title>",
                           "href=\"/security\" class=\"is-active\""}) {
    EXPECT_TRUE(contains(page.body, part)) << part;
  }

  // A new password: a new browser must sign in, and only with it.
  EXPECT_EQ(post("/security", "action=resetPassword&password=new+password&confirmPassword=new+password").status, 302);
  // Redirects are not followed, so the test sees the Location of the reply itself and not the page
  // it leads to.
  http::Client other{{.insecure = true, .maxRedirects = 0}};
  EXPECT_EQ(send(other, "/").location(), "/login");
  // A wrong password answers 200, with no redirect home; the request after it confirms that no
  // session was opened either.
  EXPECT_EQ(signInAs(other, kOldPassword).status, 200);
  EXPECT_EQ(send(other, "/").location(), "/login");
  EXPECT_EQ(signInAs(other, "new password").location(), "/");

  // A token replaced: the old key is refused at once, the new one passes.
  auto apiCall = [&](const char* key) {
    // Returns the HTTP status alone. 200 means that the gate let the request through and says
    // nothing about the result in the body.
    return send(client, "/api/client/v1.0/config/login", "POST", "{}", {{"X-API-Key", key}}).status;
  };
  // The session opened with the old password still works after the change. A redirect to the
  // sign-in page would also be 302, but the page read further down shows the token as enabled.
  ASSERT_EQ(post("/security", "action=resetAPIToken&newAPIToken=first-token-0123456").status, 302);
  EXPECT_EQ(apiCall("first-token-0123456"), 200);
  ASSERT_EQ(post("/security", "action=resetAPIToken&newAPIToken=second-token-012345").status, 302);
  EXPECT_EQ(apiCall("first-token-0123456"), 401);
  EXPECT_EQ(apiCall("second-token-012345"), 200);
  EXPECT_TRUE(contains(send("/security").body, "API token authentication is currently <strong>enabled</strong>"));
  ASSERT_EQ(post("/security", "action=disableAPIToken").status, 302);
  // With token protection off the key header no longer matters: the last key is accepted, and so
  // is the request after it that sends none.
  EXPECT_EQ(apiCall("second-token-012345"), 200);
  EXPECT_EQ(send(client, "/api/client/v1.0/config/login", "POST", "{}").status, 200);

  // Cleared: no sign-in asked.
  ASSERT_EQ(post("/security", "action=clearPassword").status, 302);
  // This client has never signed in, so a 200 can only mean that the gate is open.
  http::Client fresh{{.insecure = true, .maxRedirects = 0}};
  auto open = send(fresh, "/security");
  EXPECT_EQ(open.status, 200);
  EXPECT_TRUE(contains(open.body, "Dashboard authentication is currently <strong>disabled</strong>"));
}

class DashboardSettingsPage : public DashboardPages {
 protected:
  std::vector<std::string> edgePaths() {
    return onLoop([&] { return edge->paths(); });
  }
  // Looks through the paths the edge has recorded so far, so it tells whether an edit was
  // requested at some point in the test, not just by the latest post.
  bool renamed() {
    auto paths = edgePaths();
    return std::find(paths.begin(), paths.end(), "/api/v1.0/tunnel/edit") != paths.end();
  }
  // Both monitors register with the tunnel as event publishers, so this count shows whether old
  // ones were removed when they are rebuilt.
  std::size_t publishers() {
    return onLoop([&] { return tun->GetEventPublisher().size(); });
  }
};

// The options of the named select as "value" or "value*" when selected, and
// whether the select is disabled.
struct Select {
  std::vector<std::string> options;
  bool disabled = false;
};
// A plain text scan that relies on the page's attribute order: id first in the select, value first
// in the option and selected right after it. For example, an option with value 15 followed by
// selected gives "15*". An unknown name gives an empty list.
Select selectOf(const std::string& page, const std::string& name) {
  Select out;
  auto at = page.find("<select id=\"" + name + "\"");
  if (at == std::string::npos) return out;
  auto end = page.find("</select>", at);
  auto open = page.find('>', at);
  // Looks at the opening tag alone, so an attribute inside an option cannot count for the select.
  // The leading space keeps the match to a separate attribute.
  out.disabled = contains(page.substr(at, open - at), " disabled");
  // The bound keeps the scan inside this select. When no option is left, find returns npos, which
  // is not below end, so the loop stops there as well.
  for (auto o = page.find("<option value=\"", open); o < end; o = page.find("<option value=\"", o + 1)) {
    auto from = o + std::string_view("<option value=\"").size();
    auto quote = page.find('"', from);
    std::string value = page.substr(from, quote - from);
    // The nine characters after the closing quote are compared, the length of the word selected
    // with its leading space.
    if (page.compare(quote + 1, 9, " selected") == 0) value += "*";
    out.options.push_back(value);
  }
  return out;
}

TEST_F(DashboardSettingsPage, TheStoredChoiceIsSelected) {
  struct Case {
    const char* name;
    // Applied to a configuration that has just been reset, so a row names just the values it cares
    // about.
    std::function<void(Configuration&)> stored;
    std::vector<std::string> intervals, attempts, netmon, uptime, failures;
    bool netmonOff, uptimeOff;
  };
  // A zero or unlisted value falls back to a default choice. In the last row the interval 7 shows
  // as 15 and the uptime 45 as 30, yet the uptime select stays enabled because 45 is not zero. The
  // -1 for attempts is both the default and a listed choice.
  const Case cases[] = {
      {"nothing stored", [](Configuration&) {}, {"15*", "30", "60"}, {"-1*", "5", "10", "25", "50"},
       {"15*", "30", "60"}, {"30*", "60", "90"}, {"2*", "3", "4", "5"}, true, true},
      {"listed values",
       [](Configuration& c) {
         c.Reconnection = ReconnectionOpts{.Interval = 60, .Attempts = 25};
         c.NetMonInterval = 30;
         c.UptimeInterval = 90;
         c.MaxUptimeFailure = 4;
         c.Debug = true;
       },
       {"15", "30", "60*"}, {"-1", "5", "10", "25*", "50"}, {"15", "30*", "60"}, {"30", "60", "90*"},
       {"2", "3", "4*", "5"}, false, false},
      {"unlisted values and forever",
       [](Configuration& c) {
         c.Reconnection = ReconnectionOpts{.Interval = 7, .Attempts = -1};
         c.UptimeInterval = 45;
       },
       {"15*", "30", "60"}, {"-1*", "5", "10", "25", "50"}, {"15*", "30", "60"}, {"30*", "60", "90"},
       {"2*", "3", "4", "5"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&] {
      // Without this reset the values of the row before would show through wherever a row leaves a
      // field alone.
      config.Reconnection.reset();
      config.NetMonInterval = config.UptimeInterval = config.MaxUptimeFailure = 0;
      config.Debug = false;
      c.stored(config);
      return true;
    });
    auto page = send("/settings");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(selectOf(page.body, "reconnectionInterval").options, c.intervals);
    EXPECT_EQ(selectOf(page.body, "reconnectionAttempts").options, c.attempts);
    EXPECT_TRUE(contains(page.body, "<option value=\"-1\"") && contains(page.body, ">Forever</option>"));
    EXPECT_EQ(selectOf(page.body, "netmonInterval").options, c.netmon);
    EXPECT_EQ(selectOf(page.body, "uptimeInterval").options, c.uptime);
    EXPECT_EQ(selectOf(page.body, "maxUptimeFailures").options, c.failures);
    EXPECT_EQ(selectOf(page.body, "netmonInterval").disabled, c.netmonOff);
    EXPECT_EQ(selectOf(page.body, "uptimeInterval").disabled, c.uptimeOff);
    // The failure count has no switch of its own: it is disabled together with the uptime
    // interval.
    EXPECT_EQ(selectOf(page.body, "maxUptimeFailures").disabled, c.uptimeOff);
    // The switch must be checked exactly when the select is enabled. Comparing two booleans tests
    // both directions at once.
    EXPECT_EQ(contains(page.body, "id=\"netmonToggle\" data-enables=\"netmonInterval\" checked"), !c.netmonOff);
    // Level 1 stands for the debug flag and 0 for its absence, so one of the two is marked in each
    // row.
    EXPECT_EQ(selectOf(page.body, "logLevel").options,
              (std::vector<std::string>{live().Debug ? "0" : "0*", live().Debug ? "1*" : "1"}));
  }
  auto page = send("/settings");
  for (const char* part : {"<title>Quarrytide - Settings</title>", "<span>Settings</span></div>",
                           "href=\"/settings/download\"", "Terminate Tunnel",
                           "href=\"/terminate\" id=\"terminateTunnel\" data-terminate-tun",
                           "This operation will terminate the tunnel and delete the configuration."}) {
    EXPECT_TRUE(contains(page.body, part)) << part;
  }
}

TEST_F(DashboardSettingsPage, PostsStoreTheValuesAndRebuildTheMonitors) {
  onLoop([&] {
    config.NetMonInterval = 30;
    config.UptimeInterval = 60;
    config.MaxUptimeFailure = 3;
    // Starts with both monitors running, so the first row has something to take down.
    dash->initMonitors();
    return true;
  });
  ASSERT_EQ(publishers(), 2u);
  struct Case {
    const char* name;
    std::string body;
    int interval, attempts, netmon, uptime, failures;
    bool debug;
    std::size_t monitors;
  };
  // A field left out of the form stores zero, and a zero interval means no monitor. In the third
  // row "x" gives 0, "%2B7s" decodes to "+7s" and gives 7, and "true" is not 1, so debug stays
  // off. The last row omits the reconnection fields and gets 0 for both.
  const Case cases[] = {
      {"both monitors off", "reconnectionInterval=30&reconnectionAttempts=5&logLevel=0", 30, 5, 0, 0, 0, false, 0},
      {"forever, debug", "reconnectionInterval=15&reconnectionAttempts=-1&logLevel=1", 15, -1, 0, 0, 0, true, 0},
      {"not a number", "reconnectionInterval=x&reconnectionAttempts=%2B7s&logLevel=true", 0, 7, 0, 0, 0, false, 0},
      {"unlisted values kept", "netmonInterval=5&uptimeInterval=10&maxUptimeFailures=0", 0, 0, 5, 10, 0, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/settings", c.body);
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.location(), "/settings");
    auto now = live();
    // The record exists even when both of its numbers are zero, as in the last row.
    ASSERT_TRUE(now.Reconnection);
    EXPECT_EQ(now.Reconnection->Interval, c.interval);
    EXPECT_EQ(now.Reconnection->Attempts, c.attempts);
    EXPECT_EQ(now.NetMonInterval, c.netmon);
    EXPECT_EQ(now.UptimeInterval, c.uptime);
    EXPECT_EQ(now.MaxUptimeFailure, c.failures);
    EXPECT_EQ(now.Debug, c.debug);
    // The count must match exactly: monitors left over from before would make it too high.
    EXPECT_EQ(publishers(), c.monitors);
    EXPECT_EQ(onLoop([&] { return dash->NetMonitor() != nullptr; }), c.netmon > 0);
    EXPECT_EQ(onLoop([&] { return dash->ConnMonitor() != nullptr; }), c.uptime > 0);
    EXPECT_EQ(file(), save()) << "saved";
  }
  // The minimums apply to the monitors, not to the stored values.
  EXPECT_EQ(onLoop([&] { return dash->NetMonitor()->Interval(); }), 15);
  // The last row stored 10 and 0, while its monitor runs with an interval of 30 and a limit of 2
  // errors.
  EXPECT_EQ(onLoop([&] { return dash->ConnMonitor()->Interval(); }), 30);
  EXPECT_EQ(onLoop([&] { return dash->ConnMonitor()->MaxErrors(); }), 2);
  // None of the bodies has a name field, so saving the other settings must not cause an edit.
  EXPECT_FALSE(renamed());
  // Each raw value is a debug line.
  EXPECT_TRUE(contains(testing::readFile(dir.file("trace.log")), "+7s"));
}

// The order under test is memory first, then the edge server, then the file. A refusal by the edge
// therefore leaves the new values live but unsaved.
TEST_F(DashboardSettingsPage, ANewNameGoesToTheEdgeServerBeforeTheSave) {
  const std::string before = file();
  // The edge server refuses the session: nothing is saved, the values wait
  // in memory.
  onLoop([&] {
    edge->script.authRefusal = "edge is down";
    return true;
  });
  auto refused = post("/settings", "name=renamed&reconnectionInterval=60");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(contains(refused.body, "edge is down")) << refused.body;
  EXPECT_EQ(file(), before);
  EXPECT_EQ(live().Name, "renamed");
  EXPECT_EQ(live().Reconnection->Interval, 60);
  // The refusal came when the session was opened, so the edit itself was never sent.
  EXPECT_FALSE(renamed());

  // Its edit refused the same way.
  onLoop([&] {
    // The refused post left the new name in memory. Without clearing it the next post would look
    // unchanged and skip the edge server.
    config.Name.clear();
    edge->script.authRefusal.clear();
    edge->script.editRefusal = "name taken";
    return true;
  });
  auto taken = post("/settings", "name=renamed");
  EXPECT_EQ(taken.status, 500);
  EXPECT_TRUE(contains(taken.body, "name taken")) << taken.body;
  EXPECT_EQ(file(), before);

  onLoop([&] {
    // Cleared again for the same reason: the second refusal also left the name behind.
    config.Name.clear();
    edge->script.editRefusal.clear();
    return true;
  });
  EXPECT_EQ(post("/settings", "name=renamed").status, 302);
  // Copied on the loop, so the list can be read here while the edge goes on running.
  auto requests = onLoop([&] { return edge->requests; });
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/api/v1.0/tunnel/edit");
  // The host name is sent even when empty, and the body ends with a newline.
  EXPECT_EQ(requests.back().body, "{\"Name\":\"renamed\",\"hostname\":\"\"}\n");
  EXPECT_TRUE(contains(file(), "\"name\": \"renamed\""));
  EXPECT_TRUE(contains(send("/settings").body, "value=\"renamed\""));

  // Unchanged: no call to the edge server.
  const auto calls = edgePaths().size();
  EXPECT_EQ(post("/settings", "name=renamed").status, 302);
  // The posted name equals the live one, so the number of recorded requests must not grow.
  EXPECT_EQ(edgePaths().size(), calls);
}

TEST_F(DashboardSettingsPage, TheDownloadIsTheFileAsStored) {
  // The angle brackets and the control byte after the closing brace would not survive decoding and
  // encoding again, so equal bytes show that the file is passed on as it is.
  testing::writeFile(dir.file("config.json"), "{\n\t\"version\": \"as <stored>\"\n}\n\x01");
  auto r = send("/settings/download");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n\t\"version\": \"as <stored>\"\n}\n\x01");
  EXPECT_EQ(r.header.get("Content-Disposition"), "attachment; filename=config.json;");

  std::filesystem::remove(dir.file("config.json"));
  auto missing = send("/settings/download");
  EXPECT_EQ(missing.status, 500);
  // A failure must not be offered to the browser as a file to store.
  EXPECT_FALSE(missing.header.has("Content-Disposition"));
  EXPECT_TRUE(contains(missing.body, "open " + dir.file("config.json") + ": no such file or directory")) << missing.body;
}

}  // namespace
}  // namespace qrytide::dashboard
