#!/usr/bin/env bash
# The VPN part of the test bed: a client namespace with an uplink and a
# default gateway, a server namespace running Debian's wireguard-go as the
# server peer, and the service stand-in (inside the client namespace, on its
# loopback) serving a VPN list built from that server. Nothing here touches
# the machine's own routing: every address and route is inside the two
# namespaces.
#
#   vpn_testbed.sh up NAME DIR [--no-default-route] [--metric N] [--second-uplink]
#       Creates namespaces NAME-c and NAME-s (NAME: at most 10 characters),
#       the server, the stand-in in DIR/standin, and logs the client in
#       (token in DIR/home). DIR must exist and be private to this test bed.
#   vpn_testbed.sh exec NAME DIR COMMAND...
#       Runs COMMAND in the client namespace with the client's own /etc,
#       the bed's own /run/wireguard and /run/velmora-cli (DIR/run/...,
#       shared by every command of this bed as on one machine, hidden from
#       the rest of the machine), the stand-in's environment and
#       HOME=DIR/home, standard error merged into standard output, SIGINT
#       and SIGTERM at their defaults. The command replaces this script, so
#       its pid is the script's.
#   vpn_testbed.sh server NAME DIR COMMAND...
#       Runs COMMAND in the server namespace beside wireguard-go (wg sees it).
#       The command replaces this script, so its pid is the script's.
#   vpn_testbed.sh down NAME DIR
#       Ends the server and the stand-in, deletes the namespaces.
#
# Addresses: client uplink up0 192.168.77.2/24, gateway 192.168.77.1 (the
# server namespace), WireGuard endpoint 198.51.100.10:51820 behind it; with
# --second-uplink a second one, up1 192.168.78.2/24 with gateway
# 192.168.78.1 (the server namespace too), and no default route over it;
# tunnel: server 10.14.0.1/16 and fd00:0:0:1::1/64, client 10.14.3.7 and
# fd00:0:0:1::3:7.
#
# The client's /etc: an overlay on the machine's /etc whose changes land in
# DIR/etc/upper, mounted once in a mount namespace held by a process of the
# bed (DIR/etc-holder.pid); every exec starts from a copy of that namespace,
# so all runs see one /etc. Its resolv.conf names 192.168.77.1 (the uplink
# side); what a run changes there never reaches the machine's own files.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
standin="$root/testbed/service/standin.py"

cmd="${1:?command}"
name="${2:?name}"
dir="${3:?dir}"
shift 3
cli_ns="$name-c"
srv_ns="$name-s"
server_ip=198.51.100.10
wg_port=51820

# The server's wireguard-go: its own mount namespace with a private
# /run/wireguard (entered again by pid for wg).
server_pid() { cat "$dir/wg-server.pid"; }
etc_holder_pid() { cat "$dir/etc-holder.pid"; }
in_server() { nsenter -t "$(server_pid)" -m -n -- "$@"; }

up() {
  local default_route=1 metric=100 second_uplink=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --no-default-route) default_route=0 ;;
      --second-uplink) second_uplink=1 ;;
      --metric) metric="$2"; shift ;;
      *) echo "vpn_testbed: unknown option $1" >&2; exit 2 ;;
    esac
    shift
  done
  mkdir -p "$dir/home" /run/wireguard /run/velmora-cli

  ip netns add "$cli_ns"
  ip netns add "$srv_ns"
  ip -n "$cli_ns" link set lo up
  ip -n "$srv_ns" link set lo up
  ip link add "$name-v0" netns "$cli_ns" type veth peer name "$name-v1" netns "$srv_ns"
  ip -n "$cli_ns" link set "$name-v0" name up0
  ip -n "$srv_ns" link set "$name-v1" name down0
  ip -n "$cli_ns" addr add 192.168.77.2/24 dev up0
  ip -n "$srv_ns" addr add 192.168.77.1/24 dev down0
  ip -n "$srv_ns" addr add "$server_ip/32" dev lo
  ip -n "$cli_ns" link set up0 up
  ip -n "$srv_ns" link set down0 up
  if [ "$second_uplink" = 1 ]; then
    ip link add "$name-w0" netns "$cli_ns" type veth peer name "$name-w1" netns "$srv_ns"
    ip -n "$cli_ns" link set "$name-w0" name up1
    ip -n "$srv_ns" link set "$name-w1" name down1
    ip -n "$cli_ns" addr add 192.168.78.2/24 dev up1
    ip -n "$srv_ns" addr add 192.168.78.1/24 dev down1
    ip -n "$cli_ns" link set up1 up
    ip -n "$srv_ns" link set down1 up
  fi
  if [ "$default_route" = 1 ]; then
    ip -n "$cli_ns" route add default via 192.168.77.1 metric "$metric"
  fi
  ip netns exec "$srv_ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

  umask 077
  wg genkey > "$dir/server.key"
  wg pubkey < "$dir/server.key" > "$dir/server.pub"
  wg genkey > "$dir/client.key"
  wg pubkey < "$dir/client.key" > "$dir/client.pub"

  ip netns exec "$srv_ns" unshare -m sh -c \
    'mount -t tmpfs -o mode=0700 tmpfs /run/wireguard && echo $$ > "$1" && exec wireguard-go -f wgs' \
    sh "$dir/wg-server.pid" > "$dir/wg-server.log" 2>&1 &
  for _ in $(seq 100); do
    [ -s "$dir/wg-server.pid" ] && in_server test -S /run/wireguard/wgs.sock && break
    sleep 0.05
  done
  in_server wg set wgs private-key "$dir/server.key" listen-port "$wg_port" \
    peer "$(cat "$dir/client.pub")" allowed-ips 10.14.3.7/32,fd00:0:0:1::3:7/128
  ip -n "$srv_ns" addr add 10.14.0.1/16 dev wgs
  ip -n "$srv_ns" addr add fd00:0:0:1::1/64 dev wgs nodad
  ip -n "$srv_ns" link set wgs up

  mkdir -p "$dir/etc/upper" "$dir/etc/work"
  printf 'nameserver 192.168.77.1\n' > "$dir/etc/upper/resolv.conf"
  chmod 0644 "$dir/etc/upper/resolv.conf"
  ip netns exec "$cli_ns" sh -c \
    'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc/upper,workdir=$1/etc/work" /etc &&
     echo $$ > "$1/etc-holder.pid" && exec sleep infinity' sh "$dir" > /dev/null 2>&1 &
  for _ in $(seq 100); do
    [ -s "$dir/etc-holder.pid" ] && break
    sleep 0.05
  done
  [ -s "$dir/etc-holder.pid" ] || { echo "vpn_testbed: the client's /etc overlay did not mount" >&2; exit 1; }

  ip netns exec "$cli_ns" python3 "$standin" start --dir "$dir/standin" --auto-bind 0.2 > /dev/null
  python3 "$here/make_catalogue.py" --client-key "$dir/client.key" --server-pub "$dir/server.pub" \
    --endpoint "$server_ip:$wg_port" --zone "$dir/standin/zone.json" --out "$dir/vpn.json"
  ip netns exec "$cli_ns" python3 "$standin" catalogue --dir "$dir/standin" vpn "$dir/vpn.json" > /dev/null
  (exec_in_client "$(velmora_cli)" login > "$dir/login.log")
}

