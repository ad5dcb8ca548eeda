#include "support/dnsmasq.h"

#include <stdexcept>

namespace qrytide::testing {

Dnsmasq::Dnsmasq(const std::string& records) {
  // A port found free may be taken by another test before dnsmasq binds it:
  // then dnsmasq exits at once, and it is tried on another port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort(true);
    std::string conf = "port=" + std::to_string(port_) +
                       "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n"
                       "pid-file=\nlocal=/test/\n" + records + "\n";
    auto path = dir_.write("dnsmasq.conf", conf);
    proc_ = PeerProcess({"dnsmasq", "-k", "-C", path}, dir_.path() + "/dnsmasq.log");
    // dnsmasq serves TCP on the same port once it is up.
    if (!waitUntil([&] { return tcpListening(port_) || proc_.exited(); }, std::chrono::seconds(30))) break;
    if (tcpListening(port_) && !proc_.exited()) return;
  }
  throw std::runtime_error("dnsmasq did not start (log: " + dir_.path() + "/dnsmasq.log)");
}

}  // namespace qrytide::testing
