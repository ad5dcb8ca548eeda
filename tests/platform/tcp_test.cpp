#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/dns.h"

#include "support/async.h"
#include "support/silent_listener.h"
#include "support/stream_io.h"

namespace qrytide::platform {
namespace {

using namespace std::chrono_literals;
using testing::SilentListener;
using testing::sleepFor;
using testing::startTask;
using testing::yieldLoop;
using testing::readText;
using testing::writeText;


TEST(HostPort, SplitAndJoin) {
  struct Case {
    std::string_view address, host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"example.com:", "example.com", "", ""},
      {":8080", "", "8080", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:443", "", "", "address ::1:443: too many colons in address"},
      {"[::1:443", "", "", "address [::1:443: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.address;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
    EXPECT_EQ(joinHostPort(r->first, r->second), c.address);
  }
}

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override { loop.start(); }

  // A loopback listener and one connection through it: both of its ends.
  struct Connected {
    std::unique_ptr<TcpListener> listener;
    StreamPtr client, server;
  };
  Task<Connected> connected() {
    auto listener = std::move(*listenTcp(loop.executor(), "127.0.0.1:0"));
    auto accepted = startTask(loop.executor(), listener->accept());
    auto client = *co_await dialTcp(listener->address(), 2s);
    auto server = *co_await accepted->wait();
    co_return Connected{std::move(listener), client, server};
  }

  Loop loop;
};

TEST_F(TcpTest, EchoWithHalfCloseAndAddresses) {
  struct Case {
    std::string_view host;  // listened on
    std::string_view dial;  // the host dialled; empty names this machine
  };
  for (auto [host, dial] : {Case{"127.0.0.1", "127.0.0.1"}, Case{"[::1]", "[::1]"}, Case{"127.0.0.1", ""},
                            Case{"127.0.0.1", "localhost"}}) {
    SCOPED_TRACE(fmt::format("{} via {:?}", host, dial));
    loop.run([&]() -> Task<void> {
      auto l = listenTcp(loop.executor(), fmt::format("{}:0", host));
      CO_ASSERT_TRUE(l);
      auto listener = std::move(*l);
      EXPECT_EQ(listener->address(), fmt::format("{}:{}", host, listener->port()));
      auto accepted = startTask(loop.executor(), listener->accept());
      auto c = co_await dialTcp(fmt::format("{}:{}", dial, listener->port()), 2s);
      CO_ASSERT_TRUE(c);
      auto client = *c;
      auto s = co_await accepted->wait();
      CO_ASSERT_TRUE(s);
      auto server = *s;
      EXPECT_EQ(client->remoteAddress(), listener->address());
      EXPECT_EQ(server->remoteAddress(), client->localAddress());

      EXPECT_TRUE(co_await client->write("ping"));
      EXPECT_TRUE(client->canCloseWrite());
      EXPECT_TRUE(client->closeWrite());
      EXPECT_EQ(co_await readText(server), "ping");
      EXPECT_EQ(co_await readText(server), "error: EOF");
      // The other direction still works after the half-close.
      EXPECT_TRUE(co_await server->write("pong"));
      EXPECT_EQ(co_await readText(client), "pong");
      server->close();
      EXPECT_EQ(co_await readText(client), "error: EOF");
    }());
  }
}

TEST_F(TcpTest, DeadlineCloseAndAcceptAfterClose) {
  loop.run([&]() -> Task<void> {
    auto [listener, client, server] = co_await connected();

    // A deadline set while the read waits ends it with a timeout; a later
    // deadline lets the next read through.
    auto r = startTask(loop.executor(), readText(client));
    co_await yieldLoop(3);
    client->setReadDeadline(std::chrono::steady_clock::now() + 20ms);
    EXPECT_EQ(co_await r->wait(), "error: i/o timeout");
    client->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(co_await server->write("after"));
    EXPECT_EQ(co_await readText(client), "after");

    // Close from another task wakes a pending read with the closed error.
    auto r2 = startTask(loop.executor(), readText(client));
    co_await yieldLoop(3);
    asio::co_spawn(loop.executor(), [client]() -> Task<void> {
      client->close();
      co_return;
    }, asio::detached);
    EXPECT_EQ(co_await r2->wait(), "error: use of closed network connection");
    EXPECT_EQ(co_await readText(client), "error: use of closed network connection");

    auto pendingAccept = startTask(loop.executor(), listener->accept());
    co_await yieldLoop(3);
    listener->close();
    auto a = co_await pendingAccept->wait();
    CO_ASSERT_TRUE(!a);
    EXPECT_TRUE(a.error().is(ClosedError()));
  }());
}

// Bytes already on a socket are read without waiting, yet a reader that
// always finds bytes still lets the loop run other work now and then, and a
// passed deadline wins over ready bytes.
TEST_F(TcpTest, ReadyBytesAreReadAtOnceButTheLoopStillRuns) {
  loop.run([&]() -> Task<void> {
    auto [listener, client, server] = co_await connected();
    CO_ASSERT_TRUE(co_await server->write(std::string(1000, 'x')));
    co_await sleepFor(20ms);  // all of it has arrived

    client->setReadDeadline(std::chrono::steady_clock::now() - 1ms);
    EXPECT_EQ(co_await readText(client, 1), "error: i/o timeout");
    client->setReadDeadline(kNoDeadline);

    int ran = 0;
    asio::post(loop.executor(), [&] { ++ran; });
    std::vector<std::byte> one(1);
    int reads = 0;
    while (ran == 0 && reads < 100) {
      auto n = co_await client->read(one);
      CO_ASSERT_TRUE(n);
      ++reads;
    }
    EXPECT_EQ(ran, 1);
    EXPECT_GT(reads, 1);   // the first reads took no trip through the loop
    EXPECT_LE(reads, 17);  // but the posted work did not wait long
  }());
}

// Gathered writes that find room go out at once. A writer that loops on
// tryWriteNowGather is sent to the loop's operation after a run of such
// answers, so that other work runs; tryWriteAgainGather, for a caller that
// waits elsewhere between its writes, is never turned away for that.
TEST_F(TcpTest, GatheredWritesGoOutAtOnceAndOnlyALoopOfThemIsHeldBack) {
  loop.run([&]() -> Task<void> {
    auto [listener, client, server] = co_await connected();
    std::string a = "ab", b = "cd";
    const std::vector<asio::const_buffer> bufs = {asio::buffer(a), asio::buffer(b)};
    int now = 0;
    while (now < 100 && client->tryWriteNowGather(bufs)) ++now;
    EXPECT_GT(now, 1);
    EXPECT_LE(now, 16);
    for (int i = 0; i < 100; ++i) {
      auto put = client->tryWriteAgainGather(bufs);
      CO_ASSERT_TRUE(put);
      CO_ASSERT_TRUE(!put->first);
      EXPECT_EQ(put->second, 4u);
    }
    client->close();
    std::string got;
    std::vector<std::byte> buf(1024);
    for (;;) {
      auto n = co_await server->read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::string want;
    for (int i = 0; i < now + 100; ++i) want += "abcd";
    EXPECT_EQ(got, want);
  }());
}

// A scatter read fills its buffers in order, whether the bytes are there
// already or come while it waits, and ends with EOF as read does.
TEST_F(TcpTest, ScatterReadFillsBuffersInOrder) {
  loop.run([&]() -> Task<void> {
    auto [listener, client, server] = co_await connected();
    EXPECT_TRUE(client->canReadScatter());

    std::string a(3, '.'), b(4, '.'), c(5, '.');
    const std::vector<asio::mutable_buffer> bufs = {asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    CO_ASSERT_TRUE(co_await server->write("abcdefghij"));
    co_await sleepFor(20ms);  // there already
    auto n = co_await client->readScatter(bufs);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
    EXPECT_EQ(a + b + c, "abcdefghij..");

    // Nothing there yet: the read waits for the bytes.
    auto waiting = startTask(loop.executor(), client->readScatter(bufs));
    co_await yieldLoop(3);
    CO_ASSERT_TRUE(co_await server->write("0123456789ABCDEF"));
    n = co_await waiting->wait();
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(std::string("0123456789AB").substr(0, *n), (a + b + c).substr(0, *n));
    std::string rest = (a + b + c).substr(0, *n);
    while (rest.size() < 16) {
      auto more = co_await client->readScatter(bufs);
      CO_ASSERT_TRUE(more);
      rest += (a + b + c).substr(0, *more);
    }
    EXPECT_EQ(rest, "0123456789ABCDEF");

    server->close();
    n = co_await client->readScatter(bufs);
    CO_ASSERT_TRUE(!n);
    EXPECT_TRUE(n.error().is(ErrorKind::eof));
  }());
}

// A connection accepted for another loop belongs to that loop: its reads,
// writes and deadlines run there while the listener stays on its own.
TEST_F(TcpTest, AcceptOnHandsTheConnectionToTheGivenLoop) {
  Loop other;
  other.start();
  StreamPtr client, server;
  loop.run([&]() -> Task<void> {
    auto listener = std::move(*listenTcp(loop.executor(), "127.0.0.1:0"));
    auto accepted = startTask(loop.executor(), listener->acceptOn(other.executor()));
    client = *co_await dialTcp(listener->address(), 2s);
    auto s = co_await accepted->wait();
    CO_ASSERT_TRUE(s);
    server = *s;
    EXPECT_TRUE(co_await client->write("ping"));
  }());
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->get_executor() == other.executor());
  other.run([&]() -> Task<void> {
    EXPECT_EQ(co_await readText(server), "ping");
    EXPECT_TRUE(co_await server->write("pong"));
    server->setReadDeadline(std::chrono::steady_clock::now() + 20ms);
    EXPECT_EQ(co_await readText(server), "error: i/o timeout");
    server->close();
  }());
  loop.run([&]() -> Task<void> {
    EXPECT_EQ(co_await readText(client), "pong");
    EXPECT_EQ(co_await readText(client), "error: EOF");
  }());
}

// A read started right after tryReadAgain found the socket empty waits for
// readiness instead of trying the socket again: it still gets the bytes that
// come later, its deadline and the end of the stream.
TEST_F(TcpTest, ReadAfterAnEmptyTryReadAgainWaitsForWhatComes) {
  loop.run([&]() -> Task<void> {
    auto [listener, client, server] = co_await connected();
    std::string buf(16, '.');
    std::optional<std::string> got;
    auto startRead = [&] {
      got.reset();
      EXPECT_FALSE(client->tryReadAgain(asio::buffer(buf)));
      client->async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
        got = ec ? "error: " + toError(ec).message() : buf.substr(0, n);
      });
    };
    auto result = [&]() -> Task<std::string> {
      for (int i = 0; i < 5000 && !got; ++i) co_await sleepFor(1ms);
      co_return got.value_or("still waiting");
    };

    startRead();
    co_await yieldLoop(3);
    CO_ASSERT_TRUE(co_await server->write("later"));
    EXPECT_EQ(co_await result(), "later");

    client->setReadDeadline(std::chrono::steady_clock::now() + 20ms);
    startRead();
    EXPECT_EQ(co_await result(), "error: i/o timeout");
    client->setReadDeadline(kNoDeadline);

    startRead();
    co_await yieldLoop(3);
    server->close();
    EXPECT_EQ(co_await result(), "error: EOF");
  }());
}

TEST_F(TcpTest, DialToAClosedPortFailsWithTheConnectError) {
  loop.run([&]() -> Task<void> {
    // A port that was just free: bind, note it, close.
    auto l = std::move(*listenTcp(loop.executor(), "127.0.0.1:0"));
    auto address = l->address();
    l->close();
    l.reset();
    auto r = co_await dialTcp(address, 5s);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().message(), fmt::format("dial tcp {}: connect: connection refused", address));
    EXPECT_FALSE(r.error().timeout());

    auto bad = co_await dialTcp("no-port", 1s);
    CO_ASSERT_TRUE(!bad);
    EXPECT_EQ(bad.error().message(), "dial tcp: address no-port: missing port in address");
  }());
}

