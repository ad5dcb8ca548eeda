// The terminal handler that forwards a rule's requests to its local upstream,
// given as host and port or as an upstream URL. WebSocket upgrades and
// HTTP/1.0 requests take over the visitor's connection instead: the request
// is written to an upstream connection of their own, and the reply comes
// back raw (a WebSocket that the upstream accepts is then relayed both ways;
// any other reply is passed on whole and both connections close).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "modules/relay/file_server.h"
#include "modules/relay/relay.h"
#include "platform/http/reverse_proxy.h"

namespace qrytide::relay {

class ReverseProxy final : public Handler {
 public:
  std::string_view Name() const override { return "reverse-proxy"; }
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;

  // Sets destination, port and tls from the address and builds the proxy to
  // it: "https" without a port is port 443, "http" port 80; any other scheme
  // fails with "unknown scheme, only http and https supported".
  platform::Status initURL(std::string_view address);
  // Builds the proxy to the target URL.
  platform::Status init(std::string_view target);

  std::string webroot;
  std::string destination;
  int port = 0;
  bool tls = false;
  bool insecureUpstream = false;
  std::shared_ptr<http::ReverseProxy> upstream;
  // The web root laid over the upstream, or null.
  std::shared_ptr<FileServer> fs;

 private:
  friend std::shared_ptr<ReverseProxy> NewReverseProxy(std::string, std::string, int, bool);
  friend std::shared_ptr<ReverseProxy> NewReverseProxyURL(std::string, std::string, bool);

  http::TransportSettings transport() const;
  Task<platform::Result<std::unique_ptr<http::UpstreamConn>>> dial() const;
  Task<Served> relayRaw(SessionPtr session, WriterPtr w, RequestPtr r, bool websocket);
  // Whether the overlay answers the request: a path that opens in the web
  // root, or the root path when index.html is there.
  Task<bool> serveFile(SessionPtr session, WriterPtr w, RequestPtr r);
  Task<Served> serveHTTP_10(SessionPtr session, WriterPtr w, RequestPtr r) {
    return relayRaw(std::move(session), std::move(w), std::move(r), false);
  }
};

// A proxy to "http://<destination>:<port>" (an IPv6 literal bracketed), or
// null when that does not parse.
std::shared_ptr<ReverseProxy> NewReverseProxy(std::string webRoot, std::string destination, int port, bool insecure);
// A proxy to the upstream URL, or null on any error of initURL.
std::shared_ptr<ReverseProxy> NewReverseProxyURL(std::string webRoot, std::string upstreamURL, bool insecure);

// The roots upstream certificates are verified against by proxies built from
// now on: a PEM file, or empty for the system's (the default).
void SetUpstreamRoots(std::string caFile);

// "HTTP/1.1 <status> <reason>\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
// on the connection, which is then closed; nothing without a connection.
Task<void> writeHijackError(platform::StreamPtr conn, int status);

}  // namespace qrytide::relay
