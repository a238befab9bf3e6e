#!/usr/bin/env python3
"""A DNS-over-TLS server (RFC 7858) for the test bed, with answers set at run time.

Usage:
  dot_server.py --listen IP:PORT --cert CERT.pem --key KEY.pem --zone ZONE.json
                [--query-log FILE]

  --listen     address to bind; PORT 0 picks a free port. IPv6 as [::1]:0.
  --zone       the records, a JSON file re-read whenever it changes (replace
               it atomically, by rename, to avoid half-written reads).
  --query-log  append one line per query received: "<name> <type>", the
               name as sent (e.g. "api.test. TXT").

When it listens, the server prints the bound port on standard output, one
line, and flushes. Diagnostics go to standard error. It runs until killed.

Zone file:
  {
    "fault": "silence",                     (optional, applies to every query)
    "names": {
      "api.test": {
        "records": [
          {"type": "TXT", "strings": ["back", "end.test"]},
          {"type": "A", "address": "192.0.2.1"},
          {"type": "AAAA", "address": "2001:db8::1"},
          {"type": "CNAME", "target": "other.test"}
        ],
        "rcode": "NXDOMAIN",                (optional; default NOERROR)
        "fault": "wrong_id"                 (optional, this name only)
      }
    }
  }
Names match without regard to case or a final dot. A name absent from the
file is answered NXDOMAIN. An answer holds the name's records of the type
asked and its CNAME records in file order; a CNAME's target is followed
and its records of the type asked are appended.

Faults: wrong_id (answer ID differs from the query's), truncated (length
prefix announces the whole answer, half is sent, then the connection is
cut without TLS close), malformed (a well-framed message whose answer
record points outside the message), oversized (the answer padded with
filler TXT records to nearly the 65535-byte frame limit), silence (the
query is read and never answered), close (the query is read and the
connection closed without an answer).
"""
import argparse
import ipaddress
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading

TYPES = {"A": 1, "CNAME": 5, "TXT": 16, "AAAA": 28}
TYPE_NAMES = {v: k for k, v in TYPES.items()}
RCODES = {"NOERROR": 0, "FORMERR": 1, "SERVFAIL": 2, "NXDOMAIN": 3, "NOTIMP": 4, "REFUSED": 5}
FAULTS = {"wrong_id", "truncated", "malformed", "oversized", "silence", "close"}
MAX_FRAME = 65535


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def normalize(name):
    return name.lower().rstrip(".")


