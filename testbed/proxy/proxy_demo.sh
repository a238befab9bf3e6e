#!/usr/bin/env bash
# The proxy journey of the demonstration, in a network namespace of its own
# (so the SOCKS5 port and the test ports never meet the machine's own):
# the proxy peers and the IP-echo page, the service stand-in with a proxy
# catalogue that reaches them, login, `proxy start Germany`, a fetch through
# the announced endpoint, and a stop with SIGINT.
#
#   proxy_demo.sh CLI           runs it (re-executes itself under unshare)
set -euo pipefail
cd "$(dirname "$0")/../.."
cli=$1

if [ "${VELMORA_PROXY_DEMO_INSIDE:-}" != 1 ]; then
  exec env VELMORA_PROXY_DEMO_INSIDE=1 unshare --net "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/velmora-proxy-demo.XXXXXX)
peers_pid=
cli_pid=
cleanup() {
  [ -n "$cli_pid" ] && kill "$cli_pid" 2>/dev/null || true
  [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null || true
  python3 testbed/service/standin.py stop --dir "$work/standin" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Proxy: shadowsocks and vmess servers and the IP-echo page on the loopback"
python3 testbed/proxy/peers.py serve --dir "$work/peers" >/dev/null &
peers_pid=$!
for _ in $(seq 300); do [ -f "$work/peers/peers.json" ] && break; sleep 0.2; done
[ -f "$work/peers/peers.json" ] || { echo "the proxy peers did not start" >&2; exit 1; }
echo_url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["echo_url"])' "$work/peers/peers.json")
echo "IP-echo page: $echo_url"

step "Proxy: the stand-in serves Germany (a dead configuration, then shadowsocks) and Netherlands (vmess)"
python3 testbed/service/standin.py start --dir "$work/standin" --auto-bind 0 --first-name Alex >/dev/null
# shellcheck source=/dev/null
source "$work/standin/env.sh"
export HOME="$work/home" VELMORA_IP_ECHO_URL="$echo_url"
mkdir -p "$HOME"
python3 testbed/proxy/catalogue.py "$work/peers/peers.json" Germany=dead,shadowsocks Netherlands=vmess \
  >"$work/catalogue.json"
python3 testbed/service/standin.py catalogue --dir "$work/standin" proxy "$work/catalogue.json" >/dev/null
"$cli" login

step "velmora-cli proxy list"
"$cli" proxy list

step "velmora-cli proxy start Germany"
"$cli" proxy start Germany >"$work/proxy.log" &
cli_pid=$!
for _ in $(seq 300); do
  grep -q "Socks5 proxy is running" "$work/proxy.log" && break
  kill -0 "$cli_pid" 2>/dev/null || break
  sleep 0.2
done
grep -v " accepted " "$work/proxy.log"

step "curl through the announced endpoint 127.0.0.1:1080 (the echo page answers with the caller's address)"
curl --silent --show-error --max-time 10 --noproxy '' --socks5-hostname 127.0.0.1:1080 "$echo_url/"

step "kill -INT: clean stop"
kill -INT "$cli_pid"
status=0
wait "$cli_pid" || status=$?
cli_pid=
echo "proxy start exited with status $status"
