/*
 * Derives a flow's identifier by hashing its text form, draws random stream numbers and supplies a
 * resolver that refuses everything. The hash input and the printed tuple come from one formatter,
 * so the two cannot drift apart.
 */
#include "tunnel/flow.h"
#include "platform/hex.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace qrytide::tunnel {

namespace {
// Formats "%s:%s:%d" into `out`.
template <class Out>
Out formatTuple(Out out, const Flow& f) {
  // Protocol "tcp", host "db" and port 22 give "tcp:db:22"; a negative port keeps its minus sign.
  // Changing this text changes the identifiers hashed from it.
  return fmt::format_to(out, "{}:{}:{}", f.Protocol, f.DestHost, f.SrcPort);
}
}  // namespace

bool UID::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string UID::String() const {
  return platform::hexEncode(bytes);
}

bool Flow::Equal(const Flow& other) const {
  return Protocol == other.Protocol && DestHost == other.DestHost && SrcPort == other.SrcPort;
}

std::uint64_t Flow::ID() const {
  fmt::memory_buffer text;  // inline storage: no allocation for ordinary host names
  formatTuple(std::back_inserter(text), *this);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::uint64_t id = 0;
  // The first digest byte ends up highest: bytes 01 02 become 0x01, then 0x0102, and eight rounds
  // fill all 64 bits.
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

std::string Flow::String() const { return fmt::format("{}", ID()); }

std::string Flow::TupleString() const {
  std::string out;
  formatTuple(std::back_inserter(out), *this);
  return out;
}

std::uint64_t newConnID() {
  constexpr std::uint64_t kBound = 0x7fffffffffffffffULL;  // exclusive
  for (;;) {
    unsigned char raw[8];
    // A failing generator throws, so no number is built from unfilled bytes.
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
    std::uint64_t v = 0;
    for (unsigned char b : raw) v = (v << 8) | b;
    v &= kBound;  // uniform over [0, 2^63); the one value at the bound is redrawn
    if (v < kBound) return v;
  }
}

platform::Task<platform::Status> NullResolver::Resolve(std::uint64_t, std::shared_ptr<Conn>) {
  co_return platform::fail("null resolving does nothing");
}

}  // namespace qrytide::tunnel
