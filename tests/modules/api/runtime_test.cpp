// The port, tunnel-control, software-update and health endpoints of the
// management API, asked with curl on the local server, with a fake edge
// server (sessions, ports, self-hosted releases) and a fake service
// (managed releases) on 127.0.0.1.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "fakes/edge.h"
#include "fakes/service/fake_service.h"
#include "modules/api/runtime.h"
#include "modules/release/release.h"
#include "modules/resolver/tunnel.h"
#include "modules/service/api.h"
#include "modules/trace/trace.h"
#include "platform/json.h"
#include "platform/output.h"
#include "platform/tcp.h"
#include "quarrytide/client.h"
#include "support/cli_process.h"
#include "support/command.h"
#include "support/peer_process.h"
#include "support/raw_reply.h"
#include "support/temp_dir.h"
#include "tunnel/flow.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::api {
namespace {

using namespace std::chrono_literals;
using platform::Status;
using platform::Task;
using testing::readFile;

// Runs the management API inside the test process and asks it over HTTPS with curl, then compares
// each reply with what the call left behind: the configuration in memory, the saved file, the
// trace log, the flow table and the fake edge. The fixture builds edge, tunnel and API on one
// event loop, while the test body stays on its own thread and reaches shared objects through
// onLoop. There is no edge session until a test calls login(), so the calls made before it show
// the refusals. A restart really ends a process, so that test starts this binary again as a child
// and watches it from outside.
const std::string kApi = "/api/client/v1.0";
// A release executable that passes the test run.
constexpr const char* kPassingRelease = "#!/bin/sh\n[ \"$1\" = version ] && exit 0\nexit 3\n";

// The child process of the restart test: its folder, how it gets releases,
// and the edge server it logs in to.
constexpr const char* kChildDirEnv = "QRYTIDE_TEST_CHILD_DIR";
// The values are the mode names in the parent's case table. The child compares them as text, so a
// renamed mode must change in both places.
constexpr const char* kChildModeEnv = "QRYTIDE_TEST_CHILD_MODE";
constexpr const char* kChildEdgeEnv = "QRYTIDE_TEST_CHILD_EDGE";
constexpr const char* kChildServiceEnv = "QRYTIDE_TEST_CHILD_SERVICE_PORT";

// A release record as the edge server lists it.
wirlet::Software listedByEdge(const quarrytide::Software& s) {
  // The two record types are converted by way of their JSON, so a field survives only if both use
  // the same key. A record that does not decode comes back empty instead of failing the test here.
  auto r = platform::json::decodeAs<wirlet::Software>(platform::json::encode(s));
  return r ? *r : wirlet::Software{};
}

// With the defaults the rule is bare, a port with no destination, which the port list shows as
// {"port":7200}. Rules are shared and const, so a changed rule is a new object put in the old
// one's place.
PortRule portRule(int port, std::string destination = "", int dstPort = 0) {
  return std::make_shared<const wirlet::PortServiceRule>(
      wirlet::PortServiceRule{.Port = port, .Destination = std::move(destination), .DstPort = dstPort});
}

// The ID the API is expected to report for a rule, computed from the flow itself so that no test
// holds a literal ID. TCP rules use an empty host and HTTP rules their domain.
std::uint64_t flowID(const std::string& host, int port) {
  return tunnel::Flow{.Protocol = "tcp", .DestHost = host, .SrcPort = port}.ID();
}

// A logged-in session client of the edge, made the process's DefaultClient.
Task<Status> loginTo(std::string uri, std::string key) {
  // The strings are taken by value because a coroutine keeps its parameters in its frame;
  // references to the caller's temporaries could dangle once Auth suspends.
  auto t = wirlet::client::newTunnelWithURIs({std::move(uri)}, true, false);
  if (!t) co_return platform::fail(t.error());
  auto auth = co_await (*t)->Auth(std::move(key), "v1.2.0", "linux", "amd64", false, false);
  if (!auth.status) co_return auth.status;
  // Reached only after a successful Auth, so a failed login leaves the previous default client in
  // place.
  wirlet::client::SetDefaultClient(*t);
  co_return platform::ok();
}

// curl against the management server at `address`.
testing::RawReply curlAt(const std::string& address, const std::string& method, const std::string& path,
                         const std::string& body = "") {
  // -k accepts the test server's certificate, and -i puts the status line and headers in the
  // output, where parseReply finds the status. The URL and the body pass through a shell, hence
  // the quoting. An empty body adds no data option, so such a POST is sent without one.
  std::string cmd = fmt::format("curl -sk -i -X {} {}", method, testing::shellQuote("https://" + address + kApi + path));
  if (!body.empty()) cmd += " --data-binary " + testing::shellQuote(body);
  return testing::parseReply(testing::runShell(cmd));
}

// The API holds a pointer to config, so a change a test makes on the loop is what the next request
// sees, without a restart or a reload.
class RuntimeAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug level, because tests search the log for lines of several levels. The level belongs to
    // the process, so TearDown sets it back.
    ASSERT_TRUE(trace::Init(dir.str(), trace::kDebug));
    loop.start();
    config.DirPath = dir.str();
    config.ConfigPath = dir.file("config.json");
    config.Version = "v1.2.0";
    ASSERT_TRUE(loop.run(start())) << "the API or the fake edge did not start";
    // Known only after Start: the API was given port 0, for which the system picks a free port.
    address = api->LocalAddress();
  }
  void TearDown() override {
    // Also runs after a SetUp that failed half way, which is why api and edge are tested before
    // use. The default client, the release source and the exit settings belong to the process and
    // would otherwise leak into the next test.
    onLoop([&] {
      wirlet::client::SetDefaultClient(nullptr);
      release::SetEdgeReleaseSource({});
      // Must come before the clock is destroyed, since the settings hold a pointer to it.
      SetExitSettings({});
      exitClock.reset();  // a pending exit task ends without exiting
      if (api && api->State() == 2) {
        (void)api->LocalResolver()->Close();
        // The flow table belongs to the process and outlives this API, so its management flow has
        // to be taken out by hand.
        resolver::FlowTable::process()->removeFromFlows(ManagementFlow());
      }
      api.reset();
      tun.reset();
      if (edge) edge->close();
      return true;
    });
    // Stopped last, because the clean-up above needs a running loop.
    loop.stop();
    ASSERT_TRUE(trace::Init(dir.str(), trace::kDefaultLevel));
  }

  // Runs fn as a coroutine on the loop and hands its result back to the test thread. The inner
  // lambda captures nothing and takes fn by reference, which holds because run returns only when
  // the task is done. Callbacks with nothing to report return true.
  template <class F>
  auto onLoop(F fn) -> decltype(fn()) {
    using T = decltype(fn());
    return loop.run([](F& f) -> Task<T> { co_return f(); }(fn));
  }

  Task<bool> start() {
    // The clock has to exist before its address goes into the settings. As a fake clock does not
    // move by itself, an exit task stays asleep instead of ending the test process, and sleepers()
    // shows whether one was started.
    exitClock.emplace();
    SetExitSettings({.clock = &*exitClock});
    // Named: g++ 12 destroys a braced temporary inside a coroutine twice.
    fakes::FakeEdge::Options edgeOptions{.tls = true};
    auto started = fakes::FakeEdge::start(loop.executor(), edgeOptions);
    // Failures are reported as false because the ASSERT macros use a plain return, which a
    // coroutine does not allow; SetUp does the asserting.
    if (!started) co_return false;
    edge = *started;
    tun = std::make_shared<service::Tunnel>(loop.executor());
    auto initialised = co_await tun->Init(&config);
    if (!initialised) co_return false;
    api = std::make_unique<service::API>(loop.executor());
    api->Tun = tun;
    api->Address = "127.0.0.1";
    api->Port = 0;
    const bool ok = api->Init(&config) && api->Start();
    co_return ok;
  }

  void login() {
    auto st = loop.run(loginTo(edge->uri(), edge->script.key));
    ASSERT_TRUE(st) << st.error().message();
  }

  testing::RawReply curl(const std::string& method, const std::string& path, const std::string& body = "") {
    return curlAt(address, method, path, body);
  }

  // The configuration file as it was last saved.
  Configuration saved() {
    // Read from disk on each call, so it shows what was saved and not what is in memory. A missing
    // or undecodable file gives an empty configuration.
    auto c = platform::json::decodeAs<Configuration>(readFile(config.ConfigPath));
    return c ? *c : Configuration{};
  }
  std::vector<int> savedPorts() {
    std::vector<int> out;
    for (const auto& r : saved().Ports) out.push_back(r->Port);
    return out;
  }
  std::string log() { return readFile(dir.file("trace.log")); }

  // Declared first and so destroyed last: the folder outlives the members whose files are in it.
  testing::TempDir dir;
  platform::Loop loop;
  Configuration config;
  std::optional<platform::FakeClock> exitClock;
  std::shared_ptr<fakes::FakeEdge> edge;
  std::shared_ptr<service::Tunnel> tun;
  std::unique_ptr<service::API> api;
  std::string address;
};

