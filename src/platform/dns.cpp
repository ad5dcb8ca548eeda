/*
 * Resolves host names through c-ares and turns its callbacks into blocking calls. A lookup opens a
 * channel of its own on the name servers in force, starts the query, and polls the channel's
 * sockets until the callback has filled the answer or the deadline passes. The server list is the
 * state that lookups share, and a mutex guards it. A lookup copies the list when it opens its
 * channel, so a later change affects only later lookups.
 */
#include "platform/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

#include "platform/ip.h"

namespace qrytide::platform::dns {

namespace {

std::mutex gServersMutex;
std::string gServers;

void initLibrary() {
  // The once flag lets concurrent first callers wait until the library is initialised; later calls
  // pass straight through.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct HostAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

// Runs inside c-ares, during ares_getaddrinfo, Channel::run or the channel's destruction, so arg
// must still point to a live HostAnswer. It owns result and has to free it on each path.
void onHost(void* arg, int status, int, ares_addrinfo* result) {
  auto* a = static_cast<HostAnswer*>(arg);
  a->done = true;
  a->status = status;
  if (status != ARES_SUCCESS || !result) {
    if (result) ares_freeaddrinfo(result);
    return;
  }
  char text[INET6_ADDRSTRLEN] = {};
  for (auto* n = result->nodes; n; n = n->ai_next) {
    const void* addr = nullptr;
    if (n->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
    if (n->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
    if (addr && inet_ntop(n->ai_family, addr, text, sizeof text)) {
      std::string s = text;
      // One address can come back in several nodes; the first occurrence is kept, which preserves
      // the library's order.
      if (std::find(a->addresses.begin(), a->addresses.end(), s) == a->addresses.end()) a->addresses.push_back(s);
    }
  }
  ares_freeaddrinfo(result);
}

}  // namespace

std::string lookupError(const std::string& name, int status) {
  // "Not found" reads as the system resolver's does.
  const char* why = (status == ARES_ENOTFOUND || status == ARES_ENODATA) ? "no such host" : ares_strerror(status);
  return "lookup " + name + ": " + why;
}

void setNameServers(std::string servers) {
  std::lock_guard lock(gServersMutex);
  gServers = std::move(servers);
}

std::string nameServers() {
  std::lock_guard lock(gServersMutex);
  return gServers;
}

Result<Channel> Channel::open(const std::string& servers, int timeoutMs, int tries) {
  initLibrary();
  ares_options opts{};
  int mask = 0;
  // A mask bit tells c-ares to read the matching field of opts. Without the bit the library's
  // default stays, so zero or a negative value means "not set".
  if (timeoutMs > 0) {
    opts.timeout = timeoutMs;
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (tries > 0) {
    opts.tries = tries;
    mask |= ARES_OPT_TRIES;
  }
  ares_channel ch = nullptr;
  if (int st = ares_init_options(&ch, &opts, mask); st != ARES_SUCCESS) return fail(ares_strerror(st));
  // Ownership passes to the Channel before the servers are set, so that a failure there still
  // destroys the handle on return.
  Channel channel(ch);
  if (!servers.empty()) {
    if (int st = ares_set_servers_ports_csv(ch, servers.c_str()); st != ARES_SUCCESS) return fail(ares_strerror(st));
  }
  return channel;
}

Channel::~Channel() {
  if (ch_) ares_destroy(ch_);
}

void Channel::run(const std::function<bool()>& done, Deadline deadline) {
  while (!done()) {
    // The sockets are asked for anew in each round, because processing may open or close some of
    // them.
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      // fds is packed: sockets with nothing to wait for are left out, and n counts the entries in
      // use.
      if (ev) fds[n++] = pollfd{socks[i], ev, 0};
    }
    // No socket to watch means no query is pending, and polling would wait for nothing.
    if (n == 0) break;
    timeval tv{};
    timeval* t = ares_timeout(ch_, nullptr, &tv);
    // Wakes when c-ares next has a retry or time-out due, e.g. 2 s and 500000 us give 2500 ms;
    // without one, after a second.
    long long ms = t ? t->tv_sec * 1000LL + t->tv_usec / 1000 : 1000;
    if (deadline != kNoDeadline) {
      // Rounded up, so 0.3 ms left still waits 1 ms instead of ending the run before its deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock().now()).count();
      if (left <= 0) return;
      ms = std::min<long long>(ms, left);
    }
    int r = ::poll(fds, n, static_cast<int>(ms));
    if (r <= 0) {
      ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Errors and hang-ups count as readable, so that c-ares reads the socket and finds the
      // failure itself.
      ares_socket_t rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t wr = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (rd != ARES_SOCKET_BAD || wr != ARES_SOCKET_BAD) ares_process_fd(ch_, rd, wr);
    }
  }
}

Result<std::vector<std::string>> lookupHost(const std::string& host, Deadline deadline) {
  // An address is its own answer: no name server hears of it.
  if (isIpLiteral(host)) return std::vector<std::string>{host};
  HostAnswer a;  // outlives the channel, whose end completes a pending query
  QRY_TRY(auto ch, Channel::open(nameServers()));
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The hosts file does not carry the root's dot.
  std::string name = host;
  // "example.com." is asked as "example.com", while a lone "." stays. Error texts keep the host as
  // it was given.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  ares_getaddrinfo(ch.get(), name.c_str(), nullptr, &hints, onHost, &a);
  ch.run([&] { return a.done; }, deadline);
  if (!a.done) return fail(Error::wrap("lookup " + host, TimeoutError()));
  if (a.status != ARES_SUCCESS) return fail(lookupError(host, a.status));
  // A successful answer without a usable address is reported as "no such host", so callers never
  // get an empty list.
  if (a.addresses.empty()) return fail(lookupError(host, ARES_ENOTFOUND));
  return std::move(a.addresses);
}

}  // namespace qrytide::platform::dns
