#include "wirlet/client/base_http_client.h"

#include <boost/asio/ip/address.hpp>

#include "doh/doh.h"
#include "platform/http/url.h"
#include "platform/tcp.h"

namespace qrytide::wirlet {

namespace http = platform::http;
using platform::Result;
using platform::Status;
using platform::Task;

namespace {

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// Host addresses through DNS-over-HTTPS: the first A record. An empty list
// (lookup failed, no record, an IP literal) leaves the name to the system.
Result<std::vector<std::string>> dohAddresses(const std::string& host) {
  if (isIPLiteral(host)) return std::vector<std::string>{};
  auto r = doh::Lookup(host, doh::kTypeA);
  if (!r) return std::vector<std::string>{};
  auto a = r->A();
  if (a.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{a.front().Data};
}

// One try: the JSON body with both JSON headers and the try's deadline (the
// client's own limit, when shorter, still holds). Blocking, for the workers.
Result<http::ClientResponse> executeRequest(const std::shared_ptr<http::Client>& client, std::string method,
                                            std::string url, std::string json) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(json);
  req.header.set("Accept", "application/json");
  req.header.set("Content-Type", "application/json");
  auto limit = client->options().timeout;
  req.timeout = limit.count() > 0 ? std::min<std::chrono::milliseconds>(limit, kTryDeadline)
                                  : std::chrono::milliseconds(kTryDeadline);
  return client->send(req);
}

}  // namespace

http::ClientOptions baseHttpClient::transportOptions(bool limited) const {
  http::ClientOptions o;
  o.insecure = insecure;
  o.connectTimeout = kDialTimeout;
  o.tcpKeepAlive = std::chrono::seconds(30);
  o.expectContinueTimeout = std::chrono::seconds(1);
  o.tlsHandshakeTimeout = std::chrono::seconds(10);
  o.maxIdleConnections = 100;
  if (doh) {
    o.resolver = dohAddresses;
    o.http2 = false;
    o.idleTimeout = std::chrono::seconds(90);
  } else {
    o.http2 = true;
    o.idleTimeout = std::chrono::seconds(60);
  }
  // The DNS-over-HTTPS client that init makes has no overall limit; every
  // other one has the 5-second limit.
  o.timeout = limited || !doh ? std::chrono::milliseconds(kExchangeLimit) : std::chrono::milliseconds(0);
  return o;  // proxy unset: the proxy variables of the environment
}

Status baseHttpClient::init() {
  QRY_TRY(auto u, http::parseUrl(baseURI));
  if (u.scheme.empty()) return platform::fail("invalid: scheme not specific in baseURI");
  if (u.scheme != "http" && u.scheme != "https") return platform::fail("invalid scheme in baseURI: " + u.scheme);
  if (u.scheme == "https") tls = true;
  client = std::make_shared<http::Client>(transportOptions(false));
  if (!socksAddr.empty()) return initSocksDialer();
  return platform::ok();
}

Status baseHttpClient::resetTransport() {
  if (client) client->setOptions(transportOptions(true));  // drops idle connections, keeps the jar
  if (!socksAddr.empty()) return initSocksDialer();
  return platform::ok();
}

void baseHttpClient::emptyCookieJar() {
  if (client) client->clearCookies();
}

Status baseHttpClient::initSocksDialer() {
  if (socksAddr.empty()) return platform::fail("invalid (zero-length) SOCKS address argument");
  std::optional<socks::Auth> auth;
  if (!socksUser.empty() && !socksPass.empty()) auth = socks::Auth{socksUser, socksPass};
  socks_ = std::make_shared<const socks::Dialer>(socksAddr, std::move(auth));
  return platform::ok();
}

Task<Result<platform::StreamPtr>> baseHttpClient::dial(std::string network, std::string address) {
  if (auto proxy = socks_) co_return co_await proxy->Dial(std::move(network), std::move(address));
  if (doh) co_return co_await doh::Dial(std::move(network), std::move(address));
  co_return co_await platform::dialTcp(std::move(address), kDialTimeout);
}

Task<Result<http::ClientResponse>> baseHttpClient::requestJson(std::string method, std::string path,
                                                               std::string json) {
  platform::Error last("no try made");
  for (int attempt = 0; attempt < kRequestTries; ++attempt) {
    if (attempt > 0) co_await platform::steadyClock().sleepFor(kRetryWaits[attempt - 1]);
    if (!client) co_return platform::fail("request before init");
    auto job = [c = client, method, url = baseURI + path, json] { return executeRequest(c, method, url, json); };
    auto r = co_await platform::offload(std::move(job));
    if (r) co_return r;
    last = std::move(r).error();
  }
  (void)resetTransport();  // its own error is not the caller's
  co_return platform::fail(platform::Error::wrap("request failed after 3 retries", std::move(last)));
}

}  // namespace qrytide::wirlet
