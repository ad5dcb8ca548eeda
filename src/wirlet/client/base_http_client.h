// The edge session's control transport: JSON requests to the current edge
// server with up to three tries, the session cookie kept in the client's jar,
// and raw connections for the data channels (through a SOCKS5 proxy when one
// is set).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/client.h"
#include "platform/json.h"
#include "platform/stream.h"
#include "socks/dialer.h"

namespace qrytide::wirlet {

// Waits between a failed try and the next one.
inline constexpr std::chrono::milliseconds kRetryWaits[] = {std::chrono::milliseconds(500),
                                                           std::chrono::milliseconds(1000)};
inline constexpr int kRequestTries = 3;
// Overall limit per exchange, and the deadline of one try; both cover the body.
inline constexpr std::chrono::seconds kExchangeLimit{5};
inline constexpr std::chrono::seconds kTryDeadline{30};
inline constexpr std::chrono::seconds kDialTimeout{30};

// Lives on the loop: every member is read and changed there. A try runs on
// the worker pool with its own reference to the HTTP client, which is safe to
// reconfigure meanwhile (a try keeps the settings it started with).
class baseHttpClient {
 public:
  baseHttpClient(bool doh, bool insecure) : doh(doh), insecure(insecure) {}

  // Sets the client up for baseURI: a new HTTP client without a cookie jar's
  // content; the SOCKS5 dialer follows when socksAddr is set.
  platform::Status init();
  // New transport settings (5 s limit included) for the same client and jar;
  // the SOCKS5 dialer is installed again when socksAddr is set.
  platform::Status resetTransport();
  // Forgets every cookie, the session's among them.
  void emptyCookieJar();
  // Installs the SOCKS5 dialer that dial uses; credentials only when both
  // socksUser and socksPass are set.
  platform::Status initSocksDialer();

  // A raw connection for a data channel: through the SOCKS5 proxy when one is
  // installed, else dialled directly (names through DNS-over-HTTPS with doh).
  platform::Task<platform::Result<platform::StreamPtr>> dial(std::string network, std::string address);

  // One JSON request with up to three tries; the reply whatever its status.
  // The body is sent as JSON and a newline, "null\n" when there is none.
  template <class T>
  platform::Task<platform::Result<platform::http::ClientResponse>> request(std::string method, std::string path,
                                                                           const T& body) {
    auto text = platform::json::marshal(body);
    if (!text) return failed(text.error());
    return requestJson(std::move(method), std::move(path), std::move(*text));
  }
  platform::Task<platform::Result<platform::http::ClientResponse>> request(std::string method, std::string path) {
    return requestJson(std::move(method), std::move(path), "null\n");
  }
  static platform::Task<platform::Result<platform::http::ClientResponse>> failed(platform::Error e) {
    co_return platform::fail(std::move(e));
  }
  // The same with the JSON text already made.
  platform::Task<platform::Result<platform::http::ClientResponse>> requestJson(std::string method, std::string path,
                                                                               std::string json);

  // The HTTP client in use (its settings and jar), null before init.
  std::shared_ptr<platform::http::Client> httpClient() const { return client; }

  std::shared_ptr<platform::http::Client> client;
  std::string baseURI;
  bool tls = false;
  bool doh = false;
  bool insecure = false;
  std::string socksAddr, socksUser, socksPass;

 private:
  platform::http::ClientOptions transportOptions(bool limited) const;

  std::shared_ptr<const socks::Dialer> socks_;
};

}  // namespace qrytide::wirlet
