#include "platform/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/http/url.h"
#include "platform/roots.h"

namespace qrytide::platform::http {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurl() { static CurlGlobal global; }
// Initialised while the program loads, on the main thread: done first on a
// worker, the TLS library's per-thread state of that worker is never freed.
[[maybe_unused]] const bool kCurlReady = (ensureCurl(), true);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string getEnvAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return {};
}

bool isLoopback(std::string_view host) {
  if (lower(host) == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// NO_PROXY: "*", host names (a leading "." or not: the name and its
// subdomains), IP literals, each with an optional port.
bool excludedByNoProxy(std::string_view host, std::string_view port, std::string_view noProxy) {
  std::string h = lower(host);
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string entry = lower(trimBlanks(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryPort;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close != std::string::npos) {
        if (entry.size() > close + 2 && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      auto colon = entry.find(':');
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    std::string bare = entry.front() == '.' ? entry.substr(1) : entry;
    if (h == bare) return true;
    if (h.size() > bare.size() && h.ends_with(bare) && h[h.size() - bare.size() - 1] == '.') return true;
  }
  return false;
}

std::string opName(std::string_view method) {
  std::string out = lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

struct Exchange {
  ClientResponse response;
  bool inHeaders = true;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  const std::function<void(std::size_t)>* onBody = nullptr;
  // The TLS handshake limit: the sockets made for this exchange, when one
  // of them was first seen connected, and whether the limit ended it.
  CURL* handle = nullptr;
  std::chrono::milliseconds tlsLimit{0};
  std::vector<int> sockets;
  std::optional<std::chrono::steady_clock::time_point> tcpUp;
  bool handshakeDone = false;
  bool tlsTimedOut = false;
  // Why the system roots could not be loaded, when they could not.
  std::string rootsError;
};

// Gives a connection's TLS context the shared store of the system roots.
// libcurl's own store would also trust a chain that ends at a listed
// intermediate; the context's parameters keep that.
CURLcode useSystemRoots(CURL*, void* sslctx, void* user) {
  auto roots = systemRootStore();
  if (!roots) {
    static_cast<Exchange*>(user)->rootsError = roots.error().message();
    return CURLE_SSL_CACERT_BADFILE;
  }
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set1_cert_store(ctx, *roots);
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return CURLE_OK;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Exchange*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

bool connected(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// libcurl has no limit of its own for the handshake alone: its progress
// callback (about once a second while the connection is set up) watches for
// the TCP connection and ends the exchange once the handshake overruns.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->handshakeDone) return 0;
  curl_off_t appConnect = 0, preTransfer = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  curl_easy_getinfo(ex->handle, CURLINFO_PRETRANSFER_TIME_T, &preTransfer);
  if (appConnect > 0 || preTransfer > 0) {
    ex->handshakeDone = true;  // also a reused connection: no handshake at all
    return 0;
  }
  auto now = std::chrono::steady_clock::now();
  if (!ex->tcpUp && std::any_of(ex->sockets.begin(), ex->sockets.end(), connected)) ex->tcpUp = now;
  if (ex->tcpUp && now - *ex->tcpUp > ex->tlsLimit) {
    ex->tlsTimedOut = true;
    return 1;  // ends the transfer (aborted by callback)
  }
  return 0;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  line = trimBlanks(line);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue or a redirect) starts a new header.
    ex->response.header.clear();
    auto sp = line.find(' ');
    ex->response.proto = std::string(line.substr(0, sp));
    if (ex->response.proto == "HTTP/2") ex->response.proto = "HTTP/2.0";
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->response.header.add(trimBlanks(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->maxBody != 0 && ex->response.body.size() + size * n > ex->maxBody) {
    ex->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  ex->response.body.append(data, size * n);
  if (ex->onBody && *ex->onBody) (*ex->onBody)(ex->response.body.size());
  return size * n;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

// The URL as error texts show it: a password is written as "***", so a
// secret in the URL never reaches a log.
std::string stripPassword(const std::string& text) {
  auto u = parseUrl(text);
  if (!u || !u->username || !u->password) return text;
  std::string out = u->string();
  const std::string userinfo =
      escape(*u->username, Encoding::userPassword) + ":" + escape(*u->password, Encoding::userPassword) + "@";
  if (auto at = out.find(userinfo); at != std::string::npos) out.replace(at, userinfo.size(), *u->username + ":***@");
  return out;
}

// Only these are fetched, for a request and for every redirect: anything else
// libcurl speaks (file, gopher, ...) would read local files or write raw
// bytes to local services.
constexpr const char* kProtocols = "http,https";

bool cookiePathMatch(std::string_view reqPath, std::string_view cookiePath) {
  if (!reqPath.starts_with(cookiePath)) return false;
  return reqPath.size() == cookiePath.size() || cookiePath.ends_with('/') || reqPath[cookiePath.size()] == '/';
}

}  // namespace

std::string proxyFromEnvironment(std::string_view urlText) {
  auto u = parseUrl(urlText);
  if (!u) return {};
  std::string proxy;
  if (u->scheme == "https") proxy = getEnvAny("HTTPS_PROXY", "https_proxy");
  else if (u->scheme == "http" && !std::getenv("REQUEST_METHOD")) proxy = getEnvAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  std::string host = u->hostname();
  if (host.empty() || isLoopback(host)) return {};
  std::string port = u->port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  if (excludedByNoProxy(host, port, getEnvAny("NO_PROXY", "no_proxy"))) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

struct Client::Impl {
  ClientOptions options;
  mutable std::shared_mutex mutex;  // shared: requests; unique: settings, jar, pool
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lockCb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlockCb(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  CURLSH* makeShare() {
    CURLSH* s = curl_share_init();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Impl::lockCb);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Impl::unlockCb);
    curl_share_setopt(s, CURLSHOPT_USERDATA, this);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
    return s;
  }

  // A handle on the share for jar operations.
  template <class F>
  auto withJar(F fn) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    auto r = fn(h);
    curl_easy_cleanup(h);
    return r;
  }

  std::vector<std::string> cookieLines() {
    return withJar([](CURL* h) {
      std::vector<std::string> lines;
      curl_slist* list = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
        for (curl_slist* it = list; it; it = it->next) lines.emplace_back(it->data);
      }
      curl_slist_free_all(list);
      return lines;
    });
  }

  // Swaps the share for a new one, carrying the cookies over.
  void renewShare() {
    auto lines = cookieLines();
    CURLSH* fresh = makeShare();
    CURLSH* old = share;
    share = fresh;
    withJar([&](CURL* h) {
      for (const auto& l : lines) curl_easy_setopt(h, CURLOPT_COOKIELIST, l.c_str());
      return 0;
    });
    curl_share_cleanup(old);
  }

  Status configure(CURL* h, const ClientRequest& req, const std::string& url, const std::string& method,
                   const std::string& body, SList& headers, SList& resolve, Exchange& ex, char* errbuf) {
    const auto& o = options;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
    auto timeout = req.timeout.value_or(o.timeout);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (o.stallTimeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stallTimeout.count()));
    }
    ex.maxBody = o.maxBodyBytes;
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleTimeout.count()));
    // The cap applies to the share's connection cache (curl_easy_perform
    // hands it to its multi handle); libcurl's own default is 5.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, o.maxIdleConnections > 0 ? static_cast<long>(o.maxIdleConnections) : 1L << 20);
    if (o.tlsHandshakeTimeout.count() > 0 && lower(std::string_view(url).substr(0, 6)) == "https:") {
      ex.handle = h;
      ex.tlsLimit = o.tlsHandshakeTimeout;
      curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &onSocket);
      curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &ex);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcpKeepAlive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcpKeepAlive.count()));
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expectContinueTimeout.count()));
    if (!o.caFile.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, o.caFile.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, o.caFile.c_str());
    } else {
      // No bundle for libcurl to parse for every connection: a verifying
      // exchange is handed the process's one store of the system roots when
      // its context is made, an insecure one needs none.
      for (CURLoption opt : {CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH}) {
        curl_easy_setopt(h, opt, nullptr);
      }
      if (!o.insecure) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &useSystemRoots);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
      }
    }
    long verify = o.insecure ? 0L : 1L;
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.insecure ? 0L : 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, o.insecure ? 0L : 2L);

    std::string proxy = o.proxy ? *o.proxy : proxyFromEnvironment(url);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());

    // The method and body as given: a GET may carry a body too.
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "GET" || !body.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
      }
    }
    for (const auto& [k, vs] : req.header.entries()) {
      for (std::string_view v : vs) headers.add(v.empty() ? fmt::format("{};", k) : fmt::format("{}: {}", k, v));
    }
    // Only what the caller set: no implied form type, Expect or Accept.
    if (!req.header.has("Content-Type")) headers.add("Content-Type:");
    if (!req.header.has("Expect")) headers.add("Expect:");
    if (!req.header.has("Accept")) headers.add("Accept:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    QRY_TRY(auto u, parseUrl(url));
    std::string host = u.hostname();
    std::string port = u.port();
    if (port.empty()) port = u.scheme == "https" ? "443" : "80";
    std::vector<std::string> addrs;
    if (auto it = o.resolve.find(host + ":" + port); it != o.resolve.end()) {
      addrs = it->second;
    } else if (o.resolver && !isLoopback(host)) {
      in6_addr tmp{};
      bool literal = inet_pton(AF_INET, host.c_str(), &tmp) == 1 || inet_pton(AF_INET6, host.c_str(), &tmp) == 1;
      if (!literal) {
        QRY_TRY(addrs, o.resolver(host));
      }
    }
    if (!addrs.empty()) {
      std::string entry = host + ":" + port + ":";
      for (std::size_t i = 0; i < addrs.size(); ++i) {
        if (i) entry += ',';
        entry += addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i];
      }
      resolve.add(entry);
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
    }
    return ok();
  }

  Result<ClientResponse> send(const ClientRequest& req) {
    ensureCurl();
    std::shared_lock lock(mutex);
    std::string url = req.url;
    std::string method = req.method.empty() ? "GET" : req.method;
    std::string body = req.body;
    ClientRequest current = req;
    const std::string op = opName(method);
    // Named by the URL of the exchange that failed, the last redirect's.
    auto failure = [&](const std::string& reason, ErrorKind kind = ErrorKind::other) {
      return fail(Error(fmt::format("{} \"{}\": {}", op, stripPassword(url), reason), kind));
    };
    for (int redirects = 0;; ++redirects) {
      if (auto u = parseUrl(url); u && u->scheme != "http" && u->scheme != "https") {
        return failure(fmt::format("unsupported protocol scheme \"{}\"", u->scheme));
      }
      // A fresh easy handle per exchange (curl_easy_reset leaks the cookie
      // file list); connections are kept and reused by the share.
      std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
      CURL* h = handle.get();
      SList headers, resolve;
      Exchange ex;
      ex.onBody = &req.onBody;
      char errbuf[CURL_ERROR_SIZE] = {};
      auto st = configure(h, current, url, method, body, headers, resolve, ex, errbuf);
      if (!st) return failure(st.error().message());
      // OpenSSL reads its thread's error queue while curl loads the trusted
      // roots: an error another exchange left on this worker fails the load.
      ERR_clear_error();
      CURLcode rc = curl_easy_perform(h);
      if (rc != CURLE_OK) {
        std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (ex.tooLarge) reason = fmt::format("response body larger than {} bytes", options.maxBodyBytes);
        if (ex.tlsTimedOut) return failure("TLS handshake timeout", ErrorKind::timeout);
        if (!ex.rootsError.empty()) return failure(ex.rootsError);
        return failure(reason, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::other);
      }
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      std::string nextUrl = next ? next : "";
      ex.response.status = static_cast<int>(status);
      ex.response.url = url;
      bool isRedirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!isRedirect || options.maxRedirects == 0 || nextUrl.empty()) return std::move(ex.response);
      if (redirects + 1 > options.maxRedirects) {
        return failure(fmt::format("stopped after {} redirects", options.maxRedirects));
      }
      // 301, 302 and 303 turn into a GET without body (HEAD stays HEAD);
      // 307 and 308 repeat the request as it was.
      if (status != 307 && status != 308) {
        if (method != "GET" && method != "HEAD") method = "GET";
        body.clear();
        current.header.del("Content-Type");
        current.header.del("Content-Length");
      }
      auto from = parseUrl(url);
      auto to = parseUrl(nextUrl);
      if (from && to && lower(from->hostname()) != lower(to->hostname())) {
        for (auto key : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) current.header.del(key);
      }
      url = nextUrl;
    }
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  ensureCurl();
  impl_->options = std::move(options);
  impl_->share = impl_->makeShare();
}

