/*
 * Drives the client tunnel against a scripted edge server, with each test body running as a
 * coroutine on the fixture's loop. A test sets the edge's script, calls the tunnel, then checks
 * both what came back and what the edge recorded in its requests. Calls that need a session come
 * after Auth, because the session travels as a cookie held in the tunnel's jar. The script stays
 * as last set, so later steps in a test build on earlier ones.
 */
#include "wirlet/client/tunnel.h"

#include <gtest/gtest.h>

#include "fakes/edge.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/stream_io.h"

namespace qrytide::wirlet::client {
namespace {

using namespace std::chrono_literals;
using fakes::FakeEdge;
using platform::Loop;
using platform::Task;
using testing::readText;

class TunnelTest : public ::testing::Test {
 protected:
  // The loop must be running before a body is handed to run(), and the edge is started on its
  // executor as well.
  void SetUp() override { loop.start(); }
  // The default client is shared by the whole process. Clearing it keeps a client set in one test
  // from reaching the next, and the logout test relies on finding none.
  void TearDown() override { SetDefaultClient(nullptr); }

  std::shared_ptr<FakeEdge> startEdge(bool tls = true) {
    auto e = FakeEdge::start(loop.executor(), {.tls = tls});
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
    return *e;
  }
  // Returns the task's result, so the calling test thread waits here until the coroutine has
  // finished.
  template <class T>
  T run(Task<T> t) {
    return loop.run(std::move(t));
  }
  Loop loop;
};

TEST_F(TunnelTest, RotateURIWrapsAndInfoMovesOnToAServerThatAnswers) {
  // The lambda is a temporary and the coroutine reaches its captures through it. That is sound
  // because the temporary lives to the end of this full expression, and run() returns only once
  // the task is done.
  run([&]() -> Task<void> {
    auto a = startEdge(), b = startEdge();
    a->script.infoError = "down for 100% maintenance";
    auto t = newTunnelWithURIs({a->uri(), b->uri()}, true, false);
    // Coroutine bodies use the CO_ASSERT form because gtest's own ASSERT macros leave with a plain
    // return, which a coroutine may not contain.
    CO_ASSERT_TRUE(t.has_value());
    EXPECT_EQ((*t)->URI(), a->uri());

    auto info = co_await (*t)->Info();
    CO_ASSERT_TRUE(!info.has_value());
    EXPECT_EQ(info.error().message(), "down for 100% maintenance");  // verbatim, never a format
    // A failed Info does not move on by itself; the caller has to rotate. With two URIs, an extra
    // hidden step would have brought the tunnel back to a here instead of b.
    EXPECT_TRUE((*t)->RotateURI());
    EXPECT_EQ((*t)->URI(), b->uri());
    auto again = co_await (*t)->Info();
    EXPECT_TRUE(again.has_value()) << again.error().message();
    // The list holds exactly one path, so the failed call to a was not repeated against b behind
    // the caller's back.
    EXPECT_EQ(b->paths(), std::vector<std::string>{"/api/v1.0/info"});
    // A call without a body still sends one: JSON null and the encoder's closing newline.
    EXPECT_EQ(b->requests[0].body, "null\n");

    // From the last of two URIs the next step is the first again, and wrapping still returns true.
    EXPECT_TRUE((*t)->RotateURI());
    EXPECT_EQ((*t)->URI(), a->uri());
    EXPECT_TRUE((*t)->RotateURI());
    EXPECT_EQ((*t)->URI(), b->uri());
    // With a single URI, rotation also reports true and stays where it is, so the result does not
    // tell a caller that the server changed.
    auto one = newTunnelWithURIs({a->uri()}, true, false);
    EXPECT_TRUE((*one)->RotateURI());
    EXPECT_EQ((*one)->URI(), a->uri());
  }());
}

TEST_F(TunnelTest, AuthStoresTheGrantOrClearsItOnARefusal) {
  run([&]() -> Task<void> {
    auto edge = startEdge();
    TunSession prev{.Host = "old.edge.test", .Client = {.Version = "1.0.0", .OS = "linux"}};
    edge->script.poolSize = 4;
    edge->script.previous = prev;
    auto t = *newTunnelWithURIs({edge->uri()}, true, false);

    auto ok = co_await t->Auth("tunnel-key", "2.0.0", "linux", "mips", true, false);
    EXPECT_TRUE(ok.status) << ok.status.error().message();
    CO_ASSERT_TRUE(ok.reply.has_value());
    // Auth stores the grant in the tunnel itself as well as returning the reply, so later code can
    // read the limit without keeping the reply.
    EXPECT_EQ(t->MaxPoolSize, 4);
    CO_ASSERT_TRUE(t->Previous.has_value());
    EXPECT_EQ(t->Previous->Host, "old.edge.test");
    // Pins the order of the two trailing flags: the true passed to Auth arrives as updated, the
    // false as dashboard.
    EXPECT_EQ(edge->requests.back().body,
              "{\"key\":\"tunnel-key\",\"version\":\"2.0.0\",\"os\":\"linux\",\"arch\":\"mips\",\"updated\":true,"
              "\"dashboard\":false}\n");
    auto in = co_await t->IsAuth();
    EXPECT_TRUE(in.has_value() && *in);

    struct Case {
      const char* name;
      std::string key, refusal;
      bool bandwidth;
      std::string error;
    };
    // The first case sends a key the edge does not accept, the second a good key with a scripted
    // refusal. The percent sign in the second must reach the error text unchanged.
    const std::vector<Case> refusals = {
        {"wrong key", "other-key", "", false, "invalid tunnel key"},
        {"quota used", "tunnel-key", "bandwidth 100% used", true, "bandwidth 100% used"},
    };
    // No login succeeds between the cases. The first is therefore the one that shows 4 channels
    // and a previous session being cleared; the second shows that they stay cleared.
    for (const auto& c : refusals) {
      SCOPED_TRACE(c.name);
      edge->script.authRefusal = c.refusal;
      edge->script.bandwidthUsed = c.bandwidth;
      auto no = co_await t->Auth(c.key, "2.0.0", "linux", "mips", false, false);
      CO_ASSERT_TRUE(!no.status);
      EXPECT_EQ(no.status.error().message(), c.error);
      // A refusal gives both an error in status and the decoded reply, which lets the caller tell
      // used-up bandwidth from a bad key without parsing the message.
      CO_ASSERT_TRUE(no.reply.has_value());
      EXPECT_FALSE(no.reply->Status);
      EXPECT_EQ(no.reply->MaxBandwidth, c.bandwidth);
      EXPECT_EQ(t->MaxPoolSize, 0);
      EXPECT_FALSE(t->Previous.has_value());
      // The login reset the jar first: the old session cookie is gone.
      auto gone = co_await t->IsAuth();
      EXPECT_TRUE(gone.has_value() && !*gone);
    }

    // A grant of 0 channels is stored as it came.
    edge->script.authRefusal.clear();
    edge->script.poolSize = 0;
    auto zero = co_await t->Auth("tunnel-key", "2.0.0", "linux", "mips", false, false);
    EXPECT_TRUE(zero.status);
    // Zero is also what a refusal leaves behind, so status has to be checked to tell the two
    // apart.
    EXPECT_EQ(t->MaxPoolSize, 0);
  }());
}

TEST_F(TunnelTest, SessionCallsSendTheirBodiesAndJudgeTheirReplies) {
  run([&]() -> Task<void> {
    auto edge = startEdge();
    auto t = *newTunnelWithURIs({edge->uri()}, true, false);
    CO_ASSERT_TRUE((co_await t->Auth("tunnel-key", "2.0.0", "linux", "amd64", false, true)).status);

    // Without a wish list the request is a GET and the choice of port is left to the edge; with
    // one it becomes a POST.
    auto any = co_await t->AllocatePort();
    CO_ASSERT_TRUE(any.has_value());
    EXPECT_TRUE(any->Status);
    EXPECT_EQ(edge->requests.back().method, "GET");
    EXPECT_EQ(edge->requests.back().body, "null\n");
    // Two candidates go in, but the body checked below carries just the first, 2200.
    std::vector<int> two{2200, 2300};
    auto chosen = co_await t->AllocatePort(two);
    CO_ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->Port, 2200);
    EXPECT_EQ(edge->requests.back().method, "POST");
    EXPECT_EQ(edge->requests.back().body, "{\"port\":2200}\n");
    PortRequest port{.Port = 2200};
    auto released = co_await t->ReleasePort(port);
    EXPECT_TRUE(released.has_value() && released->Status);

    RelayRequest rules;
    rules.Ports.push_back({.Port = 2200, .Destination = "127.0.0.1", .DstPort = 22});
    auto made = co_await t->MakeRelay(rules);
    CO_ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->Status);
    CO_ASSERT_TRUE(made->Ports.size() == 1);
    EXPECT_EQ(made->Ports[0].Port, 2200);
    // A refused relay is the caller's to judge: a reply, no error.
    edge->script.relayStatus = false;
    auto refused = co_await t->MakeRelay(rules);
    CO_ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->Status);

