#include "platform/tls.h"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <thread>

#include "platform/forwarding.h"
#include "platform/pipe.h"
#include "platform/roots.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/stream_io.h"
#include "support/testcerts.h"

namespace qrytide::platform {
namespace {

using namespace std::chrono_literals;
using testing::readText;
using testing::startTask;
using testing::writeText;
using testing::yieldLoop;

// A server that knows two names, remembers every hello it saw and refuses
// any other name with the error a key-pair rule gives.
struct Sites {
  testing::TestCa ca;
  CertificatePtr a = ca.issue({"a.test"});
  CertificatePtr b = ca.issue({"b.test", "127.0.0.1"});
  std::vector<ClientHello> seen;

  TlsServerConfig config(std::vector<std::string> alpn = {}) {
    return {.certificate =
                [this](const ClientHello& h) -> Task<Result<CertificatePtr>> {
              seen.push_back(h);
              if (h.serverName == "a.test") co_return a;
              if (h.serverName == "b.test" || h.serverName.empty()) co_return b;
              co_return fail("invalid domain requested for TLS resolver");
            },
            .alpn = std::move(alpn)};
  }
};

struct Pair {
  Result<TlsStreamPtr> client = fail("not run");
  Result<TlsStreamPtr> server = fail("not run");
};

// Both handshakes over the two ends, run side by side.
Task<Pair> handshakePair(StreamPtr c, StreamPtr s, TlsClientConfig cc, TlsServerConfig sc) {
  auto ex = co_await asio::this_coro::executor;
  auto server = startTask(ex, tlsServer(s, std::move(sc)));
  Pair p;
  p.client = co_await tlsClient(c, std::move(cc));
  p.server = co_await server->wait();
  co_return p;
}

// Writes text on one end while the other reads it (the pipe is unbuffered, so
// the write cannot finish before the read): what was read, or the write's
// error.
Task<std::string> send(StreamPtr from, StreamPtr to, std::string text) {
  auto w = startTask(co_await asio::this_coro::executor, writeText(from, std::move(text)));
  auto got = co_await readText(to);
  auto wrote = co_await w->wait();
  co_return wrote == "ok" ? got : wrote;
}

// Both ends of a fresh loopback TCP connection to the listener (null when
// it failed).
Task<std::pair<StreamPtr, StreamPtr>> tcpConnection(TcpListener& listener) {
  auto accepted = startTask(co_await asio::this_coro::executor, listener.accept());
  auto tcp = co_await dialTcp(listener.address(), 2s);
  auto server = co_await accepted->wait();
  if (!tcp || !server) co_return std::pair<StreamPtr, StreamPtr>{};
  co_return std::pair{*tcp, *server};
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override { loop.start(); }
  Task<Pair> overPipe(TlsClientConfig cc, TlsServerConfig sc) {
    auto [c, s] = makePipe(loop.executor());
    return handshakePair(c, s, std::move(cc), std::move(sc));
  }
  Loop loop;
  Sites sites;
};

TEST_F(TlsTest, CertificateIsPickedBySniAndAlpnFollowsTheServersOrder) {
  loop.run([&]() -> Task<void> {
    const std::vector<std::string> names{"a.test", "b.test"};
    const std::vector<std::string> offered{"http/1.1", "h2"}, preferred{"h2", "http/1.1"};
    for (const auto& name : names) {
      TlsClientConfig cc{.serverName = name, .alpn = offered, .caFile = sites.ca.caFile()};
      auto p = co_await overPipe(cc, sites.config(preferred));
      CO_ASSERT_TRUE(p.client && p.server);
      EXPECT_EQ((*p.client)->negotiatedProtocol(), "h2");
      EXPECT_EQ((*p.server)->negotiatedProtocol(), "h2");
      EXPECT_EQ((*p.server)->serverName(), name);
      EXPECT_EQ((*p.server)->remoteAddress(), "pipe");
      EXPECT_EQ(co_await send(*p.client, *p.server, "hello " + name), "hello " + name);
    }
    CO_ASSERT_TRUE(sites.seen.size() == 2);
    EXPECT_EQ(sites.seen[0].serverName, "a.test");
    EXPECT_EQ(sites.seen[1].alpn, offered);
  }());
}

TEST_F(TlsTest, AcmeAlpnOfferedAloneReachesTheCallback) {
  loop.run([&]() -> Task<void> {
    const std::vector<std::string> acme{"acme-tls/1"}, serverOrder{"http/1.1", "acme-tls/1"};
    TlsClientConfig cc{.serverName = "a.test", .alpn = acme, .caFile = sites.ca.caFile()};
    auto p = co_await overPipe(cc, sites.config(serverOrder));
    CO_ASSERT_TRUE(p.client && p.server);
    CO_ASSERT_TRUE(sites.seen.size() == 1);
    EXPECT_EQ(sites.seen[0].alpn, acme);
    EXPECT_EQ((*p.server)->negotiatedProtocol(), "acme-tls/1");
  }());
}

// The client's TLS 1.3 suites decide the cipher when it offers one; offering
// several, the server's order (AES-256 first) decides.
TEST_F(TlsTest, CipherSuitesOfferedByTheClient) {
  struct Case {
    std::string offered, negotiated;
  };
  const Case cases[] = {
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    TlsClientConfig cc{.serverName = "a.test", .caFile = sites.ca.caFile(), .cipherSuites = c.offered};
    auto p = loop.run(overPipe(cc, sites.config()));
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ((*p.client)->cipherSuite(), c.negotiated);
    EXPECT_EQ((*p.server)->cipherSuite(), c.negotiated);
    EXPECT_EQ(loop.run(send(*p.client, *p.server, "sealed")), "sealed");
  }
  TlsClientConfig bad{.serverName = "a.test", .caFile = sites.ca.caFile(), .cipherSuites = "TLS_NO_SUCH_SUITE"};
  auto p = loop.run(overPipe(bad, sites.config()));
  ASSERT_FALSE(p.client);
  EXPECT_TRUE(p.client.error().message().starts_with("tls: cipher suites TLS_NO_SUCH_SUITE: "))
      << p.client.error().message();
  EXPECT_FALSE(p.server);
}

// The TLS 1.3 suites of a default client, in the order its ClientHello lists
// them: ChaCha20-Poly1305 first in the build for processors without AES
// instructions, the library's order elsewhere.
TEST_F(TlsTest, TheDefaultClientOffersTheBuildsSuiteOrder) {
  auto [c, s] = makePipe(loop.executor());
  TlsClientConfig cc{.serverName = "a.test", .caFile = sites.ca.caFile()};
  std::vector<int> offered = loop.run([&]() -> Task<std::vector<int>> {
    auto client = startTask(co_await asio::this_coro::executor, tlsClient(c, cc));
    auto byte = [](const std::string& b, std::size_t i) { return static_cast<unsigned char>(b.at(i)); };
    std::string record = co_await testing::readExactText(*s, 5);
    std::string hello = co_await testing::readExactText(*s, byte(record, 3) << 8 | byte(record, 4));
    (void)s->close();
    (void)co_await client->wait();
    // Handshake header (4), version (2), random (32), session id, suites.
    std::size_t at = 4 + 2 + 32;
    at += 1 + byte(hello, at);
    std::size_t n = byte(hello, at) << 8 | byte(hello, at + 1);
    std::vector<int> suites;
    for (std::size_t i = at + 2; i < at + 2 + n; i += 2) {
      if (byte(hello, i) == 0x13) suites.push_back(byte(hello, i + 1));
    }
    co_return suites;
  }());
  // 0x1301 TLS_AES_128_GCM_SHA256, 0x1302 TLS_AES_256_GCM_SHA384, 0x1303 TLS_CHACHA20_POLY1305_SHA256.
#if QRYTIDE_PREFER_CHACHA20
  EXPECT_EQ(offered, (std::vector<int>{0x03, 0x01, 0x02}));
#else
  EXPECT_EQ(offered, (std::vector<int>{0x02, 0x03, 0x01}));
#endif
}

// Handshakes that must fail, with the error each side reports.
TEST_F(TlsTest, FailedHandshakes) {
  struct Case {
    std::string what;
    TlsClientConfig client;
    std::vector<std::string> serverAlpn;
    std::string serverError;  // prefix; "" when the server succeeds
    std::string clientError;  // prefix
  };
  testing::TestCa other("another CA");
  const Case cases[] = {
      {"unknown name", {.serverName = "c.test", .caFile = sites.ca.caFile()}, {},
       "invalid domain requested for TLS resolver", "tls: handshake failed: "},
      {"untrusted CA", {.serverName = "a.test", .caFile = other.caFile()}, {}, "tls: handshake failed",
       "tls: failed to verify certificate: "},
      {"no common protocol", {.serverName = "a.test", .alpn = {"h3"}, .caFile = sites.ca.caFile()},
       {"http/1.1"}, "tls: handshake failed: ", "tls: handshake failed: "},
      {"no name and not insecure", {.caFile = sites.ca.caFile()}, {}, "tls: handshake failed",
       "tls: either ServerName or InsecureSkipVerify must be specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = loop.run(overPipe(c.client, sites.config(c.serverAlpn)));
    ASSERT_FALSE(p.client);
    EXPECT_TRUE(p.client.error().message().starts_with(c.clientError)) << p.client.error().message();
    ASSERT_FALSE(p.server);
    EXPECT_TRUE(p.server.error().message().starts_with(c.serverError)) << p.server.error().message();
  }
  // A certificate for another name fails the client's name check; insecure skips it.
  sites.a = sites.b;
  auto wrong = loop.run(overPipe({.serverName = "a.test", .caFile = sites.ca.caFile()}, sites.config()));
  ASSERT_FALSE(wrong.client);
  EXPECT_EQ(wrong.client.error().message(), "tls: failed to verify certificate: hostname mismatch");
  auto insecure = loop.run(overPipe({.serverName = "a.test", .insecure = true}, sites.config()));
  EXPECT_TRUE(insecure.client && insecure.server);
}

// Clients without a CA file verify against the machine's roots, parsed once
// into one store that every context shares: a chain to them passes, one to
// another CA fails.
TEST_F(TlsTest, TheMachinesRootsAreOneSharedStoreThatStillVerifies) {
  // Named before anything reads the trusted roots (a process of its own: tests/own-process.txt).
  setenv(kCertFileEnv, sites.ca.caFile().c_str(), 1);
  auto trusted = loop.run(overPipe({.serverName = "a.test"}, sites.config()));
  EXPECT_TRUE(trusted.client && trusted.server);
  testing::TestCa other("another CA");
  sites.a = other.issue({"a.test"});
  auto untrusted = loop.run(overPipe({.serverName = "a.test"}, sites.config()));
  ASSERT_FALSE(untrusted.client);
  EXPECT_TRUE(untrusted.client.error().message().starts_with("tls: failed to verify certificate: "))
      << untrusted.client.error().message();
  auto store = systemRootStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(*systemRootStore(), *store);
  unsetenv(kCertFileEnv);
}

TEST_F(TlsTest, OverTcpWithSniVerificationAndPlainHttpRefused) {
  loop.run([&]() -> Task<void> {
    auto listener = std::move(*listenTcp(loop.executor(), "127.0.0.1:0"));
    auto [tcp, server] = co_await tcpConnection(*listener);
    CO_ASSERT_TRUE(tcp && server);
    // Configurations are named: g++ 12 copies a braced temporary inside a
    // co_await bytewise, which breaks its strings.
    TlsClientConfig byName{.serverName = "b.test", .caFile = sites.ca.caFile()};
    TlsClientConfig byIp{.serverName = "127.0.0.1", .caFile = sites.ca.caFile()};
    auto p = co_await handshakePair(tcp, server, byName, sites.config());
    CO_ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ((*p.client)->remoteAddress(), listener->address());
    // An IP literal is checked against the certificate's IP entries, without SNI.
    auto [tcp2, server2] = co_await tcpConnection(*listener);
    auto ip = co_await handshakePair(tcp2, server2, byIp, sites.config());
    EXPECT_TRUE(ip.client && ip.server);
    EXPECT_EQ(sites.seen.back().serverName, "");

    // Plain HTTP to a TLS server fails that handshake only.
    auto [tcp3, server3] = co_await tcpConnection(*listener);
    CO_ASSERT_TRUE(tcp3 && server3);
    auto tls = startTask(loop.executor(), tlsServer(server3, sites.config()));
    EXPECT_EQ(co_await writeText(tcp3, "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"), "ok");
    auto refused = co_await tls->wait();
    CO_ASSERT_TRUE(!refused);
    EXPECT_TRUE(refused.error().message().starts_with("tls: handshake failed")) << refused.error().message();
  }());
}

// tryReadNow answers with what has arrived, never waits, and leaves a read
// that follows an attempt that found nothing to wait for the next bytes; the
// peer's end arrives the same way.
TEST_F(TlsTest, TryReadNowTakesWhatHasArrivedWithoutWaiting) {
  loop.run([&]() -> Task<void> {
    auto listener = std::move(*listenTcp(loop.executor(), "127.0.0.1:0"));
    auto [tcp, server] = co_await tcpConnection(*listener);
    CO_ASSERT_TRUE(tcp && server);
    TlsClientConfig cc{.serverName = "b.test", .caFile = sites.ca.caFile()};
    auto p = co_await handshakePair(tcp, server, cc, sites.config());
    CO_ASSERT_TRUE(p.client && p.server);
    TlsStreamPtr c = *p.client, s = *p.server;
    char buf[64];
    EXPECT_FALSE(c->tryReadNow(asio::buffer(buf)).has_value());

    EXPECT_EQ(co_await writeText(s, "hello"), "ok");
    std::optional<Stream::IoOutcome> now;
    for (int i = 0; i < 200 && !now; ++i) {
      co_await sleepFor(5ms);
      now = c->tryReadNow(asio::buffer(buf));
    }
    CO_ASSERT_TRUE(now.has_value());
    EXPECT_FALSE(now->first);
    EXPECT_EQ(std::string(buf, now->second), "hello");

    EXPECT_FALSE(c->tryReadNow(asio::buffer(buf)).has_value());
    auto later = startTask(loop.executor(), [](TlsStreamPtr s) -> Task<std::string> {
      co_await sleepFor(20ms);
      co_return co_await writeText(s, "world");
    }(s));
    auto got = co_await c->read(std::as_writable_bytes(std::span(buf)));
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf, *got), "world");
    EXPECT_EQ(co_await later->wait(), "ok");

    CO_ASSERT_TRUE(s->closeWrite());
    now.reset();
    for (int i = 0; i < 200 && !now; ++i) {
      co_await sleepFor(5ms);
      now = c->tryReadNow(asio::buffer(buf));
    }
    CO_ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->first, asio::error::eof);
  }());
}

