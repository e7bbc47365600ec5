#!/usr/bin/env python3
r"""A small fake instance metadata service for the metadata client's tests.

Listens on HOST (loopback, or the metadata address inside a test network
namespace) and prints, one per line, before it serves:
    PORT <n>           the service (token form of the protocol)
    REFUSING_PORT <n>  a service that refuses tokens with HTTP 403
    CLOSED_PORT <n>    a port that nothing listens on
    READY
It stops by itself after --lifetime seconds, or on SIGTERM/SIGINT.

For whole boot runs the main service can be told how to answer:
    --user-data FILE     the user data it serves (default: the text described below)
    --user-data-status N user data answered with HTTP N instead (404: none)
    --refuse-tokens      the metadata service disabled: every token request 403
    --stall-user-data S  the user data answer comes S seconds late
    --stall-tokens N     the first N token requests are answered only after a minute
    --public-key FILE    served as the instance's key pair (public-keys/0/openssh-key)
    --tokens FILE        every token handed out is appended to FILE, one a line
    --block-device-mapping FILE
                         a JSON object of mapping keys and device names, in
                         the order the service lists them (none: 404)
Every request is appended to --requests FILE as "METHOD PATH", if given.

The default user data is the element form with text around the elements: a
batch script, run as the system account, that appends the line "userdata" to
C:\ProgramData\Talvern\harness\script-runs.txt and ends, so a boot run
on it finishes; after the elements come bytes that are no text (NUL, 01,
FE, FF), which the client must hand over unchanged.
"""

import argparse
import json
import secrets
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TTL_HEADER = "X-Velk-Qarn-Metadata-Token-Ttl-Seconds"
TOKEN_HEADER = "X-Velk-Qarn-Metadata-Token"
STALL_SECONDS = 8
STALL_TOKEN_SECONDS = 60
MAX_BODY = 32 << 20  # the client's limit

# The same bytes are the client tests' expectation (default_user_data.h).
USER_DATA = (
    b"Launch notes for this machine.\r\n"
    b"<SCRIPT>\r\n"
    b"mkdir C:\\ProgramData\\Talvern\\harness 2>nul\r\n"
    b"echo userdata>> C:\\ProgramData\\Talvern\\harness\\script-runs.txt\r\n"
    b"</SCRIPT>\r\n"
    b"<runAsLocalSystem> TRUE </runAsLocalSystem>\r\n"
    b"Bytes that no element holds: \x00\x01\xfe\xff\r\n"
)
IDENTITY = {
    "accountId": "123456789012",
    "availabilityZone": "zone-1a",
    "billingProducts": ["bp-6ba4"],
    "imageId": "img-0abc",
    "instanceId": "i-0123456789",
    "instanceType": "m.large",
    "pendingTime": "2024-01-01T00:00:00Z",
    "privateIp": "192.0.2.3",
    "region": "region-1",
}