Client::~Client() {
  curl_share_cleanup(impl_->share);
}

Result<ClientResponse> Client::send(const ClientRequest& request) { return impl_->send(request); }

Result<ClientResponse> Client::get(std::string url) { return send({.method = "GET", .url = std::move(url)}); }

Result<ClientResponse> Client::sendJson(std::string method, std::string url, std::string json) {
  ClientRequest req{.method = std::move(method), .url = std::move(url), .body = std::move(json)};
  req.header.set("Accept", "application/json");
  req.header.set("Content-Type", "application/json");
  return send(req);
}

std::string Client::cookieHeader(std::string_view urlText) {
  auto u = parseUrl(urlText);
  if (!u) return {};
  std::shared_lock lock(impl_->mutex);
  std::string host = lower(u->hostname());
  std::string path = u->path.empty() ? "/" : u->path;
  bool https = u->scheme == "https";
  auto now = static_cast<long long>(std::time(nullptr));
  struct Match {
    std::string pair;
    std::size_t pathLen;
  };
  std::vector<Match> matches;
  for (const auto& line : impl_->cookieLines()) {
    // domain, subdomains flag, path, secure, expiry, name, value
    std::vector<std::string_view> f;
    std::string_view rest = line;
    while (true) {
      auto tab = rest.find('\t');
      f.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (f.size() < 7) continue;
    std::string_view domain = f[0];
    if (domain.starts_with("#HttpOnly_")) domain.remove_prefix(10);
    bool tail = f[1] == "TRUE";
    std::string d = lower(domain.starts_with('.') ? domain.substr(1) : domain);
    bool domainOk = host == d || (tail && host.size() > d.size() && host.ends_with(d) &&
                                  host[host.size() - d.size() - 1] == '.');
    if (!domainOk || !cookiePathMatch(path, f[2])) continue;
    if (f[3] == "TRUE" && !https) continue;
    long long expiry = std::atoll(std::string(f[4]).c_str());
    if (expiry != 0 && expiry <= now) continue;
    matches.push_back({std::string(f[5]) + "=" + std::string(f[6]), f[2].size()});
  }
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.pathLen > b.pathLen; });
  std::string out;
  for (const auto& m : matches) out += (out.empty() ? "" : "; ") + m.pair;
  return out;
}

void Client::clearCookies() {
  std::unique_lock lock(impl_->mutex);
  impl_->withJar([](CURL* h) { return curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL"); });
}

void Client::closeIdleConnections() {
  std::unique_lock lock(impl_->mutex);
  impl_->renewShare();
}

void Client::setOptions(ClientOptions options) {
  std::unique_lock lock(impl_->mutex);
  impl_->options = std::move(options);
  impl_->renewShare();
}

ClientOptions Client::options() const {
  std::shared_lock lock(impl_->mutex);
  return impl_->options;
}

}  // namespace qrytide::platform::http
