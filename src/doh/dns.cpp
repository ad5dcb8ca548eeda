#include "doh/dns.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <mutex>

namespace qrytide::doh {

namespace {

std::mutex gServersMutex;
std::string gServers;

// Overall bound on one query, retries included; the library's own retry
// schedule stays inside it.
constexpr int kQueryTimeoutMs = 5000;
constexpr int kQueryTries = 2;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> data;
};

void onAnswer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (status == ARES_SUCCESS && abuf) a->data.assign(abuf, abuf + alen);
}

// Drives one channel until its query completes.
void waitFor(ares_channel ch, const Answer& a) {
  while (!a.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      if (ev) fds[n++] = pollfd{socks[i], ev, 0};
    }
    if (n == 0) break;
    timeval tv{};
    timeval* t = ares_timeout(ch, nullptr, &tv);
    int ms = t ? static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000) : 1000;
    int r = ::poll(fds, n, ms);
    if (r <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      ares_socket_t rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t wr = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (rd != ARES_SOCKET_BAD || wr != ARES_SOCKET_BAD) ares_process_fd(ch, rd, wr);
    }
  }
}

std::string lookupError(const std::string& name, int status) {
  // The resolver's "not found" reads as the system resolver's does.
  const char* why = (status == ARES_ENOTFOUND || status == ARES_ENODATA) ? "no such host"
                                                                          : ares_strerror(status);
  return "lookup " + name + ": " + why;
}

}  // namespace

void SetNameServers(std::string servers) {
  std::lock_guard lock(gServersMutex);
  gServers = std::move(servers);
}

platform::Result<std::vector<ServiceRecord>> LookupSRV(const std::string& service,
                                                       const std::string& proto,
                                                       const std::string& name) {
  initLibrary();
  std::string query = "_" + service + "._" + proto + "." + name;
  ares_options opts{};
  opts.timeout = kQueryTimeoutMs / kQueryTries;
  opts.tries = kQueryTries;
  ares_channel ch = nullptr;
  int st = ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (st != ARES_SUCCESS) return platform::fail(lookupError(query, st));
  std::string servers;
  {
    std::lock_guard lock(gServersMutex);
    servers = gServers;
  }
  if (!servers.empty() && (st = ares_set_servers_ports_csv(ch, servers.c_str())) != ARES_SUCCESS) {
    ares_destroy(ch);
    return platform::fail(lookupError(query, st));
  }
  Answer a;
  ares_query(ch, query.c_str(), ns_c_in, ns_t_srv, onAnswer, &a);
  waitFor(ch, a);
  ares_destroy(ch);  // completes a query still pending, so `a` is never used after this
  if (!a.done) return platform::fail(lookupError(query, ARES_ETIMEOUT));
  if (a.status != ARES_SUCCESS) return platform::fail(lookupError(query, a.status));

  ares_srv_reply* reply = nullptr;
  st = ares_parse_srv_reply(a.data.data(), static_cast<int>(a.data.size()), &reply);
  if (st != ARES_SUCCESS) return platform::fail(lookupError(query, st));
  std::vector<ServiceRecord> out;
  for (auto* r = reply; r; r = r->next) {
    std::string target = r->host ? r->host : "";
    // The system resolver gives targets fully qualified.
    if (target.empty() || target.back() != '.') target.push_back('.');
    out.push_back({target, r->port, r->priority, r->weight});
  }
  ares_free_data(reply);
  return out;
}

}  // namespace qrytide::doh