def pattern(size):
    block = bytes(range(256))
    return (block * (size // 256 + 1))[:size]


class State:
    def __init__(self, nonce):
        self.nonce = nonce
        self.tokens = set()
        self.lock = threading.Lock()
        self.stalled_tokens = 0
        self.released = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeImds/1"
    refuse_tokens = False
    user_data = USER_DATA
    user_data_status = 200
    stall_user_data = 0.0
    stall_tokens = 0
    public_key = None
    block_device_mapping = None
    requests_file = None
    tokens_file = None

    def record(self):
        if self.requests_file:
            with open(self.requests_file, "a") as f:
                f.write("%s %s\n" % (self.command, self.path))

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def send(self, status, body=b"", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def exact_header(self, name):
        # The client sends header names in canonical form: look for that exact spelling.
        for k, v in self.headers.items():
            if k == name:
                return v
        return None

    def do_PUT(self):
        self.record()
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if self.path != "/latest/api/token":
            return self.send(404)
        if self.refuse_tokens:
            return self.send(403, "tokens are disabled")
        with state.lock:
            stall = state.stalled_tokens < self.stall_tokens
            if stall:
                state.stalled_tokens += 1
        if stall:
            # Far beyond any client limit; answered at last so that a client
            # without one ends late instead of never.
            state.released.wait(STALL_TOKEN_SECONDS)
        if self.exact_header(TTL_HEADER) != "360":
            return self.send(400, "missing or wrong token lifetime header")
        token = "tok-" + secrets.token_hex(12)
        with state.lock:
            state.tokens.add(token)
            if self.tokens_file:
                with open(self.tokens_file, "a") as f:
                    f.write(token + "\n")
        self.send(200, token)

    def do_GET(self):
        self.record()
        state = self.server.state
        if self.path == "/morvath-test/nonce":
            return self.send(200, state.nonce)
        token = self.exact_header(TOKEN_HEADER)
        with state.lock:
            known = token in state.tokens
        if not known:
            return self.send(401, "missing or unknown token")
        if not self.path.startswith("/latest/"):
            return self.send(404)
        item = self.path[len("/latest/"):]
        answers = {
            "meta-data/instance-id": IDENTITY["instanceId"],
            "meta-data//local-ipv4": "192.0.2.3",  # only the two-slash form
            "meta-data/empty": "",
            "meta-data/tags/instance": "Name\nmy tag",
            "meta-data/tags/instance/Name": "web-1",
            "meta-data/tags/instance/my%20tag": "spaced",
            "user-data": self.user_data,
            "dynamic/instance-identity/document": json.dumps(IDENTITY, indent=2),
        }
        if item == "meta-data/public-keys/0/openssh-key" and self.public_key is not None:
            return self.send(200, self.public_key)
        # The agent asks with a leading slash: only the two-slash form.
        mapping = "meta-data//block-device-mapping"
        if self.block_device_mapping is not None and (item == mapping or item.startswith(mapping + "/")):
            if item == mapping:
                return self.send(200, "\n".join(self.block_device_mapping))
            key = item[len(mapping) + 1:]
            if key in self.block_device_mapping:
                return self.send(200, self.block_device_mapping[key])
        if item == "user-data" and self.stall_user_data:
            time.sleep(self.stall_user_data)
        if item == "user-data" and self.user_data_status != 200:
            return self.send(self.user_data_status, "status %d" % self.user_data_status)
        if item in answers:
            return self.send(200, answers[item])
        if item == "meta-data/big":
            return self.send(200, pattern(1 << 20))
        if item == "meta-data/huge":
            return self.send(200, pattern(MAX_BODY + 1))
        if item == "meta-data/big-chunked":
            # No length announced: the client finds the size while reading.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            body = pattern(1 << 20)
            for i in range(0, len(body), 100000):
                piece = body[i:i + 100000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        if item.startswith("meta-data/status/"):
            code = int(item.rsplit("/", 1)[1])
            return self.send(code, "status %d" % code)
        if item == "meta-data/redirect":
            # Following this would hand the token to the target.
            return self.send(302, "moved", [("Location", "/latest/meta-data/instance-id")])
        if item == "meta-data/stall-headers":
            time.sleep(STALL_SECONDS)
            return self.send(200, "late")
        if item == "meta-data/stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(STALL_SECONDS)
            self.wfile.write(b"x" * 90)
            return
        if item == "meta-data/drip":
            # Every byte arrives well within any per-read limit; the whole
            # body takes 10 s.
            self.send_response(200)
            self.send_header("Content-Length", "40")
            self.end_headers()
            for _ in range(40):
                self.wfile.write(b"d")
                self.wfile.flush()
                time.sleep(0.25)
            return
        self.send(404, "not found")

    def handle(self):
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass


class RefusingHandler(Handler):
    refuse_tokens = True


def serve(host, port, handler, state):
    server = ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    server.state = state
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def closed_port(host):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--nonce", default="")
    ap.add_argument("--lifetime", type=float, default=600)
    ap.add_argument("--user-data")
    ap.add_argument("--user-data-status", type=int, default=200)
    ap.add_argument("--refuse-tokens", action="store_true")
    ap.add_argument("--stall-user-data", type=float, default=0)
    ap.add_argument("--stall-tokens", type=int, default=0)
    ap.add_argument("--public-key")
    ap.add_argument("--tokens")
    ap.add_argument("--block-device-mapping")
    ap.add_argument("--requests")
    args = ap.parse_args()
    if args.user_data is not None:
        with open(args.user_data, "rb") as f:
            Handler.user_data = f.read()
    Handler.user_data_status = args.user_data_status
    Handler.refuse_tokens = args.refuse_tokens
    Handler.stall_user_data = args.stall_user_data
    Handler.stall_tokens = args.stall_tokens
    Handler.requests_file = args.requests
    Handler.tokens_file = args.tokens
    if args.block_device_mapping is not None:
        with open(args.block_device_mapping) as f:
            Handler.block_device_mapping = json.load(f)
    if args.public_key is not None:
        with open(args.public_key, "rb") as f:
            Handler.public_key = f.read()

    state = State(args.nonce)
    main_server = serve(args.host, args.port, Handler, state)
    refusing = serve(args.host, 0, RefusingHandler, state)
    print("PORT %d" % main_server.server_address[1])
    print("REFUSING_PORT %d" % refusing.server_address[1])
    print("CLOSED_PORT %d" % closed_port(args.host))
    print("READY", flush=True)

    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    done.wait(args.lifetime)
    state.released.set()
    main_server.shutdown()
    refusing.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
