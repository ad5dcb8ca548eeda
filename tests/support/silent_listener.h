// A loopback listener whose accept queue is full and never drained: further
// SYNs are dropped, so a dial to it stays silent like one to an unroutable
// address, and ends only at the dialler's time limit.
#pragma once

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

namespace qrytide::testing {

struct SilentListener {
  explicit SilentListener(boost::asio::io_context& ctx) : acc(ctx), fill(ctx) {
    using boost::asio::ip::tcp;
    tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
    acc.open(ep.protocol());
    acc.bind(ep);
    acc.listen(0);
    fill.connect(acc.local_endpoint());
    address = fmt::format("127.0.0.1:{}", acc.local_endpoint().port());
    port = acc.local_endpoint().port();
  }
  boost::asio::ip::tcp::acceptor acc;
  boost::asio::ip::tcp::socket fill;
  std::string address;
  int port = 0;
};

// A loopback UDP port that takes datagrams and never answers, like a DNS
// server that is down behind a filter.
struct SilentUdpPort {
  explicit SilentUdpPort(boost::asio::io_context& ctx)
      : sock(ctx, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    port = sock.local_endpoint().port();
    address = fmt::format("127.0.0.1:{}", port);
  }
  boost::asio::ip::udp::socket sock;
  std::string address;
  int port = 0;
};

}  // namespace qrytide::testing
