#include "platform/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>
#include <fmt/format.h>

#include "platform/dns.h"

namespace qrytide::platform {

namespace {

using boost::system::error_code;
using asio::ip::tcp;
using IoHandler = Stream::IoHandler;

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// The operating system's text for an error, lower-cased as Go prints it.
std::string osText(const error_code& ec) {
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<std::uint16_t> parsePort(std::string_view port) {
  unsigned v = 0;
  auto [p, err] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || err != std::errc() || p != port.data() + port.size() || v > 65535)
    return fail(fmt::format("invalid port \"{}\"", port));
  return static_cast<std::uint16_t>(v);
}

class TcpStream final : public Stream {
 public:
  TcpStream(tcp::socket sock) : sock_(std::move(sock)) {
    error_code ec;
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = endpointText(l);
    auto r = sock_.remote_endpoint(ec);
    if (!ec) remote_ = endpointText(r);
    sock_.set_option(tcp::no_delay(true), ec);
    // Reads and writes try the socket at once before they wait (see tryNow).
    sock_.non_blocking(true, ec);
  }

  executor_type get_executor() override { return sock_.get_executor(); }

  Status close() override {
    if (closed_) return ok();
    closed_ = true;
    for (auto& d : dir_) {
      d.timer.reset();
      d.armedAt = kNoDeadline;
    }
    error_code ec;
    sock_.close(ec);
    return ok();
  }
  bool canCloseWrite() const override { return true; }
  Status closeWrite() override {
    if (closed_) return fail(ClosedError());
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return fail(Error::wrap("shutdown", Error(osText(ec))));
    return ok();
  }

  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }
  bool peerClosed() const override {
    if (closed_) return true;
    pollfd p{.fd = const_cast<tcp::socket&>(sock_).native_handle(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  void setReadDeadline(Deadline t) override { setDeadline(kRead, t); }
  void setWriteDeadline(Deadline t) override { setDeadline(kWrite, t); }

  std::optional<IoOutcome> tryReadNow(asio::mutable_buffer buf) override { return readNow(buf); }
  // The caller has let the loop run, so neither a short last read nor a run
  // of immediate answers is a reason to skip the attempt.
  std::optional<IoOutcome> tryReadAgain(asio::mutable_buffer buf) override {
    drained_ = false;
    dir_[kRead].immediate = 0;
    auto got = readNow(buf);
    waitFirst_ = !got && dir_[kRead].foundEmpty;
    return got;
  }

  bool canReadScatter() const override { return true; }
  Task<Result<std::size_t>> readScatter(std::span<const asio::mutable_buffer> bufs) override {
    std::optional<IoOutcome> got = readNow(bufs);
    if (!got) {
      // The operation keeps its own copy of the buffer list.
      std::vector<asio::mutable_buffer> seq(bufs.begin(), bufs.end());
      auto initiate = [this](IoHandler h, const std::vector<asio::mutable_buffer>& s) {
        readAsked_ = asio::buffer_size(s);
        start(kRead, std::move(h), [&](auto done) { sock_.async_read_some(s, std::move(done)); });
      };
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [ec, n] = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(initiate, token, seq);
      got = IoOutcome{ec, n};
    }
    if (got->first) co_return fail(toError(got->first));
    co_return got->second;
  }
  std::optional<IoOutcome> tryWriteNow(asio::const_buffer buf) override {
    return tryNow(kWrite, [&](error_code& ec) { return sock_.write_some(buf, ec); });
  }
  std::optional<IoOutcome> tryWriteNowGather(std::span<const asio::const_buffer> bufs) override {
    return tryNow(kWrite, [&](error_code& ec) { return sock_.write_some(bufs, ec); });
  }
  std::optional<IoOutcome> tryWriteAgainGather(std::span<const asio::const_buffer> bufs) override {
    dir_[kWrite].immediate = 0;
    return tryWriteNowGather(bufs);
  }

 protected:
  void startRead(asio::mutable_buffer buf, IoHandler h) override {
    readAsked_ = buf.size();
    if (std::exchange(waitFirst_, false)) {
      start(kRead, std::move(h), [&](auto done) { waitThenRead(buf, std::move(done)); });
      return;
    }
    start(kRead, std::move(h), [&](auto done) { sock_.async_read_some(buf, std::move(done)); });
  }
  void startWrite(asio::const_buffer buf, IoHandler h) override {
    start(kWrite, std::move(h), [&](auto done) { sock_.async_write_some(buf, std::move(done)); });
  }

 private:
  enum Dir { kRead = 0, kWrite = 1 };
  // Per direction: the deadline, its watchdog timer, and the signal that
  // cancels just this direction's socket operation.
  struct Direction {
    Deadline deadline = kNoDeadline;
    std::optional<asio::steady_timer> timer;
    Deadline armedAt = kNoDeadline;  // when the timer's wait ends; kNoDeadline without one
    asio::cancellation_signal cancel;
    bool pending = false;
    bool timedOut = false;
    bool foundEmpty = false;  // the last attempt found the socket had nothing (or no room)
    int immediate = 0;  // operations answered at once in a row
  };
  static constexpr int kImmediateLimit = 16;

  template <class Initiate>
  void start(Dir d, IoHandler h, Initiate&& initiate) {
    auto& dir = dir_[d];
    auto fail = [&](error_code ec) {
      asio::post(sock_.get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec, 0); });
    };
    if (closed_) return fail(makeErrorCode(StreamErrc::closed));
    if (dir.deadline != kNoDeadline && dir.deadline <= std::chrono::steady_clock::now())
      return fail(makeErrorCode(StreamErrc::timeout));
    dir.pending = true;
    dir.timedOut = false;
    // The caller's cancellation reaches the socket operation through ours.
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected())
      slot.assign([sig = &dir.cancel](asio::cancellation_type t) { sig->emit(t); });
    armTimer(d);
    auto self = std::static_pointer_cast<TcpStream>(shared_from_this());
    initiate(asio::bind_cancellation_slot(
        dir.cancel.slot(), [self, d, h = std::move(h)](error_code ec, std::size_t n) mutable {
          auto& dir = self->dir_[d];
          dir.pending = false;
          auto s = h.get_cancellation_slot();
          if (s.is_connected()) s.clear();
          // A short read drained the socket, as readNow notes.
          if (d == kRead && !ec && n < self->readAsked_) self->drained_ = true;
          if (ec && self->closed_) ec = makeErrorCode(StreamErrc::closed);
          else if (dir.timedOut && ec == asio::error::operation_aborted) ec = makeErrorCode(StreamErrc::timeout);
          std::move(h)(ec, n);
        }));
  }