TEST_F(TcpTest, DialToASilentAddressEndsAtItsTimeLimit) {
  // Where the network answers for every address (an intercepting sandbox),
  // a local silent listener stands in for the unroutable address.
  std::string address = "10.255.255.1:80";
  auto probe = loop.run(dialTcp(address, 150ms));
  std::optional<SilentListener> silent;
  if (probe || !probe.error().timeout()) {
    silent.emplace(loop.context());
    address = silent->address;
  }
  auto r = loop.run(dialTcp(address, 150ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("dial tcp {}: i/o timeout", address));
  EXPECT_TRUE(r.error().timeout());
}

// The time limit covers the name lookup too: a name server that never
// answers ends the dial at its limit.
TEST_F(TcpTest, DialLimitCoversTheNameLookup) {
  boost::asio::ip::udp::socket silentDns(loop.context(), {boost::asio::ip::address_v4::loopback(), 0});
  dns::setNameServers(fmt::format("127.0.0.1:{}", silentDns.local_endpoint().port()));
  auto r = loop.run(dialTcp("unanswered.test:80", 300ms));
  dns::setNameServers("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp: lookup unanswered.test: i/o timeout");
  EXPECT_TRUE(r.error().timeout());
}

// The socket of this process bound to the local address, found among its
// descriptors.
int socketBoundTo(const std::string& address) {
  int found = -1;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    int fd = std::atoi(e->d_name);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    if (fmt::format("127.0.0.1:{}", ntohs(in->sin_port)) == address) found = fd;
  }
  if (d) ::closedir(d);
  return found;
}

