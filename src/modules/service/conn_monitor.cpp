/*
 * Probes the published services at an interval and sends the tunnel a network event after enough
 * failed checks in a row. The watch task sleeps in the base class's wait, calls stat on a timer
 * wake and keeps the streak in a local variable. A TCP rule passes when its port opens on the
 * server host; an HTTP rule goes through getHostPort and isHttpAvailable. There the dial, the TLS
 * handshake and the request each get a time limit of their own, the last two through a Bound that
 * closes the stream.
 */
#include "modules/service/conn_monitor.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

#include "modules/trace/trace.h"
#include "platform/deadline.h"
#include "platform/http/url.h"
#include "platform/tcp.h"
#include "platform/tls.h"

namespace qrytide::service {

using platform::Result;
using platform::Status;
using platform::StreamPtr;
using platform::Task;

namespace {

// Used by Init for a monitor built with the plain constructor, whose fields are still 0.
constexpr int kDefaultInterval = 180, kDefaultMaxErrors = 1;
// Used by NewConnMonitor, which never leaves a 0 behind, so Init then keeps its values.
constexpr int kMinInterval = 30, kNewMaxErrors = 2;
// The probe reads through a buffer of this size; a header that has not ended
// within kMaxHeader bytes fails the probe.
constexpr std::size_t kReadBuffer = 4096;
constexpr std::size_t kMaxHeader = 1 << 20;

// The status code of the response header on s (read to its blank line).
Task<Result<int>> readStatus(platform::Stream& s) {
  std::string header;
  std::array<std::byte, kReadBuffer> buf;
  // Bytes read past the blank line stay in the buffer unused, since the caller wants just the
  // first line. Bare LF line ends are accepted too.
  while (header.find("\r\n\r\n") == std::string::npos && header.find("\n\n") == std::string::npos) {
    if (header.size() > kMaxHeader) co_return platform::fail("http: response header too large");
    auto n = co_await s.read(buf);
    if (!n) {
      // A peer that closes without sending a byte gives plain EOF; one that stops inside the
      // header gives the unexpected kind.
      if (n.error().is(platform::EofError())) {
        co_return std::unexpected(header.empty() ? platform::EofError() : platform::UnexpectedEofError());
      }
      co_return std::unexpected(n.error());
    }
    header.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // The loop ended on a blank line, so a newline is present and find cannot return npos here.
  std::string_view line(header.data(), header.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto space = line.find(' ');
  if (space == std::string_view::npos || !line.starts_with("HTTP/")) {
    co_return platform::fail(fmt::format("malformed HTTP response \"{}\"", line));
  }
  // For "HTTP/1.1 204 No Content" the space is at 8 and this takes "204". A space at the very end
  // gives an empty text, refused below.
  auto codeText = line.substr(space + 1, 3);
  int code = 0;
  auto [end, ec] = std::from_chars(codeText.data(), codeText.data() + codeText.size(), code);
  // Refuses "20x" (parsing stops early), "99" (too short) and "-12" (parses, but is below 100).
  if (ec != std::errc() || end != codeText.data() + codeText.size() || codeText.size() != 3 || code < 100) {
    co_return platform::fail(fmt::format("malformed HTTP status code \"{}\"", codeText));
  }
  co_return code;
}

// Takes both arguments by value, so the stream and the request text live in the coroutine frame
// across the awaits.
Task<Result<int>> exchange(StreamPtr conn, std::string request) {
  if (auto st = co_await conn->write(request); !st) co_return std::unexpected(st.error());
  co_return co_await readStatus(*conn);
}

// Closes conn when the bound passes on the clock before disarm(): whatever
// is waiting on it then fails (the handshake may be waiting on the worker
// pool, where a cancellation would not reach it).
class Bound {
 public:
  Bound(platform::Executor ex, StreamPtr conn, platform::Clock& clock) : state_(std::make_shared<State>()) {
    state_->conn = std::move(conn);
    platform::spawn(ex, expire(state_, clock, stop_.token()), "probe bound");
  }
  // This is the disarming: the cancelled sleep fails and expire returns without closing, so a
  // stream that finished in time stays open.
  ~Bound() { stop_.cancel(); }
  bool passed() const { return state_->passed; }

 private:
  // Shared with the expire task, which may still have to run after the Bound itself is gone.
  struct State {
    StreamPtr conn;
    bool passed = false;
  };
  static Task<void> expire(std::shared_ptr<State> state, platform::Clock& clock, platform::CancelToken stop) {
    auto slept = co_await clock.sleepFor(kProbeTimeout, stop);
    if (!slept) co_return;
    // Set before the close, so that whoever the close wakes already finds it true.
    state->passed = true;
    (void)state->conn->close();
  }
  std::shared_ptr<State> state_;
  platform::CancelSource stop_;
};

// Closing the stream makes the waiter fail with some I/O error; this turns it into a timeout when
// the bound caused it. A success is kept even if the bound has passed.
template <class T>
Result<T> boundResult(Result<T> r, const Bound& bound) {
  if (!r && bound.passed()) return std::unexpected(platform::TimeoutError());
  return r;
}

Task<Result<StreamPtr>> connectSecure(std::string domain, platform::Clock& clock, std::string caFile) {
  auto tcp = co_await platform::dialTcp(platform::joinHostPort(domain, "443"), kProbeTimeout);
  if (!tcp) co_return std::unexpected(tcp.error());
  platform::TlsClientConfig tlsConfig;
  tlsConfig.serverName = domain;
  tlsConfig.caFile = std::move(caFile);
  // Covers the handshake alone: the dial above had its own timeout, and isHttpAvailable starts a
  // new bound for the request. A secure probe can thus take about 3 x 10 s.
  Bound bound(co_await boost::asio::this_coro::executor, *tcp, clock);
  // Named apart from the co_await: g++ 12 mishandles temporaries there.
  auto shake = platform::tlsClient(*tcp, std::move(tlsConfig));
  auto tls = boundResult(co_await std::move(shake), bound);
  if (!tls) {
    (void)(*tcp)->close();
    co_return std::unexpected(tls.error());
  }
  co_return StreamPtr(*tls);
}

}  // namespace

ConnMonitor::ConnMonitor(platform::Executor ex, platform::Clock* clock) : Watchdog(std::move(ex), clock) {}

std::shared_ptr<ConnMonitor> NewConnMonitor(platform::Executor ex, int interval, int maxErrors,
                                            platform::Clock* clock) {
  auto m = std::make_shared<ConnMonitor>(std::move(ex), clock);
  // An interval of 10 becomes 30 and 60 stays 60; a limit of 0 becomes 2 and 3 stays 3.
  m->interval_ = std::max(interval, kMinInterval);
  m->maxErrors_ = maxErrors <= 0 ? kNewMaxErrors : maxErrors;
  return m;
}

Status ConnMonitor::Init(Configuration* config) {
  QRY_CHECK(initConfig(config));
  if (interval_ == 0) interval_ = kDefaultInterval;
  if (maxErrors_ == 0) maxErrors_ = kDefaultMaxErrors;
  return platform::ok();
}

Task<void> ConnMonitor::watch(std::shared_ptr<Generation> gen) {
  trace::Info("connection monitor routine has started");
  // Counts failed checks in a row. With a limit of 2, fail, pass, fail, fail raises the event at
  // the fourth check, and two more failures are needed for the next one.
  int failures = 0;
  for (;;) {
    // The timer starts after the previous check has ended, so the time between checks is the
    // interval plus the probing time.
    auto woke = co_await wait(*gen, std::chrono::seconds(interval_));
    if (woke == Wake::done) {
      trace::Info("connection monitor routine is shutdown");
      co_return;
    }
    // The session has ended, so failures counted against it must not weigh on the next one.
    if (woke == Wake::reset) {
      failures = 0;
      continue;
    }
    // A check that tested nothing neither raises nor clears the streak: the increment below is
    // reached only when tested is true.
    auto [tested, passed] = co_await stat();
    if (passed) {
      trace::Debug("end-to-end connectivity test passed");
      failures = 0;
    } else if (tested && ++failures >= maxErrors_) {
      if (auto tun = Tun.lock()) tun->NetworkEvent("end-to-end connectivity test failed");
      failures = 0;
    }
  }
}

Task<std::pair<bool, bool>> ConnMonitor::stat() {
  bool tested = false;
  if (!config_) co_return std::pair{false, false};
  // The rules are copied: the configuration may change while a probe waits.
  auto ports = config_->Ports;
  auto https = config_->Https;
  std::string serverHost = config_->ServerHost;
  for (const auto& rule : ports) {
    if (!rule || rule->Destination.empty() || rule->DstPort <= 0) continue;
    // The upstream is dialled directly first. If it is down, a failure through the server host
    // would say nothing about the tunnel, so the rule is skipped and does not count as tested.
    if (!co_await isAppAvailable(rule->Destination, rule->DstPort)) {
      trace::Infof("upstream application for port {} is not available", rule->Port);
      continue;
    }
    // The same service by its public port on the server host. One pass settles the whole check,
    // even if an earlier rule failed.
    if (co_await isAppAvailable(serverHost, rule->Port)) co_return std::pair{true, true};
    trace::Infof("end-to-end connectivity test for port {} failed", rule->Port);
    tested = true;
  }
  for (const auto& rule : https) {
    if (!rule) continue;
    auto where = getHostPort(*rule);
    // Stays empty on an error, so the line below can be logged before the error is handled.
    HostPort hp = where ? *where : HostPort{};
    trace::Infof("host and port information for http rule: host {}, port {}, static-only {}", hp.host, hp.port,
                 hp.staticOnly);
    if (!where) {
      trace::Error(where.error());
      continue;
    }
    // A plain site that only has a web root has no address of its own to
    // probe: it is not tested (a secure one is probed at its public address).
    if (hp.staticOnly && !rule->Secure) continue;
    // A secure rule with only a web root has no upstream to dial first; its empty host and port 0
    // go unused, because the secure probe connects to the domain.
    if (hp.staticOnly || co_await isAppAvailable(hp.host, hp.port)) {
      if (co_await isHttpAvailable(*rule, hp.host, hp.port, *clock_, probeCaFile)) co_return std::pair{true, true};
      tested = true;
    }
  }
  co_return std::pair{tested, false};
}

Result<HostPort> getHostPort(const wirlet::HttpServiceRule& rule) {
  if (!rule.Destination.empty() && rule.Port > 0) return HostPort{rule.Destination, rule.Port, false};
  if (!rule.UpstreamURL.empty()) {
    auto url = platform::http::parseUrl(rule.UpstreamURL);
    if (!url) return std::unexpected(url.error());
    auto split = platform::splitHostPort(url->host);
    if (!split) return std::unexpected(split.error());
    const std::string& portText = split->second;
    int port = 0;
    std::from_chars(portText.data(), portText.data() + portText.size(), port);
    return HostPort{split->first, port, false};
  }
  if (!rule.WebRoot.empty()) return HostPort{"", 0, true};
  return platform::fail("http traffic doesn't include enough information to make connection");
}

Task<bool> isAppAvailable(std::string host, int port) {
  auto conn = co_await platform::dialTcp(platform::joinHostPort(host, std::to_string(port)), kProbeTimeout);
  if (!conn) co_return false;
  (void)(*conn)->close();
  co_return true;
}

// The rule and the clock are held by reference across the awaits, so the caller must keep both
// alive until the task ends.
Task<bool> isHttpAvailable(const wirlet::HttpServiceRule& rule, std::string host, int port, platform::Clock& clock,
                           std::string caFile) {
  std::string site = (rule.Secure ? "https://" : "http://") + rule.Domain;
  trace::Debugf("testing http service {}", site);
  auto url = platform::http::parseUrl(site);
  if (!url) co_return false;
  Result<StreamPtr> conn;
  if (rule.Secure) {
    trace::Debug("connecting using HTTPS");
    conn = co_await connectSecure(rule.Domain, clock, std::move(caFile));
  } else {
    trace::Debug("connecting using HTTP");
    conn = co_await platform::dialTcp(platform::joinHostPort(host, std::to_string(port)), kProbeTimeout);
  }
  if (!conn) {
    trace::Error(conn.error());
    co_return false;
  }
  // Host names the rule's domain even when the connection goes to the upstream's own address. The
  // reply is read only to its blank line, so a server that keeps the connection open does not
  // stall the probe.
  std::string request = fmt::format("HEAD / HTTP/1.1\r\nHost: {}\r\n\r\n", url->host);
  Result<int> status;
  {
    Bound bound(co_await boost::asio::this_coro::executor, *conn, clock);
    auto exchanged = exchange(*conn, std::move(request));
    status = boundResult(co_await std::move(exchanged), bound);
  }
  (void)(*conn)->close();
  if (!status) {
    trace::Error(status.error());
    co_return false;
  }
  // A 404 or 401 still shows that the site answers; a 502 fails the probe.
  co_return *status < 500;
}

}  // namespace qrytide::service
