/*
 * Takes a snapshot of the machine's network position at an interval and has the tunnel react when
 * it changes or cannot be taken. The watch task gets it from the snapshot hook if set, else from
 * stat, which collects the server's addresses, the public address, the local address and its
 * interface. detectChange compares it with current_ and stores it. A change becomes a network
 * event, while repeated errors restart the tunnel. Reset drops the stored snapshots, so the next
 * one is only a baseline.
 */
#include "modules/service/net_monitor.h"

#include <boost/asio/ip/udp.hpp>

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "modules/service/server_connection.h"
#include "modules/trace/trace.h"
#include "platform/dns.h"
#include "platform/syserror.h"
#include "platform/tcp.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::service {

using platform::Result;
using platform::Status;
using platform::Task;

namespace {

constexpr int kDefaultInterval = 30, kMinInterval = 15;
// The bound of the edge server's name lookup.
constexpr std::chrono::seconds kLookupTimeout{10};

// An address as text without an IPv6 zone ("fe80::1", not "fe80::1%eth0").
std::string addressText(const boost::asio::ip::address& a) {
  std::string text = a.to_string();
  if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  return text;
}

}  // namespace

NetMonitor::NetMonitor(platform::Executor ex, platform::Clock* clock) : Watchdog(std::move(ex), clock) {}

std::shared_ptr<NetMonitor> NewNetMonitor(platform::Executor ex, int interval, platform::Clock* clock) {
  auto m = std::make_shared<NetMonitor>(std::move(ex), clock);
  // An interval of 5 becomes 15. The result is never 0, so Init's default of 30 applies only to a
  // monitor made with the plain constructor.
  m->interval_ = std::max(interval, kMinInterval);
  return m;
}

Status NetMonitor::Init(Configuration* config) {
  QRY_CHECK(initConfig(config));
  if (interval_ == 0) interval_ = kDefaultInterval;
  return platform::ok();
}

void NetMonitor::Reset() {
  Watchdog::Reset();
  // Cleared in any state. With no current snapshot, the network found after the session's end is
  // not reported as a change.
  current_.reset();
  history_.clear();
}

Task<void> NetMonitor::watch(std::shared_ptr<Generation> gen) {
  trace::Info("watchdog routine has started");
  int failures = 0;
  for (;;) {
    auto woke = co_await wait(*gen, std::chrono::seconds(interval_));
    if (woke == Wake::done) {
      trace::Info("watchdog routine is shutdown");
      co_return;
    }
    if (woke == Wake::reset) {
      failures = 0;
      continue;
    }
    Result<netstat> snap;
    if (snapshot) {
      snap = co_await snapshot();
    } else {
      snap = co_await stat();
    }
    // Shut down while the snapshot was taken: a newer task may own the
    // snapshots by now.
    if (gen->done.canceled()) continue;
    if (snap) {
      if (detectChange(std::move(*snap))) {
        trace::Info("watchdog change in network state");
        if (auto tun = Tun.lock()) tun->NetworkEvent("watchdog detected network change");
      }
      failures = 0;
      continue;
    }
    trace::Error(snap.error());
    // Only failures in a row count, as any good snapshot sets the counter back to 0.
    if (++failures >= kNetMaxFailures) {
      failures = 0;
      // The locked pointer keeps the tunnel alive until the awaited restart is over.
      if (auto tun = Tun.lock()) (void)co_await tun->Restart();
    }
  }
}

