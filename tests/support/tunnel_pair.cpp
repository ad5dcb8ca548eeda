/*
 * Joins a client pool and an edge pool by real channels, so tests can push streams through both. A
 * ChannelMaker yields the two ends of one channel, over pipes, TCP or TLS, and addChannel admits
 * one end to each pool. openStream then gives the test a pipe end whose bytes a copy task carries
 * into the tunnel, where the other side's resolver receives the stream. The raw frame helpers work
 * below the pools, on a bare channel.
 */
#include "support/tunnel_pair.h"

#include <boost/asio/this_coro.hpp>

#include "platform/pipe.h"
#include "platform/tcp.h"
#include "platform/tls.h"
#include "support/testcerts.h"
#include "tunnel/conn.h"
#include "tunnel/memory_channel.h"
#include "tunnel/relay_io.h"

namespace qrytide::testing {

using platform::fail;
using platform::ok;
using tunnel::frame;

Task<Result<std::unique_ptr<PoolPair>>> PoolPair::make(platform::Executor ex, ChannelMaker maker,
                                                       PoolPairOptions options) {
  auto pair = std::make_unique<PoolPair>();
  pair->ex_ = ex;
  // The maker is kept, not just used here, so that addChannel can also be called later; it and
  // both pools must be set before the first call.
  pair->maker_ = std::move(maker);
  pair->options_ = options;
  pair->client = tunnel::NewConnPool(options.clientResolver, options.clientOptions);
  pair->edge = tunnel::NewConnPool(options.edgeResolver, options.edgeOptions);
  for (int i = 0; i < options.channels; ++i) {
    // The first channel that fails ends the setup, and the half-built pair is dropped.
    Status st = co_await pair->addChannel();
    if (!st) co_return fail(st.error());
  }
  co_return pair;
}

Task<Result<std::unique_ptr<PoolPair>>> PoolPair::overPipes(platform::Executor ex, PoolPairOptions options) {
  // The coroutine reads ex through the lambda object, so that object must outlive it; the pair's
  // maker_ holds it.
  ChannelMaker pipes = [ex]() -> Task<Result<ChannelPair>> { co_return tunnel::bufferedPipe(ex); };
  co_return co_await make(ex, std::move(pipes), options);
}

namespace {
// A test CA, its leaf for 127.0.0.1 and a loopback listener, shared by the
// connections one maker makes.
struct TlsChannels {
  // Must stay declared before leaf, whose initialiser issues from it.
  testing::TestCa ca;
  platform::CertificatePtr leaf = ca.issue({"127.0.0.1"});
  std::unique_ptr<platform::TcpListener> listener;
};

// Accepts the next connection on the listener while the caller dials it.
struct Accepted {
  // Empty until the accept task has a result; it is filled before done is set, so a waiter may
  // dereference it.
  std::optional<Result<StreamPtr>> server;
  platform::Event done;
};

// Accepting and dialling have to overlap, as do the two halves of a TLS handshake, so the server
// side runs in its own task. Calls sharing one state should not overlap, because an accepted
// connection is matched to its dial only by order.
Task<Result<ChannelPair>> tcpChannel(std::shared_ptr<TlsChannels> state, bool tls) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto accepted = std::make_shared<Accepted>();
  // Everything the task needs comes in as a parameter and so lives in its frame; `out` is shared
  // with the dialling side.
  auto serve = [](std::shared_ptr<TlsChannels> certs, bool tls, std::shared_ptr<Accepted> out) -> Task<void> {
    auto conn = co_await certs->listener->accept();
    if (!conn || !tls) {
      out->server.emplace(conn ? Result<StreamPtr>(*conn) : fail(conn.error()));
    } else {
      platform::TlsServerConfig config;
      platform::CertificatePtr leaf = certs->leaf;
      config.certificate = [leaf](const platform::ClientHello&) -> Task<Result<platform::CertificatePtr>> {
        co_return leaf;
      };
      auto server = co_await platform::tlsServer(*conn, std::move(config));
      out->server.emplace(server ? Result<StreamPtr>(*server) : fail(server.error()));
    }
    out->done.set();
  };
  platform::spawn(ex, serve(state, tls, accepted), "test accept");
  auto dialed = co_await platform::dialTcp(state->listener->address(), std::chrono::milliseconds(10000));
  Result<StreamPtr> client = fail("not dialled");
  if (dialed && tls) {
    platform::TlsClientConfig config;
    // Has to match the address that the leaf was issued for.
    config.serverName = "127.0.0.1";
    config.caFile = state->ca.caFile();
    auto made = co_await platform::tlsClient(*dialed, std::move(config));
    client = made ? Result<StreamPtr>(*made) : fail(made.error());
  } else if (dialed) {
    client = *dialed;
  } else {
    client = fail(dialed.error());
    (void)state->listener->close();  // the accept would wait for ever
  }
  (void)co_await accepted->done.wait();
  // The client's error goes first: after a failed dial, the server's error is only the result of
  // closing the listener.
  if (!client) co_return fail(client.error());
  if (!*accepted->server) co_return fail(accepted->server->error());
  co_return ChannelPair{*client, **accepted->server};
}

Result<ChannelMaker> loopbackMaker(platform::Executor ex, bool tls) {
  // One CA and one listener serve all channels of this maker; they are made even when tls is
  // false.
  auto state = std::make_shared<TlsChannels>();
  auto listener = platform::listenTcp(ex, "127.0.0.1:0");
  if (!listener) return fail(listener.error());
  state->listener = std::move(*listener);
  // The state is copied into tcpChannel's parameters, so a running call keeps the listener and CA
  // alive by itself.
  return ChannelMaker([state, tls]() { return tcpChannel(state, tls); });
}
}  // namespace

