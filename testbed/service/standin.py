#!/usr/bin/env python3
"""The Velmora service on one machine, for tests and the demonstration.

  standin.py start --dir DIR [--client-key KEY] [--auto-bind SECONDS] [--first-name NAME]
      Makes a throwaway CA, starts the HTTPS API, the DNS-over-TLS server and
      the control interface on free loopback ports, writes DIR/env.sh (the
      environment that points velmora-cli at the stand-in; `source` it) and
      prints it. DIR must not exist or be empty; it belongs to the stand-in
      until `stop`. Returns once everything answers.
  standin.py stop --dir DIR
      Ends the stand-in and its DNS server and removes DIR.
  standin.py serve --dir DIR ...
      The same as start, in the foreground, until SIGINT or SIGTERM.

  standin.py bind --dir DIR PIN [--first-name NAME] [--id ID]   the bot binds a pin
  standin.py catalogue --dir DIR vpn|proxy FILE                  the catalogue body ("-": stdin)
  standin.py fault --dir DIR JSON                                 arm a fault (see control_server.py)
  standin.py state --dir DIR                                      devices, customers, request log

Names served over DNS over TLS: the primary API host's TXT record holds
"<backend host>:<API port>", and the backend host's A record is 127.0.0.1.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # leave nothing behind in the source tree

from api_server import ApiServer, ServiceState  # noqa: E402
from control_server import ControlServer  # noqa: E402

TESTBED = os.path.dirname(HERE)
MAKE_CA = os.path.join(TESTBED, "pki", "make_ca.py")
DOT_SERVER = os.path.join(TESTBED, "dns", "dot_server.py")

PRIMARY_HOST = "api.standin.test"
BACKEND_HOST = "backend.standin.test"
# Never served: a client that falls back to it fails at its host lookup.
FALLBACK_HOST = "fallback.standin.test"
LOOPBACK = "127.0.0.1"
DEFAULT_CLIENT_KEY = "velmora-cli-key01"
START_TIMEOUT = 30


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, file=sys.stderr, flush=True)


def die_with_parent():
    """Run in a child before exec: SIGTERM it when the stand-in dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_pdeathsig = 1
    libc.prctl(pr_set_pdeathsig, signal.SIGTERM)


def run_make_ca(*args):
    subprocess.run([sys.executable, MAKE_CA, *args], check=True, stdout=subprocess.DEVNULL)


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def zone_json(api_port):
    return json.dumps({
        "names": {
            PRIMARY_HOST: {"records": [{"type": "TXT", "strings": [f"{BACKEND_HOST}:{api_port}"]}]},
            BACKEND_HOST: {"records": [{"type": "A", "address": LOOPBACK}]},
        }
    }, indent=2)


def environment(info):
    dot = f"{LOOPBACK}:{info['dot_port']}"
    env = {
        "VELMORA_PRIMARY_API_HOST": PRIMARY_HOST,
        "VELMORA_FALLBACK_BACKEND_HOST": FALLBACK_HOST,
        "VELMORA_TXT_RESOLVER": dot,
        "VELMORA_A_RESOLVER": dot,
        "VELMORA_DNS_SERVERS": dot,
        "VELMORA_CLIENT_KEY": info["client_key"],
        "SSL_CERT_FILE": info["ca_file"],
        "VELMORA_STANDIN_CONTROL": f"http://{LOOPBACK}:{info['control_port']}",
        "VELMORA_STANDIN_DIR": info["dir"],
    }
    return env


def env_text(env):
    return "".join(f"export {k}='{v}'\n" for k, v in env.items())


