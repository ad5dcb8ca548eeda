// Lookups on libcurl: one easy handle holds one connection to the resolver, so
// the pool of idle handles is the pool of idle connections.
#include <curl/curl.h>

#include <mutex>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "doh/doh.h"
#include "doh/response_json.h"
#include "platform/http/url.h"
#include "platform/tcp.h"

namespace qrytide::doh {

namespace {

struct Pool {
  std::mutex mutex;
  ResolverSettings settings;
  std::vector<CURL*> idle;
};

Pool& pool() {
  static Pool* p = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new Pool;  // lives for the process, like the connections it keeps
  }();
  return *p;
}

struct Handle {
  CURL* curl = nullptr;
  ResolverSettings settings;
};

Handle take() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  Handle h{nullptr, p.settings};
  if (!p.idle.empty()) {
    h.curl = p.idle.back();
    p.idle.pop_back();
  } else {
    h.curl = curl_easy_init();
  }
  return h;
}

void giveBack(CURL* curl) {
  auto& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (p.idle.size() < kMaxIdleConnections) {
      p.idle.push_back(curl);
      return;
    }
  }
  curl_easy_cleanup(curl);
}

std::size_t appendBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

void SetResolver(ResolverSettings settings) {
  auto& p = pool();
  std::vector<CURL*> old;
  {
    std::lock_guard lock(p.mutex);
    p.settings = std::move(settings);
    old.swap(p.idle);
  }
  for (auto* c : old) curl_easy_cleanup(c);
}

ResolverSettings Resolver() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.settings;
}

std::size_t IdleConnections() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.idle.size();
}

platform::Result<Response> Lookup(const std::string& name, int type) {
  Handle h = take();
  if (!h.curl) return platform::fail("cannot make a DNS-over-HTTPS client");
  const auto& s = h.settings;
  // The name is escaped: it comes from outside and must not change the query.
  std::string url = fmt::format("https://{}/dns-query?name={}&type={}", s.ServerName, platform::http::queryEscape(name), type);
  // The URL names the resolver; the connection goes to its fixed address.
  std::string connectTo = fmt::format("{}:443:{}:{}", s.ServerName, s.Address, s.Port);
  curl_slist* connect = curl_slist_append(nullptr, connectTo.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/dns-json");
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = h.curl;
  curl_easy_reset(c);  // keeps the connection, clears the last lookup's options
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.AnswerTimeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!s.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.CAFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(connect);
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    curl_easy_cleanup(c);
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? platform::ErrorKind::timeout : platform::ErrorKind::other;
    return platform::fail(platform::Error(fmt::format("Get \"{}\": {}", url, why), kind));
  }
  auto r = decodeResponse(body);
  if (!r) {
    curl_easy_cleanup(c);
    return r;
  }
  giveBack(c);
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
