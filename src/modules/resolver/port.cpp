/*
 * Serves a flow by dialing one TCP destination and joining the inbound stream to it. Resolve
 * checks the flow identifier, waits for getConnection under the dial limit, then hands both ends
 * to a relay task, so it returns while bytes may still be moving.
 */
#include "modules/resolver/port.h"

#include <boost/asio/this_coro.hpp>

#include "modules/trace/trace.h"
#include "platform/tcp.h"
#include "tunnel/conn.h"
#include "tunnel/frame.h"
#include "tunnel/relay_io.h"

namespace qrytide::resolver {

using platform::Result;
using platform::Status;
using platform::StreamPtr;
using platform::Task;

Port::Port(std::uint64_t flowID, std::string dest, int port)
    : flowID_(flowID), dest_(std::move(dest)), port_(port) {}

std::shared_ptr<Port> newPortResolver(std::uint64_t flowID, std::string dest, int port) {
  return std::make_shared<Port>(flowID, std::move(dest), port);
}

std::string Port::address() const { return platform::joinHostPort(dest_, std::to_string(port_)); }

Task<Result<StreamPtr>> getConnection(std::string address, std::chrono::milliseconds limit) {
  if (address.empty()) co_return platform::fail("invalid host port");
  auto conn = co_await platform::dialTcp(std::move(address), limit);
  co_return conn;
}

Task<Status> Port::Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) {
  // A stream of another flow is closed before any dial, so it never reaches this destination.
  if (flowID != flowID_) {
    co_await stream->Close();
    co_return platform::fail("flow does not match resolver...");
  }
  auto started = std::chrono::steady_clock::now();
  trace::Debug("[tcp]: received tcp connection...");
  auto conn = co_await getConnection(address(), dialTimeout_);
  if (!conn) {
    // The frame must precede Close, while the stream can still carry the reason to the far end.
    co_await stream->WriteFrame(tunnel::kOptionStreamFailed);
    co_await stream->Close();
    trace::Debug("[tcp]: failed to establish connection");
    co_return platform::fail(conn.error());
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  trace::Debugf("[tcp]: established relay connection {}ms", took.count());
  stream->SetClient(*conn);
  auto ex = co_await boost::asio::this_coro::executor;
  // Nothing of this Port goes to the relay, so replacing the resolver leaves a running relay
  // alone.
  platform::spawn(ex, tunnel::RelayConnEx(stream, *conn, true), "tcp relay");
  co_return platform::ok();
}

}  // namespace qrytide::resolver
