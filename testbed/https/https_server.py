#!/usr/bin/env python3
"""HTTPS test server whose answers each test sets per method and path.

Usage:
  https_server.py --listen 127.0.0.1:0 --cert C --key K --routes R.json [--request-log L]

Prints its bound port on one line when it listens. The routes file is read
again whenever it changes (replace it by rename), so a test can change the
answers while the server runs. Format:

  {"routes": [
     {"method": "GET",                # or "*" for any method
      "path": "/api/get_device_info/",  # exact, query string ignored
      "status": 200,
      "body": "text",                 # or "body_base64": "..."
      "headers": {"X-Name": "value"},
      "delay_ms": 0,                  # wait before sending the head
      "cut_after": 10,                # announce the whole body, send 10 bytes, close
      "huge_body": 5000000            # stream this many bytes of "x" instead of body
     }]}

An unknown method/path gets 404 with the body "no route". Every request is
appended to the request log as one JSON line:
  {"method": .., "path": .., "headers": [[name, value], ..], "body": ..}
The connection is closed after each answer. Standard library only, so it
also runs inside a network namespace ("ip netns exec NS python3 ...").
"""

import argparse
import base64
import ipaddress
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Routes:
    """The routes file, re-read when its identity (inode, size, mtime) changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.routes = []

    def current(self):
        with self.lock:
            try:
                st = os.stat(self.path)
                stamp = (st.st_ino, st.st_size, st.st_mtime_ns)
                if stamp != self.stamp:
                    with open(self.path, encoding="utf-8") as f:
                        self.routes = json.load(f).get("routes", [])
                    self.stamp = stamp
            except (OSError, ValueError) as e:
                log("https_server: cannot read routes:", e)
            return list(self.routes)

    def find(self, method, path):
        for r in self.current():
            if r.get("path") == path and r.get("method", "*") in ("*", method):
                return r
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path.split("?", 1)[0]
        self.server.record({
            "method": self.command,
            "path": path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        })
        route = self.server.routes.find(self.command, path)
        if route is None:
            route = {"status": 404, "body": "no route"}
        self.answer(route)

    def answer(self, route):
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)
        huge = route.get("huge_body")
        if "body_base64" in route:
            body = base64.b64decode(route["body_base64"])
        else:
            body = route.get("body", "").encode("utf-8")
        length = huge if huge is not None else len(body)
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            if huge is not None:
                chunk = b"x" * 65536
                left = huge
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
            elif "cut_after" in route:
                self.wfile.write(body[: route["cut_after"]])
                self.wfile.flush()
                # Close without TLS close_notify, as a broken connection does.
                self.connection.shutdown(socket.SHUT_RDWR)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass  # the client gave up (e.g. past its body limit)

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, family, tls, routes, request_log):
        self.address_family = family
        self.tls = tls
        self.routes = routes
        self.request_log = request_log
        self.log_lock = threading.Lock()
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client
        # that stalls in it cannot hold up the others.
        request.settimeout(30)
        try:
            conn = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log("https_server: TLS handshake failed:", e)
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def record(self, entry):
        if not self.request_log:
            return
        with self.log_lock, open(self.request_log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def listen_address(text):
    """(family, ip, port) of "127.0.0.1:0" or "[::1]:0"."""
    parts = urllib.parse.urlsplit("//" + text)
    ip = ipaddress.ip_address(parts.hostname)
    family = socket.AF_INET6 if isinstance(ip, ipaddress.IPv6Address) else socket.AF_INET
    return family, str(ip), parts.port or 0


def main():
    parser = argparse.ArgumentParser(description="HTTPS test server")
    for flag in ("--listen", "--cert", "--key", "--routes"):
        parser.add_argument(flag, required=True)
    parser.add_argument("--request-log")
    args = parser.parse_args()

    family, ip, port = listen_address(args.listen)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(certfile=args.cert, keyfile=args.key)
    httpd = Server((ip, port), family, context, Routes(args.routes), args.request_log)
    sys.stdout.write("%d\n" % httpd.server_address[1])
    sys.stdout.flush()
    httpd.serve_forever()


if __name__ == "__main__":
    main()
