#!/usr/bin/env python3
"""Writes the stand-in's VPN list for the test bed's WireGuard server and
adds the VPN endpoint names to the stand-in's DNS-over-TLS zone.

  make_catalogue.py --client-key FILE --server-pub FILE --endpoint IP:PORT
                    --zone ZONE.json --out VPN.json

Servers in the list (the names tests ask for):
  Germany   de.vpn.standin.test:PORT     A record -> the server
  Literal   IP:PORT                      an IPv4 literal, no lookup
  Nowhere   nowhere.vpn.standin.test     the lookup fails (malformed answer)
  Empty     empty.vpn.standin.test       exists, no A record ("No IP")
  Sixland   [fd00:77::1]:PORT            an IPv6 endpoint
"""

import argparse
import base64
import json
import os

CLIENT_IPV4 = "10.14.3.7"
CLIENT_IPV6 = "fd00:0:0:1::3:7"


def hex_key(path):
    with open(path) as f:
        return base64.b64decode(f.read().strip()).hex()


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client-key", required=True)
    p.add_argument("--server-pub", required=True)
    p.add_argument("--endpoint", required=True)
    p.add_argument("--zone", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    ip, port = a.endpoint.rsplit(":", 1)

    # UAPI "set" lines: the device's key, then the server's peer section,
    # which the endpoint line that the client appends belongs to.
    commands = (f"private_key={hex_key(a.client_key)}\nreplace_peers=true\n"
                f"public_key={hex_key(a.server_pub)}\nreplace_allowed_ips=true\n"
                "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n")

    def server(name, endpoint, flag):
        return {"endpoint": endpoint, "flag": flag, "name": name, "dns1": "10.14.0.1",
                "dns2": "fd00:0:0:1::1", "client_config": ""}

    body = {
        "commands": commands,
        "servers": [
            server("Germany", f"de.vpn.standin.test:{port}", "DE"),
            server("Literal", f"{ip}:{port}", "LT"),
            server("Nowhere", f"nowhere.vpn.standin.test:{port}", "NW"),
            server("Empty", f"empty.vpn.standin.test:{port}", "EM"),
            server("Sixland", f"[fd00:77::1]:{port}", "SX"),
        ],
        "ipv4": CLIENT_IPV4,
        "ipv6": CLIENT_IPV6,
        "subscription_id": 1,
    }
    write_atomically(a.out, json.dumps(body, indent=2))

    with open(a.zone) as f:
        zone = json.load(f)
    zone["names"]["de.vpn.standin.test"] = {"records": [{"type": "A", "address": ip}]}
    zone["names"]["nowhere.vpn.standin.test"] = {"records": [], "fault": "malformed"}
    zone["names"]["empty.vpn.standin.test"] = {"records": []}
    write_atomically(a.zone, json.dumps(zone, indent=2))


if __name__ == "__main__":
    main()
