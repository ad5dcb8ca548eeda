// Flows, the identifiers the transport uses, and the seam through which a pool
// hands each new inbound stream to the program.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/loop.h"

namespace qrytide::tunnel {

// A 16-byte identifier of a rule; prints as 32 lower-case hex digits.
struct UID {
  std::array<std::uint8_t, 16> bytes{};

  bool Equals(const UID& other) const { return bytes == other.bytes; }
  bool IsZero() const;
  std::string String() const;
};

// What the edge server and the client agree a stream belongs to: a rule's
// protocol, destination host and port. Negative ports name internal flows.
struct Flow {
  ::qrytide::tunnel::UID UID;  // not part of the identifier
  std::uint8_t Proto = 0;      // never read by the transport
  std::string Protocol;
  std::string DestHost;
  std::int32_t SrcPort = 0;

  // Same protocol, host and port; UID and Proto are not compared.
  bool Equal(const Flow& other) const;
  // The first 8 bytes, big-endian, of SHA-1("%s:%s:%d"), shared bit for bit
  // with the edge server; recomputed on every call.
  std::uint64_t ID() const;
  // ID() in unsigned decimal.
  std::string String() const;
  // "protocol:host:port", the text the identifier is computed from.
  std::string TupleString() const;
};

// A fresh random stream or probe identifier, uniform in [0, 2^63 - 1).
std::uint64_t newConnID();

class Conn;  // a logical stream on a data channel

// Decides where each new inbound stream goes. Called once per stream, from a
// task of its own, possibly many at once: implementations guard their state.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Releases the resolver; called by its owner, never by the pool.
  virtual platform::Status Close() = 0;
  // Takes the stream over and returns, or fails; a failure makes the pool
  // answer the peer with a stream-failed frame. Must return promptly: the
  // stream's inbound data is held until it does.
  virtual platform::Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<Conn> stream) = 0;
};

// Refuses every stream.
class NullResolver final : public Resolver {
 public:
  platform::Status Close() override { return platform::ok(); }
  platform::Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<Conn> stream) override;
};

}  // namespace qrytide::tunnel
