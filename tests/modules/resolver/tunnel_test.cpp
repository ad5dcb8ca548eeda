#include "modules/resolver/tunnel.h"

#include <gtest/gtest.h>

#include "modules/resolver/http.h"
#include "modules/resolver/port.h"
#include "modules/resolver/tls.h"
#include "modules/trace/trace.h"
#include "site_fixture.h"
#include "support/async.h"
#include "support/stream_io.h"
#include "support/temp_dir.h"
#include "support/testcerts.h"
#include "support/tunnel_pair.h"
#include "tunnel/conn.h"

namespace qrytide::resolver {
namespace {

using platform::Task;
using testing::readFile;
using tunnel::Flow;

// Counts its closes and the streams it is handed (each answered "served" and
// closed).
class CountingResolver final : public tunnel::Resolver {
 public:
  platform::Status Close() override {
    ++closes;
    return platform::ok();
  }
  Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override {
    ++resolved;
    (void)co_await stream->Write(std::as_bytes(std::span(std::string_view("served"))));
    co_await stream->Close();
    co_return platform::ok();
  }
  int closes = 0;
  int resolved = 0;
};

Flow tcp(std::string host, int port) { return Flow{.Protocol = "tcp", .DestHost = std::move(host), .SrcPort = port}; }

HttpRule site(std::string domain, auto&&... edit) {
  auto r = std::make_shared<wirlet::HttpServiceRule>();
  r->Domain = std::move(domain);
  (edit(*r), ...);
  return r;
}
PortRule port(int p, std::string dest, int dstPort) {
  return std::make_shared<wirlet::PortServiceRule>(
      wirlet::PortServiceRule{.Port = p, .Destination = dest, .DstPort = dstPort});
}

// The registered resolver of the flow: a port resolver's address, "http",
// "acme" or "pair" for a site's HTTP or TLS resolver, "other" for another
// kind, "none" without one.
std::string routeOf(const FlowTable& table, const Flow& flow) {
  auto found = table.resolverForFlow(flow.ID());
  if (!found) return "none";
  if (auto* p = dynamic_cast<Port*>(found->first.get())) return p->address();
  if (dynamic_cast<Http*>(found->first.get())) return "http";
  if (auto* t = dynamic_cast<TLSResolver*>(found->first.get())) return t->service()->UseLetsEnc ? "acme" : "pair";
  return "other";
}

// Tests that register sites: their servers run on the fixture's loop.
class FlowTableTest : public SiteTest {
 protected:
  // Runs the coroutine fn(tunnel) on the loop with a table of the test's own.
  template <class F>
  void onLoop(const std::shared_ptr<FlowTable>& table, F fn) {
    loop.run([](platform::Executor ex, std::shared_ptr<FlowTable> table, F fn) -> Task<void> {
      Tunnel t(ex, table);
      co_await fn(t);
    }(loop.executor(), table, std::move(fn)));
  }
};

void withPair(wirlet::HttpServiceRule& r, const std::string& domain) {
  r.CA = "certs/" + domain + "/ca.pem";
  r.PrivateKey = "certs/" + domain + "/key.pem";
}

TEST(FlowTable, AReplacedResolverIsClosedExactlyOnceAndRemovalClosesTheLast) {
  FlowTable table;
  auto a = std::make_shared<CountingResolver>(), b = std::make_shared<CountingResolver>();
  const Flow flow = tcp("", 5000);
  table.addToFlows(flow, a, nullptr, nullptr);
  table.addToFlows(flow, b, nullptr, nullptr);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 0);
  EXPECT_EQ(table.size(), 1u);
  auto found = table.resolverForFlow(flow.ID());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, b);
  EXPECT_EQ(found->second.f.TupleString(), "tcp::5000");

  EXPECT_TRUE(table.removeFromFlows(flow));
  EXPECT_FALSE(table.removeFromFlows(flow));
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  auto gone = table.resolverForFlow(flow.ID());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "no resolver for flow");
}

