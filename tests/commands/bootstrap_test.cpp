// The bootstrap's steps that need no program run: the search for the
// configuration, the service steps, and the commands that manage releases.
#include "commands/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/commands.h"
#include "commands/files.h"
#include "fakes/service/fake_service.h"
#include "modules/service/server_connection.h"
#include "platform/output.h"
#include "qrytide/config_file.h"
#include "support/temp_dir.h"

namespace qrytide::commands {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// Candidates appear from the lowest rank up, so each step shows a new file overtaking the last
// winner: first sys2, then sys1, which stands earlier in the list, then the file under the home
// folder, which goes ahead of the whole list.
TEST(ConfigSearch, TakesTheFirstCandidateThatIsAFile) {
  TempDir t;
  const std::string home = t.file("home"), sys1 = t.file("etc/config.json"), sys2 = t.file("data/config.json");
  fs::create_directories(home + "/.qrytide/config.json");  // a folder: not taken
  fs::create_directories(t.file("etc"));
  fs::create_directories(t.file("data"));
  // With a folder in the first place and two absent files the search gives an empty string, not an
  // error; callers have to treat "" as nothing found.
  EXPECT_EQ(findConfigPath(home, {sys1, sys2}), "");
  writeFile(sys2, "{}");
  EXPECT_EQ(findConfigPath(home, {sys1, sys2}), sys2);
  writeFile(sys1, "{}");
  EXPECT_EQ(findConfigPath(home, {sys1, sys2}), sys1);
  // The folder has to go before a file can take its path; fs::remove manages this because the
  // folder is empty.
  fs::remove(home + "/.qrytide/config.json");
  writeFile(home + "/.qrytide/config.json", "{}");
  EXPECT_EQ(findConfigPath(home, {sys1, sys2}), home + "/.qrytide/config.json");
  // Without a home folder the list alone is searched, so sys1 wins although the home file is still
  // there.
  EXPECT_EQ(findConfigPath(std::nullopt, {sys1, sys2}), sys1);
}

TEST(ConfigSearch, FolderOfAPath) {
  // The folder comes back in cleaned form: a bare name gives ".", "./x//config.json" loses both
  // the leading "./" and the doubled slash and gives "x", and a file in the root keeps "/" rather
  // than an empty string.
  for (auto [path, dir] : std::vector<std::pair<std::string, std::string>>{
           {"/a/b/config.json", "/a/b"}, {"config.json", "."}, {"./x//config.json", "x"}, {"/config.json", "/"}}) {
    EXPECT_EQ(ConfigDirOf(path), dir) << path;
  }
}

// A record with a single field, so that the expected file text can be written out whole. The
// friend is found through its Tag<Rec> argument, which is why it can stay inside the type.
struct Rec {
  int port = 0;
  friend constexpr auto jsonFields(platform::json::Tag<Rec>) {
    return platform::json::fields(platform::json::field("port", &Rec::port));
  }
};

TEST(PrettyFile, ReplacesTheFileWholeOrLeavesItUntouched) {
  TempDir t;
  const std::string path = t.file("policy.json");
  writeFile(path, "old");
  ASSERT_TRUE(EncodePrettyFile(path, Rec{80}).has_value());
  EXPECT_EQ(readFile(path), "{\n\t\"port\": 80\n}\n");
  // The comparison is exact after masking to the nine permission bits: owner read and write,
  // nothing for group or others.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The temporary cannot be made: the error is the open's own.
  const std::string missing = t.file("none/policy.json");
  auto st = EncodePrettyFile(missing, Rec{443});
  ASSERT_FALSE(st.has_value());
  // What follows ".tmp-" is not fixed by the test, so the message is checked at its start and its
  // end.
  EXPECT_TRUE(st.error().message().starts_with("open " + missing + ".tmp-")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": no such file or directory")) << st.error().message();
  // The failed write to the other path leaves the first file as the successful one made it.
  EXPECT_EQ(readFile(path), "{\n\t\"port\": 80\n}\n");
}

TEST(DecodeFileTest, MergesIntoTheRecord) {
  TempDir t;
  const std::string path = t.file("c.json");
  // The word after the closing brace is not JSON; decoding still succeeds because it stops after
  // the first value.
  writeFile(path, "{\"hostname\":\"h\"} trailing");
  Configuration c;
  // The file has no version, so the value set here must survive the decoding. A caller that wants
  // a clean result therefore has to pass a fresh record.
  c.Version = "v1";
  ASSERT_TRUE(DecodeFile(path, c).has_value());
  EXPECT_EQ(c.Version, "v1");
  EXPECT_EQ(c.Hostname, "h");
  EXPECT_EQ(DecodeFile(t.file("none.json"), c).error().message(),
            "open " + t.file("none.json") + ": no such file or directory");
}

// The bootstrap in this process, around a handler that records its runs.
class Bootstrap : public ::testing::Test {
 protected:
  // The configuration, the options and the policy pointer are globals of the process, so every
  // test starts from empty ones. The endpoint on loopback port 1 keeps a test that names no
  // endpoint of its own on this machine.
  void SetUp() override {
    DefaultConfig() = Configuration{};
    Opts() = Options{};
    Opts().serviceEndpoint = "https://127.0.0.1:1";
    policyRef = nullptr;
  }
  void TearDown() override {
    DefaultConfig() = Configuration{};
    Opts() = Options{};
    policyRef = nullptr;
  }
  // Runs `command` (a path under a fresh root) through the bootstrap.
  std::string run(std::vector<std::string> command, bool requiresService) {
    // The names are nested one under the other: {"tunnel", "tcp", "allocate"} gives qrytide >
    // tunnel > tcp > allocate, and c ends on the leaf, which is the command the bootstrap
    // receives.
    auto& root = Command::MakeRoot("qrytide", "root");
    Command* c = &root;
    for (const auto& name : command) c = &c->Add(name, name);
    Opts().config = cfg;
    // Cleared for every run, so that a handler run in an earlier case does not count for this one.
    ran = false;
    platform::CapturedOutput out;
    // initCommands wraps the handler and returns a callable; calling it with the leaf and no
    // arguments runs the bootstrap's steps and then, if none of them stops it, the lambda. The
    // capture above must already be in place to collect what the steps print.
    initCommands([this](Command&, const Args&) { ran = true; }, requiresService)(*c, {});
    return out.text();
  }

