#include "support/dnsmasq.h"

#include <stdexcept>

namespace qrytide::testing {

Dnsmasq::Dnsmasq(const std::string& records) : port_(freePort(true)) {
  std::string conf = "port=" + std::to_string(port_) +
                     "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n"
                     "pid-file=\nlocal=/test/\n" + records + "\n";
  auto path = dir_.write("dnsmasq.conf", conf);
  proc_ = PeerProcess({"dnsmasq", "-k", "-C", path}, dir_.path() + "/dnsmasq.log");
  // dnsmasq serves TCP on the same port once it is up.
  if (!waitUntil([&] { return tcpListening(port_); })) throw std::runtime_error("dnsmasq did not start");
}

}  // namespace qrytide::testing
