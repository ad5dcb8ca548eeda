// TCP connections: dialling with a time limit, listening and accepting.
// Addresses are "host:port" texts with IPv6 literals in brackets
// ("[::1]:443"). Errors read like "dial tcp 127.0.0.1:1: connect: connection
// refused" and "dial tcp 192.0.2.1:80: i/o timeout" (the latter a timeout).
// TCP streams offer closeWrite (shutdown of the send side) and deadlines.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/listener.h"
#include "platform/stream.h"

namespace qrytide::platform {

// "host:port", bracketing a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
// Splits "host:port" or "[v6]:port"; the port may be empty only after a colon.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// The addresses of a host name from the hosts file and the name servers
// (platform/dns), in their order; an IP literal is returned as it is. A
// trailing dot (a fully qualified name) is accepted. A lookup still running
// at the deadline fails as a timeout. Blocking: the loop calls it through
// offload.
Result<std::vector<boost::asio::ip::address>> lookupHostBlocking(std::string host, Deadline deadline = kNoDeadline);

// Connects to "host:port"; host names are looked up on the worker pool, and
// the addresses found are tried in order within the one time limit.
Task<Result<StreamPtr>> dialTcp(std::string address, std::chrono::milliseconds timeout);

// The pauses before a listener retries an accept that failed for want of
// descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) or on an aborted
// connection: the first, doubled on every further failure up to the last.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

// A socket listener (accept, close and address as Listener; close wakes a
// pending accept, also one pausing before a retry). The address is the bound
// one, e.g. "127.0.0.1:41234".
class TcpListener : public Listener {
 public:
  virtual std::uint16_t port() const = 0;
  // accept, with the connection made on the loop of `on` instead of the
  // listener's: a server that spreads its connections over several loops.
  virtual Task<Result<StreamPtr>> acceptOn(Executor on) = 0;
};

// Listens on "host:port" (host an IP literal, "localhost" or empty for every
// interface; port 0 picks a free one).
Result<std::unique_ptr<TcpListener>> listenTcp(Executor ex, std::string_view address);

}  // namespace qrytide::platform
