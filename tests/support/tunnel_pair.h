// Two channel pools joined by data channels: `client` plays this program,
// `edge` plays the edge server, which opens streams towards the client with
// Relay. Channels are in-memory pipes or any stream pair a maker returns
// (TLS over loopback TCP, for instance).
//
//   auto pair = co_await PoolPair::overPipes(ex, {.channels = 2, .clientResolver = echo});
//   auto s = (*pair)->openFromEdge(flowID);   // the test's end of a new stream
//   co_await (*s)->write("ping");             // arrives at the client's resolver
//   co_await (*pair)->release();
//
// Also: resolvers for tests, and raw frame I/O for a test that plays the
// peer of one pool itself.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/queue.h"
#include "platform/stream.h"
#include "tunnel/frame.h"
#include "tunnel/pool.h"

namespace qrytide::testing {

using platform::Result;
using platform::Status;
using platform::StreamPtr;
using platform::Task;

// A connected pair of channel ends: (client side, edge side).
using ChannelPair = std::pair<StreamPtr, StreamPtr>;
using ChannelMaker = std::function<Task<Result<ChannelPair>>()>;

struct PoolPairOptions {
  int channels = 1;
  std::shared_ptr<tunnel::Resolver> clientResolver;  // NullResolver when none
  std::shared_ptr<tunnel::Resolver> edgeResolver;
  tunnel::PoolOptions clientOptions;
  tunnel::PoolOptions edgeOptions;
  bool clientKeepAlive = false;  // the client probes its channels
};

// Makers of connection pairs on a loopback listener of their own: plain TCP,
// or TLS over TCP where the server end shows a certificate for 127.0.0.1 of a
// test CA that the client end checks.
Result<ChannelMaker> tcpLoopback(platform::Executor ex);
Result<ChannelMaker> tlsLoopback(platform::Executor ex);

// A new outbound stream of the pool for the flow, with the test's end of it
// returned: bytes written there travel to the peer pool's resolver, and what
// the peer sends back is read there; closing it closes the stream. A
// non-empty `address` ("ip:port") is the visitor address the stream carries.
Result<StreamPtr> openStream(platform::Executor ex, const tunnel::ConnPoolPtr& pool, std::uint64_t flowID,
                             std::string_view address = {});

class PoolPair {
 public:
  // Channels made by the maker; each is admitted by both pools at once.
  static Task<Result<std::unique_ptr<PoolPair>>> make(platform::Executor ex, ChannelMaker maker,
                                                      PoolPairOptions options);
  // Over the transport's in-memory channels (tunnel::bufferedPipe).
  static Task<Result<std::unique_ptr<PoolPair>>> overPipes(platform::Executor ex, PoolPairOptions options);
  // Over TLS on loopback TCP: the client dials, the edge accepts with a
  // certificate of a test CA that the client checks.
  static Task<Result<std::unique_ptr<PoolPair>>> overTls(platform::Executor ex, PoolPairOptions options);

  // One more channel, admitted by both pools.
  Task<Status> addChannel();
  // The edge opens a stream for the flow. Returns the test's end: bytes
  // written to it travel as data frames to the client pool (its resolver gets
  // the stream), and what the client sends back is read from it. Closing it
  // closes the stream.
  Result<StreamPtr> openFromEdge(std::uint64_t flowID);
  // The same from the client's side towards the edge pool's resolver.
  Result<StreamPtr> openFromClient(std::uint64_t flowID);
  // Releases both pools.
  Task<void> release();

  tunnel::ConnPoolPtr client;
  tunnel::ConnPoolPtr edge;
  std::vector<ChannelPair> channels;

 private:
  platform::Executor ex_;
  ChannelMaker maker_;
  PoolPairOptions options_;
};

// Echoes every stream's bytes back until the stream ends, then closes it.
class EchoResolver final : public tunnel::Resolver {
 public:
  Status Close() override { return platform::ok(); }
  Task<Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override;
};

// Hands each stream to the test (a queue it pops); optionally fails or holds
// every resolution until `hold` is raised.
class QueueResolver final : public tunnel::Resolver {
 public:
  QueueResolver() : streams(1024) {}
  Status Close() override { return platform::ok(); }
  Task<Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override;

  platform::Queue<std::shared_ptr<tunnel::Conn>> streams;
  std::optional<platform::Error> failWith;
  bool holding = false;
  platform::Event hold;  // with holding: Resolve waits for it
  int calls = 0;
};

// Raw frames on a channel end, for a test that plays one pool's peer.
struct RawFrame {
  tunnel::frame f;
  std::vector<std::byte> bytes;  // the whole frame as it came off the wire
  std::vector<std::byte> data() const;
};
// Reads one frame (its form decided by its own byte 1).
Task<Result<RawFrame>> readRawFrame(platform::Stream& s);
// Encodes and writes one frame.
Task<Status> writeRawFrame(platform::Stream& s, const tunnel::frame& f);
// A data frame for a stream (compact when sparse is 7).
tunnel::frame dataFrame(std::uint64_t connID, std::uint64_t flowID, std::span<const std::byte> payload,
                        std::uint8_t sparse = tunnel::kSparseCompact);
tunnel::frame controlFrame(std::uint16_t option, std::uint64_t connID, std::uint64_t flowID = 0,
                           std::uint8_t sparse = tunnel::kSparseCompact);

}  // namespace qrytide::testing
