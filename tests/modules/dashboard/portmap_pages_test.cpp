// The port-mapping pages of a self-hosted configuration: the list page and
// who may see it, the form's creates, replacements and messages, the port
// mapper's listeners following each save, and removal at the edge server.
#include <gtest/gtest.h>


#include "modules/service/port_mapper.h"
#include "platform/tcp.h"
#include "support/dashboard_stack.h"
#include "support/page_text.h"
#include "support/peer_process.h"
#include "support/text.h"

namespace qrytide::dashboard::portmap_pages_test {
namespace {

using platform::Task;
using testing::contains;
using testing::notice;

// The edge server's calls for releasing and requesting a relay. The removal test compares them in
// order, as an edit needs both and a removal only the first.
constexpr const char* kDrop = "/api/v1.0/relay/drop";
constexpr const char* kMake = "/api/v1.0/relay/make";

using M = wirlet::PortMapRule;

// Runs the pages with a real port mapper that shares the test's configuration and loop, so a saved
// form can be checked by connecting to the local port as well as by reading the configuration.
class DashboardPortmaps : public testing::DashboardStack {
 protected:
  DashboardPortmaps() {
    // A managed configuration is redirected away from the list page, so the tests begin with a
    // self-hosted one.
    editConfig = [](Configuration& c) { c.Unmanaged = true; };
    editAPI = [this](service::API& a) {
      // The tunnel and the configuration are given to the mapper before Start, and the API
      // receives it last, already running. The fixture keeps its own reference to query the
      // listeners and shut them down.
      mapper = std::make_shared<service::PortMapper>(loop.executor());
      mapper->Tun = tun;
      (void)mapper->Init(&config);
      (void)mapper->Start();
      a.PortMapper = mapper;
    };
  }
  void TearDown() override {
    // The mapper works on the loop's executor, so its listeners are closed before the base class
    // takes the stack down.
    onLoop([&] { return mapper->Shutdown(); });
    DashboardStack::TearDown();
  }

  // Returns copies of the rules, not the shared pointers, so that tests compare by value and a
  // rule replaced later doesn't change an earlier result.
  std::vector<M> mappings() {
    return onLoop([&] {
      std::vector<M> out;
      for (const auto& m : config.PortMappings) out.push_back(*m);
      return out;
    });
  }
  // Puts a mapping straight into the configuration, past the form and its checks. It makes no call
  // to the mapper, so tests of listeners post the form instead.
  void store(M m) {
    onLoop([&] {
      config.PortMappings.push_back(std::make_shared<const M>(m));
      return true;
    });
  }
  std::vector<std::string> relayPaths() {
    return onLoop([&] { return edge->relayPaths(); });
  }
  std::vector<std::string> listening() {
    return onLoop([&] { return mapper->Addresses(); });
  }
  // Whether a connection to the local port is accepted.
  bool accepts(int port) {
    return loop.run([](int port) -> Task<bool> {
      // A refusal and a timeout of two seconds both count as not accepted. Success only proves
      // that the local port is open; it says nothing about a tunnel session.
      auto c = co_await platform::dialTcp("127.0.0.1:" + std::to_string(port), std::chrono::seconds(2));
      if (c) (void)(*c)->close();
      co_return c.has_value();
    }(port));
  }

  std::shared_ptr<service::PortMapper> mapper;
};

TEST_F(DashboardPortmaps, ListPageOnlyForValidSelfHostedConfigurations) {
  auto empty = send("/portmap");
  ASSERT_EQ(empty.status, 200);
  const std::string listTexts[] = {"<title>Quarrytide - Port Mapping</title>", "Server Information:", config.ServerHost,
                                "<a href=\"/portmap\" class=\"is-active\">Port Mapping</a>", "href=\"/portmap/update\"",
                                "No rules for Port Mapping"};
  for (const auto& text : listTexts) {
    EXPECT_TRUE(contains(empty.body, text)) << text;
  }
  // The two mappings complement each other: this one has a label with markup, which must come out
  // escaped, and the HTTP flag but no caching. The next has caching but neither label nor flag.
  store({.ListenPort = 15432, .DstPort = 5432, .Destination = "db.lan", .Transport = "tcp", .Label = "<b>DB</b>",
         .HTTP = true});
  store({.ListenPort = 18080, .DstPort = 80, .Destination = "web.lan", .Transport = "tcp",
         .Cache = wirlet::CacheOpts{.MaxAge = 60}});
  auto page = send("/portmap").body;
  for (std::string_view text : {"&lt;b&gt;DB&lt;/b&gt;", "href=\"/portmap/update/15432\"", "tcp:db.lan:5432",
                                "tcp:web.lan:80", "name=\"listenPort\" value=\"18080\"",
                                "name=\"action\" value=\"remove\"", "Remove Port-Mapping"}) {
    EXPECT_TRUE(contains(page, text)) << text;
  }
  // A label, the HTTP flag and the caching options per row.
  EXPECT_TRUE(contains(page, "<span class=\"has-text-wrap map-label\">--</span>"));
  // Two rows with two flag cells each: the first shows a check for HTTP and a minus for caching,
  // the second the reverse, which makes two of each icon.
  EXPECT_EQ(testing::occurrences(page, "fa-check"), 2u);
  EXPECT_EQ(testing::occurrences(page, "fa-minus"), 2u);
  EXPECT_FALSE(contains(page, "No rules for Port Mapping"));

  // With undo false, change breaks the one condition under test; with true it restores it, so the
  // cases don't affect each other.
  struct Case {
    const char* name;
    void (*change)(Configuration&, bool undo);
    const char* location;
  };
  // A managed configuration leads to the start page, while one without a server key isn't valid
  // and leads to the configuration page.
  const Case cases[] = {
      {"managed", [](Configuration& c, bool undo) { c.Unmanaged = undo; }, "/"},
      {"not valid", [](Configuration& c, bool undo) { c.ServerKey = undo ? "tunnel-key" : ""; }, "/config/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&] {
      c.change(config, false);
      return true;
    });
    auto r = send("/portmap");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), c.location);
    onLoop([&] {
      c.change(config, true);
      return true;
    });
  }
  // With both conditions restored the list is served again, so the redirects came from the changes
  // alone.
  EXPECT_EQ(send("/portmap").status, 200);
}

