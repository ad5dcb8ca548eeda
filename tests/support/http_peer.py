#!/usr/bin/python3
"""Test peers for the HTTP client: an HTTPS server and a CONNECT proxy.

  http_peer.py server PORT CERT KEY
  http_peer.py proxy PORT LOGFILE     (tunnels every CONNECT to 127.0.0.1)
"""
import http.server
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

# Connections accepted so far (GET /conns), and the meeting point of GET
# /gather: each such request is answered once three of them are waiting.
accepted = 0
accepted_lock = threading.Lock()
gather = threading.Barrier(3, timeout=20)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        global accepted
        with accepted_lock:
            accepted += 1
        super().setup()

    def reply(self, code, body, headers=()):
        data = body.encode()
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        path = self.path
        if path.startswith("/cookie?"):
            # /cookie?v=<Set-Cookie value>&v=...
            values = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)["v"]
            self.reply(200, "set", [("Set-Cookie", v) for v in values])
        elif path.startswith("/conns"):
            with accepted_lock:
                self.reply(200, str(accepted))
        elif path.startswith("/gather"):
            gather.wait()
            self.reply(200, "met")
        elif path.startswith("/set"):
            self.reply(200, "set", [("Set-Cookie", "sid=abc123; Path=/"),
                                    ("Set-Cookie", "scoped=1; Path=/api"),
                                    ("Set-Cookie", "safe=2; Path=/; Secure; HttpOnly")])
        elif path.startswith("/slow"):
            time.sleep(3)
            self.reply(200, "late")
        elif path.startswith("/redirect307"):
            self.reply(307, "", [("Location", "/echo")])
        elif path.startswith("/redirect"):
            self.reply(302, "", [("Location", "/echo?from=redirect")])
        elif path.startswith("/to?"):
            # /to?u=<Location>: a redirect to anywhere
            target = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)["u"][0]
            self.reply(302, "", [("Location", target)])
        elif path.startswith("/loop"):
            self.reply(302, "", [("Location", "/loop")])
        else:
            info = "method=%s path=%s cookie=%s ct=%s accept=%s body=%s" % (
                self.command, path, self.headers.get("Cookie", ""), self.headers.get("Content-Type", ""),
                self.headers.get("Accept", ""), body)
            self.reply(int(self.headers.get("X-Status") or 200), info, [("Content-Type", "text/plain")])

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def pipe(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def proxy(port, logfile):
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(16)
    while True:
        conn, _ = lsock.accept()
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode()
        with open(logfile, "a") as f:
            f.write(line + "\n")
        parts = line.split()
        if len(parts) < 2 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            continue
        target_port = int(parts[1].rsplit(":", 1)[1])
        up = socket.create_connection(("127.0.0.1", target_port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        threading.Thread(target=pipe, args=(conn, up), daemon=True).start()
        threading.Thread(target=pipe, args=(up, conn), daemon=True).start()


if __name__ == "__main__":
    if sys.argv[1] == "server":
        srv = Server(("127.0.0.1", int(sys.argv[2])), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        srv.serve_forever()
    else:
        proxy(int(sys.argv[2]), sys.argv[3])