velmora_cli() { echo "${VELMORA_CLI:-$root/build/default/bin/velmora-cli}"; }

# The client's /etc, the bed's /run/wireguard and /run/velmora-cli bound
# over the machine's (in a mount namespace of the command's own, so the
# machine never sees them), the stand-in's settings, and default
# dispositions for SIGINT and SIGTERM (a shell's background job starts with
# SIGINT ignored). With VELMORA_CPU_MARK set, the CPU time the process has
# used so far (the bed's own steps, in the same process before the exec)
# is written to that file, so a benchmark can tell the program's own part.
exec_in_client() {
  exec nsenter -t "$(etc_holder_pid)" -m -n -- unshare -m sh -c '
    # Never the /etc of the machine: the overlay of this bed or nothing.
    findmnt -n -o OPTIONS --mountpoint /etc | grep -q "upperdir=$1/etc/upper" || {
      echo "vpn_testbed: /etc here is not the overlay of this bed" >&2; exit 1; }
    mkdir -p "$1/run/wireguard" "$1/run/velmora-cli" /run/wireguard /run/velmora-cli || exit 1
    chmod 0700 "$1/run/wireguard" && chmod 0755 "$1/run/velmora-cli" || exit 1
    mount --bind "$1/run/wireguard" /run/wireguard || exit 1
    mount --bind "$1/run/velmora-cli" /run/velmora-cli || exit 1
    . "$1/standin/env.sh"
    export HOME="$1/home"
    shift
    exec python3 -c "import os, resource, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
signal.signal(signal.SIGTERM, signal.SIG_DFL)
mark = os.environ.pop(\"VELMORA_CPU_MARK\", None)
if mark:
    used = [resource.getrusage(w) for w in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)]
    with open(mark, \"w\") as f:
        f.write(str(sum(u.ru_utime + u.ru_stime for u in used)))
os.execvp(sys.argv[1], sys.argv[1:])" "$@" 2>&1' sh "$dir" "$@"
}

down() {
  if [ -d "$dir/standin" ]; then
    ip netns exec "$cli_ns" python3 "$standin" stop --dir "$dir/standin" > /dev/null 2>&1 || true
  fi
  if [ -s "$dir/wg-server.pid" ]; then
    kill "$(server_pid)" 2> /dev/null || true
  fi
  ip netns pids "$cli_ns" 2> /dev/null | xargs -r kill -9 2> /dev/null || true
  ip netns pids "$srv_ns" 2> /dev/null | xargs -r kill -9 2> /dev/null || true
  ip netns del "$cli_ns" 2> /dev/null || true
  ip netns del "$srv_ns" 2> /dev/null || true
}

case "$cmd" in
  up) up "$@" ;;
  exec) exec_in_client "$@" ;;
  server) exec nsenter -t "$(server_pid)" -m -n -- "$@" ;;
  down) down ;;
  *) echo "vpn_testbed: unknown command $cmd" >&2; exit 2 ;;
esac
