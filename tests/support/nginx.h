// Debian nginx (with its echo module) on loopback ports, as the upstream of
// proxy tests, and the python WebSocket echo server it can pass /ws to.
//
//   WsEcho ws;
//   Nginx nginx({.ca = &ca, .wsPort = ws.port()});
//   // http://127.0.0.1:<nginx.httpPort()>/echo answers with the request's
//   // line and headers as nginx received them; https on httpsPort().
#pragma once

#include <string>

#include "support/peer_process.h"
#include "support/testcerts.h"

namespace qrytide::testing {

// A WebSocket server that sends every text or binary message back.
class WsEcho {
 public:
  WsEcho();
  int port() const { return port_; }

 private:
  PeerDir dir_;
  int port_;
  PeerProcess proc_;
};

struct NginxOptions {
  // Issues the HTTPS listener's certificate (for 127.0.0.1 and localhost);
  // none: no HTTPS listener.
  const TestCa* ca = nullptr;
  // Where /ws is passed on (with the upgrade); 0: no /ws.
  int wsPort = 0;
  // Also listen on [::1] (plain HTTP, the same port).
  bool ipv6 = false;
};

// Locations: /healthz ("ok\n"), /echo and /app/ (the request line and
// headers as received), /hdr ("host=$host xff=$http_x_forwarded_for\n"),
// /mirror (the request body back), /ws, and files under www().
class Nginx {
 public:
  explicit Nginx(NginxOptions options = {});
  ~Nginx();
  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  std::string www() const { return dir_.path() + "/www"; }
  // The access log so far (one line per request nginx read).
  std::string accessLog() const;

 private:
  PeerDir dir_;
  int httpPort_;
  int httpsPort_ = 0;
  PeerProcess proc_;
};

// Whether nginx, its echo module and the python WebSocket module are here.
bool haveNginx();
bool haveWsEcho();

}  // namespace qrytide::testing