TEST(FlowTable, ReleaseClosesEveryResolverOnceAndEmptiesTheTable) {
  testing::TestLoop loop;
  auto table = std::make_shared<FlowTable>();
  Tunnel t(loop.executor(), table);
  auto a = std::make_shared<CountingResolver>(), b = std::make_shared<CountingResolver>();
  t.Add(tcp("", 1), a);
  // A second handle on the same table sees the first one's flows.
  Tunnel(loop.executor(), table).Add(tcp("qrytide-client-management-api", -80), b);
  EXPECT_EQ(table->size(), 2u);
  EXPECT_TRUE(t.Close().has_value());
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  t.Release();  // nothing left to close
  EXPECT_EQ(a->closes, 1);
}

TEST_F(FlowTableTest, RulesBecomeFlows) {
  writeKeyPair("pair.example");
  struct Case {
    const char* name;
    std::vector<PortRule> ports;
    std::vector<HttpRule> https;
    std::vector<std::pair<Flow, std::string>> routes;  // flow -> routeOf
  };
  const Case cases[] = {
      {"a port rule to its destination", {port(5000, "10.0.0.2", 22)}, {}, {{tcp("", 5000), "10.0.0.2:22"}}},
      {"no destination, or port 0, registers nothing",
       {port(5001, "", 22), port(0, "10.0.0.2", 22)},
       {},
       {{tcp("", 5001), "none"}, {tcp("", 0), "none"}}},
      {"a bare site has its port-80 flow only",
       {},
       {site("bare.example")},
       {{tcp("bare.example", 80), "http"}, {tcp("bare.example", 443), "none"}}},
      {"a site's TLS passes through to destination:tls",
       {},
       {site("a.example", [](auto& r) { r.Destination = "127.0.0.1", r.TLS = 8443; })},
       {{tcp("a.example", 80), "http"}, {tcp("a.example", 443), "127.0.0.1:8443"}}},
      {"a port rule never takes a site's flow on the same port",
       {port(443, "10.0.0.3", 443)},
       {site("a.example", [](auto& r) { r.Destination = "127.0.0.1", r.TLS = 8443; })},
       {{tcp("", 443), "10.0.0.3:443"}, {tcp("a.example", 443), "127.0.0.1:8443"}}},
      {"ACME outranks a key pair and the pass-through; a key pair the "
       "pass-through",
       {},
       {site("acme.example", [](auto& r) { r.UseLetsEnc = true, r.TLS = 8443, withPair(r, "pair.example"); }),
        site("pair.example", [](auto& r) { r.TLS = 8443, withPair(r, "pair.example"); })},
       {{tcp("acme.example", 443), "acme"}, {tcp("pair.example", 443), "pair"}}},
      {"the domain is used as stored",
       {},
       {site("Case.Example", [](auto& r) { r.TLS = 8443; })},
       {{tcp("Case.Example", 443), ":8443"}, {tcp("case.example", 443), "none"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = std::make_shared<FlowTable>();
    onLoop(table, [&](Tunnel& t) -> Task<void> { EXPECT_TRUE((co_await t.Init(c.ports, c.https)).has_value()); });
    for (const auto& [flow, route] : c.routes) EXPECT_EQ(routeOf(*table, flow), route) << flow.TupleString();
    onLoop(table, [](Tunnel& t) -> Task<void> {
      t.Release();
      co_return;
    });
  }
  // Init made the process's ACME configuration, which the ACME site joined.
  ASSERT_NE(acme::CertConfig(), nullptr);
  EXPECT_TRUE(acme::CertConfig()->domainList().Exists("acme.example"));
}

// A key pair that does not load stops the registration where it is met:
// the site keeps its port-80 flow and the sites after it get nothing; the
// rule operations report the same error (so the management API does not
// save a site without its port-443 flow).
TEST_F(FlowTableTest, AKeyPairThatDoesNotLoadStopsTheRegistration) {
  writeKeyPair("one.example");
  auto first = site("one.example", [](auto& r) { withPair(r, "one.example"); });
  auto second = site("two.example", [](auto& r) { r.CA = "certs/two.example/ca.pem", r.PrivateKey = "k.pem"; });
  auto third = site("three.example", [](auto& r) { r.TLS = 8443; });
  auto table = std::make_shared<FlowTable>();
  onLoop(table, [&](Tunnel& t) -> Task<void> {
    // Named: g++ 12 destroys a braced temporary inside co_await twice.
    std::vector<PortRule> ports{port(5000, "10.0.0.2", 22)};
    std::vector<HttpRule> https{first, second, third};
    auto st = co_await t.Init(ports, https);
    CO_ASSERT_TRUE(!st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("error loading certificate and key - ")) << st.error().message();
  });
  const std::pair<Flow, std::string> routes[] = {
      {tcp("", 5000), "10.0.0.2:22"},      {tcp("one.example", 80), "http"},  {tcp("one.example", 443), "pair"},
      {tcp("two.example", 80), "http"},    {tcp("two.example", 443), "none"}, {tcp("three.example", 80), "none"},
      {tcp("three.example", 443), "none"},
  };
  for (const auto& [flow, route] : routes) EXPECT_EQ(routeOf(*table, flow), route) << flow.TupleString();
  EXPECT_NE(traceLog().find("[WARN] nil TLSResolver returned for domain two.example\n"), std::string::npos);

  onLoop(table, [&](Tunnel& t) -> Task<void> {
    for (auto op : {&Tunnel::AcceptHttp, &Tunnel::UpdateHttp}) {
      auto st = co_await (t.*op)(second);
      CO_ASSERT_TRUE(!st.has_value());
      EXPECT_TRUE(st.error().message().starts_with("error loading certificate and key - "));
    }
    t.Release();
  });
}

// A site's key pair is read off the loop. The rule's flows change only once
// it is read, so a removal of the same rule made meanwhile never leaves half
// of them behind (here a port-443 flow without its port-80 flow).
TEST_F(FlowTableTest, ASiteRemovedWhileItsKeyPairIsReadKeepsBothFlowsOrNone) {
  writeKeyPair("pair.example");
  auto rule = site("pair.example", [](auto& r) { withPair(r, "pair.example"); });
  auto table = std::make_shared<FlowTable>();
  onLoop(table, [&](Tunnel& t) -> Task<void> {
    auto accepted = testing::startTask(loop.executor(), t.AcceptHttp(rule));
    co_await testing::yieldLoop();  // the registration now waits for the worker pool
    EXPECT_TRUE(t.RemoveHttp(rule).has_value());
    auto st = co_await accepted->wait();
    EXPECT_TRUE(st.has_value());
    // The removal came while the key pair was read (both flows come once it
    // is read) or, on a slow loop, once the site was registered (both go):
    // never one flow without the other.
    const std::string flows = routeOf(*table, tcp("pair.example", 80)) + "," + routeOf(*table, tcp("pair.example", 443));
    EXPECT_TRUE(flows == "http,pair" || flows == "none,none") << flows;
    t.Release();
  });
}

TEST_F(FlowTableTest, RuleOperations) {
  auto table = std::make_shared<FlowTable>();
  onLoop(table, [&](Tunnel& t) -> Task<void> {
    auto empty = site("");
    auto updated = co_await t.UpdateHttp(empty);
    struct Case {
      const char* name;
      platform::Status status;
      std::string error;
    };
    const Case errors[] = {
        {"RemoveHttp of no rule", t.RemoveHttp(nullptr), "invalid (nil) http service argument"},
        {"RemoveHttp of an empty domain", t.RemoveHttp(site("")), "invalid http service (zero length domain)"},
        {"UpdateHttp of an empty domain", updated, "invalid http service (zero length domain)"},
        {"RemovePort of no rule", t.RemovePort(nullptr), "invalid (nil) port service argument"},
        {"RemovePort of port 0", t.RemovePort(port(0, "x", 1)), "invalid port (zero value)"},
        {"UpdatePort of port 0", t.UpdatePort(port(0, "x", 1)), "invalid port (zero value)"},
    };
    for (const auto& c : errors) {
      SCOPED_TRACE(c.name);
      CO_ASSERT_TRUE(!c.status.has_value());
      EXPECT_EQ(c.status.error().message(), c.error) << c.name;
    }

    // A site accepted twice still has one entry per flow; a site with its
    // port-80 flow only is removed without complaint.
    auto s = site("a.example", [](auto& r) { r.Destination = "127.0.0.1", r.TLS = 8443; });
    EXPECT_TRUE((co_await t.AcceptHttp(s)).has_value());
    EXPECT_TRUE((co_await t.AcceptHttp(s)).has_value());
    EXPECT_EQ(table->size(), 2u);
    auto bare = site("bare.example");
    EXPECT_TRUE((co_await t.AcceptHttp(bare)).has_value());
    EXPECT_EQ(table->size(), 3u);
    EXPECT_TRUE(t.RemoveHttp(s).has_value());
    EXPECT_TRUE(t.RemoveHttp(bare).has_value());
    EXPECT_EQ(table->size(), 0u);

    // An update re-points the flow; a removal of it leaves others alone.
    EXPECT_TRUE(t.AcceptPort(port(5000, "10.0.0.2", 22)).has_value());
    EXPECT_TRUE(t.AcceptPort(port(5001, "10.0.0.2", 23)).has_value());
    EXPECT_TRUE(t.UpdatePort(port(5000, "10.0.0.9", 2222)).has_value());
    EXPECT_EQ(routeOf(*table, tcp("", 5000)), "10.0.0.9:2222");
    EXPECT_TRUE(t.RemovePort(port(5000, "", 0)).has_value());
    EXPECT_EQ(routeOf(*table, tcp("", 5000)), "none");
    EXPECT_EQ(routeOf(*table, tcp("", 5001)), "10.0.0.2:23");

    // Removing a flow that another component registered closes its resolver.
    auto mine = std::make_shared<CountingResolver>();
    t.Add(tcp("", 7000), mine);
    EXPECT_TRUE(t.RemovePort(port(7000, "", 0)).has_value());
    EXPECT_EQ(mine->closes, 1);
  });
}

class FlowTableResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.start();
    ASSERT_TRUE(trace::Init(logs.str(), trace::kDebug).has_value());
  }
  platform::Loop loop;
  testing::TempDir logs;
};

TEST_F(FlowTableResolveTest, StreamsReachTheirFlowWithAccessLinesForRuleFlowsOnly) {
  auto table = std::make_shared<FlowTable>();
  auto rule = std::make_shared<CountingResolver>(), mgmt = std::make_shared<CountingResolver>();
  Tunnel(loop.executor(), table).Add(tcp("", 5000), rule);
  Tunnel(loop.executor(), table).Add(tcp("qrytide-client-management-api", -80), mgmt);

  struct Case {
    const char* name;
    Flow flow;
    std::string address;  // the visitor address the stream carries
    std::string reply;    // what the visitor reads
    std::string access;   // the access line it leaves, "" for none
  };
  const Case cases[] = {
      {"a rule's flow, with the visitor's address", tcp("", 5000), "203.0.113.7:4321", "served",
       "[203.0.113.7] tcp::5000"},
      {"a rule's flow without an address", tcp("", 5000), "", "served", "[0.0.0.0] tcp::5000"},
      {"the management flow leaves no access line", tcp("qrytide-client-management-api", -80), "", "served", ""},
      {"an unknown flow is closed", tcp("", 5999), "", "error: EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = readFile(logs.file("access.log"));
    loop.run([&]() -> Task<void> {
      auto ex = loop.executor();
      testing::PoolPairOptions options{.clientResolver = std::make_shared<Tunnel>(ex, table)};
      auto pair = co_await testing::PoolPair::overPipes(ex, options);
      CO_ASSERT_TRUE(pair.has_value());
      auto visitor = testing::openStream(ex, (*pair)->edge, c.flow.ID(), c.address);
      CO_ASSERT_TRUE(visitor.has_value());
      CO_ASSERT_TRUE(co_await testing::writeText(*visitor, "hello") == "ok");
      std::string got = co_await testing::readText(*visitor);
      if (got.starts_with("error: ")) got = "error: EOF";  // closed or refused: both end the visitor
      EXPECT_EQ(got, c.reply);
      co_await (*pair)->release();
    }());
    std::string added = readFile(logs.file("access.log")).substr(before.size());
    if (c.access.empty()) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.access + "\n"), std::string::npos) << added;
    }
  }
  EXPECT_EQ(rule->resolved, 2);
  EXPECT_EQ(mgmt->resolved, 1);
  std::string log = readFile(logs.file("trace.log"));
  EXPECT_NE(log.find("[DEBUG] no resolver for flow: " + std::to_string(tcp("", 5999).ID())), std::string::npos);
  EXPECT_NE(log.find("[WARN] no resolver for flow\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace qrytide::resolver
