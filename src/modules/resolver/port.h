// The port resolver: joins an inbound stream of a port rule (or of a site
// whose TLS passes through untouched) to a TCP service, byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/stream.h"
#include "tunnel/flow.h"

namespace qrytide::resolver {

// How long a dial of the destination may take before the stream is failed.
inline constexpr std::chrono::seconds kPortDialTimeout{10};

class Port final : public tunnel::Resolver {
 public:
  Port(std::uint64_t flowID, std::string dest, int port);

  // Dials the destination; on failure answers the stream with a stream-failed
  // frame and closes it, on success relays both ways on a task of its own.
  platform::Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override;
  // Nothing to release: relays already running stay up until one side ends.
  platform::Status Close() override { return platform::ok(); }

  // "host:port", bracketing an IPv6 literal; an empty host names this machine.
  std::string address() const;

  // The dial limit, kPortDialTimeout unless a test shortens it before use.
  void setDialTimeout(std::chrono::milliseconds limit) { dialTimeout_ = limit; }

 private:
  std::uint64_t flowID_;
  std::string dest_;
  int port_;
  std::chrono::milliseconds dialTimeout_ = kPortDialTimeout;
};

std::shared_ptr<Port> newPortResolver(std::uint64_t flowID, std::string dest, int port);

// A TCP connection to address within the limit; "invalid host port" for an
// empty address.
platform::Task<platform::Result<platform::StreamPtr>> getConnection(
    std::string address, std::chrono::milliseconds limit = kPortDialTimeout);

}  // namespace qrytide::resolver
