#!/bin/bash
# WireGuard device benchmark: two network namespaces over a veth pair, one
# device process in each, iperf3 and ping through the tunnel.
#
#   bench/wireguard.sh [OURS] [ANCHOR] [ANCHOR2]
#
# OURS defaults to build/default/bin/velmora-wg. ANCHOR defaults to
# wireguard-go 0.0.20231211 (TUN and UDP offloads), unpacked with
# `dpkg-deb -x` into this run's scratch directory from ANCHOR_DEB (default
# ../shared/anchors/wireguard-go_0.0.20231211-*.deb beside the checkout;
# never installed), else to the system's wireguard-go. ANCHOR2 defaults to
# the system's wireguard-go (Debian 12: 0.0.20220316, no offloads), the
# second anchor column. Any program run as `PROGRAM -f IFNAME` that serves
# the UAPI socket fits.
# Pairs measured in one run: ours-ours, ours-anchor, anchor-anchor,
# anchor2-anchor2, and the bare veth. Per pair: iperf3 TCP throughput with
# 1 and 4 streams and the sender's TCP retransmits in each run, ping round
# trip idle (before any load) and during the 4-stream run, CPU seconds of
# both device processes per GiB moved and its user-space part, UDP receive-buffer errors in the
# receiving namespace, peak RSS (VmHWM) of each device process, CPU of both
# device processes over 5 idle seconds (% of one core); then UDP bulk as
# QUIC stacks send it (UDP_SEGMENT messages, received with UDP_GRO): the
# goodput and the devices' CPU seconds per GiB received. DURATION (seconds
# per iperf3 run, default 10) may be set; PAIRS picks pairs (default
# "ours-ours ours-libgcrypt ours-openssl copy-copy ours-anchor anchor-anchor
# anchor2-anchor2 veth").
# Our pairs: ours-ours with VELMORA_WG_CIPHER=auto, ours-libgcrypt and
# ours-openssl with the library forced on both sides, and copy-copy: the
# bench-only build velmora-wg-copy-cipher (COPY, default beside OURS), whose
# data messages are copied instead of encrypted, so its CPU per GiB is what
# everything but the cipher costs. The "cipher" column is the library each
# device said it uses (A/B), and "cipher s/GiB" what sealing in A plus
# opening in B cost per GiB of 1420-byte messages by velmora_aead_bench
# (AEAD_BENCH, default beside OURS), run at the start of the same run.
# Needs root. Traffic stays inside the namespaces this script creates.
set -euo pipefail
umask 077  # key files private

here=$(cd "$(dirname "$0")/.." && pwd)
DURATION=${DURATION:-10}
PAIRS=${PAIRS:-ours-ours ours-libgcrypt ours-openssl copy-copy ours-anchor anchor-anchor anchor2-anchor2 veth}
wanted() { case " $PAIRS " in *" $1 "*) return 0;; esac; return 1; }
BENCH_NAME=wireguard.sh
# shellcheck source=bench/wg_pair.sh
. "$here/bench/wg_pair.sh"

# The 2023 anchor from its package, unpacked into the scratch directory.
unpacked_anchor() {
    local deb
    deb=$(ls ${ANCHOR_DEB:-$here/../shared/anchors/wireguard-go_0.0.20231211-*.deb} 2>/dev/null | head -n 1) || true
    [ -n "$deb" ] && [ -f "$deb" ] || return 1
    dpkg-deb -x "$deb" "$RUN/anchor" || return 1
    # Its --version says 0.0.20230223: the package version names it.
    dpkg-deb -f "$deb" Version >"$RUN/anchor/version"
    [ -x "$RUN/anchor/usr/bin/wireguard-go" ] && echo "$RUN/anchor/usr/bin/wireguard-go"
}
OURS=${1:-$here/build/default/bin/velmora-wg}
ANCHOR=${2:-$(unpacked_anchor || echo wireguard-go)}
ANCHOR2=${3:-wireguard-go}
COPY=${COPY:-$(dirname "$OURS")/velmora-wg-copy-cipher}
AEAD_BENCH=${AEAD_BENCH:-$(dirname "$OURS")/velmora_aead_bench}

command -v iperf3 >/dev/null || die "iperf3 missing"
command -v "$ANCHOR" >/dev/null || [ -x "$ANCHOR" ] || die "no $ANCHOR"
command -v "$ANCHOR2" >/dev/null || [ -x "$ANCHOR2" ] || die "no $ANCHOR2"
[ -x "$OURS" ] || command -v "$OURS" >/dev/null || die "no $OURS (build it first)"
! wanted copy-copy || [ -x "$COPY" ] || die "no $COPY (build it first)"
[ -x "$AEAD_BENCH" ] || die "no $AEAD_BENCH (build it first)"