  // Must stay declared before cfg, whose initializer calls it; members are initialized in the
  // order of their declaration.
  TempDir dir;
  std::string cfg = dir.file("config.json");
  bool ran = false;
};

TEST_F(Bootstrap, TheServiceIsPingedUnlessTheConfigurationIsSelfHosted) {
  fakes::FakeService svc;
  const std::string endpoint = svc.baseURL();
  struct Case {
    std::string name;
    std::string file;
    bool requiresService;
    std::string out;
    bool ran;
    std::size_t requests;
  };
  // The last two cases differ in how far a failure goes: a service that does not answer is
  // reported and the handler still runs, while an endpoint without a port stops the command before
  // the handler and before any request.
  const std::vector<Case> cases = {
      {"a ping", R"({"version":"v1.2.0","serviceEndpoint":")" + endpoint + R"("})", true, "", true, 1},
      {"no service asked for", R"({"version":"v1.2.0","serviceEndpoint":")" + endpoint + R"("})", false, "", true, 0},
      {"self-hosted", R"({"version":"v1.2.0","unmanaged":true,"serviceEndpoint":")" + endpoint + R"("})", true, "",
       true, 0},
      {"no answer", R"({"version":"v1.2.0","serviceEndpoint":"http://127.0.0.1:1"})", true,
       "Error: can't connect to quarrytide service\n", true, 0},
      {"no port", R"({"version":"v1.2.0","serviceEndpoint":"http://127.0.0.1"})", true,
       "Error getting service connection info: address 127.0.0.1: missing port in address\n", false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake service serves all the cases, so the requests of the case before would spoil the
    // count.
    svc.clearRequests();
    writeFile(cfg, c.file);
    // Decoding merges into the record. Without this reset the "unmanaged" of the self-hosted case
    // would still be set in "no answer", whose file does not mention it, and the ping would be
    // skipped.
    DefaultConfig() = Configuration{};
    EXPECT_EQ(run({"tunnel", "tcp", "allocate"}, c.requiresService), c.out);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(svc.requests().size(), c.requests);
    // The guard keeps front() away from an empty list, on which it is undefined.
    if (c.requests) EXPECT_EQ(svc.requests().front().target, "/api/v1.0/ping");
  }
}

TEST_F(Bootstrap, TheOutboundFlagsReachTheServiceRuntime) {
  writeFile(cfg, "{\"version\":\"v1.2.0\"}");
  Opts().tlsInsecure = true;
  Opts().socks5 = "127.0.0.1:1080";
  Opts().socks5Auth = "u:p";
  EXPECT_EQ(run({"info"}, false), "");
  EXPECT_TRUE(service::TLSInsecure);
  EXPECT_EQ(service::SOCKS5Address, "127.0.0.1:1080");
  EXPECT_EQ(service::SOCKS5Auth, "u:p");
  // The paths follow from the --config value: its folder becomes DirPath, and the policy is looked
  // for beside it as policy.json.
  EXPECT_EQ(DefaultConfig().ConfigPath, cfg);
  EXPECT_EQ(DefaultConfig().DirPath, dir.str());
  EXPECT_EQ(policyPath, dir.file("policy.json"));
  // No policy file was written, so the pointer stays null after a successful bootstrap.
  EXPECT_EQ(policyRef, nullptr);
  // TearDown does not touch these three globals; left set, they would change the connections of
  // later tests in the process.
  service::TLSInsecure = false;
  service::SOCKS5Address.clear();
  service::SOCKS5Auth.clear();
}

TEST_F(Bootstrap, TheUpdateCommandsNeverHandOver) {
  fs::create_directories(dir.file("updates/v9.0.0"));
  const std::string release = dir.file("updates/v9.0.0/qrytide");
  // A script that can really be run and would exit with 9, at the path the configuration names.
  // With updates enabled and v9.0.0 above v1.2.0, the handler's mark is what shows that the
  // command stayed in this process.
  writeFile(release, "#!/bin/sh\nexit 9\n");
  fs::permissions(release, fs::perms::owner_all);
  const std::string file = R"({"version":"v1.2.0","update":{"enable":true,"version":"v9.0.0","path":")" + release +
                           R"(","lastUpdate":"0001-01-01T00:00:00Z"}})";
  for (std::vector<std::string> command : {std::vector<std::string>{"update"},
                                           {"update", "enable"},
                                           {"update", "disable"},
                                           {"update", "rm"}}) {
    writeFile(cfg, file);
    DefaultConfig() = Configuration{};
    EXPECT_EQ(run(command, false), "");
    EXPECT_TRUE(ran);
    // The handler here is the recording lambda, so a changed file could come from the bootstrap
    // alone; it must not save for these commands.
    EXPECT_EQ(readFile(cfg), file);
  }
}

}  // namespace
}  // namespace qrytide::commands
