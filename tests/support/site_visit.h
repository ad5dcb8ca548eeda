// A visitor of a site behind the tunnel: raw requests on streams that the
// edge side of a PoolPair opens, optionally behind TLS, and the replies read
// back off the wire.
//
//   auto reply = co_await fetch(*pair, flow, "/hdr", "203.0.113.7:4321");
//   EXPECT_EQ(reply.status, 200);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/server.h"
#include "platform/stream.h"
#include "platform/tls.h"
#include "support/raw_reply.h"
#include "support/tunnel_pair.h"
#include "tunnel/flow.h"

namespace qrytide::testing {

// Reads from the stream until it ends, or until nothing came for `quiet`
// (then "[open]" is appended).
platform::Task<std::string> readToEnd(platform::StreamPtr s,
                                      std::chrono::milliseconds quiet = std::chrono::seconds(10));

// Reads one whole reply (its header and a Content-Length body) and leaves
// the connection open.
platform::Task<RawReply> readOneReply(platform::StreamPtr s);

// A visitor's stream through the edge side of the pair, with the visitor
// address it carries ("" for none), optionally behind TLS for `sni`.
platform::Task<platform::Result<platform::StreamPtr>> visit(PoolPair& pair, const tunnel::Flow& flow,
                                                            std::string address = {},
                                                            std::optional<platform::TlsClientConfig> tls = {});

// One request with "Connection: close" on a new visitor stream: the reply as
// read off the wire, or status 0 when the stream ended before one.
platform::Task<RawReply> fetch(PoolPair& pair, const tunnel::Flow& flow, std::string path, std::string address = {},
                               std::optional<platform::TlsClientConfig> tls = {});

// One such request on a stream of the flow that `routes` (a flow table
// handle) resolves, through a channel pool over pipes made for it.
platform::Task<RawReply> fetchThrough(std::shared_ptr<tunnel::Resolver> routes, tunnel::Flow flow,
                                      std::optional<platform::TlsClientConfig> tls = {});

// A local site on a free loopback port answering every request with
// "upstream <name>". Started on the loop; close its server when done.
struct NamedSite {
  std::shared_ptr<platform::http::Server> server;
  int port = 0;
};
NamedSite startNamedSite(platform::Executor ex, std::string name);

}  // namespace qrytide::testing