TEST_F(RuntimeAPI, PortCallsWithoutASessionOrWithAWrongMethod) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  // A refusal still answers 200 and carries its reason in the error field; only a wrong method
  // gives 405. Bodies are compared as text, so key order counts: allocate writes error before
  // message, release the other way round. The release with port "x" reports the decoding error
  // although there is no session either, so the body is decoded before the session is checked.
  const Case cases[] = {
      {"GET", "/ports/allocate", "", 200,
       "{\"port\":0,\"status\":false,\"error\":\"wirlet default client is invalid (nil)\",\"message\":\"\"}\n"},
      {"POST", "/ports/allocate", "{\"port\":7100}", 200,
       "{\"port\":0,\"status\":false,\"error\":\"wirlet default client is invalid (nil)\",\"message\":\"\"}\n"},
      {"PUT", "/ports/allocate", "", 405, "{\"port\":0,\"status\":false,\"error\":\"invalid method\",\"message\":\"\"}\n"},
      {"POST", "/ports/release", "{\"port\":7100}", 200,
       "{\"status\":false,\"message\":\"\",\"error\":\"wirlet default client is invalid (nil)\"}\n"},
      {"POST", "/ports/release", "{\"port\":\"x\"}", 200,
       "{\"status\":false,\"message\":\"\",\"error\":\"internal system error\"}\n"},
      {"GET", "/ports/release", "", 405, "{\"status\":false,\"message\":\"\",\"error\":\"invalid method\"}\n"},
      {"POST", "/ports/list", "", 405, ""},
      // No TCP rules at all: null, as the config view writes them.
      {"GET", "/ports/list", "", 200, "null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto reply = curl(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_EQ(reply.body, c.reply);
  }
  const std::string logged = log();
  EXPECT_NE(logged.find("[ERROR] wirlet default client is invalid (nil)"), std::string::npos) << logged;
  EXPECT_NE(logged.find("invalid method GET"), std::string::npos);
  EXPECT_NE(logged.find("request coding error"), std::string::npos);
  // None of these calls may save, so the file was never created.
  EXPECT_FALSE(std::filesystem::exists(config.ConfigPath));
}