Result<ChannelMaker> tcpLoopback(platform::Executor ex) { return loopbackMaker(ex, false); }
Result<ChannelMaker> tlsLoopback(platform::Executor ex) { return loopbackMaker(ex, true); }

Task<Result<std::unique_ptr<PoolPair>>> PoolPair::overTls(platform::Executor ex, PoolPairOptions options) {
  auto maker = tlsLoopback(ex);
  if (!maker) co_return fail(maker.error());
  co_return co_await make(ex, std::move(*maker), options);
}

Task<Status> PoolPair::addChannel() {
  auto made = co_await maker_();
  if (!made) co_return fail(made.error());
  channels.push_back(*made);
  // The first end is the client's and the second the edge's, so a maker must return them in that
  // order. Only a failure of the maker is reported to the caller.
  co_await tunnel::admitBoth(client, made->first, options_.clientKeepAlive, edge, made->second);
  co_return ok();
}

Result<StreamPtr> openStream(platform::Executor ex, const tunnel::ConnPoolPtr& pool, std::uint64_t flowID,
                             std::string_view address) {
  // `local` is the stream's attached connection: payloads from the peer are
  // written into it, and a copy task sends what the test writes.
  auto [local, mine] = platform::makePipe(ex);
  auto stream = pool->Relay(flowID, local);
  if (!stream) return fail(stream.error());
  // The address is set before the copy task starts, so it is in place before any test bytes are
  // sent.
  if (!address.empty()) {
    auto st = (*stream)->SetupAddress(address);
    if (!st) return fail(st.error());
  }
  // The task moves what the test writes to `mine` from `local` into the stream; without it only
  // the direction from the peer would work.
  platform::spawn(ex, tunnel::RelayConnEx(local, *stream, true), "test stream copy");
  return mine;
}

Result<StreamPtr> PoolPair::openFromEdge(std::uint64_t flowID) { return openStream(ex_, edge, flowID); }
Result<StreamPtr> PoolPair::openFromClient(std::uint64_t flowID) { return openStream(ex_, client, flowID); }

Task<void> PoolPair::release() {
  co_await client->Release();
  co_await edge->Release();
}

// --- resolvers ---

Task<Status> EchoResolver::Resolve(std::uint64_t, std::shared_ptr<tunnel::Conn> stream) {
  // Fetched first, since the stream is moved into the task below.
  auto ex = stream->get_executor();
  // Echoing runs as its own task, so Resolve returns at once instead of lasting as long as the
  // stream.
  platform::spawn(
      ex,
      [](std::shared_ptr<tunnel::Conn> s) -> Task<void> {
        std::vector<std::byte> buf(16 * 1024);
        for (;;) {
          auto n = co_await s->Read(buf);
          if (!n) break;
          // Only the bytes just read are sent back: 5 read into the 16 KiB buffer echo as 5.
          auto w = co_await s->Write(std::span(buf).first(*n));
          if (!w.status) break;
        }
        (void)co_await s->Close();
      }(std::move(stream)),
      "echo stream");
  co_return ok();
}