  // The read after an attempt that found the socket empty: Asio's read
  // would try the socket again before it waits, which is sure to fail, so
  // it waits for the socket to become readable and reads then. Safe only
  // right after that attempt, on the loop's one thread: bytes that arrive
  // after it raise a readiness event, which the loop cannot have taken
  // before this wait is registered.
  template <class Done>
  void waitThenRead(asio::mutable_buffer buf, Done done) {
    auto slot = asio::get_associated_cancellation_slot(done);
    sock_.async_wait(tcp::socket::wait_read,
                     asio::bind_cancellation_slot(slot, [this, buf, done = std::move(done)](error_code ec) mutable {
                       std::size_t n = 0;
                       if (!ec) n = sock_.read_some(buf, ec);
                       // Readiness with nothing to read after all: wait again.
                       if (ec == asio::error::would_block || ec == asio::error::try_again)
                         return waitThenRead(buf, std::move(done));
                       std::move(done)(ec, n);
                     }));
  }

  // A read that left the buffers short drained the socket: the next one
  // would most likely find nothing, so it goes to the loop's read at once
  // (which still tries the socket first) instead of failing here first.
  template <class Buffers>
  std::optional<IoOutcome> readNow(const Buffers& bufs) {
    if (std::exchange(drained_, false)) return std::nullopt;
    auto got = tryNow(kRead, [&](error_code& ec) { return sock_.read_some(bufs, ec); });
    drained_ = got && !got->first && got->second < asio::buffer_size(bufs);
    return got;
  }

