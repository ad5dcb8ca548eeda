/*
 * Sends DNS queries through c-ares and turns the raw answers into service records, address texts
 * or name server names. The lookups share one path: runQueries opens a channel, waits for the
 * callbacks and returns one reply per record type, and a reader then parses the successful
 * messages. LookupSRV asks the configured name servers, while Client first resolves its own
 * server's host to a list of addresses. Queries block the calling thread, and no channel is kept
 * between lookups.
 */
#include "doh/dns.h"
#include "doh/dns_answer.h"

#include <arpa/nameser.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>

#include "platform/dns.h"
#include "platform/ip.h"
#include "platform/tcp.h"

namespace qrytide::doh {

namespace {

// Overall bound on one query, retries included; the library's own retry
// schedule stays inside it.
constexpr int kQueryTimeoutMs = 5000;
// Also divides the bound: the channel is opened with 5000 / 2 = 2500 ms and this count.
constexpr int kQueryTries = 2;

// The status starts as success, so it means nothing until done is set; runQueries settles
// unanswered entries before returning them.
struct QueryReply {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> data;
};

// The library's completion callback, with arg pointing at the reply to fill. The message is copied
// because the library's buffer is valid only during the call. Failures set done too, otherwise the
// wait would last until the deadline.
void onAnswer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* a = static_cast<QueryReply*>(arg);
  a->done = true;
  a->status = status;
  if (status == ARES_SUCCESS && abuf) a->data.assign(abuf, abuf + alen);
}

std::string ensureDot(std::string name) {
  if (name.empty() || name.back() != '.') name.push_back('.');
  return name;
}

// Covers a name that does not exist and a name without records of the type asked.
bool notFound(int status) { return status == ARES_ENOTFOUND || status == ARES_ENODATA; }

// Asks the servers ("" for the system's) for the name's records of each
// type at once, on one channel, within one bound. The error is the
// channel's set-up failure; each answer carries its own status.
platform::Result<std::vector<QueryReply>> runQueries(const std::string& servers, const std::string& name,
                                                 std::initializer_list<int> types,
                                                 const std::string& errorName) {
  // Sized once and not resized afterwards, because the pending queries hold pointers to its
  // elements.
  std::vector<QueryReply> answers(types.size());  // outlive the channel, whose end completes pending queries
  {
    auto ch = platform::dns::Channel::open(servers, kQueryTimeoutMs / kQueryTries, kQueryTries);
    if (!ch) return platform::fail("lookup " + errorName + ": " + ch.error().message());
    std::size_t i = 0;
    for (int type : types) ares_query(ch->get(), name.c_str(), ns_c_in, type, onAnswer, &answers[i++]);
    // Stops as soon as all types are answered, or at the deadline they share.
    ch->run([&] { return std::all_of(answers.begin(), answers.end(), [](const QueryReply& a) { return a.done; }); },
            platform::steadyClock().after(std::chrono::milliseconds(kQueryTimeoutMs)));
  }
  for (auto& a : answers) {
    // A query still pending when the channel closes is completed with ARES_EDESTRUCTION. The
    // closing follows from the deadline here, so callers see a timeout rather than that internal
    // status.
    if (!a.done || a.status == ARES_EDESTRUCTION) a.status = ARES_ETIMEOUT;
  }
  return answers;
}

// "host:port" with the host looked up by the system's resolver, in the form
// the channel takes: "127.0.0.1:53,[::1]:53".
platform::Result<std::string> serverList(const std::string& server) {
  QRY_TRY(auto hp, platform::splitHostPort(server));
  QRY_TRY(auto addrs, platform::lookupHostBlocking(hp.first));
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ',';
    // All addresses of the host are listed with the same port, giving the channel alternatives if
    // one does not answer.
    out += platform::joinHostPort(a.to_string(), hp.second);
  }
  return out;
}

}  // namespace

// Affects LookupSRV, which reads the setting at each call; Client passes its own server list
// instead.
void SetNameServers(std::string servers) { platform::dns::setNameServers(std::move(servers)); }

platform::Result<std::vector<ServiceRecord>> LookupSRV(const std::string& service,
                                                       const std::string& proto,
                                                       const std::string& name) {
  // For example, "sip", "udp" and "example.com" give "_sip._udp.example.com".
  std::string query = "_" + service + "._" + proto + "." + name;
  QRY_TRY(auto answers, runQueries(platform::dns::nameServers(), query, {ns_t_srv}, query));
  const QueryReply& a = answers.front();
  if (a.status != ARES_SUCCESS) return platform::fail(platform::dns::lookupError(query, a.status));

  std::vector<ServiceRecord> out;
  if (int st = readSrvAnswer(a.data, out); st != ARES_SUCCESS) {
    return platform::fail(platform::dns::lookupError(query, st));
  }
  return out;
}

