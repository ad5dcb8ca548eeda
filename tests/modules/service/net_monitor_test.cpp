// The network monitor: the watch task over scripted snapshots on a
// FakeClock, the snapshot's local-address and interface lookups, and a run
// in a network namespace of its own whose veth address the test changes
// under a real tunnel.
#include "modules/service/net_monitor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "doh/dns.h"
#include "fakes/edge.h"
#include "modules/service/server_connection.h"
#include "modules/trace/trace.h"
#include "support/async.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::service {
namespace {

using namespace std::chrono_literals;
using platform::Result;
using platform::Task;
using testing::readFile;

using testing::occurrences;

using testing::until;

// Counts what the monitor asks of the tunnel, and hands it on to a real
// tunnel when there is one.
struct ForwardingTunnel final : TunnelControl {
  void NetworkEvent(std::string reason) override {
    reasons.push_back(reason);
    if (tun) tun->NetworkEvent(std::move(reason));
  }
  Task<platform::Status> Restart() override {
    ++restarts;
    if (tun) co_return co_await tun->Restart();
    co_return platform::ok();
  }
  std::shared_ptr<Tunnel> tun;
  std::vector<std::string> reasons;
  int restarts = 0;
};

netstat snapshotOf(std::string locIP, std::string publicIP, std::string intf = "eth0",
                   std::set<std::string> dest = {"192.0.2.10"}) {
  netstat s;
  s.locIP = std::move(locIP);
  s.publicIP = std::move(publicIP);
  s.locIntf = std::move(intf);
  s.destAddrs = std::move(dest);
  return s;
}

class NetMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.start();
    ASSERT_TRUE(trace::Init(logs.str(), trace::kDebug).has_value());
  }
  std::string log() const { return readFile(logs.file("trace.log")); }

  // A started-to-be monitor whose snapshots come from `script`.
  std::shared_ptr<NetMonitor> monitor() {
    auto m = NewNetMonitor(loop.executor(), 15, &clock);
    m->Tun = tun;
    EXPECT_TRUE(m->Init(&config).has_value());
    m->snapshot = [this]() -> Task<Result<netstat>> {
      ++taken;
      Result<netstat> next = script.front();
      script.pop_front();
      co_return next;
    };
    return m;
  }
  // One interval: the monitor takes `next` as its snapshot.
  Task<bool> step(Result<netstat> next) {
    script.push_back(std::move(next));
    std::size_t before = taken;
    bool ok = co_await until([&] { return clock.sleepers() == 1; });
    if (ok) {
      clock.advance(15s);
      ok = co_await until([&] { return taken == before + 1 && clock.sleepers() == 1; });
    }
    co_return ok;
  }

  platform::Loop loop;
  testing::TempDir logs;
  platform::FakeClock clock;
  Configuration config;
  std::shared_ptr<ForwardingTunnel> tun = std::make_shared<ForwardingTunnel>();
  std::deque<Result<netstat>> script;
  std::size_t taken = 0;
};

TEST_F(NetMonitorTest, SettingsAndLifeCycleTexts) {
  EXPECT_EQ(NewNetMonitor(loop.executor(), 5)->Interval(), 15);
  EXPECT_EQ(NewNetMonitor(loop.executor(), 20)->Interval(), 20);
  NetMonitor plain(loop.executor());
  auto none = plain.Init(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "invalid (nil) configuration");
  ASSERT_TRUE(plain.Init(&config).has_value());
  EXPECT_EQ(plain.Interval(), 30);
  EXPECT_EQ(plain.State(), 1);
  auto notStarted = plain.Shutdown();
  ASSERT_FALSE(notStarted.has_value());
  EXPECT_EQ(notStarted.error().message(), "watchdog is not in started state");
}

