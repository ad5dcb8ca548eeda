// `configure` as the built program runs it against the fake service over
// HTTP: the sign-in with e-mail and password or in a browser, the region
// chooser and the server join, and the credentials file. Every prompt is
// answered through a real terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.h"
#include "quarrytide/api.h"
#include "support/service_cli.h"

namespace qrytide::commands {
namespace {

using testing::CliProcess;
using testing::CliResult;
using testing::prettyObject;
using testing::occurrences;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;
namespace json = platform::json;

constexpr const char* kEmail = "me@example.test";
constexpr const char* kPassword = "right-pass";
constexpr const char* kLoginPath = "/api/v1.0/client/init/login";
constexpr const char* kJoinPath = "/api/v1.0/server/join";
// The token of the sign-in follows this prefix, so requests are matched by how their target
// starts.
constexpr const char* kIdentPrefix = "/api/v1.0/client/identauth/";
// This is also the tail of kRegionTable. The terminal sign-in test subtracts its length to find
// the prompt at the table's end, so the two texts must change together.
constexpr const char* kSelection = "\nInput selection [#]: ";

// `id` has to be a single hex digit: 31 zeros and the digit make the 32 characters of the
// identifier. "4" gives an identifier ending in 4 and the host edge-4.fake.test.
quarrytide::Server server(const std::string& id, const std::string& region, std::uint16_t state, int num, int max) {
  quarrytide::Server s;
  s.ID = quarrytide::UIDFromString(std::string(31, '0') + id);
  s.Hostname = "edge-" + id + ".fake.test";
  s.Region = region;
  s.State = state;
  s.NumTunnels = num;
  s.MaxTunnels = max;
  return s;
}

// Two regions offered: "ap-south" (servers 3 and 5, one without a limit)
// before "eu-west" (server 4); a full server of eu-west comes first, and
// us-east (inactive) and sa-east (full) are left out.
std::vector<quarrytide::Server> servers() {
  // The last three arguments are state, tunnels in use and the maximum. Server 1 is full at 5 of
  // 5, while server 4 has room at 4 of 5. Server 3 holds 40 against a maximum of 0 and still
  // counts as open, because 0 sets no limit.
  return {server("1", "eu-west", 1, 5, 5), server("2", "us-east", 7, 0, 10), server("3", "ap-south", 1, 40, 0),
          server("4", "eu-west", 1, 4, 5),  server("5", "ap-south", 1, 3, 10), server("6", "sa-east", 1, 2, 2)};
}

constexpr const char* kRegionTable =
    "Choose the region for the edge server to connect to:\n"
    "+------------------+\n"
    "| #   | Region     |\n"
    "+------------------+\n"
    "| 1   | ap-south   |\n"
    "+------------------+\n"
    "| 2   | eu-west    |\n"
    "+------------------+\n"
    "\nInput selection [#]: ";

// Fixture for running `configure` against the fake service. SetUp gives the service one account,
// the six servers and a join answer; a test changes those before it starts its process. The
// helpers build the run, answer the sign-in prompts and count the browser polls.
class ConfigureCli : public testing::ServiceCli {
 protected:
  void SetUp() override {
    svc.setLogin(kEmail, kPassword);
    svc.setAccountKey("fake-api-key");  // the key the sign-in hands out
    svc.setServers(servers());
    svc.setJoin("127.0.0.1", "server-key-1");
  }

  // configure --config <cfg> with the flags, the service named by the
  // environment unless endpointEnv is off.
  testing::CliRun cli(std::vector<std::string> flags, bool pty = true, bool endpointEnv = true) {
    std::vector<std::string> args = {"configure", "--config", cfg};
    args.insert(args.end(), flags.begin(), flags.end());
    testing::CliRun run = serviceRun(std::move(args), pty);
    // Without the variable the run depends on its flags for the endpoint, which is how the tests
    // of --service-endpoint show that the flag alone is enough.
    if (!endpointEnv) run.env.erase("QRYTIDE_SERVICE_ENDPOINT");
    return run;
  }