// The parser allocates a linked list that must go back through ares_free_data; the fields are
// copied out first. A parse failure leaves out untouched.
int readSrvAnswer(std::span<const unsigned char> message, std::vector<ServiceRecord>& out) {
  ares_srv_reply* reply = nullptr;
  int st = ares_parse_srv_reply(message.data(), static_cast<int>(message.size()), &reply);
  if (st != ARES_SUCCESS) return st;
  for (auto* r = reply; r; r = r->next) {
    std::string target = r->host ? r->host : "";
    // The system resolver gives targets fully qualified.
    if (target.empty() || target.back() != '.') target.push_back('.');
    out.push_back({target, r->port, r->priority, r->weight});
  }
  ares_free_data(reply);
  return ARES_SUCCESS;
}

int readHostAnswer(std::span<const unsigned char> message, bool ipv6, std::vector<std::string>& out) {
  hostent* host = nullptr;
  int len = static_cast<int>(message.size());
  int st = ipv6 ? ares_parse_aaaa_reply(message.data(), len, &host, nullptr, nullptr)
                : ares_parse_a_reply(message.data(), len, &host, nullptr, nullptr);
  if (st != ARES_SUCCESS) return st;
  char text[INET6_ADDRSTRLEN];
  // The address list ends with a null pointer, and its entries are binary, hence the conversion by
  // address family.
  for (char** p = host->h_addr_list; p && *p; ++p) {
    if (ares_inet_ntop(host->h_addrtype, *p, text, sizeof text)) out.emplace_back(text);
  }
  ares_free_hostent(host);
  return ARES_SUCCESS;
}

int readNsAnswer(std::span<const unsigned char> message, std::vector<std::string>& out) {
  hostent* host = nullptr;
  int st = ares_parse_ns_reply(message.data(), static_cast<int>(message.size()), &host);
  if (st != ARES_SUCCESS) return st;
  // The NS parser delivers the server names in the alias list, not in the address list.
  for (char** p = host->h_aliases; p && *p; ++p) out.push_back(ensureDot(*p));
  ares_free_hostent(host);
  return ARES_SUCCESS;
}

namespace {

// "lookup www.example.com on 1.1.1.1:53: no such host"; a lookup that ran
// out of time is a timeout.
platform::Error clientError(const std::string& name, const std::string& server, int status) {
  std::string text = platform::dns::lookupError(name + " on " + server, status);
  return platform::Error(std::move(text), status == ARES_ETIMEOUT ? platform::ErrorKind::timeout
                                                                  : platform::ErrorKind::other);
}

}  // namespace

platform::Result<std::vector<std::string>> Client::LookupHost(const std::string& name) const {
  // An address is its own answer: the resolver never hears of it.
  if (platform::isIpLiteral(name)) return std::vector<std::string>{name};
  QRY_TRY(auto servers, serverList(server_));
  QRY_TRY(auto answers, runQueries(servers, name, {ns_t_a, ns_t_aaaa}, name + " on " + server_));
  std::vector<std::string> out;
  // Starts as "not found" and is replaced by a more telling failure. If A times out and AAAA has
  // no data, the timeout is reported; it is ignored when the other type gave addresses.
  int failure = ARES_ENOTFOUND;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const QueryReply& a = answers[i];
    int st = a.status;
    // Index 1 is AAAA because of the order of the types passed above; changing that order would
    // pick the wrong parser.
    if (st == ARES_SUCCESS) st = readHostAnswer(a.data, i == 1, out);
    if (st != ARES_SUCCESS && !notFound(st)) failure = st;
  }
  if (out.empty()) return platform::fail(clientError(name, server_, failure));
  return out;
}

platform::Result<std::vector<std::string>> Client::LookupNS(const std::string& name) const {
  QRY_TRY(auto servers, serverList(server_));
  QRY_TRY(auto answers, runQueries(servers, name, {ns_t_ns}, name + " on " + server_));
  const QueryReply& a = answers.front();
  int st = a.status;
  std::vector<std::string> out;
  if (st == ARES_SUCCESS) st = readNsAnswer(a.data, out);
  if (st != ARES_SUCCESS) return platform::fail(clientError(name, server_, st));
  // A message that parses but names no server is reported as an error, so a successful result is
  // not empty.
  if (out.empty()) return platform::fail(clientError(name, server_, ARES_ENODATA));
  return out;
}

}  // namespace qrytide::doh
