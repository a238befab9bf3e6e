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

here=$(cd "$(dirname "$0")/.." && pwd)
DURATION=${DURATION:-6}
ROUNDS=${ROUNDS:-3}
BENCH_NAME=wg_loss.sh
# shellcheck source=bench/wg_pair.sh
. "$here/bench/wg_pair.sh"
[ $# -gt 0 ] || die "usage: wg_loss.sh LABEL=PROGRAM ..."

# The kernel settings under trial, on both wg0 before they come up.
before_link_up() {
    [ -n "${TXQLEN:-}" ] && in_dev "$1" ip link set wg0 txqueuelen "$TXQLEN"
    # shellcheck disable=SC2086
    [ -n "${QDISC:-}" ] && in_dev "$1" tc qdisc replace dev wg0 root $QDISC
    return 0
}

link_stat() {  # NS IFNAME FIELD (rx_dropped, tx_dropped)
    ip netns exec "$1" cat "/sys/class/net/$2/statistics/$3"
}
qdisc_drops() {  # NS: wg0's root qdisc drop count
    ip netns exec "$1" tc -s qdisc show dev wg0 | awk '/dropped/ {gsub(",", ""); for (i = 1; i <= NF; i++) if ($i == "dropped") {print $(i+1); exit}}'
}

one_run() {
    local label=$1 prog=$2
    start_pair "$prog" "$prog"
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
    stop_pair
}

printf '%-14s %6s %7s %8s %8s %8s %8s %8s %8s %6s\n' label "Gb/s" retr "rtt ms" "qdisc A" "txdrop A" "veth" "rcvbuf B" "rxdrop B" load
for _ in $(seq "$ROUNDS"); do
    for arg in "$@"; do one_run "${arg%%=*}" "${arg#*=}"; done
done