TEST_F(RuntimeAPI, AllocateSavesABareRuleAndShowsTheEdgeRefusal) {
  login();
  // Port 7200 is configured with a destination: allocating it again leaves a bare rule.
  onLoop([&] {
    config.Ports = {portRule(7100, "127.0.0.1", 22), portRule(7200, "db", 5432)};
    return true;
  });
  // A GET names no port and leaves the choice to the edge. The number is not known in advance, so
  // the reply is decoded and the port kept for the later comparisons.
  auto chosen = curl("GET", "/ports/allocate");
  auto value = platform::json::decodeAs<wirlet::PortMgmtResponse>(chosen.body);
  ASSERT_TRUE(value) << chosen.raw;
  EXPECT_TRUE(value->Status);
  EXPECT_NE(value->Port, 0);
  EXPECT_EQ(value->Message, "new port allocated");
  const int edgeChoice = value->Port;

  EXPECT_EQ(curl("POST", "/ports/allocate", "{\"port\":7200}").body,
            "{\"port\":7200,\"status\":true,\"error\":\"\",\"message\":\"new port allocated\"}\n");
  // The new rule for 7200 takes the old one's place. Had it been removed and appended, the order
  // would be 7100, edgeChoice, 7200, as the edge's choice was added before it.
  EXPECT_EQ(savedPorts(), (std::vector<int>{7100, 7200, edgeChoice}));
  EXPECT_EQ(saved().Ports[1]->Destination, "");
  EXPECT_EQ(saved().Ports[0]->Destination, "127.0.0.1");
  EXPECT_EQ(curl("GET", "/ports/list").body,
            fmt::format("[{{\"port\":7100,\"destination\":\"127.0.0.1\",\"dstPort\":22}},{{\"port\":7200}},"
                        "{{\"port\":{}}}]\n", edgeChoice));

  // The edge's text becomes the error; nothing is saved.
  onLoop([&] {
    edge->script.portRefusal = "no free ports on this server";
    return true;
  });
  EXPECT_EQ(curl("POST", "/ports/allocate", "{\"port\":7300}").body,
            "{\"port\":0,\"status\":false,\"error\":\"no free ports on this server\",\"message\":\"\"}\n");
  EXPECT_EQ(curl("POST", "/ports/allocate", "{\"port\":").body,
            "{\"port\":0,\"status\":false,\"error\":\"unexpected EOF\",\"message\":\"\"}\n");
  EXPECT_EQ(savedPorts().size(), 3u);

  // A save that fails keeps the rule in memory and says so vaguely.
  onLoop([&] {
    edge->script.portRefusal.clear();
    // The folder "missing" does not exist, so the edge grants the port and only the save fails.
    config.ConfigPath = dir.file("missing/config.json");
    return true;
  });
  EXPECT_EQ(curl("POST", "/ports/allocate", "{\"port\":7400}").body,
            "{\"port\":0,\"status\":false,\"error\":\"internal system error\",\"message\":\"\"}\n");
  // Read from memory, since the failed save left nothing on disk to look at.
  EXPECT_EQ(onLoop([&] { return config.Ports.back()->Port; }), 7400);
}

