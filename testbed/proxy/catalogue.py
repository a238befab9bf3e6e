#!/usr/bin/env python3
"""Writes a proxy catalogue (the body of GET /api/v2/get_device_ssr/) whose
configurations reach the test bed's peers (peers.json from peers.py).

  catalogue.py PEERS_JSON LOCATION=OUTBOUND[,OUTBOUND...] [...]

OUTBOUND is a kind of peers.json: "shadowsocks", "vmess", "slow" (works, late),
"dead" (nothing listens there) or "hang" (never answers). Each
configuration gets one SOCKS5 inbound; its port is replaced by the client
before every start. Example: catalogue.py peers.json Germany=dead,shadowsocks
"""

import json
import sys

INBOUND = '''[{
      "listen": "127.0.0.1",
      "port": "1080",
      "protocol": "socks",
      "settings": {"auth": "noauth", "udp": false}
    }]'''


def configuration(outbounds_text):
    # Built as text so that the raw values stay as they are written here.
    return ('{"type": "v2ray", "client": "socks5", "config": {"log": {"loglevel": "warning"}, '
            '"routing": {"domainStrategy": "AsIs", "rules": []}, '
            f'"inbounds": {INBOUND}, "outbounds": {outbounds_text}}}}}')


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        peers = json.load(f)
    locations = []
    for location in sys.argv[2:]:
        name, _, kinds = location.partition("=")
        configs = ", ".join(configuration(peers["outbounds"][k]) for k in kinds.split(",") if k)
        locations.append(f'{{"name": {json.dumps(name)}, "flag": "🏳", "configs": [{configs}]}}')
    print("[" + ", ".join(locations) + "]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