  // One attempt on the non-blocking socket without an Asio operation, so a
  // ready socket costs no trip through the loop. After kImmediateLimit
  // answers in a row the caller waits once anyway, so that a busy connection
  // still lets the loop run everything else.
  template <class Op>
  std::optional<IoOutcome> tryNow(Dir d, Op&& op) {
    auto& dir = dir_[d];
    // Closed sockets, passed deadlines and a pending operation of the same
    // direction are left to the Asio operation, which reports them.
    bool wait = closed_ || dir.pending || ++dir.immediate > kImmediateLimit ||
                (dir.deadline != kNoDeadline && dir.deadline <= std::chrono::steady_clock::now());
    error_code ec;
    std::size_t n = wait ? 0 : op(ec);
    // (A success skips the comparisons, each a call through the error's category.)
    if (wait || (ec && (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted))) {
      dir.immediate = 0;
      dir.foundEmpty = !wait && ec != asio::error::interrupted;
      return std::nullopt;
    }
    return IoOutcome{ec, n};
  }

  void setDeadline(Dir d, Deadline t) {
    dir_[d].deadline = t;
    armTimer(d);
  }

  // Watches the pending operation of a direction until its deadline. The
  // timer is left running when an operation ends or the deadline moves
  // later (most reads end long before it), so that an operation costs no
  // timer of its own: when the wait ends, it times out the operation then
  // pending if the deadline has passed, else waits again for the deadline
  // as it is then. Only a deadline earlier than the wait moves the timer.
  void armTimer(Dir d) {
    auto& dir = dir_[d];
    if (!dir.pending || closed_ || dir.deadline == kNoDeadline) return;
    if (dir.armedAt != kNoDeadline && dir.armedAt <= dir.deadline) return;
    if (!dir.timer) dir.timer.emplace(sock_.get_executor());
    dir.timer->expires_at(dir.deadline);  // ends the wait before with operation_aborted
    dir.armedAt = dir.deadline;
    std::weak_ptr<Stream> weak = weak_from_this();
    dir.timer->async_wait([weak, d](error_code ec) {
      auto self = std::static_pointer_cast<TcpStream>(weak.lock());
      if (ec || !self) return;
      auto& dir = self->dir_[d];
      dir.armedAt = kNoDeadline;
      if (!dir.pending || self->closed_ || dir.deadline == kNoDeadline) return;
      if (dir.deadline > std::chrono::steady_clock::now()) return self->armTimer(d);
      dir.timedOut = true;
      dir.cancel.emit(asio::cancellation_type::terminal);
    });
  }

  tcp::socket sock_;
  std::string local_, remote_;
  Direction dir_[2];
  bool drained_ = false;  // the last read came back short
  bool waitFirst_ = false;  // tryReadAgain found nothing: the next read waits before it reads
  std::size_t readAsked_ = 0;  // the room of the pending Asio read
  bool closed_ = false;
};

// Accept failures that pass on their own: out of descriptors or buffers, or
// a connection reset before it was taken. The listener is still good.
bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

class TcpListenerImpl final : public TcpListener {
 public:
  explicit TcpListenerImpl(tcp::acceptor acc) : acc_(std::move(acc)), pause_(acc_.get_executor()) {
    error_code ec;
    auto ep = acc_.local_endpoint(ec);
    port_ = ep.port();
    address_ = endpointText(ep);
  }
  ~TcpListenerImpl() override { (void)close(); }