class Zone:
    """The zone file, re-read when its identity or modification time changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.data = {"names": {}}

    def current(self):
        with self.lock:
            try:
                st = os.stat(self.path)
                stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
            except OSError:
                return self.data
            if stamp != self.stamp:
                try:
                    with open(self.path) as f:
                        data = json.load(f)
                    self.data = self.validate(data)
                    self.stamp = stamp
                except (OSError, ValueError) as e:
                    log("dot_server: zone file not loaded:", e)
            return self.data

    @staticmethod
    def validate(data):
        if not isinstance(data, dict):
            raise ValueError("the zone must be a JSON object")
        fault = data.get("fault")
        if fault is not None and fault not in FAULTS:
            raise ValueError("unknown fault %r" % fault)
        names = {}
        for name, entry in data.get("names", {}).items():
            for rec in entry.get("records", []):
                if rec.get("type") not in TYPES:
                    raise ValueError("unknown record type %r" % rec.get("type"))
            if entry.get("fault") is not None and entry["fault"] not in FAULTS:
                raise ValueError("unknown fault %r" % entry["fault"])
            if entry.get("rcode", "NOERROR") not in RCODES:
                raise ValueError("unknown rcode %r" % entry["rcode"])
            names[normalize(name)] = entry
        return {"fault": fault, "names": names}


def encode_name(name):
    out = b""
    for label in [l for l in name.rstrip(".").split(".") if l]:
        raw = label.encode()
        if len(raw) > 63:
            raise ValueError("label too long: %r" % label)
        out += bytes([len(raw)]) + raw
    return out + b"\x00"


def encode_rdata(rec):
    kind = rec["type"]
    if kind == "A":
        return ipaddress.IPv4Address(rec["address"]).packed
    if kind == "AAAA":
        return ipaddress.IPv6Address(rec["address"]).packed
    if kind == "CNAME":
        return encode_name(rec["target"])
    out = b""
    for s in rec.get("strings", []):
        raw = s.encode()
        if len(raw) > 255:
            raise ValueError("TXT string longer than 255 bytes")
        out += bytes([len(raw)]) + raw
    return out


def encode_rr(owner, rec):
    rdata = encode_rdata(rec)
    return owner + struct.pack("!HHIH", TYPES[rec["type"]], 1, int(rec.get("ttl", 60)), len(rdata)) + rdata


def parse_query(msg):
    """(id, flags, name, qtype, question bytes) of a query message."""
    if len(msg) < 12:
        raise ValueError("short query")
    qid, flags, qdcount = struct.unpack("!HHH", msg[:6])
    if qdcount != 1:
        raise ValueError("expected one question")
    pos, labels = 12, []
    while True:
        if pos >= len(msg):
            raise ValueError("name runs past the message")
        n = msg[pos]
        pos += 1
        if n == 0:
            break
        if n & 0xC0:
            raise ValueError("compressed name in a query")
        labels.append(msg[pos:pos + n].decode("ascii", "replace"))
        pos += n
    if pos + 4 > len(msg):
        raise ValueError("question runs past the message")
    qtype, _qclass = struct.unpack("!HH", msg[pos:pos + 4])
    return qid, flags, ".".join(labels) + ".", qtype, msg[12:pos + 4]


def answer_records(zone, name, qtype):
    """The records answering (name, qtype), CNAME chains followed."""
    names = zone["names"]
    out, seen, current = [], set(), normalize(name)
    while current in names and current not in seen:
        seen.add(current)
        owner = encode_name(current)
        target = None
        for rec in names[current].get("records", []):
            if TYPES[rec["type"]] == qtype or rec["type"] == "CNAME":
                out.append(encode_rr(owner, rec))
            if rec["type"] == "CNAME" and qtype != TYPES["CNAME"] and target is None:
                target = normalize(rec["target"])
        if target is None:
            break
        current = target
    return out


def build_answer(zone, query):
    qid, flags, name, qtype, question = query
    entry = zone["names"].get(normalize(name))
    rcode = RCODES["NXDOMAIN"] if entry is None else RCODES[entry.get("rcode", "NOERROR")]
    records = [] if entry is None else answer_records(zone, name, qtype)
    # QR, the opcode and RD copied, RA, the response code.
    out_flags = 0x8000 | (flags & 0x7800) | (flags & 0x0100) | 0x0080 | rcode
    header = struct.pack("!HHHHHH", qid, out_flags, 1, len(records), 0, 0)
    return header + question + b"".join(records)


def fault_of(zone, name):
    entry = zone["names"].get(normalize(name))
    if entry is not None and entry.get("fault"):
        return entry["fault"]
    return zone.get("fault")


def oversized(message):
    """`message` with filler TXT records up to nearly the frame limit."""
    filler = b"\xc0\x0c" + struct.pack("!HHIH", 16, 1, 60, 256) + b"\xff" + b"x" * 255
    count = (MAX_FRAME - len(message)) // len(filler)
    ancount = struct.unpack("!H", message[6:8])[0] + count
    return message[:6] + struct.pack("!H", ancount) + message[8:] + filler * count


def malformed(query):
    """An answer whose one record points past the message and overruns it."""
    qid, flags, _name, _qtype, question = query
    header = struct.pack("!HHHHHH", qid, 0x8080 | (flags & 0x0100), 1, 1, 0, 0)
    return header + question + b"\xc3\xff" + struct.pack("!HHIH", 16, 1, 60, 200) + b"\x05short"


def recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        try:
            conn = server.tls.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log("dot_server: handshake failed:", e)
            return
        try:
            self.serve(conn)
        except (ssl.SSLError, OSError, ValueError) as e:
            log("dot_server: connection ended:", e)
        finally:
            conn.close()

    def serve(self, conn):
        server = self.server
        while True:
            prefix = recv_exact(conn, 2)
            if prefix is None:
                return
            msg = recv_exact(conn, struct.unpack("!H", prefix)[0])
            if msg is None:
                return
            query = parse_query(msg)
            server.record_query(query[2], query[3])
            zone = server.zone.current()
            fault = fault_of(zone, query[2])
            if fault == "silence":
                while conn.recv(4096):
                    pass
                return
            if fault == "close":
                return
            answer = build_answer(zone, query)
            if fault == "wrong_id":
                answer = struct.pack("!H", (query[0] + 1) & 0xFFFF) + answer[2:]
            elif fault == "malformed":
                answer = malformed(query)
            elif fault == "oversized":
                answer = oversized(answer)
            framed = struct.pack("!H", len(answer)) + answer
            if fault == "truncated":
                conn.sendall(framed[: 2 + len(answer) // 2])
                # Cut the TCP connection under TLS: no close_notify.
                self.request.shutdown(socket.SHUT_RDWR)
                return
            conn.sendall(framed)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, family, tls, zone, query_log):
        self.address_family = family
        self.tls = tls
        self.zone = zone
        self.query_log = query_log
        self.log_lock = threading.Lock()
        super().__init__(address, Handler)

    def record_query(self, name, qtype):
        if not self.query_log:
            return
        with self.log_lock, open(self.query_log, "a") as f:
            f.write("%s %s\n" % (name, TYPE_NAMES.get(qtype, str(qtype))))


def parse_listen(text):
    if text.startswith("["):
        host, _, port = text[1:].partition("]:")
    else:
        host, _, port = text.rpartition(":")
    ip = ipaddress.ip_address(host)
    return str(ip), int(port), socket.AF_INET6 if ip.version == 6 else socket.AF_INET


def main():
    parser = argparse.ArgumentParser(description="DNS-over-TLS test server")
    parser.add_argument("--listen", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--zone", required=True)
    parser.add_argument("--query-log")
    args = parser.parse_args()

    host, port, family = parse_listen(args.listen)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    server = Server((host, port), family, tls, Zone(args.zone), args.query_log)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