// A stream whose reads are coroutines of its own, as a tunnel stream's are:
// TLS over it waits in read instead of in an Asio operation.
class OwnReads final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  std::optional<IoOutcome> tryReadNow(asio::mutable_buffer) override { return std::nullopt; }
  std::optional<IoOutcome> tryReadAgain(asio::mutable_buffer) override { return std::nullopt; }
  bool readsWithoutOperation() const override { return true; }
  bool canReadScatter() const override { return false; }
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override {
    ++reads;
    co_return co_await next_->read(buf);
  }
  int reads = 0;

 protected:
  void startRead(asio::mutable_buffer, IoHandler h) override {
    ADD_FAILURE() << "read through an Asio operation";
    asio::post(get_executor(), [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_not_supported, 0); });
  }
};

class TlsOverStreamsTest : public TlsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TlsOverStreamsTest, HalfCloseDeadlineAndCloseFromAnotherTask) {
  loop.run([&]() -> Task<void> {
    TlsClientConfig cc{.serverName = "a.test", .caFile = sites.ca.caFile()};
    auto [c, s] = makePipe(loop.executor());
    std::shared_ptr<OwnReads> own;
    if (GetParam()) {
      own = std::make_shared<OwnReads>(c);
      c = own;
    }
    auto p = co_await handshakePair(c, s, cc, sites.config());
    CO_ASSERT_TRUE(p.client && p.server);
    StreamPtr client = *p.client, server = *p.server;

    // closeWrite sends close_notify: the server reads EOF and can still answer.
    EXPECT_EQ(co_await send(client, server, "request"), "request");
    EXPECT_TRUE(client->canCloseWrite());
    EXPECT_TRUE(client->closeWrite());
    EXPECT_EQ(co_await readText(server), "error: EOF");
    EXPECT_EQ(co_await send(server, client, "answer"), "answer");
    EXPECT_EQ(co_await writeText(client, "more"), "error: use of closed network connection");

    // A deadline reaches a waiting TLS read; a later one lets the next through.
    auto r = startTask(loop.executor(), readText(client));
    co_await yieldLoop(5);
    client->setReadDeadline(std::chrono::steady_clock::now() + 20ms);
    auto timedOut = co_await r->wait();
    EXPECT_EQ(timedOut, "error: i/o timeout");
    client->setReadDeadline(kNoDeadline);
    auto w = startTask(loop.executor(), writeText(server, "again"));
    EXPECT_EQ(co_await readText(client), "again");
    EXPECT_EQ(co_await w->wait(), "ok");

    // Close from another task wakes the pending read with the closed error.
    auto r2 = startTask(loop.executor(), readText(client));
    co_await yieldLoop(5);
    asio::co_spawn(loop.executor(), [client]() -> Task<void> {
      client->close();
      co_return;
    }, asio::detached);
    EXPECT_EQ(co_await r2->wait(), "error: use of closed network connection");
    EXPECT_EQ(co_await readText(server), "error: EOF");
    if (own) {
      EXPECT_GT(own->reads, 0);
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(PipeAndOwnReads, TlsOverStreamsTest, ::testing::Bool());

std::byte patternAt(std::size_t i) { return static_cast<std::byte>((i * 131 + (i >> 12)) & 0xff); }

// Copies from -> to in reads of bufSize; at the end of input closes `to`
// (whole or its write side). True when the input ended with EOF.
Task<bool> pump(StreamPtr from, StreamPtr to, std::size_t bufSize, bool closeWrite) {
  std::vector<std::byte> buf(bufSize);
  for (;;) {
    auto n = co_await from->read(buf);
    if (!n) {
      if (closeWrite) co_return to->closeWrite().has_value() && n.error().is(EofError());
      to->close();
      co_return n.error().is(EofError());
    }
    Status st = co_await to->write(std::span(buf.data(), *n));
    if (!st) co_return false;
  }
}

Task<bool> writePattern(StreamPtr s, std::size_t total) {
  std::vector<std::byte> buf(100000);
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(buf.size(), total - sent);
    for (std::size_t i = 0; i < n; ++i) buf[i] = patternAt(sent + i);
    Status st = co_await s->write(std::span(buf.data(), n));
    if (!st) co_return false;
    sent += n;
  }
  co_return s->closeWrite().has_value();
}

// 64 MiB each way at once: the client's writer and reader run together on
// one TLS stream while the server echoes with its own reader and writer.
TEST_F(TlsTest, SixtyFourMiBEchoedWithReadsAndWritesInFlightTogether) {
  constexpr std::size_t kTotal = 64u << 20;
  loop.run([&]() -> Task<void> {
    TlsClientConfig cc{.serverName = "a.test", .caFile = sites.ca.caFile()};
    auto p = co_await overPipe(cc, sites.config());
    CO_ASSERT_TRUE(p.client && p.server);
    StreamPtr client = *p.client, server = *p.server;
    auto ex = loop.executor();

    // Server: a pipe of its own carries data from its reader to its writer.
    auto [in, out] = makePipe(ex);
    auto serverRead = startTask(ex, pump(server, in, 40000, false));
    auto serverWrite = startTask(ex, pump(out, server, 70000, true));
    auto writer = startTask(ex, writePattern(client, kTotal));
    std::vector<std::byte> buf(50000);
    std::size_t got = 0;
    bool same = true;
    for (;;) {
      auto n = co_await client->read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().is(EofError())) << n.error().message();
        break;
      }
      for (std::size_t i = 0; i < *n && same; ++i) same = buf[i] == patternAt(got + i);
      got += *n;
    }
    EXPECT_EQ(got, kTotal);
    EXPECT_TRUE(same);
    EXPECT_TRUE(co_await writer->wait());
    EXPECT_TRUE(co_await serverRead->wait());
    EXPECT_TRUE(co_await serverWrite->wait());
  }());
}

// Blocking reads and writes of a socket, as a BIO of its own (the static
// build's OpenSSL has no socket BIOs).
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }
BIO_METHOD* socketBio() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test socket");
    BIO_meth_set_read_ex(m, [](BIO* b, char* out, std::size_t len, std::size_t* got) {
      ssize_t n = ::recv(bioFd(b), out, len, 0);
      *got = n > 0 ? static_cast<std::size_t>(n) : 0;
      return n > 0 ? 1 : 0;
    });
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, std::size_t len, std::size_t* put) {
      ssize_t n = ::send(bioFd(b), data, len, MSG_NOSIGNAL);
      *put = n > 0 ? static_cast<std::size_t>(n) : 0;
      return n > 0 ? 1 : 0;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }();
  return method;
}

