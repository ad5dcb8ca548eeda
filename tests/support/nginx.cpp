/*
 * Starts two local peers for tests: a websocket echo in Python, and an nginx whose configuration
 * is put together from the options. Both constructors pick free ports, write their files into
 * dir_, start the process and return once the ports are listening, or throw. The two meet only
 * through wsPort, the port to which nginx proxies /ws.
 */
#include "support/nginx.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qrytide::testing {

namespace {
constexpr const char* kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
constexpr const char* kPython = "/usr/bin/python3";
}  // namespace

bool haveNginx() {
  // The module is checked too because the configuration loads it, and nginx does not start when a
  // load_module file is missing.
  return std::system("command -v nginx >/dev/null 2>&1") == 0 && ::access(kEchoModule, R_OK) == 0;
}

bool haveWsEcho() { return std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0; }

WsEcho::WsEcho() : port_(freePort()) {
  auto script = dir_.write("wsecho.py",
                           "import asyncio, sys, websockets\n"
                           "async def echo(ws):\n"
                           "    async for m in ws:\n"
                           "        await ws.send(m)\n"
                           "async def main():\n"
                           "    async with websockets.serve(echo, '127.0.0.1', int(sys.argv[1])):\n"
                           "        await asyncio.Future()\n"
                           "asyncio.run(main())\n");
  proc_ = PeerProcess({kPython, script, std::to_string(port_)}, dir_.path() + "/wsecho.log");
  if (!waitUntil([&] { return tcpListening(port_); })) throw std::runtime_error("websocket echo did not start");
}

Nginx::Nginx(NginxOptions o) : httpPort_(freePort()) {
  const std::string d = dir_.path();
  // An nginx started by root runs its workers as another user, who must still reach www and write
  // the temp folders. The capital X adds search permission to folders without making plain files
  // executable.
  std::system(("mkdir -p " + d + "/tmp " + d + "/www && chmod -R a+rwX " + d).c_str());
  std::string tlsListen;
  if (o.ca) {
    httpsPort_ = freePort();
    auto files = o.ca->writeFiles("nginx", *o.ca->issue({"127.0.0.1", "localhost"}));
    // These files are written after the chmod above, so they need their own read permission.
    std::system(("chmod a+r " + files.certFile + " " + files.keyFile).c_str());
    tlsListen = "listen 127.0.0.1:" + std::to_string(httpsPort_) + " ssl; ssl_certificate " + files.certFile +
                "; ssl_certificate_key " + files.keyFile + ";\n";
  }
  std::string ws;
  // nginx does not pass Upgrade and Connection on by itself, so both are set here. The map in the
  // configuration makes Connection "upgrade" when the client sent an Upgrade header and "close"
  // when it did not. With wsPort 0 there is no /ws location.
  if (o.wsPort) {
    ws = "location /ws { proxy_pass http://127.0.0.1:" + std::to_string(o.wsPort) +
         "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
         " proxy_set_header Connection $connection_upgrade; }\n";
  }
  std::string listen6 = o.ipv6 ? "listen [::1]:" + std::to_string(httpPort_) + ";\n" : "";
  // One server block holds all the listeners, so the same locations answer over HTTP, HTTPS and
  // IPv6. In /mirror the body has to be read before it is echoed, and $request_body holds it only
  // while it fits the 32m memory buffer.
  std::ostringstream conf;
  conf << "load_module " << kEchoModule << ";\n"
       << "worker_processes 2; pid " << d << "/nginx.pid; error_log " << d << "/error.log warn;\n"
       << "events { worker_connections 1024; }\n"
       << "http { access_log " << d << "/access.log;\n"
       << "  client_body_temp_path " << d << "/tmp/body; proxy_temp_path " << d << "/tmp/proxy;\n"
       << "  fastcgi_temp_path " << d << "/tmp/fastcgi; uwsgi_temp_path " << d << "/tmp/uwsgi; scgi_temp_path "
       << d << "/tmp/scgi;\n"
       << "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
       << "  server { listen 127.0.0.1:" << httpPort_ << ";\n" << listen6 << tlsListen << "    root " << d << "/www;\n"
       << "    location = /healthz { default_type text/plain; return 200 \"ok\\n\"; }\n"
       << "    location /echo { default_type text/plain; echo -n $echo_client_request_headers; }\n"
       << "    location /app/ { default_type text/plain; echo -n $echo_client_request_headers; }\n"
       << "    location /hdr { default_type text/plain; return 200 \"host=$host xff=$http_x_forwarded_for\\n\"; }\n"
       << "    location /mirror { client_max_body_size 64m; client_body_buffer_size 32m;\n"
       << "      default_type application/octet-stream; echo_read_request_body; echo -n $request_body; }\n"
       << "    " << ws << "  } }\n";
  auto path = dir_.write("nginx.conf", conf.str());
  // With the daemon off the master stays in the foreground, so proc_ holds the process that has to
  // be stopped.
  proc_ = PeerProcess({"nginx", "-p", d, "-e", d + "/error.log", "-c", path, "-g", "daemon off;"},
                      d + "/nginx.out");
  if (!waitUntil([&] { return tcpListening(httpPort_) && (!httpsPort_ || tcpListening(httpsPort_)); })) {
    throw std::runtime_error("nginx did not start");
  }
}

// PeerProcess stops the master with SIGTERM (nginx's fast shutdown).
Nginx::~Nginx() = default;

// nginx logs a request when it finishes, so a line may appear shortly after the client has its
// reply. A log that cannot be opened reads as "".
std::string Nginx::accessLog() const {
  std::ifstream in(dir_.path() + "/access.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qrytide::testing