# CPU ns to seal and to open a 1420-byte message, per library, this run.
"$AEAD_BENCH" --per-gib >"$RUN/aead" || die "velmora_aead_bench failed"
echo "# cipher per 1420-byte message, CPU ns seal/open: $(awk '{printf "%s %s/%s  ", $1, $2, $3}' "$RUN/aead")" \
     "(flags: $(grep -o -w 'avx2\|avx512f\|avx512vl' /proc/cpuinfo | sort -u | tr '\n' ' '))"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
user_ticks() { awk '{print $14}' "/proc/$1/stat"; }
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

# iperf_run SERVER_ADDR STREAMS -> "gbps bytes retransmits"
iperf_run() {
    local addr=$1 streams=$2
    ip netns exec "$NSB" iperf3 -s -1 -B "$addr" >/dev/null 2>&1 &
    local spid=$!
    # Listening before the client starts, however loaded the machine is.
    for _ in $(seq 100); do
        ip netns exec "$NSB" ss -Hltn "src $addr:5201" | grep -q . && break
        sleep 0.05
    done
    ip netns exec "$NSA" iperf3 -c "$addr" -t "$DURATION" -P "$streams" -J 2>/dev/null |
        python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]; r=e["sum_received"]; print("%.2f %d %d" % (r["bits_per_second"]/1e9, r["bytes"], e["sum_sent"].get("retransmits", 0)))'
    wait "$spid" 2>/dev/null || true
}

# ping_ms ADDR [COUNT] [INTERVAL] -> average round trip in ms
ping_ms() {
    ip netns exec "$NSA" ping -q -c "${2:-20}" -i "${3:-0.05}" "$1" | awk -F/ '/^rtt/ {print $5}'
}

# A ping series that starts one second into a transfer and ends before it.
ping_under_load() {
    sleep 1
    ping_ms "$1" "$(( (DURATION - 2) * 10 > 5 ? (DURATION - 2) * 10 : 5 ))" 0.1 >"$RUN/rtt_load"
}

# A short name of a device program: its base name and version.
label() {
    local version
    if [ "$1" = "$RUN/anchor/usr/bin/wireguard-go" ]; then version=$(cat "$RUN/anchor/version")
    else version=$("$1" --version 2>/dev/null | head -n 1 | awk '{print $NF}'); fi
    echo "$(basename "$1") $version" | sed 's/ $//'
}

# UDP bulk the way QUIC stacks send it: UDP_SEGMENT messages of 50 datagrams
# of 1200 bytes from one socket, as fast as the sender can, for DURATION
# seconds; the receiver reads with UDP_GRO and prints the bytes it got and
# over how long.
cat >"$RUN/udp_tx.py" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_UDP, 103, 1200)  # UDP_SEGMENT
s.connect((sys.argv[1], 5202))
buf, end = b"u" * (1200 * 50), time.time() + float(sys.argv[2])
while time.time() < end:
    for _ in range(50):
        try: s.send(buf)
        except (ConnectionRefusedError, BlockingIOError): pass
PY
cat >"$RUN/udp_rx.py" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_UDP, 104, 1)  # UDP_GRO
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind((sys.argv[1], 5202)); s.settimeout(2)
buf, n, t0, t1 = bytearray(65536), 0, None, None
try:
    while True:
        k = s.recv_into(buf); t1 = time.time(); t0 = t0 or t1; n += k
except socket.timeout: pass
print(n, (t1 - t0) if t0 and t1 > t0 else 1)
PY

# udp_run SERVER_ADDR -> "gbps bytes"
udp_run() {
    ip netns exec "$NSB" python3 "$RUN/udp_rx.py" "$1" >"$RUN/udp_rx" &
    local rpid=$!
    sleep 0.3
    ip netns exec "$NSA" python3 "$RUN/udp_tx.py" "$1" "$DURATION"
    wait "$rpid" || true
    awk '{printf "%.2f %d\n", $1 * 8 / $2 / 1e9, $1}' "$RUN/udp_rx"
}

row='%-38s %9s %9s %9s %9s %9s %9s %10s %9s %9s %9s %9s %9s %9s %10s %19s %10s\n'
printf "$row" pair "1-TCP" "4-TCP" "1-retr" "4-retr" "rtt idle" "rtt load" "CPU s/GiB" "user" "rcvbuf" "HWM A" "HWM B" "idle CPU" "UDP-GSO" "UDP CPU" "cipher" "cipher"
printf "$row" "" "Gb/s" "Gb/s" "segments" "segments" "ms" "ms" "" "s/GiB" "errors" "MiB" "MiB" "%" "Gb/s" "s/GiB" "A/B" "s/GiB"

# The library a device of ours said it seals with ("-" for other programs).
cipher_of() { sed -n 's/.*Data messages on \([A-Za-z]*\).*/\1/p' "$RUN/$1.log" | head -n 1 | tr 'A-Z' 'a-z' | grep . || echo -; }
# Sealing with A's library plus opening with B's, CPU s per GiB of messages.
cipher_cost() {
    awk -v a="$1" -v b="$2" '$1 == a {s = $2} $1 == b {o = $3}
        END {if (s == "" || o == "") print "-"; else printf "%.2f\n", (s + o) * 2^30 / 1420 / 1e9}' "$RUN/aead"
}