  // A temporary failure is retried after a pause that doubles from
  // kAcceptRetryFirst up to kAcceptRetryMax, so one burst of open
  // descriptors does not end a server that would recover once they close.
  Task<Result<StreamPtr>> accept() override { return acceptOn(acc_.get_executor()); }
  Task<Result<StreamPtr>> acceptOn(Executor on) override {
    std::chrono::milliseconds pause{0};
    for (;;) {
      if (closed_) co_return fail(ClosedError());
      auto [ec, sock] = co_await acc_.async_accept(on, asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return fail(Error::wrap(fmt::format("accept tcp {}", address_), ClosedError()));
      if (ec && isTemporaryAcceptError(ec)) {
        pause = pause.count() == 0 ? kAcceptRetryFirst : std::min(2 * pause, kAcceptRetryMax);
        pause_.expires_after(pause);
        auto [waited] = co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (waited && !closed_) co_return fail(CanceledError());
        continue;
      }
      if (ec) co_return fail(Error::wrap(fmt::format("accept tcp {}", address_), Error(osText(ec))));
      co_return std::make_shared<TcpStream>(std::move(sock));
    }
  }
  Status close() override {
    closed_ = true;
    error_code ec;
    acc_.close(ec);
    pause_.cancel();
    return ok();
  }
  std::string address() const override { return address_; }
  std::uint16_t port() const override { return port_; }

 private:
  tcp::acceptor acc_;
  asio::steady_timer pause_;
  std::string address_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
};

// Host addresses, numeric ones without a lookup; an empty host is this
// machine (":80" dials the local system). A name is looked up on the worker
// pool within the dial's deadline, which bounds the worker too.
Task<Result<std::vector<asio::ip::address>>> lookup(std::string host, Deadline deadline) {
  if (host.empty()) {
    co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
  }
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector{literal};
  // Named and awaited apart from co_return (see the g++ 12 note in tls.cpp).
  auto resolve = [host, deadline] { return lookupHostBlocking(host, deadline); };
  auto found = co_await offload(std::move(resolve));
  co_return found;
}

// Dialled connections probe an idle peer, as the peers' own dialer does: a
// peer that vanished without a word is noticed even when nothing is sent.
constexpr int kKeepAlivePeriodSeconds = 15;

void setKeepAlive(tcp::socket& sock) {
  error_code ignored;
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  const int period = kKeepAlivePeriodSeconds;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// One connect attempt, ended by closing the socket when the deadline passes.
Task<Result<StreamPtr>> connectOne(tcp::endpoint ep, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::string what = fmt::format("dial tcp {}", endpointText(ep));
  tcp::socket sock(ex);
  // Shared with the timer's handler, which may already be queued when the
  // connect completes.
  struct Watch {
    tcp::socket* sock;
    bool done = false;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>(Watch{&sock});
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([watch](error_code ec) {
    if (ec || watch->done) return;
    watch->expired = true;
    error_code ignored;
    watch->sock->cancel(ignored);
  });
  auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  watch->done = true;
  timer.cancel();
  if (watch->expired) co_return fail(Error::wrap(what, TimeoutError()));
  if (ec) co_return fail(Error::wrap(what, Error::wrap("connect", Error(osText(ec)))));
  setKeepAlive(sock);
  co_return std::make_shared<TcpStream>(std::move(sock));
}

}  // namespace

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("address {}: {}", address, why)); };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected bracket in address");
  return std::pair{std::string(host), std::string(port)};
}

Result<std::vector<asio::ip::address>> lookupHostBlocking(std::string host, Deadline deadline) {
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector{literal};
  QRY_TRY(auto found, dns::lookupHost(host, deadline));
  std::vector<asio::ip::address> out;
  for (const auto& t : found) {
    error_code bad;
    auto a = asio::ip::make_address(t, bad);
    if (!bad) out.push_back(a);
  }
  if (out.empty()) return fail(fmt::format("lookup {}: no such host", host));
  return out;
}

Task<Result<StreamPtr>> dialTcp(std::string address, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto parts = splitHostPort(address);
  if (!parts) co_return fail(Error::wrap("dial tcp", parts.error()));
  auto port = parsePort(parts->second);
  if (!port) co_return fail(Error::wrap(fmt::format("dial tcp {}", address), port.error()));
  auto addrs = co_await lookup(parts->first, deadline);
  if (!addrs) co_return fail(Error::wrap("dial tcp", addrs.error()));
  std::optional<Error> first;
  for (const auto& a : *addrs) {
    auto r = co_await connectOne(tcp::endpoint(a, *port), deadline);
    if (r) co_return r;
    if (!first) first = r.error();
    if (r.error().timeout()) break;
  }
  co_return fail(*first);
}

Result<std::unique_ptr<TcpListener>> listenTcp(Executor ex, std::string_view address) {
  auto what = [&](Error e) { return fail(Error::wrap(fmt::format("listen tcp {}", address), std::move(e))); };
  auto parts = splitHostPort(address);
  if (!parts) return what(parts.error());
  auto port = parsePort(parts->second);
  if (!port) return what(port.error());
  asio::ip::address ip = asio::ip::address_v6::any();
  if (parts->first == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else if (!parts->first.empty()) {
    error_code ec;
    ip = asio::ip::make_address(parts->first, ec);
    if (ec) return what(Error(fmt::format("lookup {}: no such host", parts->first)));
  }
  tcp::endpoint ep(ip, *port);
  tcp::acceptor acc(ex);
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec && ip.is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return what(Error::wrap("bind", Error(osText(ec))));
  return std::unique_ptr<TcpListener>(std::make_unique<TcpListenerImpl>(std::move(acc)));
}

}  // namespace qrytide::platform