// Each step must succeed: the first error is returned and no partial snapshot reaches
// detectChange.
Task<Result<netstat>> NetMonitor::stat() {
  if (!config_) co_return platform::fail("invalid (nil) configuration");
  netstat s;
  s.checked = clock_->now();
  std::string host = config_->ServerHost;

  auto deadline = platform::steadyClock().now() + kLookupTimeout;
  // Named apart from the co_await: g++ 12 mishandles temporaries there.
  auto resolve = [host, deadline] { return platform::dns::lookupHost(host, deadline); };
  // The lookup blocks its thread, so it runs off the loop.
  auto found = co_await platform::offload(std::move(resolve));
  if (!found) co_return std::unexpected(found.error());
  s.destAddrs.insert(found->begin(), found->end());

  // A throw-away client that only asks for the server information; it never
  // logs in and goes straight to the edge server (no SOCKS proxy).
  auto connect = wirlet::client::newTunnelWithURI("https://" + host, TLSInsecure, config_->UseDOH);
  auto client = co_await std::move(connect);
  if (!client) co_return std::unexpected(client.error());
  // The reply is checked only after the client's Reset, which therefore runs whether or not the
  // request succeeded.
  auto info = co_await (*client)->Info();
  (void)co_await (*client)->Reset();
  if (!info) co_return std::unexpected(info.error());
  s.publicIP = info->Address;

  auto local = localAddressTowardsAny(ex_, routeProbes);
  if (!local) co_return std::unexpected(local.error());
  s.locIP = *local;

  auto intf = interfaceOf(s.locIP);
  if (!intf) co_return std::unexpected(intf.error());
  s.locIntf = *intf;
  co_return s;
}

bool NetMonitor::detectChange(netstat s) {
  bool changed = false;
  if (current_) {
    if (current_->locIP != s.locIP) {
      trace::Infof("detected change in local IP address, from: {}, to: {}", current_->locIP, s.locIP);
      changed = true;
    } else if (current_->publicIP != s.publicIP) {
      trace::Infof("detected change in public IP address, from: {}, to: {}", current_->publicIP, s.publicIP);
      changed = true;
    } else if (current_->locIntf != s.locIntf) {
      trace::Infof("detected change in local interface, from: {}, to: {}", current_->locIntf, s.locIntf);
      changed = true;
    }
  }
  // Replaced on every call, so one change is reported once.
  current_ = s;
  history_.push_back(std::move(s));
  trimHistory();
  return changed;
}

void NetMonitor::trimHistory() {
  while (history_.size() > kNetHistory) history_.pop_front();
}

// Connecting a UDP socket sends no packet; it makes the system choose a route and with it the
// source address, which is then read back. The target must be an IP literal with a port, as no
// name is looked up.
Result<std::string> localAddressTowards(platform::Executor ex, const std::string& target) {
  auto split = platform::splitHostPort(target);
  if (!split) return std::unexpected(split.error());
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(split->first, ec);
  unsigned short port = 0;
  const std::string& portText = split->second;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The port must be all digits and fit 16 bits: "53x" and "65536" both fail.
  if (ec || perr != std::errc() || end != portText.data() + portText.size()) {
    return platform::fail(fmt::format("dial udp {}: invalid address", target));
  }
  boost::asio::ip::udp::endpoint to(ip, port);
  boost::asio::ip::udp::socket sock(ex);
  sock.open(to.protocol(), ec);
  if (!ec) sock.connect(to, ec);
  if (!ec) {
    auto local = sock.local_endpoint(ec);
    if (!ec && !local.address().is_unspecified()) return addressText(local.address());
    return platform::fail("could not return local address from UDP connection");
  }
  return platform::fail(fmt::format("dial udp {}: connect: {}", target, platform::errnoText(ec.value())));
}

Result<std::string> localAddressTowardsAny(platform::Executor ex, const std::vector<std::string>& targets) {
  // Keeps the first target's error for when all fail; a later success discards it. An empty list
  // gets the message below.
  std::optional<Result<std::string>> first;
  for (const auto& target : targets) {
    auto local = localAddressTowards(ex, target);
    if (local) return local;
    if (!first) first.emplace(std::move(local));
  }
  return first ? std::move(*first) : platform::fail("no route probe address");
}

// Returns the first interface that carries the address. If none does, the name is empty and the
// result is still a success.
Result<std::string> interfaceOf(const std::string& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return platform::fail(fmt::format("route ip+net: {}", platform::errnoText(errno)));
  std::string name;
  for (ifaddrs* i = list; i && name.empty(); i = i->ifa_next) {
    // An entry may come without an address.
    if (!i->ifa_addr) continue;
    boost::asio::ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      a = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      a = boost::asio::ip::address_v6(bytes);
    } else {
      continue;
    }
    // The address built here has no zone, so ip must come without one, as localAddressTowards
    // returns it.
    if (addressText(a) == ip) name = i->ifa_name;
  }
  freeifaddrs(list);
  return name;
}

}  // namespace qrytide::service