measure_pair() {
    local name=$1 progA=$2 progB=$3
    start_pair "$progA" "$progB"

    local err0 cpu0 one four rtt err1 cpu1
    rtt=$(ping_ms 10.77.0.2)  # idle: before any load
    err0=$(rcvbuf_errors "$NSB")
    cpu0=$(( $(cpu_ticks "$pidA") + $(cpu_ticks "$pidB") ))
    local user0; user0=$(( $(user_ticks "$pidA") + $(user_ticks "$pidB") ))
    read -r one b1 r1 < <(iperf_run 10.77.0.2 1)
    ping_under_load 10.77.0.2 &
    local pinger=$!
    read -r four b4 r4 < <(iperf_run 10.77.0.2 4)
    wait "$pinger"
    cpu1=$(( $(cpu_ticks "$pidA") + $(cpu_ticks "$pidB") ))
    local user1; user1=$(( $(user_ticks "$pidA") + $(user_ticks "$pidB") ))
    err1=$(rcvbuf_errors "$NSB")
    # Idle: both devices for 5 s without traffic.
    local idle0 idle1
    sleep 1
    idle0=$(( $(cpu_ticks "$pidA") + $(cpu_ticks "$pidB") ))
    sleep 5
    idle1=$(( $(cpu_ticks "$pidA") + $(cpu_ticks "$pidB") ))
    local hz; hz=$(getconf CLK_TCK)
    local cpg; cpg=$(python3 -c "print('%.2f' % ((($cpu1-$cpu0)/$hz) / (($b1+$b4)/2**30)))")
    local upg; upg=$(python3 -c "print('%.2f' % ((($user1-$user0)/$hz) / (($b1+$b4)/2**30)))")
    # UDP after the idle reading: its receive-buffer drops are its own.
    local udp bu ucpu0 ucpu1
    ucpu0=$(( $(cpu_ticks "$pidA") + $(cpu_ticks "$pidB") ))
    read -r udp bu < <(udp_run 10.77.0.2)
    ucpu1=$(( $(cpu_ticks "$pidA") + $(cpu_ticks "$pidB") ))
    printf "$row" "$name" "$one" "$four" "$r1" "$r4" "$rtt" "$(cat "$RUN/rtt_load")" "$cpg" "$upg" "$((err1 - err0))" \
        "$(printf '%.1f' "$(echo "$(hwm_kib "$pidA") / 1024" | bc -l)")" \
        "$(printf '%.1f' "$(echo "$(hwm_kib "$pidB") / 1024" | bc -l)")" \
        "$(python3 -c "print('%.1f' % (100 * ($idle1 - $idle0) / $hz / 5))")" \
        "$udp" "$(python3 -c "print('%.2f' % ((($ucpu1-$ucpu0)/$hz) / max($bu, 1) * 2**30))")" \
        "$(cipher_of "$NSA")/$(cipher_of "$NSB")" "$(cipher_cost "$(cipher_of "$NSA")" "$(cipher_of "$NSB")")"
    stop_pair
}

# Our devices say which library they chose at the verbose level.
wanted ours-ours && LOG_LEVEL=verbose VELMORA_WG_CIPHER=auto measure_pair "ours-ours (auto)" "$OURS" "$OURS"
wanted ours-libgcrypt && LOG_LEVEL=verbose VELMORA_WG_CIPHER=libgcrypt measure_pair "ours-ours libgcrypt" "$OURS" "$OURS"
wanted ours-openssl && LOG_LEVEL=verbose VELMORA_WG_CIPHER=openssl measure_pair "ours-ours openssl" "$OURS" "$OURS"
wanted copy-copy && LOG_LEVEL=verbose measure_pair "copy-copy (no cipher)" "$COPY" "$COPY"
wanted ours-anchor && measure_pair "ours-$(label "$ANCHOR")" "$OURS" "$ANCHOR"
wanted anchor-anchor && measure_pair "$(label "$ANCHOR") both" "$ANCHOR" "$ANCHOR"
wanted anchor2-anchor2 && measure_pair "$(label "$ANCHOR2") both" "$ANCHOR2" "$ANCHOR2"

# The bare veth, for the ceiling of this machine.
wanted veth || exit 0
setup_netns
rtt=$(ping_ms 192.168.250.2)
read -r one b1 r1 < <(iperf_run 192.168.250.2 1)
ping_under_load 192.168.250.2 &
pinger=$!
read -r four b4 r4 < <(iperf_run 192.168.250.2 4)
wait "$pinger"
read -r udp bu < <(udp_run 192.168.250.2)
printf "$row" "veth (no tunnel)" "$one" "$four" "$r1" "$r4" "$rtt" "$(cat "$RUN/rtt_load")" - - - - - - "$udp" - - -
