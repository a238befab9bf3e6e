#!/usr/bin/env python3
"""A plain DNS server over UDP for the test bed: every A query is answered
with one fixed address, queries of other types with no records.

  plain_dns_server.py --listen IP:PORT [--listen IP:PORT ...] --answer IPV4
                      [--query-log FILE]

  --listen     an address to serve on; IPv6 as [fd00::1]:53. May repeat.
  --answer     the IPv4 address every A query gets (TTL 0, so nothing
               caches it).
  --query-log  append one line per query: "<name> <type number>".

Prints "ready" on standard output once every address is bound, then serves
until killed. Tests run one on each side of a tunnel, with different
answers, to tell which one a lookup reached.
"""

import argparse
import selectors
import socket
import struct
import sys

TYPE_A = 1


def parse_listen(text):
    host, port = text.rsplit(":", 1)
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return family, host, int(port)


def question(message):
    """(name, qtype, end offset of the question) of a query; None if malformed."""
    labels, at = [], 12
    while at < len(message):
        size = message[at]
        if size == 0:
            if at + 5 > len(message):
                return None
            qtype, = struct.unpack("!H", message[at + 1:at + 3])
            return ".".join(labels), qtype, at + 5
        if size > 63:
            return None
        labels.append(message[at + 1:at + 1 + size].decode("ascii", "replace"))
        at += 1 + size
    return None


def answer(query, address):
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    parsed = question(query)
    if parsed is None:
        return None
    _, qtype, end = parsed
    records = b""
    if qtype == TYPE_A:
        # The name as a pointer to the question (offset 12), IN, TTL 0.
        records = struct.pack("!HHHIH", 0xC00C, TYPE_A, 1, 0, 4) + socket.inet_aton(address)
    reply_flags = 0x8080 | (flags & 0x0100)  # response, recursion available, RD echoed
    header = struct.pack("!HHHHHH", ident, reply_flags, 1, 1 if records else 0, 0, 0)
    return header + query[12:end] + records


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", action="append", required=True)
    p.add_argument("--answer", required=True)
    p.add_argument("--query-log")
    a = p.parse_args()
    socket.inet_aton(a.answer)

    selector = selectors.DefaultSelector()
    for item in a.listen:
        family, host, port = parse_listen(item)
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind((host, port))
        selector.register(s, selectors.EVENT_READ)
    print("ready", flush=True)

    while True:
        for key, _ in selector.select():
            query, peer = key.fileobj.recvfrom(4096)
            reply = answer(query, a.answer)
            if reply is None:
                continue
            if a.query_log:
                name, qtype, _ = question(query)
                with open(a.query_log, "a") as log:
                    log.write(f"{name} {qtype}\n")
            key.fileobj.sendto(reply, peer)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
