#!/usr/bin/env python3
"""The proxy peers of the test bed, all on the loopback, on free ports:

  - a shadowsocks server (ss-server from shadowsocks-libev, AEAD cipher);
  - a vmess server (Debian's v2ray binary configured as a server);
  - an IP-echo web page that answers every GET with the caller's address
    (paths "/status/<code>" answer with that status, "/slow/<seconds>"
    answers after that delay, "/cut" breaks off its body, "/bytes/<n>"
    sends n zero bytes).

  peers.py serve --dir DIR
      Starts everything, writes DIR/peers.json once all of it answers, and
      runs until SIGINT or SIGTERM, then ends the servers.

peers.json holds the echo URL and, for each peer, the "outbounds" JSON text
of a V2Ray client configuration that reaches the echo page through it
("shadowsocks", "vmess", and "slow": the shadowsocks server behind a relay
that waits SLOW_DELAY seconds before it forwards a connection), plus two
that never work: "dead", an outbound to a port where nothing listens, and
"hang", one to a server that accepts and never answers (it appends a line
to DIR/hang-accepts for each connection, so a test can tell that a check
is under way). `catalogue.py` turns these into a proxy catalogue.
"""

import argparse
import http.server
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

LOOPBACK = "127.0.0.1"
START_TIMEOUT = 20
SLOW_DELAY = 1.0


def free_port():
    """An ephemeral loopback port (outside the client's 1080-2080 range)."""
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


class EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # noqa: N802 (stdlib name)
        pass

    def do_GET(self):  # noqa: N802
        status, body = 200, (self.client_address[0] + "\n").encode()
        parts = self.path.strip("/").split("/")
        if len(parts) == 2 and parts[0] == "status" and parts[1].isdigit():
            status = int(parts[1])
            body = b"status page\n"
        elif len(parts) == 2 and parts[0] == "slow":
            time.sleep(float(parts[1]))
        elif len(parts) == 2 and parts[0] == "bytes" and parts[1].isdigit():
            # A large body for throughput runs, streamed in 1 MiB chunks.
            left = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(left))
            self.end_headers()
            chunk = bytes(1 << 20)
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
            return
        elif parts == ["cut"]:
            # Announces more than it sends, then closes: a broken body.
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"only part")
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def wait_listening(port, proc, what):
    deadline = time.time() + START_TIMEOUT
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended at start-up with status {proc.returncode}")
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} does not listen on port {port}")


def start_shadowsocks(work):
    port, password, method = free_port(), secrets.token_urlsafe(18), "aes-256-gcm"
    proc = subprocess.Popen(["ss-server", "-s", LOOPBACK, "-p", str(port), "-k", password, "-m", method],
                            stdout=subprocess.DEVNULL)
    wait_listening(port, proc, "ss-server")
    slow = start_slow_relay(port)
    return proc, shadowsocks_outbound(port, method, password), \
        shadowsocks_outbound(slow.getsockname()[1], method, password)


def start_vmess(work):
    port, user = free_port(), str(uuid.uuid4())
    config = {
        "log": {"loglevel": "warning"},
        "inbounds": [{"listen": LOOPBACK, "port": port, "protocol": "vmess",
                      "settings": {"clients": [{"id": user, "alterId": 0}]}}],
        "outbounds": [{"protocol": "freedom", "settings": {}}],
    }
    path = os.path.join(work, "vmess-server.json")
    with open(path, "w") as f:
        json.dump(config, f)
    proc = subprocess.Popen(["v2ray", "-config", path], stdout=subprocess.DEVNULL)
    wait_listening(port, proc, "v2ray (vmess server)")
    outbound = {"protocol": "vmess",
                "settings": {"vnext": [{"address": LOOPBACK, "port": port,
                                        "users": [{"id": user, "alterId": 0, "security": "aes-128-gcm"}]}]}}
    return proc, outbound


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((LOOPBACK, 0))
    s.listen(128)
    return s


def accept_forever(server, handle):
    def loop():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(conn,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def start_slow_relay(target_port):
    """A relay to the shadowsocks server that waits before forwarding."""
    server = listener()

    def handle(conn):
        time.sleep(SLOW_DELAY)
        try:
            upstream = socket.create_connection((LOOPBACK, target_port))
        except OSError:
            conn.close()
            return
        threading.Thread(target=pipe, args=(upstream, conn), daemon=True).start()
        pipe(conn, upstream)

    accept_forever(server, handle)
    return server


def start_hang(log_path):
    """Accepts, notes the connection, reads and never answers."""
    server = listener()

    def handle(conn):
        with open(log_path, "a") as f:
            f.write("accepted\n")
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        conn.close()

    accept_forever(server, handle)
    return server


def shadowsocks_outbound(port, method, password):
    return {"protocol": "shadowsocks",
            "settings": {"servers": [{"address": LOOPBACK, "port": port, "method": method,
                                      "password": password}]}}


def serve(args):
    os.makedirs(args.dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="peers-", dir=args.dir)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    echo = http.server.ThreadingHTTPServer((LOOPBACK, 0), EchoHandler)
    echo.daemon_threads = True
    threading.Thread(target=echo.serve_forever, daemon=True).start()

    procs = []
    try:
        ss, ss_out, slow_out = start_shadowsocks(work)
        procs.append(ss)
        vm, vm_out = start_vmess(work)
        procs.append(vm)
        hang = start_hang(os.path.join(args.dir, "hang-accepts"))
        hang_out = shadowsocks_outbound(hang.getsockname()[1], "aes-256-gcm", "nobody-answers-here")
        # Taken while every listener above holds its port, so it is none of them.
        dead = shadowsocks_outbound(free_port(), "aes-256-gcm", "nobody-listens-here")
        outbounds = (("shadowsocks", ss_out), ("vmess", vm_out), ("slow", slow_out), ("dead", dead),
                     ("hang", hang_out))
        info = {
            "echo_url": f"http://{LOOPBACK}:{echo.server_address[1]}",
            "outbounds": {name: json.dumps([out], indent=2) for name, out in outbounds},
            "pid": os.getpid(),
        }
        tmp = os.path.join(args.dir, "peers.json.tmp")
        with open(tmp, "w") as f:
            json.dump(info, f, indent=2)
        os.replace(tmp, os.path.join(args.dir, "peers.json"))
        print(json.dumps(info), flush=True)
        while not stop.is_set():
            if any(p.poll() is not None for p in procs):
                print("peers.py: a peer server ended on its own", file=sys.stderr, flush=True)
                return 1
            stop.wait(0.2)
        return 0
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
        echo.shutdown()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--dir", required=True)
    args = parser.parse_args()
    return serve(args)


if __name__ == "__main__":
    sys.exit(main())
