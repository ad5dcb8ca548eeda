// The setup wizard over HTTP: each choice of the setup form against the fake
// service and the fake edge, checked by where it leads and what it saved;
// the form's failures, the region page's filter and the protection form.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "support/dashboard_setup.h"
#include "support/text.h"

namespace qrytide::dashboard {
namespace {

using testing::FormPart;
using testing::shownAs;

using testing::contains;

// The saved file's value at the key ("" when absent).
std::string savedValue(const std::string& file, const std::string& key) {
  // A string comes back bare and other types as JSON text, so a flag reads as "true" and a record
  // as its whole object. Text that does not parse, or is not an object, gives "" just like a
  // missing key.
  platform::json::Value v;
  if (!platform::json::decode(file, v) || !v.is_object() || !v.contains(key)) return {};
  return v[key].is_string() ? v[key].get<std::string>() : v[key].dump();
}

// The default state of 1 is one that the region page offers; states that hide a server are passed
// explicitly.
quarrytide::Server server(std::string region, int numTunnels, int maxTunnels, int state = 1) {
  quarrytide::Server s;
  s.Region = std::move(region);
  s.NumTunnels = numTunnels;
  s.MaxTunnels = maxTunnels;
  s.State = static_cast<std::uint16_t>(state);
  return s;
}

class DashboardSetup : public testing::DashboardSetup {};

// The steps form a chain: the account key saved by the login is what the region page needs, and
// joining a region completes the configuration that the protection form then guards.
TEST_F(DashboardSetup, LoginThenRegionThenProtectionLeadToTheOverview) {
  auto form = send("/config");
  ASSERT_EQ(form.status, 200);
  for (const char* part : {"Configure Tunnel", "enctype=\"multipart/form-data\"", "value=\"login\"", "value=\"sso\"",
                           "value=\"token\"", "value=\"self-hosted\"", "value=\"import\"", "Tunnel configuration"}) {
    EXPECT_TRUE(contains(form.body, part)) << part;
  }

  // Full servers, servers in state 7 and above and repeated regions are left
  // out; a region keeps the place of its first server.
  svc.setServers({server("full", 5, 5), server("eu", 3, 0), server("down", 0, 0, 7), server("us", 2, 10),
                  server("eu", 1, 4), server("unlimited", 9, -1)});
  // Naming the service endpoint in the form also stores it in the file, which is checked below.
  auto login = postSetup({{"login", "login"}, {"email", testing::kSetupEmail}, {"password", testing::kSetupPassword},
                          {"serviceEndpoint", svc.baseURL()}});
  EXPECT_EQ(login.status, 302) << login.body;
  EXPECT_EQ(login.location(), "/config/region");
  auto saved = savedFile();
  EXPECT_EQ(savedValue(saved, "key"), testing::kSetupAccountKey);
  EXPECT_EQ(savedValue(saved, "hostname"), "tunnel.fake.test");
  EXPECT_EQ(savedValue(saved, "serviceEndpoint"), svc.baseURL());

  auto regions = send("/config/region");
  ASSERT_EQ(regions.status, 200) << regions.body;
  EXPECT_TRUE(contains(regions.body, "Choose Server Region"));
  std::vector<std::string> offered;
  // Collects the value of each option on the page in page order, so both the filter and the
  // ordering are tested.
  for (auto at = regions.body.find("<option value=\""); at != std::string::npos;
       at = regions.body.find("<option value=\"", at + 1)) {
    auto from = at + std::string_view("<option value=\"").size();
    offered.push_back(regions.body.substr(from, regions.body.find('"', from) - from));
  }
  // "full" has 5 of 5 tunnels and "down" is in state 7, so both are dropped. The first "eu" has 3
  // tunnels with a maximum of 0, and "unlimited" 9 with -1: a maximum of zero or below sets no
  // limit. The second "eu" adds nothing.
  EXPECT_EQ(offered, (std::vector<std::string>{"eu", "us", "unlimited"}));

  auto joined = send("/config/region", "POST", "region=us");
  EXPECT_EQ(joined.status, 302) << joined.body;
  EXPECT_EQ(joined.location(), "/config/auth");
  saved = savedFile();
  EXPECT_EQ(savedValue(saved, "serverHost"), edgeHost());
  EXPECT_EQ(savedValue(saved, "serverKey"), edge->script.key);
  // The last request to the service must carry the region chosen in the form.
  EXPECT_TRUE(contains(svc.requests().back().body, "\"region\":\"us\""));
  EXPECT_TRUE(live().IsValid());
  // Complete now: the wizard's pages send the browser home.
  EXPECT_EQ(send("/config/").location(), "/");
  EXPECT_EQ(send("/config/region").location(), "/");

  // The plus sign is a space in form encoding. No token field is sent, so the dashboard password
  // is what gets protected.
  auto protect = send("/config/auth", "POST", "password=dash+secret");
  EXPECT_EQ(protect.status, 302) << protect.body;
  EXPECT_EQ(protect.location(), "/");
  // The record is an object, so savedValue returns its JSON text, and the hash is found behind the
  // first key.
  EXPECT_TRUE(savedValue(savedFile(), "auth").starts_with("{\"dashboard\":\"pbkdf2:sha224:210000$"));
  // The password now guards the dashboard.
  EXPECT_EQ(send("/").location(), "/login");
}

TEST_F(DashboardSetup, RegionPageWithoutKeyOrRegions) {
  // No account key yet: nothing to list.
  EXPECT_EQ(send("/config/region").location(), "/");

  onLoop([&] {
    // Set in memory alone, which is enough for the region page to ask the service for its list.
    config.Key = testing::kSetupAccountKey;
    return true;
  });
  // Each server is ruled out on its own, the first by its tunnel count and the others by states 7
  // and 9. An empty choice is answered as an error, not as an empty list.
  svc.setServers({server("full", 5, 5), server("down", 0, 0, 7), server("gone", 0, 3, 9)});
  auto none = send("/config/region");
  EXPECT_EQ(none.status, 500);
  EXPECT_TRUE(contains(none.body, "No regions available.")) << none.body;

  // A refused account key is the page's error.
  svc.setAccountKey("another-key");
  auto refused = send("/config/region");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(contains(refused.body, "invalid account key")) << refused.body;
}

// Failures of this form keep the status 302, so the missing Location and the text of the page are
// what tell them from success.
TEST_F(DashboardSetup, FailedPostsAnswerTheErrorPageWithoutALocation) {
  const std::string folder = dir.file("home/.qrytide");
  // Removed first, so that its absence after an unreadable body shows that parsing comes before
  // the folder is made.
  std::filesystem::remove_all(folder);
  // A body that parses as neither form changes nothing, not even the folder.
  const std::pair<std::string, std::string> unreadable[] = {
      {"application/x-www-form-urlencoded", "login=login&email=%zz"},
      {std::string("multipart/form-data; boundary=") + testing::kBoundary, "--elsewhere\r\n"},
  };
  for (const auto& [type, body] : unreadable) {
    SCOPED_TRACE(type);
    auto r = send(client, "/config/", "POST", body, {{"Content-Type", type}});
    EXPECT_EQ(r.status, 302);
    EXPECT_FALSE(r.header.has("Location"));
    EXPECT_TRUE(contains(r.body, "Failed to parse form")) << r.body;
    EXPECT_FALSE(std::filesystem::exists(folder));
  }

  // An unknown choice still makes the folder and moves the file aside; its
  // page carries no message.
  std::filesystem::create_directories(folder);
  testing::writeFile(configPath(), "{\"version\": \"old\"}\n");
  // The file is moved before the choice is looked at, so even a choice that leads nowhere leaves
  // the old configuration in the backup.
  auto unknown = postSetup({{"login", "bogus"}});
  EXPECT_EQ(unknown.status, 302);
  EXPECT_FALSE(unknown.header.has("Location"));
  EXPECT_TRUE(contains(unknown.body, "Something went wrong..."));
  EXPECT_FALSE(contains(unknown.body, "Additional Information"));
  EXPECT_EQ(testing::readFile(configPath() + ".backup"), "{\"version\": \"old\"}\n");
  EXPECT_FALSE(std::filesystem::exists(configPath()));

  // A URL-encoded post works too, with the service's refusal as the message;
  // the first backup stays.
  auto refused = send("/config/", "POST", "login=login&email=user%40example.test&password=wrong");
  EXPECT_EQ(refused.status, 302);
  EXPECT_TRUE(contains(refused.body, "invalid e-mail or password")) << refused.body;
  // No configuration file was left to move when this post arrived, so the earlier backup is not
  // overwritten.
  EXPECT_EQ(testing::readFile(configPath() + ".backup"), "{\"version\": \"old\"}\n");

  // A backup that cannot be moved into place: a folder holding a file.
  testing::writeFile(configPath(), "{}\n");
  // The backup is an ordinary file at this point and has to go before a folder can take its name.
  std::filesystem::remove(configPath() + ".backup");
  // A file cannot be renamed over a folder, and the entry inside keeps the folder from being
  // replaced as an empty one.
  std::filesystem::create_directories(configPath() + ".backup/keep");
  auto stuck = postSetup({{"login", "login"}});
  EXPECT_EQ(stuck.status, 302);
  EXPECT_TRUE(contains(stuck.body, shownAs("Error: could not backup existing configuration '" + configPath() +
                                           "' to '" + configPath() + ".backup'")))
      << stuck.body;
  // The file stays in place when the backup fails, so the old configuration is not lost.
  EXPECT_EQ(testing::readFile(configPath()), "{}\n");
}

TEST_F(DashboardSetup, TokenChoiceWithAndWithoutARegion) {
  struct Case {
    const char* name;
    std::string region;  // what the service names
    bool complete;
  };
  // Both rows lead to the protection form; the difference is whether the configuration is complete
  // by then.
  const Case cases[] = {{"region named", "eu", true}, {"no region", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&] {
      // The first row completes the configuration. Clearing these fields makes the second start
      // incomplete, so its result cannot come from the row before.
      config.Key.clear();
      config.ServerKey.clear();
      config.ServerHost.clear();
      return true;
    });
    svc.setSignIn({.region = c.region});
    svc.clearRequests();
    // The token panel's "token" comes before the self-hosted panel's.
    auto r = postSetup({{"email", ""},
                        {"token", testing::kSetupToken},
                        {"name", "my-tunnel"},
                        {"hostname", ""},
                        {"token", "register-token"},
                        {"name", ""},
                        {"tunHostname", "mine.example"},
                        {"login", "token"}});
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.location(), "/config/auth");
    auto requests = svc.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, "/api/v1.0/client/init/token");
    // Where a field name occurs twice the first value counts: "auth-token" and "my-tunnel" are
    // sent, not "register-token" or the empty name. The host name comes from tunHostname and not
    // from the empty hostname field.
    EXPECT_EQ(requests.front().body, "{\"token\":\"auth-token\",\"hostname\":\"mine.example\",\"name\":\"my-tunnel\"}\n");
    auto saved = savedFile();
    EXPECT_EQ(savedValue(saved, "key"), testing::kSetupAccountKey);
    // Without a region the account key is saved all the same, while the server key stays absent.
    // The token route of the API saves no file in that case.
    EXPECT_EQ(savedValue(saved, "serverKey"), c.complete ? edge->script.key : "");
    EXPECT_EQ(live().IsValid(), c.complete);
  }
  // A refused token is the service's text.
  auto refused = postSetup({{"token", "not-it"}, {"login", "token"}});
  EXPECT_EQ(refused.status, 302);
  EXPECT_TRUE(contains(refused.body, "invalid token")) << refused.body;
}