// Each step is one snapshot: 'a' the network as it was first seen, 'b' with
// other local and public addresses, 'd' only other addresses of the edge
// server, 'p' another public address, 'i' another interface, 'F' a failed
// snapshot; 'R' is a session end's reset.
TEST_F(NetMonitorTest, ChangesAndFailuresInARow) {
  struct Case {
    const char* steps;
    std::size_t events;
    int restarts;
  };
  const Result<netstat> a = snapshotOf("10.0.0.2", "198.51.100.1");
  std::map<char, Result<netstat>> snaps = {
      {'a', a},
      {'b', snapshotOf("10.0.0.3", "198.51.100.2")},
      {'d', snapshotOf("10.0.0.2", "198.51.100.1", "eth0", {"192.0.2.11", "192.0.2.12"})},
      {'p', snapshotOf("10.0.0.2", "198.51.100.2")},
      {'i', snapshotOf("10.0.0.2", "198.51.100.1", "wlan0")},
      {'F', platform::fail("lookup edge.test: no such host")},
  };
  for (const Case& c : {Case{"a", 0, 0}, Case{"ab", 1, 0}, Case{"ad", 0, 0}, Case{"ap", 1, 0}, Case{"ai", 1, 0},
                        Case{"abab", 3, 0}, Case{"aRb", 0, 0}, Case{"aFb", 1, 0}, Case{"FFFFa", 0, 0},
                        Case{"FFFFF", 0, 1}, Case{"FFFFFF", 0, 1}, Case{"FFFFaFFFF", 0, 0},
                        Case{"FFFFFFFFFF", 0, 2}, Case{"FFRFFF", 0, 0}}) {
    SCOPED_TRACE(c.steps);
    tun->reasons.clear();
    tun->restarts = 0;
    auto m = monitor();
    loop.run([&]() -> Task<void> {
      m->Start();
      for (const char* s = c.steps; *s; ++s) {
        if (*s == 'R') {
          CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 1; }));
          m->Reset();
          co_await testing::sleepFor(20ms);
          continue;
        }
        CO_ASSERT_TRUE(co_await step(snaps.at(*s)));
      }
      EXPECT_EQ(tun->reasons.size(), c.events);
      for (const auto& r : tun->reasons) EXPECT_EQ(r, "watchdog detected network change");
      EXPECT_EQ(tun->restarts, c.restarts);
      EXPECT_TRUE(m->Shutdown().has_value());
      CO_ASSERT_TRUE(co_await until([&] { return clock.sleepers() == 0; }));
    }());
  }
  std::string text = log();
  EXPECT_NE(text.find("[INFO] detected change in local IP address, from: 10.0.0.2, to: 10.0.0.3"),
            std::string::npos);
  EXPECT_NE(text.find("[INFO] detected change in public IP address, from: 198.51.100.1, to: 198.51.100.2"),
            std::string::npos);
  EXPECT_NE(text.find("[INFO] detected change in local interface, from: eth0, to: wlan0"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] lookup edge.test: no such host"), std::string::npos);
  // 'b' after 'a' differs in both addresses: only the local one is logged
  // (once in "ab", twice in "abab"; "aFb" once more).
  EXPECT_EQ(occurrences(text, "public IP address, from: 198.51.100.1, to: 198.51.100.2"), 1u);
  EXPECT_EQ(occurrences(text, "watchdog change in network state"), 7u);
}

TEST_F(NetMonitorTest, HistoryKeepsTheLastTenAndAResetForgetsThem) {
  auto m = monitor();
  EXPECT_FALSE(m->detectChange(snapshotOf("10.0.0.2", "198.51.100.1", "0")));
  for (int i = 1; i < 12; ++i) EXPECT_TRUE(m->detectChange(snapshotOf("10.0.0.2", "198.51.100.1", std::to_string(i))));
  ASSERT_EQ(m->History().size(), 10u);
  EXPECT_EQ(m->History().front().locIntf, "2");
  EXPECT_EQ(m->Current()->locIntf, "11");
  m->Reset();  // not started: the snapshots go all the same
  EXPECT_TRUE(m->History().empty());
  EXPECT_FALSE(m->Current().has_value());
  EXPECT_FALSE(m->detectChange(snapshotOf("10.0.0.9", "198.51.100.9")));
}

TEST(NetMonitorLookups, LocalAddressAndItsInterface) {
  platform::Loop loop;
  auto local = localAddressTowards(loop.executor(), "127.0.0.1:53");
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(*local, "127.0.0.1");
  auto lo = interfaceOf("127.0.0.1");
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(*lo, "lo");
  auto nowhere = interfaceOf("192.0.2.55");
  ASSERT_TRUE(nowhere.has_value());
  EXPECT_EQ(*nowhere, "");
  auto bad = localAddressTowards(loop.executor(), "not-an-ip:53");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "dial udp not-an-ip:53: invalid address");

  // Without an IPv4 route (a broadcast target stands in for one: it is
  // refused) the IPv6 probe answers; with neither, the first one's error.
  const std::vector<std::string> v6Only = {"255.255.255.255:53", "[::1]:53"};
  auto six = localAddressTowardsAny(loop.executor(), v6Only);
  ASSERT_TRUE(six.has_value()) << six.error().message();
  EXPECT_EQ(*six, "::1");
  const std::vector<std::string> none = {"255.255.255.255:53", "not-an-ip:53"};
  auto neither = localAddressTowardsAny(loop.executor(), none);
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().message().rfind("dial udp 255.255.255.255:53: connect: ", 0), 0u) << neither.error().message();
  // The monitor's own probes: IPv4 first, then IPv6.
  EXPECT_EQ(NetMonitor(loop.executor()).routeProbes, (std::vector<std::string>{"8.8.8.8:53", "[2001:4860:4860::8888]:53"}));
}

