#!/usr/bin/env bash
# The VPN part of the test bed: a client namespace with an uplink and a
# default gateway, a server namespace running Debian's wireguard-go as the
# server peer, and the service stand-in (inside the client namespace, on its
# loopback) serving a VPN list built from that server. Nothing here touches
# the machine's own routing: every address and route is inside the two
# namespaces.
#
#   vpn_testbed.sh up NAME DIR [--no-default-route] [--device-route] [--metric N] [--second-uplink]
#                            [--resolved ROOT]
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
# --device-route the default route names up0 and no gateway (as on a
# point-to-point uplink; the server namespace answers ARP for its
# addresses); with --second-uplink a second one, up1 192.168.78.2/24 with gateway
# 192.168.78.1 (the server namespace too), and no default route over it;
# tunnel: server 10.14.0.1/16 and fd00:0:0:1::1/64, client 10.14.3.7 and
# fd00:0:0:1::3:7.
#
# With --resolved ROOT (Debian's systemd-resolved package unpacked there
# with dpkg-deb -x, never installed), the client runs a real
# systemd-resolved: in its network namespace and the mount namespace of its
# /etc, with a system bus of its own (dbus-daemon, socket at
# /run/dbus/system_bus_socket there), a systemd-resolve user in the
# client's /etc, 192.168.77.1 as up0's DNS server (resolvectl dns), and
# /etc/resolv.conf a symbolic link to its stub's file. Its log is
# DIR/resolved.log.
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
  local default_route=1 metric=100 second_uplink=0 device_route=0 resolved_root=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --no-default-route) default_route=0 ;;
      --second-uplink) second_uplink=1 ;;
      --device-route) device_route=1 ;;
      --resolved) resolved_root="$2"; shift ;;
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
  if [ "$default_route" = 1 ] && [ "$device_route" = 1 ]; then
    ip -n "$cli_ns" route add default dev up0 metric "$metric"
  elif [ "$default_route" = 1 ]; then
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

  if [ -n "$resolved_root" ]; then
    start_resolved "$resolved_root"
  fi

  ip netns exec "$cli_ns" python3 "$standin" start --dir "$dir/standin" --auto-bind 0.2 > /dev/null
  python3 "$here/make_catalogue.py" --client-key "$dir/client.key" --server-pub "$dir/server.pub" \
    --endpoint "$server_ip:$wg_port" --zone "$dir/standin/zone.json" --out "$dir/vpn.json"
  ip netns exec "$cli_ns" python3 "$standin" catalogue --dir "$dir/standin" vpn "$dir/vpn.json" > /dev/null
  (exec_in_client "$(velmora_cli)" login > "$dir/login.log")
}

# A command in the mount and network namespace of the client's /etc, after
# checking that /etc there is this bed's overlay.
in_client_etc() {
  nsenter -t "$(etc_holder_pid)" -m -n -- sh -c '
    findmnt -n -o OPTIONS --mountpoint /etc | grep -q "upperdir=$1/etc/upper" || {
      echo "vpn_testbed: /etc here is not the overlay of this bed" >&2; exit 1; }
    shift; exec "$@"' sh "$dir" "$@"
}

start_resolved() {
  local root="$1" uid
  [ -x "$root/lib/systemd/systemd-resolved" ] || {
    echo "vpn_testbed: no systemd-resolved under $root (scripts/setup.sh unpacks it)" >&2; exit 1; }
  # resolved runs as its own user: what it reads is readable by all.
  mkdir -p "$dir/resolved/dbus"
  chmod 0755 "$dir/resolved" "$dir/resolved/dbus"
  # A uid the machine does not use, for the client's systemd-resolve user.
  uid="$(getent passwd systemd-resolve | cut -d: -f3 || true)"
  if [ -z "$uid" ]; then
    uid=61053
    while getent passwd "$uid" > /dev/null || getent group "$uid" > /dev/null; do uid=$((uid + 1)); done
  fi
  cat > "$dir/resolved/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
BUS
  # /etc here is the bed's overlay: the user, the settings and the link go
  # into DIR/etc/upper. /run/dbus and /run/systemd are the bed's own in
  # this mount namespace.
  in_client_etc sh -c '
    set -e
    umask 022
    chmod 0755 /etc  # the overlay took the mode of the private upper layer
    getent passwd systemd-resolve > /dev/null || {
      echo "systemd-resolve:x:$2:$2:systemd Resolver:/:/usr/sbin/nologin" >> /etc/passwd
      echo "systemd-resolve:x:$2:" >> /etc/group; }
    mkdir -p /etc/systemd
    printf "[Resolve]\nLLMNR=no\nMulticastDNS=no\n" > /etc/systemd/resolved.conf
    mount --bind "$1/resolved/dbus" /run/dbus
    mount -t tmpfs -o mode=0755 tmpfs /run/systemd
    mkdir -p /run/systemd/resolve
    chown "$2:$2" /run/systemd/resolve
    ln -sfn ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
    dbus-daemon --config-file="$1/resolved/bus.conf" --fork --print-pid > "$1/resolved/dbus.pid"
    setsid "$3/lib/systemd/systemd-resolved" > "$1/resolved.log" 2>&1 < /dev/null &' sh "$dir" "$uid" "$root"
  for _ in $(seq 200); do
    in_client_etc "$root/usr/bin/resolvectl" dns up0 192.168.77.1 > /dev/null 2>&1 && break
    sleep 0.1
  done
  in_client_etc "$root/usr/bin/resolvectl" dns up0 | grep -q 192.168.77.1 || {
    echo "vpn_testbed: systemd-resolved did not come up; its log:" >&2; cat "$dir/resolved.log" >&2; exit 1; }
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
