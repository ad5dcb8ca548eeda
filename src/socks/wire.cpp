/*
 * Builds and reads the SOCKS5 messages that the clients share. A reply is taken piece by piece,
 * and no read asks for more than the reply is known to need. The first read that fails records its
 * error and the place of the cut, while the bytes received so far stay in the reply for the caller
 * to judge.
 */
#include "socks/wire.h"

#include <boost/asio/ip/address.hpp>

namespace qrytide::socks::wire {

platform::Result<Bytes> connectRequest(const std::string& host, std::uint16_t port) {
  Bytes req{kVersion, kCmdConnect, 0};
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  // With an error code passed in, make_address does not throw on text that is no IP literal; such
  // a host goes on to the domain branch.
  if (!ec && ip.is_v4()) {
    req.push_back(kAddrIPv4);
    for (auto b : ip.to_v4().to_bytes()) req.push_back(b);
  } else if (!ec && ip.is_v6()) {
    req.push_back(kAddrIPv6);
    for (auto b : ip.to_v6().to_bytes()) req.push_back(b);
  } else {
    if (host.size() > kMaxDomainLength) return platform::fail("host name too long");
    req.push_back(kAddrDomain);
    req.push_back(static_cast<std::uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 443 is sent as 1, 187.
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port & 0xff));
  return req;
}

platform::Task<platform::Status> writeAll(platform::Stream& s, const Bytes& b) {
  co_return co_await s.write(std::as_bytes(std::span(b)));
}

platform::Task<std::pair<std::size_t, platform::Status>> fill(platform::Stream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read(std::as_writable_bytes(buf.subspan(got)));
    if (!n) co_return std::pair{got, platform::Status(platform::fail(std::move(n).error()))};
    got += *n;
  }
  co_return std::pair{got, platform::ok()};
}

namespace {
// Reads n more bytes onto the reply; false when the reply ended early.
platform::Task<bool> extend(platform::Stream& s, ConnectReply& reply, std::size_t n, ConnectReply::Cut cut) {
  // The vector grows to make room for the read and then shrinks to what arrived, so bytes.size()
  // counts received bytes only; hasHeader and the callers' length tests depend on that.
  const std::size_t at = reply.bytes.size();
  reply.bytes.resize(at + n);
  auto [got, st] = co_await fill(s, std::span(reply.bytes).subspan(at));
  reply.bytes.resize(at + got);
  if (st) co_return true;
  reply.read = std::move(st);
  reply.cut = cut;
  co_return false;
}
}  // namespace

platform::Task<ConnectReply> readConnectReply(platform::Stream& s) {
  using Cut = ConnectReply::Cut;
  ConnectReply reply;
  constexpr std::size_t kPortSize = 2;
  if (!co_await extend(s, reply, 4, Cut::header)) co_return reply;
  // Stays 0 for a domain name, whose bytes are read inside the switch, leaving just the port for
  // the last read.
  std::size_t address = 0;
  switch (reply.addressType()) {
    case kAddrIPv4: address = 4; break;
    case kAddrIPv6: address = 16; break;
    case kAddrDomain:
      if (!co_await extend(s, reply, 1, Cut::domainName)) co_return reply;
      // The last byte is the name's length, read just before; a length of 0 reads nothing and
      // succeeds.
      if (!co_await extend(s, reply, reply.bytes.back(), Cut::domainName)) co_return reply;
      break;
    default:
      // The length of an unknown address cannot be told, so reading stops. No read failed, so
      // callers must test this flag as well as reply.read.
      reply.badAddressType = true;
      co_return reply;
  }
  (void)co_await extend(s, reply, address + kPortSize, Cut::addressOrPort);
  co_return reply;
}

}  // namespace qrytide::socks::wire
