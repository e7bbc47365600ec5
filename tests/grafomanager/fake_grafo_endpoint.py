#!/usr/bin/env python3
"""A fake accelerator manager endpoint and the proxies in front of it.

Serves, on ephemeral loopback ports, and prints before it serves:
    PROXY_PORT <n>     a forwarding HTTP proxy: takes absolute-URI requests for
                       any host on port 8080 and passes them to the endpoint
    SILENT_PORT <n>    a "proxy" that takes each connection and closes it
                       without an answer; every connection is counted in
                       DIR/silent.count
    READY
The endpoint only answers requests that came through the forwarding proxy.
Its answers depend on the first label of the requested host name (the task's
endpoint host setting): "empty" lists no component; any other NAME lists the
one component "/pkg/NAME.msi", served from DIR/NAME.msi (404 with an HTML
page when that file is missing). Stops after --lifetime seconds.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

VIA = "X-Morvath-Test-Proxy"


class Endpoint(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def name(self):
        return self.headers.get("Host", "").split(":")[0].split(".")[0]

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.headers.get(VIA) != "1":
            return self.reply(400, b"not through the proxy")
        if (self.path != "/vorp/rest/versions" or body != b"{}"
                or self.headers.get("Content-Type") != "application/json"):
            return self.reply(400, b"bad version request")
        name = self.name()
        components = [] if name == "empty" else [
            {"priority": 1, "id": "manager", "version": "3.1", "path": "/pkg/%s.msi" % name}]
        self.reply(200, json.dumps({"version": "3", "components": components}).encode(), "application/json")

    def do_GET(self):
        if self.headers.get(VIA) != "1":
            return self.reply(400, b"not through the proxy")
        path = os.path.join(self.server.dir, os.path.basename(self.path))
        if not self.path.startswith("/pkg/") or not os.path.isfile(path):
            return self.reply(404, b"<html><body>404 Not Found</body></html>", "text/html")
        with open(path, "rb") as f:
            self.reply(200, f.read())


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def forward(self):
        url = urlsplit(self.path)
        if url.scheme != "http" or url.port != 8080:
            self.send_response(502)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        with socket.create_connection(("127.0.0.1", self.server.endpoint_port)) as up:
            lines = ["%s %s HTTP/1.1" % (self.command, url.path or "/")]
            for k, v in self.headers.items():
                if k.lower() not in ("proxy-connection", "connection", VIA.lower()):
                    lines.append("%s: %s" % (k, v))
            lines += ["%s: 1" % VIA, "Connection: close", "", ""]
            up.sendall("\r\n".join(lines).encode("latin-1") + body)
            answer = b""
            while True:
                piece = up.recv(65536)
                if not piece:
                    break
                answer += piece
        self.wfile.write(answer)
        self.close_connection = True

    do_GET = forward
    do_POST = forward


def silent(listener, count_path):
    lock = threading.Lock()
    while True:
        conn, _ = listener.accept()
        with lock:
            n = int(open(count_path).read() or "0") if os.path.exists(count_path) else 0
            with open(count_path, "w") as f:
                f.write(str(n + 1))
        try:
            conn.recv(65536)
        except OSError:
            pass
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--lifetime", type=float, default=600)
    args = ap.parse_args()

    endpoint = ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
    endpoint.dir = args.dir
    proxy = ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    proxy.endpoint_port = endpoint.server_address[1]
    quiet = socket.socket()
    quiet.bind(("127.0.0.1", 0))
    quiet.listen(16)
    for server in (endpoint, proxy):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=silent, args=(quiet, os.path.join(args.dir, "silent.count")), daemon=True).start()
    print("PROXY_PORT %d" % proxy.server_address[1])
    print("SILENT_PORT %d" % quiet.getsockname()[1])
    print("READY", flush=True)
    time.sleep(args.lifetime)


if __name__ == "__main__":
    sys.exit(main())