// A wrong token comes first, so the successful registration also shows that a refusal does not
// stand in the way of another try.
TEST_F(DashboardSetup, SelfHostedRegistrationWithTheEdgeServer) {
  auto refused = postSetup({{"hostname", edgeHost()}, {"token", "wrong"}, {"login", "self-hosted"}});
  EXPECT_EQ(refused.status, 302);
  EXPECT_TRUE(contains(refused.body, "invalid token")) << refused.body;

  auto r = postSetup({{"hostname", edgeHost()}, {"token", "register-token"}, {"name", "edge-box"},
                      {"tunHostname", "box.example"}, {"login", "self-hosted"}});
  EXPECT_EQ(r.status, 302) << r.body;
  // This choice goes straight home, whereas the token and import choices lead to the protection
  // form.
  EXPECT_EQ(r.location(), "/");
  auto saved = savedFile();
  // The flag is a boolean in the file, which savedValue turns into this text.
  EXPECT_EQ(savedValue(saved, "unmanaged"), "true");
  EXPECT_EQ(savedValue(saved, "serverHost"), edgeHost());
  EXPECT_FALSE(savedValue(saved, "serverKey").empty());
  EXPECT_TRUE(live().IsValid());
  auto edgeRequests = onLoop([&] { return edge->requests; });
  ASSERT_FALSE(edgeRequests.empty());
  // Two host names are in play: the form's hostname is the edge to register with, and tunHostname
  // is the tunnel's own name sent to it.
  EXPECT_TRUE(contains(edgeRequests.back().body, "\"hostname\":\"box.example\"")) << edgeRequests.back().body;
  EXPECT_TRUE(contains(edgeRequests.back().body, "\"name\":\"edge-box\""));

}

