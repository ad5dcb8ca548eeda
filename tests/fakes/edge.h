// A fake edge server for tests: the edge-session JSON API under "/api/v1.0/"
// kept by a session cookie, with answers a test scripts, and the data-channel
// request "/api/v1.0/pool/connect", whose 200 reply hands the connection to
// the test (usually to a ConnPool of its own, so that the fake can open
// streams towards the client for a flow).
//
//   auto edge = co_await FakeEdge::start(ex, {.tls = true});
//   edge->script.poolSize = 4;
//   edge->onDataChannel = [&](StreamPtr ch) { serverPool->Pool(ch, true, false); };
//   ... newTunnelWithURI(edge->uri(), true, false) ...
//
// Everything runs on the loop thread of the executor it was started on;
// tests read and change its fields from coroutines on that loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/stream.h"
#include "platform/tcp.h"
#include "tunnel/pool.h"
#include "wirlet/session.h"

namespace qrytide::fakes {

// The name of the session cookie the fake sets at login.
inline constexpr std::string_view kEdgeSessionCookie = "edge_session";

// A scripted answer to one rule of a relay request.
struct RelayAnswer {
  bool status = false;
  bool domainUnverified = false;
  bool planLimitation = false;
  std::string message;
};

struct EdgeScript {
  std::string key = "tunnel-key";  // the one key a login is accepted for
  std::string authRefusal;         // set: every login is refused with this text
  bool bandwidthUsed = false;      // the refusal's "bandwidth" flag
  int poolSize = 2;
  std::optional<wirlet::TunSession> previous;
  std::string infoError;         // set: "info" answers status false with it
  std::string infoAddress;       // set: the "address" of "info"; else the caller's IP
  std::string registerToken = "register-token";
  std::string deleteKeyRefusal;  // set: key deletions are refused with this text
  int dataChannelStatus = 200;   // another status refuses data channels
  bool dataChannelSilent = false;  // data-channel requests are never answered
  std::string afterReply;        // sent right behind the data channel's 200 reply
  bool relayStatus = true;       // the "status" of relay replies
  bool dropStatus = true;        // false: relay-drop replies alone answer status false
  std::string portRefusal;       // set: port allocations and releases answer status false with this "message"
  bool relayFailure = false;     // relay requests fail: status 500 with a body that is not JSON
  // Per-rule answers of relay requests, by HTTP domain and by port; rules not
  // named follow relayStatus. extraPorts are answered too, though not asked for.
  std::map<std::string, RelayAnswer> httpAnswers;
  std::map<int, RelayAnswer> portAnswers;
  std::vector<int> extraPorts;
  std::string editRefusal;       // set: tunnel edits answer status false with it
  std::vector<wirlet::Software> releases;  // the client releases offered
  std::string releasesError;     // set: the releases call answers status false with it
};

// One request as the fake received it.
struct EdgeRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string cookie;  // the Cookie header
};

// An edge's visitor port: each connection accepted on the listener becomes a
// stream of the flow on the edge's pool, copied both ways; a connection the
// pool cannot take is closed.
platform::Task<void> serveVisitors(std::shared_ptr<platform::TcpListener> l, tunnel::ConnPoolPtr pool,
                                   std::uint64_t flow);

class FakeEdge : public std::enable_shared_from_this<FakeEdge> {
 public:
  struct Options {
    std::string address = "127.0.0.1:0";
    // Serve HTTPS with a certificate of the test CA for 127.0.0.1 and localhost.
    bool tls = false;
    // Admit every data channel to the fake's own channel pool (`pool`), which
    // hands the streams the client opens to `resolver` (NullResolver when
    // none) and opens streams towards the client with openStream.
    bool serverPool = false;
    std::shared_ptr<tunnel::Resolver> resolver;
    // Set with serverPool: streams of the internal SOCKS flow are joined to
    // the SOCKS5 server on this loopback port, as an edge joins them to the
    // service's own; the other streams still go to `resolver`.
    int socksPort = 0;
    tunnel::PoolOptions poolOptions;
    // Loops besides `ex` that the edge spreads its connections over, as an
    // edge spreads data channels over its servers: each accepted connection
    // is served on the loop that holds the fewest data channels so far (then
    // the fewest connections), its calls answered on `ex`, where the fake's
    // state lives. A data channel goes to onDataChannel (which must be set) on
    // the loop it came in on and is not kept in `channels`.
    std::vector<platform::Executor> connectionLoops;
  };
  static platform::Result<std::shared_ptr<FakeEdge>> start(platform::Executor ex, Options options);
  ~FakeEdge();

  // "https://127.0.0.1:<port>" (or http), the edge URI a client is made with.
  std::string uri() const;
  std::uint16_t port() const;
  // The PEM file of the CA that signed the HTTPS certificate ("" over HTTP).
  std::string caFile() const;

  EdgeScript script;
  std::vector<EdgeRequest> requests;
  // Paths of the requests, in order ("/api/v1.0/auth", ...).
  std::vector<std::string> paths() const;
  // Those of the relay requests ("/api/v1.0/relay/make", ".../drop").
  std::vector<std::string> relayPaths() const;
  // Called with each data channel once its 200 reply is written; by default
  // the channels are kept in `channels` (and admitted to `pool` with
  // serverPool).
  std::function<void(platform::StreamPtr)> onDataChannel;
  std::vector<platform::StreamPtr> channels;
  // Called with each relay request ("/api/v1.0/relay/make" and
  // "/api/v1.0/relay/drop", by path) before it is answered.
  std::function<void(const std::string& path, const wirlet::RelayRequest&)> onRelay;
  // The server side of the data channels, with serverPool.
  tunnel::ConnPoolPtr pool;
  // A stream of the pool towards the client for the flow; returns the
  // visitor's end (see testing::openStream).
  platform::Result<platform::StreamPtr> openStream(std::uint64_t flowID, std::string_view address = {});
  // Closes the i-th data channel (in order of opening), as a network fault would.
  void cutChannel(std::size_t i);
  // Logged-in sessions; a logout or a new login of the same cookie ends one.
  std::size_t sessions() const { return sessions_.size(); }
  // Forgets every session, as an edge server that restarted would.
  void dropSessions() { sessions_.clear(); }
  // Ports allocated and not released.
  std::vector<std::uint16_t> ports;

  // Stops listening and closes every connection the fake still serves.
  void close();

 private:
  struct Impl;
  FakeEdge() = default;
  std::shared_ptr<Impl> impl_;
  std::map<std::string, std::string> sessions_;  // cookie value -> key
  friend struct Impl;
};

// Paths of the service API the fake answers, as paths() lists them.
namespace api {
inline constexpr const char* kInfo = "/api/v1.0/info";
inline constexpr const char* kAuth = "/api/v1.0/auth";
inline constexpr const char* kLogout = "/api/v1.0/logout";
}  // namespace api

}  // namespace qrytide::fakes