// An OpenSSL endpoint of its own on a blocking socket, as a foreign peer:
// it speaks the suites and version given, pads its records, asks for key
// updates and sends session tickets as servers do, or writes raw bytes
// where a record should be.
struct ForeignPeer {
  bool server = true;
  const char* suites = "TLS_AES_128_GCM_SHA256";
  int maxVersion = TLS1_3_VERSION;
  std::size_t padding = 0;    // record padding block (TLS 1.3), 0 for none
  bool keyUpdate = false;     // asks for a key update between its two writes
  std::string raw;            // sent as is after the handshake instead of the exchange

  // Connects to the address and runs its side; "ok", or what went wrong.
  std::string run(const std::string& address, const Certificate& cert) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    timeval limit{.tv_sec = 5, .tv_usec = 0};  // a silent stream fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_set_ciphersuites(ctx, suites);
    if (server) {
      SSL_CTX_use_certificate(ctx, cert.leaf());
      SSL_CTX_use_PrivateKey(ctx, cert.key());
    }
    SSL* ssl = SSL_new(ctx);
    BIO* bio = BIO_new(socketBio());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    if (padding > 0) SSL_set_block_padding(ssl, padding);
    std::string outcome = exchange(ssl, fd);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return outcome;
  }

 private:
  static std::string failure(const char* what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return std::string(what) + ": " + text;
  }
  std::string readExactly(SSL* ssl, std::size_t n) const {
    std::string got(n, '\0');
    for (std::size_t at = 0; at < n;) {
      int r = SSL_read(ssl, got.data() + at, static_cast<int>(n - at));
      if (r <= 0) return failure("read");
      at += static_cast<std::size_t>(r);
    }
    return got;
  }
  std::string exchange(SSL* ssl, int fd) const {
    if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) return failure("handshake");
    if (!raw.empty()) {
      if (::send(fd, raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) return "raw send failed";
      char c;
      // The answer to a broken record is an alert.
      return SSL_read(ssl, &c, 1) > 0 ? "read data after a broken record" : failure("alert");
    }
    if (SSL_write(ssl, "one", 3) != 3) return failure("write");
    if (keyUpdate && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return failure("key update");
    if (SSL_write(ssl, "two", 3) != 3) return failure("write");
    if (std::string got = readExactly(ssl, 4); got != "ping") return got;
    if (SSL_write(ssl, "pong", 4) != 4) return failure("write");
    char c;
    if (SSL_read(ssl, &c, 1) > 0 || SSL_get_error(ssl, 0) != SSL_ERROR_ZERO_RETURN) return failure("close_notify");
    SSL_shutdown(ssl);
    return "ok";
  }
};

