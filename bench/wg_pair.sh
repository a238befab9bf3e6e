# Sourced by the WireGuard benchmarks: two network namespaces A and B over a
# veth pair (192.168.250.1 and .2), one device process per namespace (each
# with its own /var/run/wireguard in a private mount namespace), configured
# with `wg` as a tunnel 10.77.0.1 <-> 10.77.0.2. The sourcing script sets
# BENCH_NAME (for messages and scratch names) before sourcing, and may
# define `before_link_up PID` to change wg0 before it comes up.
# Everything is removed on exit.

tag="${BENCH_NAME%%.*}$$"
NSA="${tag}a" NSB="${tag}b"
RUN=$(mktemp -d "/tmp/${BENCH_NAME%%.*}.XXXXXX")
pids=()

cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    ip netns del "$NSA" 2>/dev/null || true
    ip netns del "$NSB" 2>/dev/null || true
    rm -rf "$RUN"
}
trap cleanup EXIT

die() { echo "$BENCH_NAME: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root"

setup_netns() {
    ip netns add "$NSA"; ip netns add "$NSB"
    ip link add veth0 netns "$NSA" type veth peer name veth0 netns "$NSB"
    ip -n "$NSA" link set lo up; ip -n "$NSB" link set lo up
    ip -n "$NSA" addr add 192.168.250.1/24 dev veth0; ip -n "$NSB" addr add 192.168.250.2/24 dev veth0
    ip -n "$NSA" link set veth0 up; ip -n "$NSB" link set veth0 up
}

teardown_netns() { ip netns del "$NSA"; ip netns del "$NSB"; }

# start_device NS PROGRAM -> prints the pid of the device process
start_device() {
    local ns=$1 prog=$2 dir="$RUN/$1"
    mkdir -p "$dir"; chmod 700 "$dir"
    ip netns exec "$ns" unshare -m sh -c \
        "mkdir -p /var/run/wireguard && mount --bind $dir /var/run/wireguard && exec $prog -f wg0" \
        >"$RUN/$ns.log" 2>&1 &
    local pid=$!
    for _ in $(seq 100); do [ -S "$dir/wg0.sock" ] && break; sleep 0.05; done
    [ -S "$dir/wg0.sock" ] || die "$prog did not start: $(cat "$RUN/$ns.log")"
    echo "$pid"
}

in_dev() { local pid=$1; shift; nsenter -t "$pid" -m -n "$@"; }

configure() {
    local pid=$1 self=$2 peer=$3 key=$4 peerpub=$5
    in_dev "$pid" wg set wg0 listen-port 51820 private-key "$key" peer "$peerpub" \
        allowed-ips "10.77.0.$peer/32" endpoint "192.168.250.$peer:51820"
    in_dev "$pid" ip addr add "10.77.0.$self/24" dev wg0
    if declare -F before_link_up >/dev/null; then before_link_up "$pid"; fi
    in_dev "$pid" ip link set wg0 up
}

# start_pair PROGRAM_A PROGRAM_B: namespaces, devices, keys and the tunnel;
# sets pidA and pidB and checks that A reaches B through it.
start_pair() {
    setup_netns
    local keyA="$RUN/a.key" keyB="$RUN/b.key"
    wg genkey >"$keyA"; wg genkey >"$keyB"
    local pubA pubB; pubA=$(wg pubkey <"$keyA"); pubB=$(wg pubkey <"$keyB")
    pidA=$(start_device "$NSA" "$1"); pids+=("$pidA")
    pidB=$(start_device "$NSB" "$2"); pids+=("$pidB")
    configure "$pidA" 1 2 "$keyA" "$pubB"
    configure "$pidB" 2 1 "$keyB" "$pubA"
    ip netns exec "$NSA" ping -q -c 3 -W 3 10.77.0.2 >/dev/null || die "no tunnel: $(cat "$RUN"/*.log)"
}

# stop_pair: ends both devices and removes the namespaces.
stop_pair() {
    kill "$pidA" "$pidB"; wait "$pidA" "$pidB" 2>/dev/null || true
    pids=()
    teardown_netns
}

rcvbuf_errors() { ip netns exec "$1" awk '/^Udp:/ {n++; if (n == 2) print $6}' /proc/net/snmp; }