  // `from` is the position in the output where the search for the next prompt begins. It is taken
  // by reference and carried through both answers to the caller, so that a repeated "Email: " is
  // not confused with an earlier one.
  static void logIn(CliProcess& p, const std::string& email, const std::string& password, std::size_t& from) {
    answer(p, "Email: ", email, from);
    answer(p, "Password: ", password, from);
  }

  std::size_t pollsMade() {
    std::size_t n = 0;
    // The comparison adds 1 for a target with the prefix and 0 for the others.
    for (auto& r : svc.requests()) n += r.target.starts_with(kIdentPrefix);
    return n;
  }
};

// The closing text for a server at 127.0.0.1.
std::string nextSteps(const std::string& cfg) {
  // Tests compare this with the end of the output, so it must reach to the very last blank line.
  // The configuration's path is the one part that varies.
  return "\nTunnel configuration:\n  Hostname: tunnel.fake.test\n  Server: 127.0.0.1\n  IPv4: 127.0.0.1\n"
         "  IPv6: <nil>\n\n"
         "Start the tunnel and visit URL to check its working:\n  qrytide --config " + cfg +
         " start\n  https://tunnel.fake.test\n\n"
         "Detailed help and step-by-step tutorials:\n  https://docs.quarrytide.com\n"
         "  https://quarrytide.com/tutorials.\n\n"
         "Need more support?\n  Email: support@quarrytide.com\n"
         "  Twitter: @quarrytide (please follow us, we like new friends :)\n\n";
}

TEST_F(ConfigureCli, ALoginOnTheTerminalJoinsAServerOfTheChosenRegion) {
  // The old key is unlike the one the service hands out, so the exact comparisons at the end show
  // both that the new file kept nothing of it and that the backup did.
  const std::string old = "{\"version\":\"v1.0.0\",\"key\":\"old\"}\n";
  const std::vector<std::string> signedIn = {"\"version\": \"v1.2.0\"", "\"key\": \"fake-api-key\"",
                                             "\"hostname\": \"tunnel.fake.test\""};
  // Builds the expected file text. The file is compared byte for byte, so the order counts: the
  // sign-in's fields, then `extra` (the service endpoint), then the two server fields, then
  // `after` (the reconnection object).
  auto joined = [&](std::vector<std::string> extra, std::vector<std::string> after = {}) {
    auto m = signedIn;
    m.insert(m.end(), extra.begin(), extra.end());
    m.insert(m.end(), {"\"serverKey\": \"server-key-1\"", "\"serverHost\": \"127.0.0.1\""});
    m.insert(m.end(), after.begin(), after.end());
    return prettyObject(m);
  };
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool endpointEnv;
    // May hold several lines, one for each prompt. In "x\n3\n1\n" the word and the number 3, which
    // the two-row table lacks, are turned down, and 1 picks ap-south.
    std::string typedRegion;
    std::string region;  // the region joined
    std::string after;   // the file at the end
  };
  const std::vector<Case> cases = {
      {"the defaults write no reconnection options", {}, true, "2\n", "eu-west", joined({})},
      {"a word and an unlisted number ask again; -1 attempts are written",
       {"--reconnect-attempts", "-1"}, true, "x\n3\n1\n", "ap-south",
       joined({}, {"\"reconnection\": {\n\t\t\"attempts\": -1\n\t}"})},
      {"20 attempts are the default", {"--reconnect-attempts", "20"}, true, "1\n", "ap-south", joined({})},
      {"the endpoint of --service-endpoint is signed in to and written",
       {"--service-endpoint", svc.baseURL()}, false, "2\n", "eu-west",
       joined({"\"serviceEndpoint\": \"" + svc.baseURL() + "\""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left a complete configuration here. Writing the old text again gives each
    // case the same start and gives the backup its known content.
    writeFile(cfg, old);
    svc.clearRequests();
    CliProcess p(cli(c.flags, true, c.endpointEnv));
    std::size_t from = 0;
    // Blanks around both are dropped before they are sent; a wrong password
    // asks again.
    logIn(p, std::string("  ") + kEmail + " \n", "wrong-pass\n", from);
    ASSERT_TRUE(p.waitForOutput("Login failure: login failed\n", std::chrono::seconds(30), from)) << p.out();
    logIn(p, std::string(kEmail) + "\n", std::string("\t") + kPassword + "  \n", from);
    ASSERT_TRUE(p.waitForOutput(kRegionTable, std::chrono::seconds(30), from)) << p.out();
    // Moves to the start of the selection prompt that closes the table: the table's position plus
    // its length, less the length of the prompt. That first prompt is then included when the
    // prompts are counted below.
    from = p.out().find(kRegionTable, from) + std::string(kRegionTable).size() - std::string(kSelection).size();
    // One line is one answer, and each answer needs one prompt: "x\n3\n1\n" has three line ends,
    // so three prompts are expected.
    std::size_t lines = occurrences(c.typedRegion, "\n");
    p.write(c.typedRegion);
    CliResult r = p.wait();
    EXPECT_EQ(r.status, 0) << r.out;

    // Neither password, wrong or right, may show up in the output, although both were typed on a
    // terminal that could echo them.
    EXPECT_EQ(r.out.find("wrong-pass"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nAuthenticate client with login credentials. Created account w/Google SSO? Use --url "
                         "with 'configure'.\n\nEmail: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nAuthenticated!\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.out.substr(from), kSelection), lines) << r.out;
    EXPECT_TRUE(r.out.ends_with(nextSteps(cfg))) << r.out;
    EXPECT_EQ(readFile(cfg), c.after);
    EXPECT_EQ(readFile(cfg + ".backup"), old);

    auto logins = requestsTo(kLoginPath);
    // One request for the wrong password and one for the right one. The assertion also guards the
    // two index accesses that follow.
    ASSERT_EQ(logins.size(), 2u);
    auto first = json::decodeAs<quarrytide::LoginRequest>(logins[0].body);
    auto second = json::decodeAs<quarrytide::LoginRequest>(logins[1].body);
    ASSERT_TRUE(first && second);
    // The address was typed with blanks around it, so equality here shows that they were removed
    // before sending.
    EXPECT_EQ(first->Email, kEmail);
    EXPECT_EQ(first->Password, "wrong-pass");
    EXPECT_EQ(second->Email, kEmail);
    EXPECT_EQ(second->Password, kPassword);

    auto joins = requestsTo(kJoinPath);
    ASSERT_EQ(joins.size(), 1u);
    auto join = json::decodeAs<quarrytide::ServerJoinRequest>(joins[0].body);
    ASSERT_TRUE(join);
    EXPECT_EQ(join->Region, c.region);
    // Only the region's eligible servers are picked from.
    std::vector<std::string> eligible = c.region == "eu-west"
                                            ? std::vector<std::string>{std::string(31, '0') + "4"}
                                            : std::vector<std::string>{std::string(31, '0') + "3", std::string(31, '0') + "5"};
    // For eu-west just server 4 is left, since server 1 is full. For ap-south either 3 or 5 will
    // do: the test does not fix which of them is picked.
    EXPECT_NE(std::find(eligible.begin(), eligible.end(), join->ServerID.String()), eligible.end())
        << join->ServerID.String();
  }
}

TEST_F(ConfigureCli, SignInFailuresEndTheWizard) {
  struct Case {
    std::string name;
    bool pty;
    std::vector<std::string> typed;  // one line per prompt, on the terminal
    std::string input;               // without a terminal
    std::string ending;
    // Counts the sign-in requests that reached the service. It is 0 where the wizard ends while
    // still asking.
    std::size_t logins;
  };
  const std::vector<Case> cases = {
      {"five wrong passwords",
       true,
       {"a@b\n", "p1\n", "a@b\n", "p2\n", "a@b\n", "p3\n", "a@b\n", "p4\n", "a@b\n", "p5\n"},
       "",
       "Login failure: login failed\nError: max failed attempts to login\n",
       5},
      {"the end of input at the e-mail prompt", true, {"\x04"}, "", "Email: Error: internal error - EOF\n", 0},
      {"a password without a terminal", false, {}, "me@example.test\nsecret\n",
       "Password: Error: internal error - inappropriate ioctl for device\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.clearRequests();
    auto run = cli({}, c.pty);
    // Empty in the cases that use a terminal, where the answers are typed below instead.
    run.input = c.input;
    CliProcess p(std::move(run));
    std::size_t from = 0;
    // Even positions answer the e-mail prompt and odd ones the password prompt, so "p3\n" at
    // position 5 is the third password. The lone "\x04" is Ctrl-D, which a terminal turns into the
    // end of input when the line is empty.
    for (std::size_t i = 0; i < c.typed.size(); ++i) answer(p, i % 2 ? "Password: " : "Email: ", c.typed[i], from);
    CliResult r = p.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(c.ending)) << r.out;
    // The third of the five passwords stands for all typed ones: it must not be echoed. In the
    // other cases it was never typed and the check holds trivially.
    EXPECT_EQ(r.out.find("p3"), std::string::npos) << r.out;
    EXPECT_EQ(requestsTo(kLoginPath).size(), c.logins);
    // The file holds the first version only.
    EXPECT_EQ(readFile(cfg), prettyObject({"\"version\": \"v1.2.0\""}));
  }
}

TEST_F(ConfigureCli, TheBrowserSignInPollsUntilTheApprovalOrAQuota) {
  // Two polls are answered as pending before the approval, which makes the three polls counted
  // further down.
  svc.setPendingPolls(2);
  CliProcess p(cli({"--url"}));
  std::size_t from = 0;
  // The whole table serves as the prompt to wait for, so this also checks its exact text after a
  // browser sign-in.
  answer(p, kRegionTable, "1\n", from);
  CliResult r = p.wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("\nAuthenticate client by visiting this URL:\nhttps://fake.test/ident/")) << r.out;
  EXPECT_NE(r.out.find("\n\nIdentified and authenticated!\n\nChoose the region"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(nextSteps(cfg))) << r.out;
  EXPECT_EQ(pollsMade(), 3u);
  EXPECT_NE(readFile(cfg).find("\"key\": \"fake-api-key\""), std::string::npos);

  // A fixed sign-in, so that its poll can be answered with a quota.
  svc.script("/api/v1.0/client/init", 200,
             R"({"status":true,"value":"v1","identUrl":"https://fake.test/ident/v1"})");
  struct Case {
    std::string reply;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {R"({"status":false,"maxBandwidth":true,"error":"quota"})",
       "Error: max bandwidth quota was reached, cannot create new tunnels\n"},
      {R"({"status":false,"maxTunnels":true,"error":"quota"})",
       "Error: max tunnels quota was reached, cannot create new tunnels\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    // The "v1" at the end must equal the "value" in the scripted init reply, because the client
    // polls under that token. The script is set anew for each case to change the quota that is
    // reported.
    svc.script(std::string(kIdentPrefix) + "v1", 403, c.reply);
    CliResult q = CliProcess(cli({"--url"})).wait();
    EXPECT_EQ(q.status, 1);
    // Equality over the whole output shows that the wizard stops at the quota: no region table
    // follows, and the reply's own "quota" text is not printed.
    EXPECT_EQ(q.out, "\nAuthenticate client by visiting this URL:\nhttps://fake.test/ident/v1\n" + c.ending);
  }
}

TEST_F(ConfigureCli, NoEligibleServerOrARefusedJoinEndsTheWizard) {
  struct Case {
    std::string name;
    std::vector<quarrytide::Server> servers;
    std::string joinReply;  // scripted when not empty
    std::string typed;
    // How often the selection prompt must appear; 0 means that the run ends before any table. With
    // nothing to choose from, five answers are turned down and a sixth prompt is followed at once
    // by the error, hence 6 for five typed lines.
    std::size_t prompts;
    std::string ending;
    std::string accountKey = "fake-api-key";
  };
  const std::vector<Case> cases = {
      {"the key refused: the service's text", servers(), "", "", 0, "\nAuthenticated!\n\ninvalid account key\n",
       "other-key"},
      {"every server full or inactive: the table is empty and nothing is listed",
       {server("1", "eu-west", 1, 5, 5), server("2", "us-east", 9, 0, 0)}, "", "1\n1\n1\n1\n1\n", 6,
       "Input selection [#]: Error: internal error\n"},
      {"the join refused", {server("4", "eu-west", 1, 0, 0)}, R"({"status":false,"error":"server is draining"})",
       "1\n", 1, "Error: could not join selected server 'edge-4.fake.test' - server is draining\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.setServers(c.servers);
    // Scripts outlast a case, so the old ones go first and the new one is set afterwards. In the
    // other order the new script would be removed too.
    svc.clearScripts();
    if (!c.joinReply.empty()) svc.script(kJoinPath, 400, c.joinReply);
    svc.setAccountKey(c.accountKey);
    CliProcess p(cli({}));
    std::size_t from = 0;
    logIn(p, std::string(kEmail) + "\n", std::string(kPassword) + "\n", from);
    // Where no table is expected, waiting for one would use up the time limit and fail the test.
    if (c.prompts > 0) {
      ASSERT_TRUE(p.waitForOutput("Choose the region", std::chrono::seconds(30), from)) << p.out();
      // Begins the search for the selection prompt at this table's heading rather than in the
      // sign-in's output.
      from = p.out().find("Choose the region", from);
      answer(p, kSelection, c.typed, from);
    }
    CliResult r = p.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(c.ending)) << r.out;
    EXPECT_EQ(occurrences(r.out, kSelection), c.prompts) << r.out;
    // With no region to list, the heading is followed directly by the prompt, without even the
    // borders of a table.
    if (c.prompts > 1) {
      EXPECT_NE(r.out.find("Choose the region for the edge server to connect to:\n\nInput selection [#]: "),
                std::string::npos);
    }
    // The server key comes from a successful join, so its absence shows that a refused or missing
    // join left no server in the file.
    EXPECT_EQ(readFile(cfg).find("serverKey"), std::string::npos);
  }
}

TEST_F(ConfigureCli, ACredentialsFileSignsInAndJoinsItsRegion) {
  const std::string creds = home.file("creds.json");
  // The file as it stands after the sign-in but before a join. The cases with an unusable region
  // end in this state: the account's key is kept even though the command fails.
  const std::string signedIn = prettyObject({"\"version\": \"v1.2.0\"", "\"key\": \"fake-api-key\"",
                                       "\"hostname\": \"tunnel.fake.test\""});
  const std::string joined = prettyObject({"\"version\": \"v1.2.0\"", "\"key\": \"fake-api-key\"",
                                     "\"hostname\": \"tunnel.fake.test\"", "\"serverKey\": \"server-key-1\"",
                                     "\"serverHost\": \"127.0.0.1\""});
  struct Case {
    std::string name;
    std::string file;  // "" leaves no file
    std::vector<std::string> flags;
    int status;
    // Empty where the message goes on with details that the test does not pin down; then its
    // beginning alone is compared.
    std::string out;
    std::string after;
    // An empty text is a real expectation here: the join is sent, with no region in it, even
    // though the file named eu-west. That is why the absence of a join needs a mark of its own.
    std::string joinedRegion;  // the region in the join; "-" for no join
  };
  const std::vector<Case> cases = {
      {"a region of the list",
       R"({"email":"me@example.test","password":"right-pass","region":"eu-west","other":1})",
       {"--reconnect-attempts", "-1"}, 0, "\nFinished configuring with '" + creds + "'\n", joined, ""},
      {"a region in another letter case",
       R"({"email":"me@example.test","password":"right-pass","region":"EU-WEST"})", {}, 1,
       "Error: internal error, could not match selection to server\n", signedIn, "-"},
      {"a full region", R"({"email":"me@example.test","password":"right-pass","region":"sa-east"})", {}, 1,
       "Error: internal error, could not match selection to server\n", signedIn, "-"},
      {"a wrong password", R"({"email":"me@example.test","password":"nope","region":"eu-west"})", {}, 1,
       "Error: login failure, check network, check credentials or account\n", prettyObject({"\"version\": \"v1.2.0\""}),
       "-"},
      {"no file", "", {}, 1, "Error: invalid auth object - open " + creds + ": no such file or directory\n",
       prettyObject({"\"version\": \"v1.2.0\""}), "-"},
      {"not JSON", "email=me", {}, 1, "", prettyObject({"\"version\": \"v1.2.0\""}), "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "no file" case would read the file of the case before it. Removing a path
    // that does not exist is no error.
    fs::remove(creds);
    if (!c.file.empty()) writeFile(creds, c.file);
    svc.clearRequests();
    auto flags = c.flags;
    flags.insert(flags.end(), {"--json", creds});
    // Run without a terminal: this way of signing in has to get by with no prompt at all.
    CliResult r = testing::runCli(cli(flags, false));
    EXPECT_EQ(r.status, c.status);
    if (c.out.empty()) {
      EXPECT_TRUE(r.out.starts_with("Error: invalid auth object - ")) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    // The first case passes --reconnect-attempts -1, yet the expected file has no reconnection
    // object, unlike after the same flag in the terminal sign-in.
    EXPECT_EQ(readFile(cfg), c.after);
    auto joins = requestsTo(kJoinPath);
    // The comparison with "-" decides between no join and exactly one, so a failing case also
    // proves that the service was not asked to join.
    ASSERT_EQ(joins.size(), c.joinedRegion == "-" ? 0u : 1u);
    if (!joins.empty()) {
      auto join = json::decodeAs<quarrytide::ServerJoinRequest>(joins[0].body);
      ASSERT_TRUE(join);
      EXPECT_EQ(join->Region, c.joinedRegion);
      // Server 4 is the one server of eu-west with room, so here the choice is certain.
      EXPECT_EQ(join->ServerID.String(), std::string(31, '0') + "4");
    }
  }

  // With --url as well the browser signs in and the file is not read.
  fs::remove(creds);
  CliProcess p(cli({"--json", creds, "--url"}));
  std::size_t from = 0;
  answer(p, kRegionTable, "2\n", from);
  CliResult r = p.wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("\nAuthenticate client by visiting this URL:\n")) << r.out;
  EXPECT_EQ(readFile(cfg), joined);
}

TEST_F(ConfigureCli, AnUnusableEndpointStopsBeforeTheFileIsTouched) {
  // The sign-in failures above still leave a version in the file. This text has none, so finding
  // it unchanged shows that the command stopped before its first write.
  writeFile(cfg, "{}\n");
  // The port is a word, not a number. The endpoint variable is left out, so the flag's value is
  // the one that gets examined.
  CliResult r = testing::runCli(cli({"--service-endpoint", "http://127.0.0.1:port"}, false, false));
  EXPECT_EQ(r.status, 1);
  // The beginning and the end of the message are checked separately, which leaves the text between
  // the quotes open.
  EXPECT_TRUE(r.out.ends_with("'\n")) << r.out;
  EXPECT_NE(r.out.find("Error: invalid input for host:port - '"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(cfg), "{}\n");
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace qrytide::commands