TEST_F(TcpTest, DialledConnectionsProbeIdlePeers) {
  loop.run([&]() -> Task<void> {
    auto c = co_await connected();
    int fd = socketBoundTo(c.client->localAddress());
    CO_ASSERT_TRUE(fd >= 0);
    int on = 0, idle = 0;
    socklen_t len = sizeof on;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_EQ(on, 1);
    len = sizeof idle;
    EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    EXPECT_EQ(idle, 15);
  }());
}

// The child of the descriptor-limit test: an echo server on a loopback port
// (written to `out`) whose process has exactly kFreeDescriptors descriptors
// left for connections. Each connection is echoed until its peer closes it.
// The process ends when the accept loop does.
constexpr int kFreeDescriptors = 4;

Task<void> echoUntilClosed(StreamPtr c) {
  std::vector<std::byte> buf(1024);
  for (;;) {
    auto n = co_await c->read(buf);
    if (!n || !co_await c->write(std::span(buf).first(*n))) break;
  }
  (void)c->close();
}

int connectTo(std::uint16_t port);

int limitedEchoServer(int out) {
  ::alarm(60);  // a parent that died leaves no server behind
  asio::io_context ctx;
  auto listener = listenTcp(ctx.get_executor(), "127.0.0.1:0");
  if (!listener) return 2;
  asio::co_spawn(
      ctx,
      [](TcpListener& l) -> Task<void> {
        for (;;) {
          auto c = co_await l.accept();
          if (!c) ::_exit(6);  // the clients still waiting then fail at once
          asio::co_spawn(co_await asio::this_coro::executor, echoUntilClosed(*c), asio::detached);
        }
      }(**listener),
      asio::detached);
  // One client served and gone while descriptors are still free. The
  // sanitizer checks the dynamic type of each error category the first time
  // one is compared, and that check needs a pipe: with every descriptor
  // taken it would fail and report a false type error.
  int warm = connectTo((*listener)->port());
  if (warm < 0 || ::write(warm, "w", 1) != 1) return 7;
  char echoed = 0;
  while (::recv(warm, &echoed, 1, MSG_DONTWAIT) != 1) ctx.run_one_for(std::chrono::milliseconds(10));
  ::close(warm);
  ctx.run_for(std::chrono::milliseconds(200));
  // Fill every free descriptor below a limit just above the highest one in
  // use, then give back kFreeDescriptors of them.
  int highest = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = static_cast<rlim_t>(highest + 1 + kFreeDescriptors);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 3;
  std::vector<int> fill;
  for (int fd; (fd = ::dup(out)) >= 0;) fill.push_back(fd);
  if (errno != EMFILE || fill.size() < kFreeDescriptors) return 4;
  for (int i = 0; i < kFreeDescriptors; ++i) {
    ::close(fill.back());
    fill.pop_back();
  }
  std::uint16_t port = (*listener)->port();
  if (::write(out, &port, sizeof port) != sizeof port) return 5;
  ctx.run();
  return 0;
}