    auto alive = co_await t->KeepAlive();
    EXPECT_TRUE(alive.has_value()) << alive.error().message();
    // An empty hostname is still written as a key, not left out.
    auto edited = co_await t->EditTunnel("box", "");
    EXPECT_TRUE(edited.has_value());
    EXPECT_EQ(edge->requests.back().body, "{\"Name\":\"box\",\"hostname\":\"\"}\n");
    auto releases = co_await t->ClientReleases();
    EXPECT_TRUE(releases.has_value() && releases->empty());
  }());
}

TEST_F(TunnelTest, LogoutEmptiesTheJarWhateverTheEdgeAnswers) {
  run([&]() -> Task<void> {
    auto edge = startEdge();
    auto t = *newTunnelWithURIs({edge->uri()}, true, false);
    CO_ASSERT_TRUE((co_await t->Auth("tunnel-key", "2.0.0", "linux", "amd64", false, false)).status);
    EXPECT_EQ(edge->sessions(), 1u);
    auto out = co_await t->Logout();
    EXPECT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(edge->sessions(), 0u);

    // Log in again, then let the edge refuse the logout: the jar is emptied
    // all the same, so the next call carries no session cookie.
    CO_ASSERT_TRUE((co_await t->Auth("tunnel-key", "2.0.0", "linux", "amd64", false, false)).status);
    // The edge forgets the session while the client still holds its cookie, which is what makes
    // the next logout fail.
    edge->dropSessions();
    auto refused = co_await t->Logout();
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_EQ(refused.error().message(), "session not authenticated");
    // The result is ignored on purpose: the call is made so that the edge records which cookie the
    // client sends.
    co_await t->KeepAlive();
    EXPECT_EQ(edge->requests.back().cookie, "");

    // An absent client.
    auto none = co_await Logout(DefaultClient());
    CO_ASSERT_TRUE(!none.has_value());
    EXPECT_EQ(none.error().message(), "wirlet client invalid (nil) pointer");
    auto login = co_await Auth(nullptr, "k", "v", "linux", "amd64", false, false);
    // The free functions report a null client as an error value that can be matched with is(),
    // while Reset below treats it as success.
    EXPECT_TRUE(!login.status && login.status.error().is(ErrInvalidClient()));
    EXPECT_TRUE(co_await Reset(nullptr));
  }());
}