TEST_F(RuntimeAPI, ReleaseAsksTheEdgeThenDropsTheFlowAndTheRule) {
  login();
  const tunnel::Flow flow{.Protocol = "tcp", .DestHost = "", .SrcPort = 7100};
  auto flows = resolver::FlowTable::process();
  // The edge holds three ports but only 7100 has a rule and a flow here. The other two serve the
  // later steps: 7500 is released without a rule, 7600 with a save that fails.
  onLoop([&] {
    edge->ports = {7100, 7500, 7600};
    config.Ports = {portRule(7100, "127.0.0.1", 22)};
    (void)api->LocalResolver()->parts().tunManager->AcceptPort(config.Ports[0]);
    return true;
  });
  // Makes sure the flow is there first; without this the check after the release would also pass
  // if it had never been registered.
  ASSERT_TRUE(onLoop([&] { return flows->resolverForFlow(flow.ID()).has_value(); }));

  EXPECT_EQ(curl("POST", "/ports/release", "{\"port\":7100}").body,
            "{\"status\":true,\"message\":\"port released\",\"error\":\"\"}\n");
  EXPECT_TRUE(savedPorts().empty());
  EXPECT_FALSE(onLoop([&] { return flows->resolverForFlow(flow.ID()).has_value(); }));
  EXPECT_EQ(onLoop([&] { return edge->ports; }), (std::vector<std::uint16_t>{7500, 7600}));

  // Not configured here: released all the same, with a warning.
  onLoop([&] {
    config.Ports = {portRule(7700, "db", 1)};
    return true;
  });
  EXPECT_EQ(curl("POST", "/ports/release", "{\"port\":7500}").body,
            "{\"status\":true,\"message\":\"port released\",\"error\":\"\"}\n");
  EXPECT_NE(log().find("[WARN] warning did not remove port (7500), not found?? - [{port:7700 destination:db dstPort:1}]"),
            std::string::npos) << log();

  // The edge refuses: its message is the error and the rule stays.
  onLoop([&] {
    edge->script.portRefusal = "port 7700 belongs to another tunnel";
    return true;
  });
  EXPECT_EQ(curl("POST", "/ports/release", "{\"port\":7700}").body,
            "{\"status\":false,\"message\":\"\",\"error\":\"port 7700 belongs to another tunnel\"}\n");
  // The release of 7100 had left a file without ports, so finding 7700 here means that the
  // configuration was saved since then with the rule still in it.
  EXPECT_EQ(savedPorts(), std::vector<int>{7700});
  EXPECT_NE(log().find("tun service release port (message) - port 7700 belongs to another tunnel"), std::string::npos);

  // A failed save names its cause.
  onLoop([&] {
    edge->script.portRefusal.clear();
    config.ConfigPath = dir.file("missing/config.json");
    return true;
  });
  auto reply = platform::json::decodeAs<wirlet::BasicResponse>(curl("POST", "/ports/release", "{\"port\":7600}").body);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->Status);
  // The error is a fixed text and the cause goes into message, so only the path is looked for
  // there.
  EXPECT_EQ(reply->Error, "failure saving configuration");
  EXPECT_NE(reply->Message.find("missing/config.json"), std::string::npos) << reply->Message;
}