TEST_F(DashboardPortmaps, FormCreatesReplacesAndShowsItsMessages) {
  // No port, an empty one and a port that no mapping has all give the empty create form, not an
  // error.
  for (const char* path : {"/portmap/update", "/portmap/update/", "/portmap/update/999"}) {
    auto form = send(path);
    ASSERT_EQ(form.status, 200) << path;
    for (std::string_view text : {"Create Rule", "Create a new port mapping rule on the client side.",
                                  "name=\"listenPort\" value=\"0\"", "name=\"destPort\" value=\"0\"",
                                  "Indicates that the mapped traffic is HTTP", "href=\"/portmap\">Cancel"}) {
      EXPECT_TRUE(contains(form.body, text)) << path << ": " << text;
    }
    // This field carries the mapping's old port and marks the form as an edit, so a create form
    // must not have it.
    EXPECT_FALSE(contains(form.body, "origListenPort")) << path;
  }
  EXPECT_EQ(send("/portmap/update", "PUT", "x=1").status, 400);

  // The mapper really binds these ports, so they must be free on the machine running the test.
  const int first = testing::freePort(), second = testing::freePort();
  const std::string p1 = std::to_string(first), p2 = std::to_string(second);
  // Taken as posted: no case change, the box counts when not empty.
  auto reply = send("/portmap/update", "POST",
                    "listenPort=" + p1 + "&label=Postgres&transport=tcp&destination=Db.LAN&destPort=5432x&http=on");
  EXPECT_EQ(reply.location(), "/portmap") << reply.body;
  // "5432x" is stored as 5432: the digits in front count and the rest is dropped. The host keeps
  // its capitals.
  EXPECT_EQ(mappings(), (std::vector<M>{{.ListenPort = first, .DstPort = 5432, .Destination = "Db.LAN",
                                         .Transport = "tcp", .Label = "Postgres", .HTTP = true}}));
  EXPECT_TRUE(contains(saved(), "\"destination\": \"Db.LAN\""));
  // The port mapper listens on the saved mapping at once.
  EXPECT_EQ(listening(), std::vector<std::string>{"0.0.0.0:" + p1});
  // The port is open although the tunnel was never started.
  EXPECT_TRUE(accepts(first));

  auto edit = send("/portmap/update/" + p1).body;
  for (std::string_view text : {"Edit Rule", "Edit an existing port mapping rule.",
                                "name=\"origListenPort\" value=\"" , "value=\"tcp\" selected", "name=\"http\" checked",
                                "value=\"Postgres\""}) {
    EXPECT_TRUE(contains(edit, text)) << text;
  }

  // The same listen port replaces the mapping; its caching options stay.
  onLoop([&] {
    // Stored rules are const and shared, so a changed copy takes the old one's place.
    auto cached = *config.PortMappings[0];
    cached.Cache = wirlet::CacheOpts{.MaxAge = 30};
    config.PortMappings[0] = std::make_shared<const M>(cached);
    return true;
  });
  reply = send("/portmap/update", "POST",
               "origListenPort=" + p1 + "&listenPort=" + p1 + "&transport=tcp&destination=db2.lan&destPort=5433");
  EXPECT_EQ(reply.location(), "/portmap");
  // The post had no label and no http field, so both are cleared. Caching isn't part of the post
  // either, yet it is carried over from the old mapping.
  const M replaced{.ListenPort = first, .DstPort = 5433, .Destination = "db2.lan", .Transport = "tcp",
                   .Cache = wirlet::CacheOpts{.MaxAge = 30}};
  EXPECT_EQ(mappings(), std::vector<M>{replaced});

  // A new listen port moves the mapping: one mapping, the old port closed.
  reply = send("/portmap/update", "POST",
               "origListenPort=" + p1 + "&listenPort=" + p2 + "&transport=tcp&destination=db2.lan&destPort=5433");
  EXPECT_EQ(reply.location(), "/portmap");
  M moved = replaced;
  moved.ListenPort = second;
  EXPECT_EQ(mappings(), std::vector<M>{moved});
  EXPECT_EQ(listening(), std::vector<std::string>{"0.0.0.0:" + p2});
  EXPECT_TRUE(accepts(second));
  // Without this a move could leave the old listener running beside the new one.
  EXPECT_FALSE(accepts(first));

  // An invalid post shows what was typed with the four messages.
  const std::string before = saved();
  // Four fields are wrong, but the label is acceptable and only tests escaping: it decodes to
  // "<b>x". The original port is sent along, so the answer must still be the edit form.
  auto invalid = send("/portmap/update", "POST",
                      "origListenPort=" + p2 + "&listenPort=0&label=%3Cb%3Ex&transport=&destination=&destPort=-1");
  ASSERT_EQ(invalid.status, 200);
  const std::pair<const char*, const char*> messages[] = {
      {"listenPort", "Invalid listening port, must be greater than 0"},
      {"transport", "Invalid transport, must be specified"},
      {"destination", "Invalid destination, must be a hostname or IP address"},
      {"destPort", "Invalid destination port, must be greater than 0"},
  };
  for (auto [field, message] : messages) EXPECT_EQ(notice(invalid.body, field), message) << field;
  // Exactly four, so the label gets no message of its own.
  EXPECT_EQ(testing::noticeCount(invalid.body), 4u);
  for (std::string_view text : {"value=\"&lt;b&gt;x\"", "name=\"destPort\" value=\"-1\"", "Edit Rule",
                                "name=\"origListenPort\" value=\""}) {
    EXPECT_TRUE(contains(invalid.body, text)) << text;
  }
  // A rejected post changes neither the configuration in memory nor the saved file.
  EXPECT_EQ(mappings(), std::vector<M>{moved});
  EXPECT_EQ(saved(), before);
  // Stopped: the edge server heard of none of it.
  EXPECT_TRUE(relayPaths().empty());
}