// A connected loopback socket whose reads give up after 10 s.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// More clients than the server has descriptors: the accepts beyond the
// limit fail with EMFILE, and each is retried until a descriptor is free,
// so every client is served in turn as the ones before it leave.
TEST(TcpListenerLimit, AcceptKeepsServingAfterTheDescriptorsRunOut) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    ::_exit(limitedEchoServer(pipeFds[1]));
  }
  ::close(pipeFds[1]);
  std::uint16_t port = 0;
  pollfd ready{pipeFds[0], POLLIN, 0};
  bool started = ::poll(&ready, 1, 10'000) == 1 && ::read(pipeFds[0], &port, sizeof port) == sizeof port;
  ::close(pipeFds[0]);
  constexpr int kClients = 6 * kFreeDescriptors;
  std::vector<int> clients;
  for (int i = 0; started && i < kClients; ++i) {
    int fd = connectTo(port);
    if (fd < 0) break;
    clients.push_back(fd);
    std::string hello = fmt::format("client {:02}", i);
    EXPECT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  }
  EXPECT_EQ(clients.size(), static_cast<std::size_t>(kClients));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    char buf[16] = {};
    ssize_t n = ::read(clients[i], buf, 9);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), fmt::format("client {:02}", i)) << "client " << i << " not served";
    ::close(clients[i]);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(started) << "the server did not start (status " << status << ")";
}

}  // namespace
}  // namespace qrytide::platform
