// Lookups through the platform HTTP client: each pooled client keeps one
// connection to the resolver, so the pool of idle clients is the pool of idle
// connections.
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "doh/doh.h"
#include "doh/response_json.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/tcp.h"

namespace qrytide::doh {

namespace {

namespace http = platform::http;

struct Pool {
  std::mutex mutex;
  ResolverSettings settings;
  std::uint64_t generation = 0;  // bumped by SetResolver: older clients are not kept
  std::vector<std::unique_ptr<http::Client>> idle;
};

Pool& pool() {
  static Pool* p = new Pool;  // lives for the process, like the connections it keeps
  return *p;
}

http::ClientOptions clientOptions(const ResolverSettings& s) {
  http::ClientOptions o;
  o.caFile = s.CAFile;
  o.connectTimeout = kConnectTimeout;
  o.timeout = s.AnswerTimeout;
  o.http2 = false;
  o.maxRedirects = 0;
  o.proxy = "";  // the resolver is reached directly
  // The URL names the resolver; the connection goes to its fixed address.
  o.resolve[fmt::format("{}:{}", s.ServerName, s.Port)] = {s.Address};
  return o;
}

struct Taken {
  std::unique_ptr<http::Client> client;
  ResolverSettings settings;
  std::uint64_t generation = 0;
};

Taken take() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  Taken t{nullptr, p.settings, p.generation};
  if (!p.idle.empty()) {
    t.client = std::move(p.idle.back());
    p.idle.pop_back();
  } else {
    t.client = std::make_unique<http::Client>(clientOptions(p.settings));
  }
  return t;
}

// Keeps the client while fewer than the maximum are idle; otherwise it (and
// its connection) goes.
void giveBack(Taken t) {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  if (t.generation == p.generation && p.idle.size() < kMaxIdleConnections) p.idle.push_back(std::move(t.client));
}

}  // namespace

void SetResolver(ResolverSettings settings) {
  auto& p = pool();
  std::vector<std::unique_ptr<http::Client>> old;
  {
    std::lock_guard lock(p.mutex);
    p.settings = std::move(settings);
    ++p.generation;
    old.swap(p.idle);
  }
}

ResolverSettings Resolver() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.settings;
}

platform::Status SetResolverFromEnvironment() {
  const char* value = std::getenv(kResolverEnv);
  if (!value || !*value) return platform::ok();
  auto invalid = [&] {
    return platform::fail(fmt::format("{}: invalid resolver address \"{}\"", kResolverEnv, value));
  };
  auto hp = platform::splitHostPort(value);
  if (!hp) return invalid();
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(hp->first, ec);
  int port = 0;
  auto [end, err] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec || err != std::errc() || end != hp->second.data() + hp->second.size() || port < 1 || port > 65535)
    return invalid();
  ResolverSettings s = Resolver();
  s.Address = hp->first;
  s.Port = port;
  SetResolver(std::move(s));
  return platform::ok();
}

std::size_t IdleConnections() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.idle.size();
}

platform::Result<Response> Lookup(const std::string& name, int type) {
  Taken t = take();
  const auto& s = t.settings;
  std::string host = s.Port == 443 ? s.ServerName : fmt::format("{}:{}", s.ServerName, s.Port);
  http::ClientRequest req;
  // The name is escaped: it comes from outside and must not change the query.
  req.url = fmt::format("https://{}/dns-query?name={}&type={}", host, http::queryEscape(name), type);
  req.header.set("Accept", "application/dns-json");
  auto reply = t.client->send(req);  // a failed lookup drops its client and connection
  if (!reply) return platform::fail(std::move(reply).error());
  auto r = decodeResponse(reply->body);
  if (r) giveBack(std::move(t));
  return r;
}

platform::Task<platform::Result<Response>> LookupAsync(std::string name, int type) {
  // Captured by reference: this frame outlives the offloaded call.
  auto job = [&name, type] { return Lookup(name, type); };
  co_return co_await platform::offload(std::move(job));
}

platform::Task<platform::Result<std::string>> ResolveForDial(std::string address) {
  QRY_CO_TRY(auto hp, platform::splitHostPort(address));
  boost::system::error_code ec;
  boost::asio::ip::make_address(hp.first, ec);
  if (!ec) co_return address;
  auto r = co_await LookupAsync(hp.first, kTypeA);
  if (r) {
    auto a = r->A();
    if (!a.empty()) co_return fmt::format("{}:{}", a.front().Data, hp.second);
  }
  co_return address;
}

platform::Task<platform::Result<platform::StreamPtr>> Dial(std::string network, std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return platform::fail(fmt::format("dial {}: unknown network {}", network, network));
  QRY_CO_TRY(auto target, co_await ResolveForDial(std::move(address)));
  co_return co_await platform::dialTcp(std::move(target), kDialTimeout);
}

}  // namespace qrytide::doh