TEST_F(RuntimeAPI, TunnelControlFollowsTheTunnelsState) {
  const std::string ok = "{\"status\":true,\"message\":\"\",\"error\":\"\"}\n";
  const std::string notStarted = "{\"status\":false,\"message\":\"\",\"error\":\"tunnel is not in started state\"}\n";
  struct Step {
    std::string method, path, reply;
  };
  // The order matters, as each step starts from the state the one before it left. Shutdown is
  // refused before the first start and again after stop, while a restart from the stopped state
  // ends in a started tunnel, which is why the last shutdown succeeds. The mixed methods show that
  // these paths are not tied to one.
  const Step steps[] = {
      {"POST", "/tun/shutdown", notStarted},
      {"GET", "/tun/start", ok},
      {"PUT", "/tun/start", ok},  // already running
      {"GET", "/tun/restart", ok},
      {"GET", "/tun/stop", ok},
      {"GET", "/tun/shutdown", notStarted},
      {"GET", "/tun/restart", ok},  // the failed shutdown is only a warning
      {"DELETE", "/tun/shutdown", ok},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path);
    EXPECT_EQ(curl(s.method, s.path).body, s.reply);
  }
  EXPECT_FALSE(onLoop([&] { return tun->IsStarted(); }));
}

// Releases from the fake service (managed) or the fake edge (self-hosted),
// executables that pass their test run.
class SoftwareAPI : public RuntimeAPI {
 protected:
  void SetUp() override {
    RuntimeAPI::SetUp();
    ASSERT_TRUE(quarrytide::Init("http", "127.0.0.1", svc.port(), false));
  }
  fakes::FakeService svc;
};

TEST_F(SoftwareAPI, UpdateStoresTheRecordAndKeepsRunningWithoutRestart) {
  const std::string updated = "{\"status\":true,\"updated\":true,\"version\":\"\",\"restart\":false,\"error\":\"\"}\n";
  const std::string failed =
      "{\"status\":false,\"updated\":false,\"version\":\"\",\"restart\":false,\"error\":\"internal system error\"}\n";
  svc.setReleases({svc.serveRelease("v1.3.0", kPassingRelease)});
  // A wrong method gives 405 with an empty body here, unlike the port calls, which send a JSON
  // error with it.
  EXPECT_EQ(curl("GET", "/software/update").status, 405);
  EXPECT_EQ(curl("GET", "/software/update").body, "");
  EXPECT_EQ(curl("POST", "/software/update", "not json").body, failed);

  // The record is stored even with enable false: the release is downloaded and written to its
  // path, only marked as not enabled.
  EXPECT_EQ(curl("POST", "/software/update", "{\"enable\":false,\"restart\":false}").body, updated);
  auto record = saved().Update;
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->Enable);
  EXPECT_EQ(record->Version, "v1.3.0");
  EXPECT_EQ(readFile(record->Path), kPassingRelease);
  EXPECT_EQ(onLoop([&] { return exitClock->sleepers(); }), 0u) << "no exit task without restart";

  // The running version is the updated one when this run is the update:
  // v1.3.0 is then not newer, and "force" changes nothing.
  onLoop([&] {
    config.IsUpdated = true;
    return true;
  });
  EXPECT_EQ(curl("POST", "/software/update", "{\"enable\":true,\"force\":true}").body, failed);
  EXPECT_NE(log().find("latest release v1.3.0 is not newer"), std::string::npos) << log();

  // Self-hosted: the edge session lists the releases.
  login();
  onLoop([&] {
    config.Unmanaged = true;
    config.IsUpdated = false;
    // A version the managed service does not list, so v1.4.0 in the saved record shows that the
    // edge's list was used.
    edge->script.releases = {listedByEdge(svc.serveRelease("v1.4.0", kPassingRelease))};
    release::SetEdgeReleaseSource(release::EdgeSessionReleases(loop.executor()));
    return true;
  });
  // Forgets the managed update above, so that the loop below sees only the requests of the
  // self-hosted one. Only the managed listing is ruled out.
  svc.clearRequests();
  EXPECT_EQ(curl("POST", "/software/update", "{\"enable\":true}").body, updated);
  record = saved().Update;
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->Enable);
  EXPECT_EQ(record->Version, "v1.4.0");
  for (const auto& r : svc.requests()) EXPECT_NE(r.target, "/api/v1.0/releases/clients");
}