// ---- In a network namespace ----------------------------------------------

constexpr const char* kVethEnv = "QRYTIDE_NETNS_VETH";
constexpr const char* kSubnetEnv = "QRYTIDE_NETNS_SUBNET";

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Makes a namespace with loopback and one end of a veth pair (an address in
// 10.<n>.0.0/24 and a default route through it), a resolv.conf naming
// 127.0.0.1 (where nothing answers, so lookups fail at once), and runs the
// test below in it.
TEST(NetMonitorNetns, AddressChangesAndALostNetworkUnderARealTunnel) {
  if (getuid() != 0 || !sh("command -v ip >/dev/null 2>&1")) {
    GTEST_SKIP() << "needs root and the ip command (iproute2) to make a network namespace";
  }
  const int id = getpid();
  const std::string ns = fmt::format("qrytide-nm-{}", id);
  const std::string outer = fmt::format("qnm{}o", id % 1000000), inner = fmt::format("qnm{}i", id % 1000000);
  const int subnet = 20 + id % 200;
  if (!sh("ip netns add " + ns + " 2>/dev/null")) GTEST_SKIP() << "network namespaces are not available here";
  const std::filesystem::path etc = "/etc/netns/" + ns;
  struct Cleanup {
    std::string ns, outer;
    std::filesystem::path etc;
    ~Cleanup() {
      sh("ip link del " + outer + " 2>/dev/null");
      sh("ip netns del " + ns);
      std::error_code ec;
      std::filesystem::remove_all(etc, ec);
    }
  } cleanup{ns, outer, etc};
  std::filesystem::create_directories(etc);
  std::ofstream(etc / "resolv.conf") << "nameserver 127.0.0.1\n";
  const std::string in = "ip -n " + ns + " ";
  ASSERT_TRUE(sh(fmt::format("ip link add {} type veth peer name {}", outer, inner)));
  ASSERT_TRUE(sh(fmt::format("ip link set {} netns {} && ip link set {} up", inner, ns, outer)));
  ASSERT_TRUE(sh(in + "link set lo up && " + in + fmt::format("addr add 10.{}.0.2/24 dev {}", subnet, inner) +
                 " && " + in + fmt::format("link set {} up", inner) + " && " + in +
                 fmt::format("route add default via 10.{}.0.1", subnet)));
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string run = fmt::format(
      "ip netns exec {} env {}={} {}={} {} --gtest_also_run_disabled_tests "
      "--gtest_filter=NetMonitorNetns.DISABLED_InTheNamespace",
      ns, kVethEnv, inner, kSubnetEnv, subnet, self);
  int status = std::system(run.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in the namespace failed: " << run;
}

// Run by the test above inside its namespace: a fake edge on 127.0.0.1:443,
// a real tunnel logged in to it, and a monitor whose snapshots are real.
TEST(NetMonitorNetns, DISABLED_InTheNamespace) {
  const char* veth = std::getenv(kVethEnv);
  const char* subnetText = std::getenv(kSubnetEnv);
  if (!veth || !subnetText) GTEST_SKIP() << "runs only inside the namespace its caller makes";
  const std::string net = fmt::format("10.{}.0", subnetText);
  platform::Loop loop;
  loop.start();
  testing::TempDir logs;
  ASSERT_TRUE(trace::Init(logs.str(), trace::kDebug).has_value());
  doh::SetNameServers("127.0.0.1:" + std::to_string(testing::freePort(true)));
  TLSInsecure = true;  // the fake edge shows a certificate of a test CA

  loop.run([&]() -> Task<void> {
    auto ex = loop.executor();
    auto started = fakes::FakeEdge::start(ex, {.address = "127.0.0.1:443", .tls = true, .serverPool = true});
    CO_ASSERT_TRUE(started.has_value());
    auto edge = *started;
    edge->script.poolSize = 1;
    Configuration config;
    config.ServerHost = "127.0.0.1";
    config.ServerKey = edge->script.key;
    config.Version = "v1.2.0";
    config.DirPath = logs.str();

    platform::FakeClock tunClock, monClock;
    TunnelSettings settings;
    settings.clock = &tunClock;
    auto tun = std::make_shared<Tunnel>(ex, settings);
    CO_ASSERT_TRUE((co_await tun->Init(&config)).has_value());
    int setups = 0, disconnects = 0;
    tun->OnSetupEvent([&](const TunEventPayload&) { ++setups; });
    tun->OnDisconnect([&](const TunEventPayload&) { ++disconnects; });
    auto control = std::make_shared<ForwardingTunnel>();
    control->tun = tun;
    auto m = NewNetMonitor(ex, 15, &monClock);
    m->Tun = control;
    CO_ASSERT_TRUE(m->Init(&config).has_value());
    tun->SetEventPublisher(m);
    std::vector<Result<netstat>> snaps;
    NetMonitor* monitor = m.get();
    m->snapshot = [monitor, &snaps]() -> Task<Result<netstat>> {
      auto s = co_await monitor->stat();
      snaps.push_back(s);
      co_return s;
    };

    tun->Start();
    CO_ASSERT_TRUE(co_await until([&] { return setups == 1; }));
    m->Start();
    auto step = [&]() -> Task<bool> {
      std::size_t before = snaps.size();
      bool ok = co_await until([&] { return monClock.sleepers() == 1; });
      if (ok) {
        monClock.advance(15s);
        ok = co_await until([&] { return snaps.size() == before + 1 && monClock.sleepers() == 1; });
      }
      co_return ok;
    };
    // After a network event the session loop pauses before it logs in again.
    auto reconnected = [&](int n) -> Task<bool> {
      for (int i = 0; i < 50 && setups < n; ++i) {
        tunClock.advance(30s);
        co_await testing::sleepFor(20ms);
      }
      co_await testing::sleepFor(50ms);  // the session end's reset reaches the monitor
      co_return setups == n;
    };

    CO_ASSERT_TRUE(co_await step());
    CO_ASSERT_TRUE(snaps.back().has_value());
    EXPECT_EQ(snaps.back()->locIP, net + ".2");
    EXPECT_EQ(snaps.back()->locIntf, veth);
    EXPECT_EQ(snaps.back()->publicIP, "127.0.0.1");
    EXPECT_EQ(snaps.back()->destAddrs, std::set<std::string>{"127.0.0.1"});

    // Another address on the veth: one event.
    std::string in = fmt::format("ip addr del {0}.2/24 dev {1} && ip addr add {0}.3/24 dev {1} && "
                                 "ip route add default via {0}.1",
                                 net, veth);
    CO_ASSERT_TRUE(sh(in));
    CO_ASSERT_TRUE(co_await step());
    EXPECT_EQ(control->reasons.size(), 1u);
    CO_ASSERT_TRUE(co_await reconnected(2));

    // The session end forgot the snapshots: the next one is a first one,
    // then another public address gives the second event.
    CO_ASSERT_TRUE(co_await step());
    EXPECT_EQ(control->reasons.size(), 1u);
    edge->script.infoAddress = "203.0.113.9";
    CO_ASSERT_TRUE(co_await step());
    EXPECT_EQ(control->reasons.size(), 2u);
    CO_ASSERT_TRUE(co_await reconnected(3));

    // No address at all: five failed snapshots restart the tunnel once.
    CO_ASSERT_TRUE(sh(fmt::format("ip addr flush dev {}", veth)));
    for (int i = 0; i < 5; ++i) CO_ASSERT_TRUE(co_await step());
    for (std::size_t i = snaps.size() - 5; i < snaps.size(); ++i) {
      CO_ASSERT_TRUE(!snaps[i].has_value());
      EXPECT_NE(snaps[i].error().message().find("network is unreachable"), std::string::npos)
          << snaps[i].error().message();
    }
    EXPECT_EQ(control->restarts, 1);
    CO_ASSERT_TRUE(co_await until([&] { return setups == 4; }));
    EXPECT_TRUE(tun->IsStarted());
    EXPECT_EQ(control->reasons.size(), 2u);

    EXPECT_TRUE(m->Shutdown().has_value());
    EXPECT_TRUE((co_await tun->Shutdown()).has_value());
    edge->close();
  }());
  std::string text = readFile(logs.file("trace.log"));
  EXPECT_NE(text.find(fmt::format("detected change in local IP address, from: {0}.2, to: {0}.3", net)),
            std::string::npos);
  EXPECT_NE(text.find("detected change in public IP address, from: 127.0.0.1, to: 203.0.113.9"),
            std::string::npos);
  EXPECT_EQ(occurrences(text, "watchdog change in network state"), 2u);
  doh::SetNameServers("");
  TLSInsecure = false;
}

}  // namespace
}  // namespace qrytide::service
