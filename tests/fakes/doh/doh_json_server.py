#!/usr/bin/python3
"""A DNS-over-HTTPS resolver in the JSON form, for tests.

    doh_json_server.py PORT CERT KEY RECORDS LOG

RECORDS is a JSON object from "name type" (such as "edge.test 33") to the
answer object sent back, which may carry "delay" (seconds to wait before
answering; not sent). Unknown questions get {"Status": 3}. Every accepted
connection writes "connect" to LOG and every request "query <raw query>".
"""
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, cert, key, records_path, log_path = sys.argv[1:6]
with open(records_path) as f:
    records = json.load(f)
log_lock = threading.Lock()


def log(line):
    with log_lock, open(log_path, "a") as f:
        f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        log("connect")
        super().setup()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        log("query " + url.query + " accept=" + self.headers.get("Accept", ""))
        q = urllib.parse.parse_qs(url.query)
        name = q.get("name", [""])[0]
        qtype = q.get("type", ["1"])[0]
        answer = dict(records.get(f"{name} {qtype}", {"Status": 3}))
        time.sleep(answer.pop("delay", 0))
        answer.setdefault("Question", [{"name": name + ".", "type": int(qtype)}])
        body = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