Task<Status> QueueResolver::Resolve(std::uint64_t, std::shared_ptr<tunnel::Conn> stream) {
  // Counted before the wait, so a test can see that a call has arrived while it is still held.
  ++calls;
  if (holding) (void)co_await hold.wait();
  // Checked after the hold, so a test may choose the failure while the call waits. A failed stream
  // is not queued.
  if (failWith) co_return fail(*failWith);
  streams.tryPush(std::move(stream));
  co_return ok();
}

// --- raw frames ---

std::vector<std::byte> RawFrame::data() const {
  return std::vector<std::byte>(f.dataPayload.begin(), f.dataPayload.end());
}

namespace {
Task<Status> readExactly(platform::Stream& s, std::span<std::byte> buf) {
  // One read may return less than asked: for 10 bytes, a read of 4 leaves a span of 6 for the next
  // round.
  while (!buf.empty()) {
    auto n = co_await s.read(buf);
    if (!n) co_return fail(n.error());
    buf = buf.subspan(*n);
  }
  co_return ok();
}
}  // namespace

Task<Result<RawFrame>> readRawFrame(platform::Stream& s) {
  RawFrame raw;
  // Sized for the largest frame from the start, so the buffer never has to grow under the spans
  // taken from it.
  raw.bytes.assign(tunnel::kFixedFrameSize, std::byte{0});
  std::span<std::byte> buf(raw.bytes);
  Status head = co_await readExactly(s, buf.first(tunnel::kHeaderSize));
  if (!head) co_return fail(head.error());
  if (auto st = raw.f.read_header(buf.first(tunnel::kHeaderSize)); !st) co_return fail(st.error());
  // The header decides how much follows. A compact frame with headerLen 12 and dataLen 100 has 112
  // more bytes, while other frames always fill kMaxPayload, and reading less would leave padding
  // in front of the next frame.
  const std::size_t body = raw.f.sparse == tunnel::kSparseCompact ? raw.f.headerLen + raw.f.dataLen
                                                                   : tunnel::kMaxPayload;
  Status rest = co_await readExactly(s, buf.subspan(tunnel::kHeaderSize, body));
  if (!rest) co_return fail(rest.error());
  if (auto st = raw.f.shallow_read(buf); !st) co_return fail(st.error());
  // Cuts the unused tail of a compact frame; shrinking a vector does not move its storage.
  raw.bytes.resize(tunnel::kHeaderSize + body);
  // The payload views point into bytes, which keeps its storage.
  raw.f.headerPayload = std::span<const std::byte>(raw.bytes).subspan(tunnel::kHeaderSize, raw.f.headerLen);
  // Padding after the data stays in bytes but is outside this view.
  raw.f.dataPayload = std::span<const std::byte>(raw.bytes).subspan(tunnel::kHeaderSize + raw.f.headerLen,
                                                                     raw.f.dataLen);
  co_return raw;
}

Task<Status> writeRawFrame(platform::Stream& s, const frame& f) {
  auto bytes = f.bytes();
  // The frame is encoded in full first, so one that cannot be encoded puts nothing on the stream.
  if (!bytes) co_return fail(bytes.error());
  co_return co_await s.write(*bytes);
}

frame dataFrame(std::uint64_t connID, std::uint64_t flowID, std::span<const std::byte> payload, std::uint8_t sparse) {
  frame f = controlFrame(tunnel::kOptionData, connID, flowID, sparse);
  f.protocol = 1;
  f.dataLen = static_cast<std::uint32_t>(payload.size());
  // A view and not a copy: the caller's payload must stay alive until the frame has been written.
  f.dataPayload = payload;
  return f;
}

frame controlFrame(std::uint16_t option, std::uint64_t connID, std::uint64_t flowID, std::uint8_t sparse) {
  frame f;
  f.sparse = sparse;
  f.option = option;
  f.connID = connID;
  f.flowID = flowID;
  return f;
}

}  // namespace qrytide::testing