// Our end of a connection with a foreign peer: the handshake in the other
// role, then the stream.
Task<Result<TlsStreamPtr>> ourEnd(TcpListener& listener, const ForeignPeer& peer, Sites& sites) {
  auto tcp = co_await listener.accept();
  if (!tcp) co_return fail(tcp.error());
  TlsClientConfig cc{.serverName = "b.test", .caFile = sites.ca.caFile()};
  if (peer.server) co_return co_await tlsClient(*tcp, cc);
  co_return co_await tlsServer(*tcp, sites.config());
}

// Reads until n bytes have come or the stream ends.
Task<std::string> readAtLeast(StreamPtr s, std::size_t n) {
  std::string got;
  std::array<std::byte, 64> buf;
  while (got.size() < n) {
    auto r = co_await s->read(buf);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

class ForeignPeerTest : public TlsTest {
 protected:
  // Runs the peer on a thread of its own against our end, handed to `use`
  // once its handshake is done and closed after it; the peer's outcome.
  std::string withPeer(const ForeignPeer& peer, std::function<Task<void>(TlsStreamPtr)> use) {
    std::string outcome;
    loop.run([&]() -> Task<void> {
      auto listener = std::move(*listenTcp(loop.executor(), "127.0.0.1:0"));
      std::thread foreign([&, address = listener->address()] { outcome = peer.run(address, *sites.b); });
      auto tls = co_await ourEnd(*listener, peer, sites);
      if (tls) {
        co_await use(*tls);
        (*tls)->close();
      } else {
        ADD_FAILURE() << tls.error().message();
      }
      foreign.join();
    }());
    return outcome;
  }
};

// Peers that pad their records, ask for key updates (answered by one of
// ours, under which they then read) and send session tickets, in every
// suite, and one that speaks TLS 1.2: the bytes and both ends arrive intact.
TEST_F(ForeignPeerTest, EverySuiteKeyUpdatesPaddingAndTickets) {
  const std::vector<std::pair<ForeignPeer, const char*>> cases = {
      {{.server = true, .keyUpdate = true}, "TLS_AES_128_GCM_SHA256"},
      {{.server = false, .keyUpdate = true}, "TLS_AES_128_GCM_SHA256"},
      {{.server = true, .suites = "TLS_AES_256_GCM_SHA384", .padding = 512, .keyUpdate = true}, "TLS_AES_256_GCM_SHA384"},
      {{.server = false, .suites = "TLS_AES_256_GCM_SHA384", .padding = 512}, "TLS_AES_256_GCM_SHA384"},
      {{.server = true, .suites = "TLS_CHACHA20_POLY1305_SHA256", .keyUpdate = true}, "TLS_CHACHA20_POLY1305_SHA256"},
      {{.server = false, .suites = "TLS_CHACHA20_POLY1305_SHA256", .padding = 64, .keyUpdate = true},
       "TLS_CHACHA20_POLY1305_SHA256"},
      {{.server = true, .maxVersion = TLS1_2_VERSION}, ""},
      {{.server = false, .maxVersion = TLS1_2_VERSION}, ""},
  };
  for (const auto& [peer, suite] : cases) {
    SCOPED_TRACE(std::string(peer.server ? "foreign server " : "foreign client ") + peer.suites + " " +
                 std::to_string(peer.maxVersion));
    std::string outcome = withPeer(peer, [suite = std::string(suite)](TlsStreamPtr s) -> Task<void> {
      if (!suite.empty()) {
        EXPECT_EQ(s->cipherSuite(), suite);
      }
      EXPECT_EQ(co_await readAtLeast(s, 6), "onetwo");
      EXPECT_EQ(co_await writeText(s, "ping"), "ok");
      EXPECT_EQ(co_await readAtLeast(s, 4), "pong");
      EXPECT_TRUE(s->closeWrite());
      std::array<std::byte, 8> buf;
      auto end = co_await s->read(buf);
      EXPECT_TRUE(!end && end.error().is(EofError())) << (end ? "data" : end.error().message());
    });
    EXPECT_EQ(outcome, "ok");
  }
}

// A record that fails its tag, one longer than the protocol allows and one
// sent outside the protection each end the connection: the read fails with
// OpenSSL's reason, and the peer gets the matching alert.
TEST_F(ForeignPeerTest, BrokenRecordsEndTheConnectionWithTheirAlert) {
  struct Case {
    std::string raw;
    const char* ours;
    const char* peers;
  };
  const std::vector<Case> cases = {
      {std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\xaa'), "decryption failed or bad record mac",
       "bad record mac"},
      {std::string("\x17\x03\x03\x41\x11", 5), "encrypted length too long", "record overflow"},
      {std::string("\x15\x03\x03\x00\x02\x02\x28", 7), "unexpected record", "unexpected message"},
  };
  for (const auto& c : cases) {
    for (bool server : {true, false}) {
      SCOPED_TRACE(std::string(c.ours) + (server ? ", foreign server" : ", foreign client"));
      std::string outcome = withPeer({.server = server, .raw = c.raw}, [&c](TlsStreamPtr s) -> Task<void> {
        std::array<std::byte, 64> buf;
        auto got = co_await s->read(buf);
        CO_ASSERT_TRUE(!got);
        EXPECT_NE(got.error().message().find(c.ours), std::string::npos) << got.error().message();
        // The connection stays ended, for reads and writes alike.
        EXPECT_FALSE(co_await s->read(buf));
        EXPECT_NE(co_await writeText(s, "late"), "ok");
        co_await sleepFor(50ms);  // the alert's flush runs on its own task
      });
      EXPECT_NE(outcome.find(c.peers), std::string::npos) << outcome;
    }
  }
}

}  // namespace
}  // namespace qrytide::platform