TEST_F(SoftwareAPI, RevertDisablesAnEnabledRecordOnly) {
  struct Case {
    const char* name;
    std::optional<ClientUpdate> record;
    std::string reply;
    bool exits;
  };
  const Case cases[] = {
      {"no record", std::nullopt,
       "{\"status\":false,\"error\":\"no updated client software to disable or revert\",\"restart\":false}\n", false},
      {"disabled", ClientUpdate{.Enable = false, .Version = "v1.3.0"},
       "{\"status\":true,\"error\":\"\",\"restart\":false}\n", false},
      {"enabled", ClientUpdate{.Enable = true, .Version = "v1.3.0"},
       "{\"status\":true,\"error\":\"\",\"restart\":true}\n", true},
  };
  EXPECT_EQ(curl("POST", "/software/revert").status, 405);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&] {
      config.Update = c.record;
      return true;
    });
    EXPECT_EQ(curl("GET", "/software/revert").body, c.reply);
    // The fake clock is never advanced, so an exit task, once started, stays counted. The enabled
    // case therefore has to be last; a case after it that expects 0 sleepers would find 1.
    EXPECT_EQ(onLoop([&] { return exitClock->sleepers(); }), c.exits ? 1u : 0u);
    if (c.exits) {
      // Reverting keeps the record and only switches it off.
      ASSERT_TRUE(saved().Update);
      EXPECT_FALSE(saved().Update->Enable);
    }
  }
}

// The process ends with status 1 a moment after a reply that asked for a
// restart, logged out of its edge session. The process is a child: this test
// binary again, running the disabled test below, logged in to our fake edge
// (but for the revert without a session, which ends all the same).
TEST_F(SoftwareAPI, ARestartEndsTheProcessWithStatusOneAfterLoggingOut) {
  struct Case {
    std::string mode, method, path, body, reply;
    bool enabled;
    std::string logged;
  };
  const std::string updated = "{\"status\":true,\"updated\":true,\"version\":\"\",\"restart\":true,\"error\":\"\"}\n";
  const std::string reverted = "{\"status\":true,\"error\":\"\",\"restart\":true}\n";
  const Case cases[] = {
      {"managed", "POST", "/software/update", "{\"enable\":true,\"restart\":true}", updated, true,
       "[INFO] applied client software update, exiting the client program"},
      {"self-hosted", "POST", "/software/update", "{\"enable\":true,\"restart\":true}", updated, true,
       "[INFO] applied client software update, exiting the client program"},
      {"revert", "GET", "/software/revert", "", reverted, false,
       "[INFO] remove client software update, exiting the client program"},
      {"revert without a session", "GET", "/software/revert", "", reverted, false,
       "[ERROR] wirlet default client is invalid (nil)"},
  };
  svc.setReleases({svc.serveRelease("v1.5.0", kPassingRelease)});
  onLoop([&] {
    edge->script.releases = {listedByEdge(svc.serveRelease("v1.6.0", kPassingRelease))};
    return true;
  });
  // Resolved here because /proc/self means whichever process reads it; the child needs the real
  // path of this binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::TempDir childDir;
    // All cases share one edge, so the requests are cleared for the logout count below to belong
    // to this child alone.
    onLoop([&] {
      edge->requests.clear();
      return true;
    });
    testing::CliProcess child({.binary = self,
                               .args = {"--gtest_also_run_disabled_tests",
                                        "--gtest_filter=RuntimeChild.DISABLED_ServesUntilItsExitTask"},
                               .env = {{kChildDirEnv, childDir.str()},
                                       {kChildModeEnv, c.mode},
                                       {kChildEdgeEnv, edge->uri()},
                                       {kChildServiceEnv, std::to_string(svc.port())}}});
    ASSERT_TRUE(child.waitForOutput("api address ")) << child.out();
    const auto at = child.out().find("api address ") + std::string("api address ").size();
    // Output can arrive in pieces, and the address could be cut off in the middle of its port.
    // Waiting for a newline after position `at` makes sure the whole address is there before it is
    // cut out.
    ASSERT_TRUE(child.waitForOutput("\n", 30s, at)) << child.out();
    const std::string& out = child.out();
    const std::string childAddress = out.substr(at, out.find('\n', at) - at);
    const bool session = c.mode != "revert without a session";
    // The child prints its address only after logging in, so its session can already be counted.
    EXPECT_EQ(onLoop([&] { return edge->sessions(); }), session ? 1u : 0u);

    EXPECT_EQ(curlAt(childAddress, c.method, c.path, c.body).body, c.reply);
    auto result = child.wait();
    // A failed gtest run normally ends with 1 as well, so the status alone does not prove the exit
    // task. The logout count and the log line checked below tell the two apart.
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_FALSE(result.timedOut);
    auto paths = onLoop([&] { return edge->paths(); });
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/v1.0/logout"), session ? 1 : 0);
    EXPECT_EQ(onLoop([&] { return edge->sessions(); }), 0u);

    auto stored = platform::json::decodeAs<Configuration>(readFile(childDir.file("config.json")));
    ASSERT_TRUE(stored && stored->Update);
    EXPECT_EQ(stored->Update->Enable, c.enabled);
    const std::string childLog = readFile(childDir.file("trace.log"));
    EXPECT_NE(childLog.find(c.logged), std::string::npos) << childLog;
  }
}

