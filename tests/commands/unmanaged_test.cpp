// Configurations for a self-hosted edge server: `unmanaged configure` and
// `unmanaged shutdown` as the built program runs them, the path chooser on a
// terminal, and the unattended registration from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "commands/commands.h"
#include "commands/server.h"
#include "commands/setup.h"
#include "doh/dns.h"
#include "fakes/edge.h"
#include "platform/output.h"
#include "qrytide/config.h"
#include "support/cli_process.h"
#include "support/edge_cli.h"
#include "support/edge_on_loop.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace qrytide::commands {
namespace {

using platform::Task;
using testing::CliResult;
using testing::fileMode;
using testing::prettyObject;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// These paths are compared as ordered lists, so a missing, extra or misplaced request fails a
// case.
constexpr const char* kRegister = "/api/v1.0/register";
using fakes::api::kLogout;
constexpr const char* kDeleteKey = "/api/v1.0/key/delete";

using EdgeTest = testing::EdgeOnProcessLoop;

// ------------------------------------------------------------ the built program

class UnmanagedCli : public testing::EdgeCli {};

TEST_F(UnmanagedCli, ConfigureWritesTheSelfHostedConfiguration) {
  const std::string cfg = home.file("config.json");
  // Differs from what any successful run writes in version, host name and layout, so a rewritten
  // file cannot be mistaken for an untouched one.
  const std::string old = "{\"version\":\"v1.0.0\",\"hostname\":\"old.example\"}\n";
  // What a refused registration leaves: the new version is saved before the server is asked, and
  // the old host name is not carried over.
  const std::string versionOnly = prettyObject({"\"version\": \"v1.2.0\""});
  const std::string host = "\"serverHost\": \"" + edgeHost + "\"";
  // The host name is the one in the server's reply. The fake builds the key from the id, so "--id
  // dev1" gives "key-dev1" and a run without an id gives "key-".
  const std::string registered = prettyObject({"\"version\": \"v1.2.0\"", "\"unmanaged\": true",
                                         "\"hostname\": \"t1.edge.test\"", "\"serverKey\": \"key-dev1\"", host});
  // Taken from the program itself, so the case without a host name can require the same text
  // without a copy of it here.
  const std::string usageText = run({"unmanaged", "configure", "--help"}).out;
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // after "unmanaged configure --config <cfg>"
    bool fileBefore;                 // `old` at the path before the run
    int status;
    std::string out;     // the whole output
    // Compared byte for byte, including the order of the members and the tabs.
    std::string after;   // the file afterwards
    bool backup;         // `old` moved to ".backup"
    std::vector<std::string> requests;
  };
  // The reconnection object appears when a setting differs from its default of 30 seconds or 20
  // attempts. A wait of 45 with -1 attempts writes both members. A wait of 0 writes an empty
  // object: the zero is left out, but the object's presence still sets it apart from the default.
  // A wait of -1 is replaced by 30 with a warning, and 20 attempts is the default, so no object is
  // written at all.
  const std::vector<Case> cases = {
      {"a key is written as it is, nothing is sent", {"--hostname", "edge.example", "--key", "k1"}, true, 0,
       "Unmanaged client configured!\n",
       prettyObject({"\"version\": \"v1.2.0\"", "\"unmanaged\": true", "\"serverKey\": \"k1\"",
               "\"serverHost\": \"edge.example\""}),
       true, {}},
      {"a registration stores the key and host name of the reply and logs out",
       {"--hostname", edgeHost, "--registration", "register-token", "--id", "dev1"}, false, 0,
       "Unmanaged client configured!\n", registered, false, {kRegister, kLogout}},
      {"with both, the registration wins",
       {"--hostname", edgeHost, "--registration", "register-token", "--id", "dev1", "--key", "k1"}, true, 0,
       "Unmanaged client configured!\n", registered, true, {kRegister, kLogout}},
      {"the tunnel's name and host name go with the registration",
       {"--hostname", edgeHost, "--registration", "register-token", "--tunnel-hostname", "mine.example", "--name",
        "n1", "--doh=false"},
       false, 0, "Unmanaged client configured!\n",
       prettyObject({"\"version\": \"v1.2.0\"", "\"unmanaged\": true", "\"hostname\": \"mine.example\"",
               "\"serverKey\": \"key-\"", host}),
       false, {kRegister, kLogout}},
      {"a refused token leaves the first version and logs out",
       {"--hostname", edgeHost, "--registration", "wrong"}, true, 1, "Error: response from server - invalid token\n",
       versionOnly, true, {kRegister, kLogout}},
      {"a host name alone is refused before anything is touched", {"--hostname", "edge.example"}, true, 1,
       "You must provide a valid registration token!\n\n", old, false, {}},
      {"no host name prints the usage", {"--key", "k1"}, true, 0, usageText, old, false, {}},
      {"a wait of 0 is written", {"--hostname", "e.example", "--key", "k", "--reconnect-wait", "0"}, false, 0,
       "Unmanaged client configured!\n",
       prettyObject({"\"version\": \"v1.2.0\"", "\"unmanaged\": true", "\"serverKey\": \"k\"",
               "\"serverHost\": \"e.example\"", "\"reconnection\": {}"}),
       false, {}},
      {"a negative wait is refused with a warning",
       {"--hostname", "e.example", "--key", "k", "--reconnect-wait", "-1", "--reconnect-attempts", "20"}, false, 0,
       "Warning: invalid value for reconnect timeout interval, must be > 0, using default timeout 30s\n\n"
       "Unmanaged client configured!\n",
       prettyObject({"\"version\": \"v1.2.0\"", "\"unmanaged\": true", "\"serverKey\": \"k\"",
               "\"serverHost\": \"e.example\""}),
       false, {}},
      {"attempts and a wait other than the defaults, and doh",
       {"--hostname", "e.example", "--key", "k", "--reconnect-attempts", "-1", "--reconnect-wait", "45", "--doh"},
       false, 0, "Unmanaged client configured!\n",
       prettyObject({"\"version\": \"v1.2.0\"", "\"unmanaged\": true", "\"serverKey\": \"k\"",
               "\"serverHost\": \"e.example\"", "\"doh\": true",
               "\"reconnection\": {\n\t\t\"interval\": 45,\n\t\t\"attempts\": -1\n\t}"}),
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files must go, or a case that expects no backup would find the one left by the case
    // before it.
    fs::remove(cfg);
    fs::remove(cfg + ".backup");
    if (c.fileBefore) writeFile(cfg, old);
    // paths() would otherwise still list the requests of earlier cases.
    forgetRequests();
    std::vector<std::string> args = {"unmanaged", "configure", "--config", cfg};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    CliResult r = run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(readFile(cfg), c.after);
    // A refused command leaves the test's own file with its 0644. Once the program writes the file
    // it is 0600, even where a 0644 file stood before, because it holds the server key.
    EXPECT_EQ(fileMode(cfg), c.fileBefore && c.after == old ? 0644 : 0600);
    if (c.backup) {
      EXPECT_EQ(readFile(cfg + ".backup"), old);
      // The backup is owner-only too, although the file it was made from was readable by others.
      EXPECT_EQ(fileMode(cfg + ".backup"), 0600);
    } else {
      EXPECT_FALSE(fs::exists(cfg + ".backup"));
    }
    EXPECT_EQ(paths(), c.requests);
    // A registration opens a session on the server, and it has to be closed even when the token
    // was refused.
    EXPECT_EQ(sessions(), 0u);
  }
  // Comparing the program's usage with itself would also pass on a wrong text, so its content is
  // checked once here.
  EXPECT_NE(usageText.find("--registration"), std::string::npos) << usageText;
  EXPECT_NE(run({"unmanaged"}).out.find("Setup tunnel with unmanaged server"), std::string::npos);
}

TEST_F(UnmanagedCli, ThePathsFolderIsMadeOwnerOnlyAndAFileInItsPlaceIsRefused) {
  // Two missing levels, so that the mode is checked on the intermediate folder as well as on the
  // last one.
  const std::string cfg = home.file("new/deeper/config.json");
  CliResult r = run({"unmanaged", "configure", "--config", cfg, "--hostname", "e.example", "--key", "k"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fileMode(home.file("new")), 0700);
  EXPECT_EQ(fileMode(home.file("new/deeper")), 0700);
  EXPECT_NE(readFile(cfg).find("\"serverKey\": \"k\""), std::string::npos);

  // With a plain file where the folder should be, the command has to stop with an error instead of
  // replacing the file.
  writeFile(home.file("plain"), "x");
  r = run({"unmanaged", "configure", "--config", home.file("plain/config.json"), "--hostname", "e.example", "--key",
           "k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: internal error - path is a file not a directory\n");

  // An existing backup is replaced.
  writeFile(cfg + ".backup", "older");
  r = run({"unmanaged", "configure", "--config", cfg, "--hostname", "e.example", "--key", "k2"});
  EXPECT_EQ(r.status, 0);
  // The closing quote keeps "k" from matching "k2", so this finds the configuration of the first
  // run, which has taken the place of "older".
  EXPECT_NE(readFile(cfg + ".backup").find("\"serverKey\": \"k\""), std::string::npos);
  EXPECT_NE(readFile(cfg).find("\"serverKey\": \"k2\""), std::string::npos);
}

TEST_F(UnmanagedCli, ThePathChooserReadsATerminal) {
  const std::string chosen = home.file(".qrytide/config.json");
  // Without --config the program has to ask for the path, which brings up the menu.
  const std::vector<std::string> args = {"unmanaged", "configure", "--hostname", "e.example", "--key", "k"};
  const std::string menu = "Choose a path to the configuration file:\n[1] /etc/qrytide/config.json\n"
                           "[2] /data/config.json\n[3] " + chosen + "\n\nInput selection [#]: ";
  struct Case {
    std::string name;
    std::string typed;
    int status;
    std::string ending;  // the output's last text
    int prompts;         // times the prompt was shown
  };
  // Input is read as a leading integer: 4 is out of range, "word" has no number and " 3rd" gives
  // 3, so the third prompt succeeds. Five bad lines lead to a sixth prompt, after which the
  // program gives up without waiting for another line.
  const std::vector<Case> cases = {
      {"a number out of range and a word ask again; a line starting with 3 selects the home path",
       "4\nword\n 3rd\n", 0, "Unmanaged client configured!\n", 3},
      {"five lines without a listed number", "4\n0\nword\n\n-1\n", 1, "Error: internal error\n", 6},
      {"the end of input", "\x04", 1, "Error: could not read input\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case creates this folder, and the failing cases after it check that it does not
    // exist.
    fs::remove_all(home.file(".qrytide"));
    auto run = cli(args);
    run.pty = true;
    // Ends a chooser that goes on waiting for input, so a wrong count of attempts fails the test
    // instead of hanging it.
    run.limit = std::chrono::seconds(20);
    testing::CliProcess p(std::move(run));
    // Waiting for the first prompt is enough; the terminal holds the remaining lines until the
    // program reads them.
    ASSERT_TRUE(p.waitForOutput("Input selection [#]: "));
    p.write(c.typed);
    CliResult r = p.wait();
    EXPECT_EQ(r.status, c.status);
    // The terminal shows what was typed between the prompts.
    EXPECT_EQ(r.out.substr(0, menu.size()), menu);
    // Between the menu and this ending the echoed input mixes with the prompts, so that part is
    // checked by counting prompts only.
    EXPECT_TRUE(r.out.ends_with(c.ending)) << r.out;
    std::size_t prompts = 0;
    for (auto at = r.out.find("Input selection [#]: "); at != std::string::npos;
         at = r.out.find("Input selection [#]: ", at + 1)) {
      ++prompts;
    }
    EXPECT_EQ(prompts, static_cast<std::size_t>(c.prompts)) << r.out;
    // The folder is made once a path has been chosen, so a failed selection must leave nothing
    // behind.
    if (c.status == 0) {
      EXPECT_NE(readFile(chosen).find("\"serverKey\": \"k\""), std::string::npos);
      EXPECT_EQ(fileMode(home.file(".qrytide")), 0700);
    } else {
      EXPECT_FALSE(fs::exists(home.file(".qrytide")));
    }
  }
}

TEST_F(UnmanagedCli, ShutdownDeletesTheKeyOnTheServerAndTouchesNoFile) {
  const std::string cfg = home.file("config.json");
  const std::string host = "\"serverHost\":\"" + edgeHost + "\"";
  struct Case {
    std::string name;
    std::string file;
    int status;
    std::string out;
    std::vector<std::string> requests;
    // Put into the fake's script for the run; the server's reason then shows up at the end of the
    // error line.
    std::string refusal = "";  // of the key deletion
  };
  // A hosted configuration is turned away with status 1 before any request; the other failures
  // print an error but exit with 0. An unknown key stops at the authentication, so there is no
  // session to log out of. After a refused deletion the session exists and is logged out all the
  // same.
  const std::vector<Case> cases = {
      {"a hosted configuration", "{\"version\":\"v1.2.0\",\"key\":\"acct\",\"hostname\":\"t.example\",\"serverKey\":"
                                 "\"tunnel-key\"," + host + "}",
       1, "Error: command can only be used with unmanaged (self-hosted) configurations.\n", {}},
      {"no server key", "{\"version\":\"v1.2.0\",\"unmanaged\":true," + host + "}", 0,
       "Error: configuration does not look valid (no server key or hostname).\n", {}},
      {"a key the server deletes", "{\"version\":\"v1.2.0\",\"unmanaged\":true,\"serverKey\":\"tunnel-key\"," + host + "}",
       0, "Deleted authentication key on server, this tunnel is no longer usable.\n",
       {"/api/v1.0/info", "/api/v1.0/auth", kDeleteKey, kLogout}},
      {"a key the server does not know",
       "{\"version\":\"v1.2.0\",\"unmanaged\":true,\"serverKey\":\"other-key\"," + host + "}", 0,
       "Error: could not authenticate with server - invalid tunnel key\n", {"/api/v1.0/info", "/api/v1.0/auth"}},
      {"a deletion the server refuses",
       "{\"version\":\"v1.2.0\",\"unmanaged\":true,\"serverKey\":\"tunnel-key\"," + host + "}", 0,
       "Error: could not authenticate with server - key is in use\n",
       {"/api/v1.0/info", "/api/v1.0/auth", kDeleteKey, kLogout}, "key is in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(cfg, c.file);
    forgetRequests();
    // Set for each case, so that a refusal scripted by one does not carry over into the next.
    onEdge([&](fakes::FakeEdge& e) { e.script.deleteKeyRefusal = c.refusal; });
    CliResult r = run({"unmanaged", "shutdown", "--config", cfg});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // Even after the key is deleted the file keeps its text, unlike `terminate`, which renames its
    // configuration.
    EXPECT_EQ(readFile(cfg), c.file);
    EXPECT_EQ(paths(), c.requests);
    EXPECT_EQ(sessions(), 0u);
  }
  // A count of 2 also rules out a backup or a renamed copy beside the configuration.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 2);  // and resolv.conf
}

// ------------------------------------------------------------ in the process

TEST(FirstInteger, TakesBlanksASignAndDigits) {
  // Reading stops at the first character that is not a digit, so "45x" gives 45 and "12 34" gives
  // 12. A blank after the sign leaves no number. A value too large for an int gives no result
  // rather than a clamped one, while the smallest int still has to be accepted.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"3", 3},    {"  -5", -5},  {"+7", 7},       {"45x", 45},     {"\t12 34", 12},       {"x", std::nullopt},
      {"", std::nullopt}, {"- 5", std::nullopt}, {"x3", std::nullopt}, {"99999999999", std::nullopt},
      {"-2147483648", std::numeric_limits<int>::min()}};
  for (const auto& [text, want] : cases) EXPECT_EQ(firstInteger(text), want) << '"' << text << '"';
}

// The option variables and the environment start clean in each case.
class AutoConf : public EdgeTest {
 protected:
  void SetUp() override {
    EdgeTest::SetUp();
    // Service-record lookups go to a name server that does not answer.
    doh::SetNameServers("127.0.0.1:" + std::to_string(testing::freePort(true)));
    // Also needed before the first case, since the shell that starts the tests may have some of
    // these variables set.
    reset();
  }
  void TearDown() override {
    reset();
    doh::SetNameServers("");
    EdgeTest::TearDown();
  }
  // The options, the gateway flag and the loaded configuration belong to the whole process, so
  // whatever one case leaves there would be the next one's starting point. Assigning through the
  // returned references replaces the shared objects themselves.
  void reset() {
    for (const char* name : kVariables) ::unsetenv(name);
    Opts() = Options{};
    enableGateway = false;
    DefaultConfig() = Configuration{};
  }
  // A variable that a test sets must be listed here, or it stays set for the tests that follow.
  static constexpr const char* kVariables[] = {"WIRLET_HOSTNAME", "REGISTRATION_TOKEN", "TUNNEL_NAME",
                                               "TUNNEL_HOSTNAME", "RECONNECT_INTERVAL", "RECONNECT_ATTEMPTS",
                                               "USE_DOH",         "ENABLE_GATEWAY"};
};

TEST_F(AutoConf, TheEnvironmentFillsTheOptionsWhateverTheResult) {
  struct Case {
    std::map<std::string, std::string> env;
    // True when both the server's host name and the registration token are set; either one alone
    // is not enough to register.
    bool result;
    bool doh = false;
    bool gateway = false;
    // The defaults, which stay in force when the variable is unset, empty or has no leading
    // number.
    int wait = 30;
    int attempts = 20;
  };
  // "1" and "true" switch a flag on; "TRUE", "yes" and "on" do not. Numbers are read like menu
  // input, so " -5s" gives -5: the value is passed on as it is, and its range is checked later by
  // setupReconnect.
  const std::vector<Case> cases = {
      {{{"WIRLET_HOSTNAME", "edge.example"}, {"USE_DOH", "1"}, {"ENABLE_GATEWAY", "true"},
        {"RECONNECT_INTERVAL", "45"}, {"RECONNECT_ATTEMPTS", "-1"}},
       false, true, true, 45, -1},
      {{{"REGISTRATION_TOKEN", "t"}, {"USE_DOH", "true"}}, false, true},
      {{{"WIRLET_HOSTNAME", "e"}, {"REGISTRATION_TOKEN", "t"}, {"USE_DOH", "TRUE"}, {"ENABLE_GATEWAY", "yes"}}, true},
      {{{"USE_DOH", "yes"}, {"ENABLE_GATEWAY", "on"}, {"RECONNECT_INTERVAL", "x"}, {"RECONNECT_ATTEMPTS", "x"}},
       false},
      {{{"USE_DOH", "on"}, {"RECONNECT_INTERVAL", " -5s"}, {"RECONNECT_ATTEMPTS", ""}}, false, false, false, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    // Clears the variables of the previous case, which the loop below would only overwrite where
    // the names match.
    reset();
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    // The options are checked below for a false result too, because they are filled in before the
    // answer is known to be no.
    EXPECT_EQ(initAutoConf(), c.result);
    const auto& o = Opts();
    EXPECT_EQ(o.doh, c.doh);
    EXPECT_EQ(enableGateway, c.gateway);
    EXPECT_EQ(o.reconnectWait, c.wait);
    EXPECT_EQ(o.reconnectAttempts, c.attempts);
    EXPECT_EQ(o.serverHostname, c.env.contains("WIRLET_HOSTNAME") ? c.env.at("WIRLET_HOSTNAME") : "");
    EXPECT_EQ(o.registration, c.env.contains("REGISTRATION_TOKEN") ? c.env.at("REGISTRATION_TOKEN") : "");
  }
  // Unset variables clear what an earlier run put there.
  ::setenv("TUNNEL_NAME", "n", 1);
  ::setenv("TUNNEL_HOSTNAME", "h.example", 1);
  initAutoConf();
  EXPECT_EQ(Opts().tunnelName, "n");
  EXPECT_EQ(Opts().tunnelHostname, "h.example");
  ::unsetenv("TUNNEL_NAME");
  // No reset in between: the name stored by the first call has to be emptied by this one.
  initAutoConf();
  EXPECT_EQ(Opts().tunnelName, "");
}

TEST_F(AutoConf, TheReconnectWaitFromTheEnvironmentReachesTheConfiguration) {
  // No value means no reconnection object. 45 and 0 differ from the default 30 and are kept; 30
  // equals it, "x" falls back to it silently, and -5 falls back to it with the warning.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"-5", std::nullopt}, {"45", 45}, {"30", std::nullopt}, {"x", std::nullopt}, {"0", 0}};
  for (const auto& [value, interval] : cases) {
    SCOPED_TRACE(value);
    reset();
    ::setenv("RECONNECT_INTERVAL", value.c_str(), 1);
    // The value takes two steps: from the environment into the options here, then from the options
    // into the configuration in setupReconnect.
    initAutoConf();
    Configuration config;
    platform::CapturedOutput out;
    setupReconnect(config);
    EXPECT_EQ(out.text(), value == "-5" ? "Warning: invalid value for reconnect timeout interval, must be > 0, using "
                                          "default timeout 30s\n\n"
                                        : "");
    EXPECT_EQ(config.Reconnection.has_value(), interval.has_value());
    if (interval) {
      EXPECT_EQ(config.Reconnection->Interval, *interval);
    }
  }
}

TEST_F(AutoConf, ARegistrationIsSavedAndItsSessionLoggedOutEitherWay) {
  const std::string cfg = home.file("config.json");
  const std::string old = "{\"version\":\"v1.0.0\",\"tunnels\":[]}";
  auto prepare = [&](const char* token) {
    reset();
    writeFile(cfg, old);
    forgetRequests();
    // As the bootstrap leaves it: the file found, and its settings loaded.
    Opts().config = cfg;
    Opts().tlsInsecure = true;
    DefaultConfig().Version = "v1.0.0";
    // Appears in no file, so finding it in the rewritten one shows that the loaded settings were
    // saved and not the old text.
    DefaultConfig().Hostname = "kept.example";
    ::setenv("WIRLET_HOSTNAME", edgeHost.c_str(), 1);
    ::setenv("REGISTRATION_TOKEN", token, 1);
    ::setenv("TUNNEL_HOSTNAME", "t.example", 1);
    ::setenv("ENABLE_GATEWAY", "1", 1);
    ::setenv("RECONNECT_ATTEMPTS", "5", 1);
    // A failed assertion leaves just this lambda; the test body goes on after the call.
    ASSERT_TRUE(initAutoConf());
  };

  prepare("register-token");
  platform::CapturedOutput out;
  auto st = autoConfigureTun();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out.text(), "");
  // The given host name replaces "kept.example", and the gateway gets its ports from
  // ENABLE_GATEWAY alone. Of the reconnect settings only the 5 attempts are written, as the wait
  // is still the default 30.
  EXPECT_EQ(readFile(cfg), prettyObject({"\"version\": \"v1.2.0\"", "\"unmanaged\": true", "\"hostname\": \"t.example\"",
                                   "\"serverKey\": \"key-\"", "\"serverHost\": \"" + edgeHost + "\"",
                                   "\"gateway\": {\n\t\t\"http\": 80,\n\t\t\"tls\": 443\n\t}",
                                   "\"reconnection\": {\n\t\t\"attempts\": 5\n\t}"}));
  EXPECT_EQ(readFile(cfg + ".backup"), old);
  // The configuration in memory has to be usable as well, not just the saved file.
  EXPECT_TRUE(DefaultConfig().IsValid());
  EXPECT_EQ(paths(), (std::vector<std::string>{kRegister, kLogout}));

  // Puts the old file and the loaded settings back, so the refused run starts from the same state
  // as the successful one.
  prepare("wrong");
  st = autoConfigureTun();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "invalid token");
  // The file as the set-up rewrote it (the loaded settings, the version), the old one beside it.
  EXPECT_EQ(readFile(cfg), prettyObject({"\"version\": \"v1.2.0\"", "\"hostname\": \"kept.example\""}));
  EXPECT_EQ(readFile(cfg + ".backup"), old);
  EXPECT_EQ(paths(), (std::vector<std::string>{kRegister, kLogout}));
  EXPECT_EQ(sessions(), 0u);
}

}  // namespace
}  // namespace qrytide::commands