TEST_F(TunnelTest, PoolConnectHandsOverTheChannelOrReportsWhyNot) {
  run([&]() -> Task<void> {
    auto edge = startEdge();
    // These bytes follow the edge's reply, so they can arrive together with it. Reading them from
    // the channel shows that connecting does not swallow data beyond the reply.
    edge->script.afterReply = "FIRST-FRAME";
    auto t = *newTunnelWithURIs({edge->uri()}, true, false);

    // Without a session the edge refuses the channel.
    auto anonymous = co_await t->PoolConnect();
    CO_ASSERT_TRUE(!anonymous.has_value());
    EXPECT_TRUE(anonymous.error().is(ErrDataConnRefused())) << anonymous.error().message();

    CO_ASSERT_TRUE((co_await t->Auth("tunnel-key", "2.0.0", "linux", "amd64", false, false)).status);
    auto channel = co_await t->PoolConnect();
    CO_ASSERT_TRUE(channel.has_value());
    EXPECT_EQ(co_await readText(*channel), "FIRST-FRAME");
    // Two attempts were made but one channel was opened: the anonymous attempt left none behind.
    EXPECT_EQ(edge->channels.size(), 1u);
    EXPECT_TRUE(edge->requests.back().cookie.starts_with(std::string(fakes::kEdgeSessionCookie) + "="));
    (*channel)->close();

    // The session is still valid here, so the refusal comes from the status alone.
    edge->script.dataChannelStatus = 403;
    auto refused = co_await t->PoolConnect();
    CO_ASSERT_TRUE(!refused.has_value());
    EXPECT_TRUE(refused.error().is(ErrDataConnRefused()));

    // A silent edge ends at the set-up limit instead of holding the caller.
    edge->script.dataChannelStatus = 200;
    edge->script.dataChannelSilent = true;
    auto silent = co_await t->PoolConnect(300ms);
    CO_ASSERT_TRUE(!silent.has_value());
    EXPECT_TRUE(silent.error().is(platform::TimeoutError())) << silent.error().message();
    // A timeout must stay distinct from a refusal, so that callers can treat a slow edge
    // differently from one that said no.
    EXPECT_FALSE(silent.error().is(ErrDataConnRefused()));
    edge->close();
  }());
}

}  // namespace
}  // namespace qrytide::wirlet::client
