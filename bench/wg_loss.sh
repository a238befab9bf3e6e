#!/bin/bash
# Where bulk TCP through two of our WireGuard devices loses packets, and
# what a change does to that: A/B runs interleaved in one sitting.
#
#   bench/wg_loss.sh LABEL=PROGRAM [LABEL=PROGRAM ...]
#
# Per round and per program (rounds interleave the programs, ROUNDS=3 by
# default): two namespaces over a veth pair, one device process per
# namespace, a 4-stream iperf3 run of DURATION seconds (default 6) A→B with
# a ping every 100 ms from its second second. Columns: throughput, the
# sender's TCP retransmits, ping average under load, and the drop counters
# along the path: the sending interface wg0's qdisc drops and TX drops
# (full TUN ring) in A, the veth's drops, UDP receive-buffer errors in B,
# wg0's RX drops in B. Retransmits none of these explain were dropped
# inside a device. TXQLEN and QDISC (a `tc qdisc replace ... root` argument
# list such as "fq_codel") are applied to both wg0 after the device
# creates them, to try kernel settings without a rebuild.
# Needs root. Traffic stays inside the namespaces this script creates.
set -euo pipefail
umask 077

DURATION=${DURATION:-6}
ROUNDS=${ROUNDS:-3}
tag="wgl$$"
NSA="${tag}a" NSB="${tag}b"
RUN=$(mktemp -d /tmp/wgloss.XXXXXX)
pids=()

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$NSA" 2>/dev/null || true
    ip netns del "$NSB" 2>/dev/null || true
    rm -rf "$RUN"
}
trap cleanup EXIT
die() { echo "wg_loss.sh: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root"
[ $# -gt 0 ] || die "usage: wg_loss.sh LABEL=PROGRAM ..."

start_device() {
    local ns=$1 prog=$2 dir="$RUN/$1"
    mkdir -p "$dir"
    ip netns exec "$ns" unshare -m sh -c \
        "mkdir -p /var/run/wireguard && mount --bind $dir /var/run/wireguard && exec $prog -f wg0" \
        >"$RUN/$ns.log" 2>&1 &
    local pid=$!
    for _ in $(seq 100); do [ -S "$dir/wg0.sock" ] && break; sleep 0.05; done
    [ -S "$dir/wg0.sock" ] || die "$prog did not start: $(cat "$RUN/$ns.log")"
    echo "$pid"
}

link_stat() {  # NS IFNAME FIELD (rx_dropped, tx_dropped)
    ip netns exec "$1" cat "/sys/class/net/$2/statistics/$3"
}
qdisc_drops() {  # NS: wg0's root qdisc drop count
    ip netns exec "$1" tc -s qdisc show dev wg0 | awk '/dropped/ {gsub(",", ""); for (i = 1; i <= NF; i++) if ($i == "dropped") {print $(i+1); exit}}'
}
rcvbuf_errors() { ip netns exec "$1" awk '/^Udp:/ {n++; if (n == 2) print $6}' /proc/net/snmp; }

one_run() {
    local label=$1 prog=$2
    ip netns add "$NSA"; ip netns add "$NSB"
    ip link add veth0 netns "$NSA" type veth peer name veth0 netns "$NSB"
    for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up; done
    ip -n "$NSA" addr add 192.168.250.1/24 dev veth0; ip -n "$NSB" addr add 192.168.250.2/24 dev veth0
    ip -n "$NSA" link set veth0 up; ip -n "$NSB" link set veth0 up
    wg genkey >"$RUN/a.key"; wg genkey >"$RUN/b.key"
    local pubA pubB pidA pidB
    pubA=$(wg pubkey <"$RUN/a.key"); pubB=$(wg pubkey <"$RUN/b.key")
    pidA=$(start_device "$NSA" "$prog"); pids+=("$pidA")
    pidB=$(start_device "$NSB" "$prog"); pids+=("$pidB")
    local self peer pid key pub
    for side in A B; do
        if [ $side = A ]; then self=1 peer=2 pid=$pidA key=$RUN/a.key pub=$pubB
        else self=2 peer=1 pid=$pidB key=$RUN/b.key pub=$pubA; fi
        nsenter -t "$pid" -m -n wg set wg0 listen-port 51820 private-key "$key" peer "$pub" \
            allowed-ips "10.77.0.$peer/32" endpoint "192.168.250.$peer:51820"
        nsenter -t "$pid" -n ip addr add "10.77.0.$self/24" dev wg0
        [ -n "${TXQLEN:-}" ] && nsenter -t "$pid" -n ip link set wg0 txqueuelen "$TXQLEN"
        # shellcheck disable=SC2086
        [ -n "${QDISC:-}" ] && nsenter -t "$pid" -n tc qdisc replace dev wg0 root $QDISC
        nsenter -t "$pid" -n ip link set wg0 up
    done
    ip netns exec "$NSA" ping -q -c 3 -W 3 10.77.0.2 >/dev/null || die "$label: no tunnel"
    local q0 t0 v0 u0 r0
    q0=$(qdisc_drops "$NSA"); t0=$(link_stat "$NSA" wg0 tx_dropped)
    v0=$(( $(link_stat "$NSA" veth0 tx_dropped) + $(link_stat "$NSB" veth0 rx_dropped) ))
    u0=$(rcvbuf_errors "$NSB"); r0=$(link_stat "$NSB" wg0 rx_dropped)
    ip netns exec "$NSB" iperf3 -s -1 -B 10.77.0.2 >/dev/null 2>&1 &
    local spid=$!
    sleep 0.3
    (sleep 1; ip netns exec "$NSA" ping -q -c $(( (DURATION - 2) * 10 )) -i 0.1 10.77.0.2 |
        awk -F/ '/^rtt/ {print $5}' >"$RUN/rtt") &
    local pinger=$!
    local gbps retr
    read -r gbps retr < <(ip netns exec "$NSA" iperf3 -c 10.77.0.2 -t "$DURATION" -P 4 -J 2>/dev/null |
        python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]; print("%.2f %d" % (e["sum_received"]["bits_per_second"]/1e9, e["sum_sent"].get("retransmits", 0)))')
    wait "$spid" "$pinger" 2>/dev/null || true
    printf '%-14s %6s %7s %8s %8s %8s %8s %8s %8s %6s\n' "$label" "$gbps" "$retr" "$(cat "$RUN/rtt")" \
        "$(( $(qdisc_drops "$NSA") - q0 ))" "$(( $(link_stat "$NSA" wg0 tx_dropped) - t0 ))" \
        "$(( $(link_stat "$NSA" veth0 tx_dropped) + $(link_stat "$NSB" veth0 rx_dropped) - v0 ))" \
        "$(( $(rcvbuf_errors "$NSB") - u0 ))" "$(( $(link_stat "$NSB" wg0 rx_dropped) - r0 ))" \
        "$(cut -d' ' -f1 /proc/loadavg)"
    kill "$pidA" "$pidB"; wait "$pidA" "$pidB" 2>/dev/null || true
    pids=()
    ip netns del "$NSA"; ip netns del "$NSB"
}

printf '%-14s %6s %7s %8s %8s %8s %8s %8s %8s %6s\n' label "Gb/s" retr "rtt ms" "qdisc A" "txdrop A" "veth" "rcvbuf B" "rxdrop B" load
for _ in $(seq "$ROUNDS"); do
    for arg in "$@"; do one_run "${arg%%=*}" "${arg#*=}"; done
done
