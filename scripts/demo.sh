#!/usr/bin/env bash
# Installs what is needed, builds, and shows a user's journey against the
# local stand-in of the Velmora service (testbed/service): login, with the
# pin bound by the stand-in's bot after a few seconds, then logout.
set -euo pipefail

# Root is needed: network namespaces, TUN devices and routes.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi

cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh default

cli=$PWD/build/default/bin/velmora-cli
standin=testbed/service/standin.py
demo=$(mktemp -d /tmp/velmora-demo.XXXXXX)
cleanup() {
  python3 "$standin" stop --dir "$demo/standin" >/dev/null 2>&1 || true
  rm -rf "$demo"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Starting the stand-in of the service (API, DNS over TLS, bot)"
python3 "$standin" start --dir "$demo/standin" --auto-bind 4 --first-name Alex
# shellcheck source=/dev/null
source "$demo/standin/env.sh"
# A fresh home directory: the demonstration never touches the user's token.
export HOME="$demo/home"
mkdir -p "$HOME"

step "velmora-cli login   (the stand-in's bot binds the pin after 4 seconds)"
"$cli" login

step "velmora-cli logout  (answered y)"
echo y | "$cli" logout

# VPN journey: velmora-cli runs in a network namespace of its own (with a
# stand-in and a login of its own there) against a wireguard-go server peer
# in a second namespace; the machine's own routing is never touched.
vpn_tb=testbed/vpn/vpn_testbed.sh
vpn_name="vd$$"
vpn_dir=$(mktemp -d /tmp/velmora-vpn-demo.XXXXXX)
vpn_cleanup() {
  "$vpn_tb" down "$vpn_name" "$vpn_dir" >/dev/null 2>&1 || true
  rm -rf "$vpn_dir"
  cleanup
}
trap vpn_cleanup EXIT

step "VPN: client and server namespaces (two uplinks), wireguard-go server peer, login in the client namespace"
VELMORA_CLI="$cli" "$vpn_tb" up "$vpn_name" "$vpn_dir" --second-uplink

step "velmora-cli vpn list"
"$vpn_tb" exec "$vpn_name" "$vpn_dir" "$cli" vpn list

step "velmora-cli vpn start Germany   (in the client namespace)"
# The exec wrapper gives the program default SIGINT handling even as a
# background job of this shell.
"$vpn_tb" exec "$vpn_name" "$vpn_dir" "$cli" vpn start Germany >"$vpn_dir/vpn.log" &
vpn_pid=$!
for _ in $(seq 150); do
  grep -q "is running" "$vpn_dir/vpn.log" && break
  sleep 0.2
done
cat "$vpn_dir/vpn.log"
echo "-- routes of the client namespace while the tunnel runs:"
ip -n "$vpn_name-c" route
ip -n "$vpn_name-c" -6 route show proto 118

step "ping through the tunnel: the server's tunnel address 10.14.0.1"
# Traffic passes from the running line on: the first ping is answered.
ip netns exec "$vpn_name-c" ping -c 3 -W 2 10.14.0.1
echo "-- wg show utun (outside tool on our UAPI socket):"
nsenter -t "$vpn_pid" -m -n wg show utun

step "a name lookup through the tunnel: the server's resolver at 10.14.0.1 answers"
# The client namespace has an /etc of its own; the machine's is never
# touched. A plain DNS server on the tunnel address stands in for the
# service's resolver and answers every name with 10.99.0.53.
"$vpn_tb" server "$vpn_name" "$vpn_dir" python3 "$PWD/testbed/dns/plain_dns_server.py" \
  --listen 10.14.0.1:53 --answer 10.99.0.53 >"$vpn_dir/resolver.log" 2>&1 &
resolver_pid=$!
for _ in $(seq 50); do
  grep -q ready "$vpn_dir/resolver.log" && break
  sleep 0.1
done
echo "-- /etc/resolv.conf of the client while the tunnel runs:"
nsenter -t "$vpn_pid" -m cat /etc/resolv.conf
echo "-- getent hosts www.velmora.test:"
nsenter -t "$vpn_pid" -m -n getent hosts www.velmora.test

step "velmora-cli status   (while the tunnel runs)"
"$vpn_tb" exec "$vpn_name" "$vpn_dir" "$cli" status

step "network change: uplink up0 goes away, a default route over up1 comes"
# Waits for the program's line about each change (at most 10 s).
wait_for_line() {
  for _ in $(seq 50); do
    grep -q "$1" "$vpn_dir/vpn.log" && return 0
    sleep 0.2
  done
}
ip -n "$vpn_name-c" link del up0
wait_for_line "No default route"
ip -n "$vpn_name-c" route add default via 192.168.78.1 dev up1
wait_for_line "now goes via"
grep -E "No default route|now goes via" "$vpn_dir/vpn.log"
echo "-- ping through the tunnel, no restart:"
ip netns exec "$vpn_name-c" ping -c 3 -W 2 10.14.0.1

step "kill -INT: clean stop"
kill -INT "$vpn_pid"
wait "$vpn_pid" && echo "vpn start exited with status 0"
cat "$vpn_dir/vpn.log"
kill "$resolver_pid"
echo "-- routes of the client namespace after the stop:"
ip -n "$vpn_name-c" route
echo "-- /etc/resolv.conf of the client after the stop (the original again):"
"$vpn_tb" exec "$vpn_name" "$vpn_dir" cat /etc/resolv.conf

step "velmora-cli status   (after the stop: exit status 1)"
"$vpn_tb" exec "$vpn_name" "$vpn_dir" "$cli" status || echo "status exited with status $?"

# The kill switch's table lives in the client namespace only (the machine's
# own ruleset is never touched); the uplink is up1 since the change above.
in_client() { ip netns exec "$vpn_name-c" "$@"; }
start_tunnel() {
  : >"$vpn_dir/vpn.log"
  "$vpn_tb" exec "$vpn_name" "$vpn_dir" env "$@" "$cli" vpn start Germany >"$vpn_dir/vpn.log" &
  vpn_pid=$!
  wait_for_line "is running"
  cat "$vpn_dir/vpn.log"
}
probe_uplink() {
  echo "-- $*:"
  in_client "$@" && echo "(passed)" || echo "(nothing got through: status $?)"
}

step "the kill switch: VELMORA_KILL_SWITCH=on velmora-cli vpn start Germany"
start_tunnel VELMORA_KILL_SWITCH=on
echo "-- the table of the client namespace:"
in_client nft list table inet velmora
echo "-- ping through the tunnel:"
in_client ping -c 2 -W 2 10.14.0.1
probe_uplink ping -I up1 -c 1 -W 2 192.168.78.1
probe_uplink ping -c 1 -W 2 192.168.78.1
"$vpn_tb" exec "$vpn_name" "$vpn_dir" "$cli" status | grep "kill switch"

step "kill -KILL: the run ends without its teardown, the machine stays offline"
kill -KILL "$vpn_pid"
{ wait "$vpn_pid"; } 2>/dev/null || echo "vpn start ended by SIGKILL (status $?)"
in_client nft list tables
probe_uplink ping -c 1 -W 2 192.168.78.1

step "velmora-cli vpn stop   (lifts the kill switch left behind)"
"$vpn_tb" exec "$vpn_name" "$vpn_dir" "$cli" vpn stop
probe_uplink ping -c 1 -W 2 192.168.78.1

step "velmora-cli vpn stop from another terminal, while a tunnel runs"
start_tunnel VELMORA_KILL_SWITCH=off
"$vpn_tb" exec "$vpn_name" "$vpn_dir" "$cli" vpn stop
wait "$vpn_pid" && echo "vpn start exited with status 0"
tail -n 1 "$vpn_dir/vpn.log"

step "velmora-cli vpn stop   (nothing running: exit status 1)"
"$vpn_tb" exec "$vpn_name" "$vpn_dir" "$cli" vpn stop || echo "vpn stop exited with status $?"

# Proxy journey: in a network namespace of its own, against shadowsocks and
# vmess peers and an IP-echo page; a fetch through the announced endpoint.
testbed/proxy/proxy_demo.sh "$cli"
