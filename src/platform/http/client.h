// The outbound HTTP(S) client: blocking, for the worker pool (offload). One
// Client keeps a cookie jar (with the public-suffix rules) and a pool of idle
// connections shared by every request it sends, from any thread.
//
//   http::Client c({.caFile = "ca.pem", .timeout = 5s});
//   auto r = c.sendJson("POST", "https://edge.test/api/v1.0/auth", body);
//   if (r && r->status == 200) use(r->body);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http/header.h"

namespace qrytide::platform::http {

struct ClientOptions {
  // PEM file of trusted authorities; empty: the system's.
  std::string caFile;
  // No certificate or host-name verification.
  bool insecure = false;
  // Name lookup and connection set-up (libcurl counts a TLS handshake in it too).
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // From the TCP connection being up to the end of the TLS handshake with the
  // server; a passed limit fails the exchange as a timeout ("TLS handshake
  // timeout"). Checked about once a second. Zero: none.
  std::chrono::milliseconds tlsHandshakeTimeout = std::chrono::seconds(10);
  // The whole exchange, body included; zero: none.
  std::chrono::milliseconds timeout{0};
  // Fails the exchange (a timeout error) once no byte has moved for this
  // long; zero: no limit. Whole seconds.
  std::chrono::seconds stallTimeout{0};
  // Fails the exchange once the reply's body grows past this many bytes
  // ("response body larger than N bytes"); zero: no limit.
  std::size_t maxBodyBytes = 0;
  // Redirects followed before failing with "stopped after N redirects"; 0:
  // the redirect reply is returned as it is.
  int maxRedirects = 10;
  // An idle connection is not reused after this long.
  std::chrono::seconds idleTimeout{60};
  // Connections kept for reuse; beyond, the one idle longest is closed. Zero: no cap.
  int maxIdleConnections = 100;
  std::chrono::seconds tcpKeepAlive{30};
  std::chrono::milliseconds expectContinueTimeout{1000};
  // Offer HTTP/2 over TLS (ALPN); otherwise HTTP/1.1 only.
  bool http2 = true;
  // Fixed addresses per "host:port" ("edge.test:443" -> {"192.0.2.1"}).
  std::map<std::string, std::vector<std::string>> resolve;
  // Called per request for the host's addresses (for DNS-over-HTTPS); an
  // error fails the request, an empty list leaves the system resolver.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolver;
  // Unset: the proxy variables of the environment (HTTPS_PROXY, HTTP_PROXY,
  // NO_PROXY, upper or lower case; loopback hosts never proxied). Empty: no
  // proxy. Else the proxy's URL.
  std::optional<std::string> proxy;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;  // sent whenever not empty, also with GET
  std::optional<std::chrono::milliseconds> timeout;  // overrides the client's
  // Called on the calling thread as the reply's body arrives, with the bytes
  // of it received so far (a redirect's body counts from zero again).
  std::function<void(std::size_t received)> onBody;
};

struct ClientResponse {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  Header header;
  std::string body;
  std::string url;  // after redirects
};

// The proxy the environment names for a URL ("" for none), with the rules of
// the peers' HTTP stack.
std::string proxyFromEnvironment(std::string_view url);

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Errors read `Post "https://x/y": <reason>`; a passed time limit is a
  // timeout error. An HTTP error status is a response, not an error.
  Result<ClientResponse> send(const ClientRequest& request);
  Result<ClientResponse> get(std::string url);
  // Sends the JSON text with Accept and Content-Type "application/json".
  Result<ClientResponse> sendJson(std::string method, std::string url, std::string json);

  // The Cookie header the jar would send to the URL ("a=1; b=2"), or empty.
  std::string cookieHeader(std::string_view url);
  // Empties the jar.
  void clearCookies();
  // Drops idle connections; the jar stays.
  void closeIdleConnections();
  // New settings for later requests; drops idle connections, keeps the jar.
  void setOptions(ClientOptions options);
  ClientOptions options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qrytide::platform::http