// The child of the test above: a management API on a free port, logged in to
// the parent's fake edge, whose exit task ends it after a short delay.
TEST(RuntimeChild, DISABLED_ServesUntilItsExitTask) {
  const char* dir = std::getenv(kChildDirEnv);
  const char* mode = std::getenv(kChildModeEnv);
  const char* edgeURI = std::getenv(kChildEdgeEnv);
  const char* servicePort = std::getenv(kChildServiceEnv);
  // Without the parent's variables, for example when all disabled tests are run by hand, there is
  // nothing to serve, so the test is skipped.
  if (!dir || !mode || !edgeURI || !servicePort) GTEST_SKIP() << "runs only as the child of its parent test";
  ASSERT_TRUE(trace::Init(dir, trace::kInfo));
  platform::Loop loop;
  loop.start();
  Configuration config;
  config.DirPath = dir;
  config.ConfigPath = std::string(dir) + "/config.json";
  config.Version = "v1.2.0";
  const std::string m = mode;
  if (m == "managed") {
    ASSERT_TRUE(quarrytide::Init("http", "127.0.0.1", std::atoi(servicePort), false));
  }
  if (m == "self-hosted") {
    config.Unmanaged = true;
    release::SetEdgeReleaseSource(release::EdgeSessionReleases(loop.executor()));
  }
  // Both revert modes need an enabled record, since reverting a disabled one asks for no restart
  // and the child would not exit.
  if (m.starts_with("revert")) config.Update = ClientUpdate{.Enable = true, .Version = "v1.3.0"};
  // A real but short delay, which leaves time for the reply to reach curl before the process ends.
  SetExitSettings({.delay = 300ms});

  if (m != "revert without a session") {
    auto login = loop.run(loginTo(edgeURI, "tunnel-key"));
    ASSERT_TRUE(login) << login.error().message();
  }
  auto tun = std::make_shared<service::Tunnel>(loop.executor());
  service::API api(loop.executor());
  // The coroutine uses the lambda's captures, and the lambda is a temporary. It lives to the end
  // of this full expression, and run finishes the task before that.
  auto started = loop.run([&]() -> Task<Status> {
    QRY_CO_CHECK(co_await tun->Init(&config));
    api.Tun = tun;
    api.Address = "127.0.0.1";
    QRY_CO_CHECK(api.Init(&config));
    co_return api.Start();
  }());
  ASSERT_TRUE(started) << started.error().message();
  // Printed only once the server has started, because the parent sends its request as soon as it
  // reads the address.
  platform::print("api address {}\n", api.LocalAddress());
  // Keeps the API and the loop alive while the parent sends its request. The process is expected
  // to end during this sleep, so the line after it is reached only if no exit came.
  std::this_thread::sleep_for(60s);
  FAIL() << "the exit task did not end the process";
}

