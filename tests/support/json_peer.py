#!/usr/bin/python3
"""An HTTPS JSON server for control-transport tests.

    json_peer.py PORT CERT KEY LOG

  /login    sets the cookie "session=s1" and answers {"status": true}
  /fail     answers 500 with {"status": false, "error": "boom"}
  /slow     sends its JSON body in pieces over about a second
  anything else answers with what it received: method, path, cookie,
            content type, accept and body.
Every request appends "<method> <path>" to LOG.
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, cert, key, log_path = sys.argv[1:5]
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, obj, headers=()):
        data = (json.dumps(obj) + "\n").encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        return data

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        with log_lock, open(log_path, "a") as f:
            f.write("%s %s\n" % (self.command, self.path))
        if self.path == "/login":
            self.wfile.write(self.reply(200, {"status": True}, [("Set-Cookie", "session=s1; Path=/")]))
        elif self.path == "/fail":
            self.wfile.write(self.reply(500, {"status": False, "error": "boom"}))
        elif self.path == "/slow":
            data = self.reply(200, {"status": True, "message": "x" * 2000})
            for i in range(0, len(data), 500):
                self.wfile.write(data[i:i + 500])
                self.wfile.flush()
                time.sleep(0.25)
        else:
            self.wfile.write(self.reply(200, {
                "method": self.command, "path": self.path, "cookie": self.headers.get("Cookie", ""),
                "contentType": self.headers.get("Content-Type", ""), "accept": self.headers.get("Accept", ""),
                "body": body}))

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


srv = ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
srv.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