TEST_F(DashboardPortmaps, RemovalAsksTheEdgeServerFirst) {
  const int port = testing::freePort();
  const std::string p = std::to_string(port);
  ASSERT_EQ(send("/portmap/update", "POST", "listenPort=" + p + "&transport=tcp&destination=db.lan&destPort=5432")
                .location(),
            "/portmap");
  EXPECT_EQ(send("/portmap/remove").status, 400);
  // Removing a port that no mapping has just returns to the list, and the edge server isn't asked.
  EXPECT_EQ(send("/portmap/remove", "POST", "listenPort=1&action=remove").location(), "/portmap");
  EXPECT_TRUE(onLoop([&] { return edge->paths().empty(); }));

  // No session at all: the drop fails and the mapping stays.
  auto refused = send("/portmap/remove", "POST", "listenPort=" + p + "&action=remove");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(contains(refused.body, "wirlet default client is invalid (nil)")) << refused.body;
  // The drop comes before any local change, so when it fails both the rule and its listener are
  // still there.
  EXPECT_EQ(mappings().size(), 1u);
  EXPECT_TRUE(accepts(port));

  // Started: an edit drops and makes the relay, a removal drops it and the
  // local port closes.
  ASSERT_TRUE(startTunnel());
  // Counted after the start, so that relay calls made until then are left out; the comparison
  // below begins at this index.
  auto before = relayPaths().size();
  ASSERT_EQ(send("/portmap/update", "POST",
                 "origListenPort=" + p + "&listenPort=" + p + "&transport=tcp&destination=db.lan&destPort=5433")
                .location(),
            "/portmap");
  auto paths = relayPaths();
  // The drop must come first and the make second, even though the listen port stays the same.
  EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
            (std::vector<std::string>{kDrop, kMake}));
  // Moves the mark past the edit's calls, so the next slice holds only those of the removal.
  before = paths.size();
  EXPECT_EQ(send("/portmap/remove", "POST", "listenPort=" + p + "&action=remove").location(), "/portmap");
  paths = relayPaths();
  EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
            (std::vector<std::string>{kDrop}));
  EXPECT_TRUE(mappings().empty());
  EXPECT_FALSE(contains(saved(), "db.lan"));
  EXPECT_TRUE(listening().empty());
  EXPECT_FALSE(accepts(port));
}

}  // namespace
}  // namespace qrytide::dashboard::portmap_pages_test
