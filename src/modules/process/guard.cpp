/*
 * Marks a running instance by holding a loopback TCP listener open, and detects one by connecting
 * to the port kept in the configuration. Acquire has Listen open the socket and start acceptLoop,
 * then records the port; Check reads that port back and tries it through CheckPort. The listener
 * belongs to the detached accept task, so it stays open as long as that task lives. Acquire
 * replaces the recorded port without testing it, so a check for another instance has to come
 * first.
 */
#include "modules/process/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <thread>

#include "qrytide/config.h"
#include "vemo/crypto/rand/rand.h"

namespace qrytide::process {

namespace {

namespace asio = platform::asio;
using asio::ip::tcp;
using platform::Task;

// After this many failed accepts in a row (out of descriptors, say) the task
// pauses before trying again instead of spinning.
constexpr int kAcceptFailuresBeforePause = 8;
constexpr std::chrono::milliseconds kAcceptPause{100};

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  // The cast to 16 bits loses nothing here: CheckPort rejects values outside 1 to 65535, and
  // Listen draws below 50000.
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A non-blocking listening socket that child processes do not inherit (a
// child holding it would keep the guard "running" after this process ends).
int openListener(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  auto sa = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    // A port already in use ends here too; Listen answers -1 by drawing another port.
    return -1;
  }
  return fd;
}

// Holds one accepted connection open for a second, reading and writing nothing.
Task<void> hold(tcp::socket conn) {
  asio::steady_timer timer(conn.get_executor(), kHoldConnection);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  conn.close(ignored);
}

Task<void> acceptLoop(tcp::acceptor listener) {
  auto ex = co_await asio::this_coro::executor;
  int failures = 0;
  for (;;) {
    auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    // accept4 sets close-on-exec in the same step as the accept, so a child started at that moment
    // cannot inherit the connection. On a failed wait no accept is tried, and errno says nothing
    // about it.
    int fd = ec ? -1 : ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The connection may have vanished between the wait and the accept; that is no failure and
      // is not counted.
      if (!ec && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (++failures >= kAcceptFailuresBeforePause) {
        // Starting again from 0 allows eight more failures before the next pause.
        failures = 0;
        asio::steady_timer pause(ex, kAcceptPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    failures = 0;
    tcp::socket conn(ex);
    boost::system::error_code assignError;
    // Only a successful assign passes the descriptor to `conn`; after a failure it must be closed
    // by hand.
    conn.assign(tcp::v4(), fd, assignError);
    if (assignError) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(ex, hold(std::move(conn)), asio::detached);
  }
}

}  // namespace

bool CheckPort(int port) {
  // Without the upper bound the 16-bit cast in loopback would wrap: 65537 would test port 1.
  if (port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto sa = loopback(port);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

platform::Result<int> Listen(platform::Executor ex) {
  for (int i = 0; i < kListenTries; ++i) {
    // A draw of 123456 leaves 3456 and gives port 33456.
    int port = kFirstPort + static_cast<int>(vemo::rand::Int() % kPortRange);
    int fd = openListener(port);
    if (fd < 0) continue;
    tcp::acceptor listener(ex);
    boost::system::error_code ec;
    listener.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(ex, acceptLoop(std::move(listener)), asio::detached);
    return port;
  }
  return platform::fail("could not port to listen on");
}

bool CheckWithWait() {
  auto wait = std::chrono::milliseconds(vemo::rand::Int() % 500 + 50);
  std::this_thread::sleep_for(wait);
  return Check();
}

bool Check() {
  const auto& monitor = DefaultConfig().Monitor;
  return monitor && monitor->Port != 0 && CheckPort(monitor->Port);
}

platform::Status Acquire(platform::Executor ex) {
  // Comes first, so that a failure to listen leaves the configuration untouched.
  QRY_TRY(int port, Listen(ex));
  auto& config = DefaultConfig();
  config.Monitor = MonitorConfig{port};
  return config.Save();
}

}  // namespace qrytide::process