TEST_F(RuntimeAPI, HealthProbesEachRuleInTurn) {
  // Without rules the services are an empty array, not the null that the port list gives.
  EXPECT_EQ(curl("GET", "/health").body, "{\"status\":true,\"error\":\"\",\"services\":[]}\n");
  EXPECT_EQ(curl("POST", "/health").status, 405);

  // Two listeners that accept (the kernel completes the handshakes), one port nobody holds.
  auto up1 = onLoop([&] { return platform::listenTcp(loop.executor(), "127.0.0.1:0"); });
  auto up2 = onLoop([&] { return platform::listenTcp(loop.executor(), "127.0.0.1:0"); });
  ASSERT_TRUE(up1 && up2);
  // The second listener is separate so that the TLS pass-through case depends on its own port and
  // not on the one the other cases use.
  const int upPort = (*up1)->port(), tlsPort = (*up2)->port(), downPort = testing::freePort();
  testing::writeFile(dir.file("site.html"), "<p>file root</p>");

  auto http = [](std::string domain, wirlet::HttpServiceRule r) {
    r.Domain = std::move(domain);
    return std::make_shared<const wirlet::HttpServiceRule>(std::move(r));
  };
  struct Case {
    const char* name;
    HttpRule rule;
    bool available;
  };
  const Case cases[] = {
      {"destination up", http("up.test", {.Destination = "127.0.0.1", .Port = upPort}), true},
      {"destination down", http("down.test", {.Destination = "127.0.0.1", .Port = downPort}), false},
      {"upstream URL up", http("url.test", {.UpstreamURL = fmt::format("http://127.0.0.1:{}/app", upPort)}), true},
      {"upstream URL without a port", http("noport.test", {.UpstreamURL = "http://127.0.0.1/app"}), false},
      {"upstream URL that does not parse", http("bad.test", {.UpstreamURL = "http://[::1/"}), false},
      {"web root that is a file", http("file.test", {.WebRoot = dir.file("site.html")}), true},
      {"web root that is missing", http("gone.test", {.WebRoot = dir.file("gone")}), false},
      {"TLS passed through to the destination", http("pass.test", {.Destination = "127.0.0.1", .TLS = tlsPort}), true},
  };
  onLoop([&] {
    // The bare rule 7200 has no destination to probe and must not appear in the reply, so three
    // rules give two entries.
    config.Ports = {portRule(7100, "127.0.0.1", upPort), portRule(7200), portRule(7300, "127.0.0.1", downPort)};
    config.Https.clear();
    for (const auto& c : cases) config.Https.push_back(c.rule);
    return true;
  });
  auto reply = platform::json::decodeAs<wirlet::ServiceCheckResponse>(curl("GET", "/health").body);
  ASSERT_TRUE(reply && reply->Services);
  EXPECT_TRUE(reply->Status);
  const auto& s = *reply->Services;
  // Two TCP entries, then a pair for each of the eight HTTP rules: 2 + 2 * 8 = 18.
  ASSERT_EQ(s.size(), 2u + 2 * std::size(cases));
  // TCP rules with a destination only.
  EXPECT_EQ(s[0].FlowID, flowID("", 7100));
  EXPECT_TRUE(s[0].Available);
  EXPECT_EQ(s[1].FlowID, flowID("", 7300));
  EXPECT_FALSE(s[1].Available);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The pairs follow the two TCP entries in rule order, port 80 before 443. For i = 2 they are
    // s[6] and s[7]. Both report the same availability, as they stand for one rule.
    const auto& plain = s[2 + 2 * i];
    const auto& secure = s[3 + 2 * i];
    EXPECT_EQ(plain.FlowID, flowID(cases[i].rule->Domain, 80));
    EXPECT_EQ(secure.FlowID, flowID(cases[i].rule->Domain, 443));
    EXPECT_EQ(plain.Available, cases[i].available);
    EXPECT_EQ(secure.Available, cases[i].available);
  }
  const std::string logged = log();
  // The web root that is a file still counts as available; the log line is the only sign that it
  // is not a directory.
  EXPECT_NE(logged.find(fmt::format("[WARN] webroot path {} checked domain file.test is not a directory",
                                    dir.file("site.html"))),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(fmt::format("checking health for port traffic to '{}'", upPort)), std::string::npos);
  EXPECT_NE(logged.find("checking health for https service 'noport.test'"), std::string::npos);
}

}  // namespace
}  // namespace qrytide::api