TEST_F(DashboardSetup, ImportReplacesWhatTheFileHoldsAndKeepsTheRest) {
  // Its one rule has a domain and no web root, which is what later tells replacing a list from
  // merging into it.
  const std::string complete =
      R"({"key":"imported-key","hostname":"imported.example","serverKey":"sk","serverHost":"edge.example:443",)"
      R"("https":[{"domain":"new.example"}]})";
  struct Case {
    const char* name;
    std::string filename, content;
    std::string error;  // "" when the import is accepted
  };
  // The accepted row has to stay last, since the refused ones expect an empty key and the old
  // rule. The "incomplete" row lacks just the server key, and "X.JSON" shows that the ending is
  // compared without regard to case.
  const Case cases[] = {
      {"wrong ending", "config.txt", complete, "configuration file must have .json extension"},
      {"not JSON", "config.json", "{\"key\":", "invalid configuration format: "},
      {"wrong type", "config.json", "{\"key\":5}", "invalid configuration format: "},
      {"incomplete", "config.json", R"({"key":"k","hostname":"h","serverHost":"edge.example:443"})",
       "imported configuration is not valid"},
      {"no file", "", "", "failed to get uploaded file: "},
      {"capitals", "X.JSON", complete, ""},
  };
  // Gives the configuration a dashboard password, which the imported file does not mention and the
  // import must therefore keep.
  signIn();
  const std::string password = live().Auth->Dashboard;
  onLoop([&] {
    // The old rule has a web root and the imported one has none, so a value left over from merging
    // would be visible.
    config.Https = {std::make_shared<const wirlet::HttpServiceRule>(
        wirlet::HttpServiceRule{.Domain = "old.example", .WebRoot = "/srv"})};
    return true;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FormPart> parts = {{"login", "import"}};
    // An empty file name stands for a form sent without a file: the part is left out altogether.
    if (!c.filename.empty()) parts.push_back({"import", c.content, c.filename});
    auto r = postSetup(parts);
    EXPECT_EQ(r.status, 302);
    auto now = live();
    if (!c.error.empty()) {
      EXPECT_FALSE(r.header.has("Location"));
      EXPECT_TRUE(contains(r.body, shownAs(c.error))) << r.body;
      // A refused import must not leave parts of itself behind. The "incomplete" row names a key,
      // and it must not reach the live configuration.
      EXPECT_EQ(now.Key, "");
      EXPECT_EQ(now.Https.size(), 1u);
      continue;
    }
    EXPECT_EQ(r.location(), "/config/auth");
    EXPECT_EQ(now.Key, "imported-key");
    EXPECT_TRUE(now.IsValid());
    // The list is replaced, not merged into; the password set before stays.
    ASSERT_EQ(now.Https.size(), 1u);
    EXPECT_EQ(now.Https[0]->Domain, "new.example");
    // The old "/srv" is gone, so the rule was built afresh and not filled in over the old one.
    EXPECT_EQ(now.Https[0]->WebRoot, "");
    ASSERT_TRUE(now.Auth);
    EXPECT_EQ(now.Auth->Dashboard, password);
    // The path belongs to the running program and must still point to its own file after the
    // import.
    EXPECT_EQ(now.ConfigPath, configPath());
    EXPECT_EQ(savedValue(savedFile(), "serverKey"), "sk");
  }
}

TEST_F(DashboardSetup, ProtectionFormMessages) {
  auto page = send("/config/auth");
  ASSERT_EQ(page.status, 200);
  for (const char* part : {"Dashboard Protection", "API Token Protection", "Enable API token protection",
                           "API tokens should be at least 16 characters in length", "Skip"}) {
    EXPECT_TRUE(contains(page.body, part)) << part;
  }
  // The error block appears only when there is an error, so the checks below cannot match an empty
  // one.
  EXPECT_FALSE(contains(page.body, "id=\"authError\""));
  EXPECT_EQ(send("/config/auth", "PUT", "password=x").status, 405);

  struct Case {
    const char* name;
    std::string body;
    std::string error;  // shown again with 200, or "" for the 302 home
    bool apiHash;
  };
  // The password is required even with a valid token, and "pw" is enough, though the security page
  // asks for 8 characters. A checkbox value other than "on" counts as unchecked, so the short
  // token in the third row is ignored. Tokens of 15 and 16 characters mark the limit.
  const Case cases[] = {
      {"no password", "password=&token=on&apiToken=0123456789abcdef", "Dashboard password is required", false},
      {"short token", "password=pw&token=on&apiToken=0123456789abcde",
       "Input a valid API token with a minimum lenght of 16 characters", false},
      {"checkbox not on", "password=pw&token=true&apiToken=short", "", false},
      {"token", "password=pw&token=on&apiToken=0123456789abcdef", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&] {
      // An accepted row stores a password, which would put the sign-in in front of the next row's
      // post.
      config.Auth.reset();
      return true;
    });
    auto r = send("/config/auth", "POST", c.body);
    auto now = live();
    // A refusal shows the form again with 200, so the message and not the status marks the
    // failure.
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(contains(r.body, "<div class=\"notification is-danger\" id=\"authError\">" + c.error)) << r.body;
    } else {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.location(), "/");
    }
    // Tests the record before reading it, because a refused row leaves none. The third row has a
    // record, but its API hash must be empty.
    EXPECT_EQ(now.Auth && !now.Auth->API.empty(), c.apiHash);
  }
}

}  // namespace
}  // namespace qrytide::dashboard