def serve(args):
    """Runs the stand-in in the foreground until SIGINT or SIGTERM."""
    d = os.path.abspath(args.dir)
    os.makedirs(d, exist_ok=True)
    pki = os.path.join(d, "pki")
    os.makedirs(pki, exist_ok=True)
    run_make_ca(pki, "init")
    run_make_ca(pki, "server", "api", "--dns", BACKEND_HOST)
    run_make_ca(pki, "server", "dot", "--ip", LOOPBACK)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    state = ServiceState(args.client_key, args.auto_bind, args.first_name)
    api = ApiServer((LOOPBACK, 0), state, os.path.join(pki, "api.pem"), os.path.join(pki, "api.key"), log)
    control = ControlServer((LOOPBACK, 0), state, log)
    zone = os.path.join(d, "zone.json")
    write_atomically(zone, zone_json(api.server_address[1]))
    dot = subprocess.Popen(
        [sys.executable, DOT_SERVER, "--listen", f"{LOOPBACK}:0", "--cert", os.path.join(pki, "dot.pem"),
         "--key", os.path.join(pki, "dot.key"), "--zone", zone, "--query-log", os.path.join(d, "dns-queries.log")],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
    threads = [threading.Thread(target=s.serve_forever, args=(0.1,), name=n, daemon=True)
               for s, n in ((api, "api"), (control, "control"))]
    try:
        line = dot.stdout.readline().decode().strip()
        if not line.isdigit():
            raise RuntimeError("the DNS-over-TLS server did not start")
        for t in threads:
            t.start()
        info = {
            "dir": d,
            "pid": os.getpid(),
            "api_port": api.server_address[1],
            "dot_port": int(line),
            "control_port": control.server_address[1],
            "client_key": args.client_key,
            "ca_file": os.path.join(pki, "ca.pem"),
            "primary_host": PRIMARY_HOST,
            "backend_host": BACKEND_HOST,
        }
        write_atomically(os.path.join(d, "standin.json"), json.dumps(info, indent=2))
        # env.sh comes last: its presence tells `start` that all is up.
        write_atomically(os.path.join(d, "env.sh"), env_text(environment(info)))
        log(f"stand-in up: api {info['api_port']}, dns {info['dot_port']}, control {info['control_port']}")
        while not stop.wait(0.1):
            if dot.poll() is not None:
                log("the DNS-over-TLS server ended; stopping")
                break
    finally:
        if dot.poll() is None:
            dot.terminate()
        for server, thread in zip((api, control), threads):
            if thread.is_alive():
                server.shutdown()
            server.server_close()
        try:
            dot.wait(5)
        except subprocess.TimeoutExpired:
            dot.kill()
            dot.wait()
        log("stand-in stopped")
    return 0


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers kill(0); it has ended all the same.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def start(args):
    d = os.path.abspath(args.dir)
    if os.path.isdir(d) and os.listdir(d):
        sys.exit(f"standin: {d} is not empty")
    os.makedirs(d, exist_ok=True)
    cmd = [sys.executable, os.path.abspath(__file__), "serve", "--dir", d, "--client-key", args.client_key,
           "--first-name", args.first_name]
    if args.auto_bind is not None:
        cmd += ["--auto-bind", str(args.auto_bind)]
    logfile = open(os.path.join(d, "standin.log"), "ab")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=logfile, stderr=logfile, start_new_session=True)
    logfile.close()
    with open(os.path.join(d, "standin.pid"), "w") as f:
        f.write(f"{proc.pid}\n")
    env_path = os.path.join(d, "env.sh")
    deadline = time.monotonic() + START_TIMEOUT
    while not os.path.exists(env_path):
        if proc.poll() is not None or time.monotonic() > deadline:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            with open(os.path.join(d, "standin.log"), errors="replace") as f:
                sys.stderr.write(f.read())
            sys.exit("standin: the stand-in did not start")
        time.sleep(0.05)
    with open(env_path) as f:
        sys.stdout.write(f.read())
    return 0


def stop(args):
    d = os.path.abspath(args.dir)
    pid_path = os.path.join(d, "standin.pid")
    try:
        with open(pid_path) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        sys.exit(f"standin: no stand-in runs in {d}")
    if alive(pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if alive(pid):
            os.killpg(pid, signal.SIGKILL)  # its own session: it and its DNS server
    shutil.rmtree(d, ignore_errors=True)
    return 0


def control_url(d, path):
    with open(os.path.join(os.path.abspath(d), "standin.json")) as f:
        return f"http://{LOOPBACK}:{json.load(f)['control_port']}{path}"


def call(d, method, path, body=b""):
    req = urllib.request.Request(control_url(d, path), data=body, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def finish(status, text):
    print(text)
    return 0 if status == 200 else 1


def main():
    p = argparse.ArgumentParser(description="The Velmora service stand-in")
    sub = p.add_subparsers(dest="command", required=True)
    for name in ("start", "serve"):
        s = sub.add_parser(name)
        s.add_argument("--dir", required=True)
        s.add_argument("--client-key", default=os.environ.get("VELMORA_CLIENT_KEY", DEFAULT_CLIENT_KEY))
        s.add_argument("--auto-bind", type=float, metavar="SECONDS", help="bind every new pin after SECONDS")
        s.add_argument("--first-name", default="Demo", help="the first name of auto-bound customers")
    s = sub.add_parser("stop")
    s.add_argument("--dir", required=True)
    s = sub.add_parser("bind")
    s.add_argument("--dir", required=True)
    s.add_argument("pin")
    s.add_argument("--first-name", default="Demo")
    s.add_argument("--id", type=float)
    s = sub.add_parser("catalogue")
    s.add_argument("--dir", required=True)
    s.add_argument("kind", choices=["vpn", "proxy"])
    s.add_argument("file")
    s = sub.add_parser("fault")
    s.add_argument("--dir", required=True)
    s.add_argument("json")
    s = sub.add_parser("state")
    s.add_argument("--dir", required=True)
    args = p.parse_args()

    if args.command == "start":
        return start(args)
    if args.command == "serve":
        return serve(args)
    if args.command == "stop":
        return stop(args)
    if args.command == "bind":
        body = {"pin": args.pin, "first_name": args.first_name}
        if args.id is not None:
            body["id"] = args.id
        return finish(*call(args.dir, "POST", "/bind", json.dumps(body).encode()))
    if args.command == "catalogue":
        data = sys.stdin.buffer.read() if args.file == "-" else open(args.file, "rb").read()
        return finish(*call(args.dir, "PUT", f"/catalogue/{args.kind}", data))
    if args.command == "fault":
        return finish(*call(args.dir, "POST", "/fault", args.json.encode()))
    if args.command == "state":
        return finish(*call(args.dir, "GET", "/state"))
    return 2


if __name__ == "__main__":
    sys.exit(main())
