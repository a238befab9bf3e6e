#!/usr/bin/env bash
# Proxy mode benchmarks, in a network namespace of their own:
#  1. time from `proxy start` to the endpoint line, and the program's peak
#     RSS (VmHWM) by then, with 1, 5, 20, 50 and 200 configurations of which
#     only the last works (the others reach a port where nothing listens);
#  2. time from a SIGINT sent while a check waits on a peer that never
#     answers to the end of the program;
#  3. throughput of one transfer (SIZE bytes, 1 GiB by default) through the
#     served SOCKS5 endpoint, against the same transfer through Debian's
#     v2ray binary running the same client configuration.
#
#   sudo bench/proxy.sh [CLI]        # SIZE=1073741824 by default
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:-$PWD/build/default/bin/velmora-cli}
size=${SIZE:-1073741824}

if [ "${VELMORA_BENCH_INSIDE:-}" != 1 ]; then
  exec env VELMORA_BENCH_INSIDE=1 unshare --net "$0" "$cli"
fi
ip link set lo up

work=$(mktemp -d /tmp/velmora-proxy-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  python3 testbed/service/standin.py stop --dir "$work/standin" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 testbed/proxy/peers.py serve --dir "$work/peers" >/dev/null &
pids+=($!)
for _ in $(seq 300); do [ -f "$work/peers/peers.json" ] && break; sleep 0.2; done
echo_url=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["echo_url"])' "$work/peers/peers.json")
python3 testbed/service/standin.py start --dir "$work/standin" --auto-bind 0 >/dev/null
# shellcheck source=/dev/null
source "$work/standin/env.sh"
export HOME="$work/home" VELMORA_IP_ECHO_URL="$echo_url"
mkdir -p "$HOME"
"$cli" login >/dev/null

now_ms() { date +%s%3N; }

# Starts `proxy start <location>`; sets $ms to the milliseconds to the
# endpoint line and leaves the program running (its pid in $cli_pid).
start_proxy() {
  local t0 t1
  t0=$(now_ms)
  "$cli" "$@" >"$work/proxy.log" 2>"$work/proxy.err" &
  cli_pid=$!
  until grep -q "Socks5 proxy is running" "$work/proxy.log"; do
    kill -0 "$cli_pid" 2>/dev/null || { cat "$work/proxy.err" >&2; exit 1; }
    sleep 0.01
  done
  t1=$(now_ms)
  ms=$((t1 - t0))
}
stop_proxy() { kill -INT "$cli_pid"; wait "$cli_pid" || true; }
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$cli_pid/status"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| configurations (only the last works) | ms to the endpoint line | peak RSS (MiB) |"
echo "|---|---|---|"
counts=(1 5 20 50 200)
locations=("Interrupt=hang,hang,shadowsocks")
for n in "${counts[@]}"; do
  kinds=$(python3 -c "print(','.join(['dead'] * ($n - 1) + ['shadowsocks']))")
  locations+=("Last$n=$kinds")
done
python3 testbed/proxy/catalogue.py "$work/peers/peers.json" "${locations[@]}" >"$work/catalogue.json"
python3 testbed/service/standin.py catalogue --dir "$work/standin" proxy "$work/catalogue.json" >/dev/null
for n in "${counts[@]}"; do
  start_proxy proxy start "Last$n"
  rss=$(peak_rss_kib)
  stop_proxy
  echo "| $n | $ms | $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') |"
done

# An interrupt while a check waits on a peer that never answers.
accepts() { [ -f "$work/peers/hang-accepts" ] && wc -l <"$work/peers/hang-accepts" || echo 0; }
before=$(accepts)
"$cli" proxy start Interrupt >"$work/proxy.log" 2>"$work/proxy.err" &
cli_pid=$!
until [ "$(accepts)" -gt "$before" ]; do sleep 0.01; done
t0=$(now_ms)
kill -INT "$cli_pid"
status=0
wait "$cli_pid" || status=$?
t1=$(now_ms)
echo
echo "SIGINT during a check to the end of the program: $((t1 - t0)) ms (exit status $status)"

# Throughput: ours on 1080, Debian's v2ray with the same configuration on 1081.
transfer() {
  curl --silent --show-error --noproxy '' --socks5-hostname "127.0.0.1:$1" -o /dev/null \
    -w '%{size_download} %{time_total}\n' "$echo_url/bytes/$size"
}
rate() { awk '{ printf "%.2f Gb/s (%.1f s)", $1 * 8 / $2 / 1e9, $2 }'; }

start_proxy proxy start Last1
python3 - "$work/catalogue.json" "$work/v2ray-client.json" <<'PY'
import json, sys
last1 = next(loc for loc in json.load(open(sys.argv[1])) if loc["name"] == "Last1")
config = last1["configs"][0]["config"]
config["inbounds"][0]["port"] = "1081"
config["log"] = {"loglevel": "error", "access": "none"}
json.dump(config, open(sys.argv[2], "w"))
PY
v2ray -config "$work/v2ray-client.json" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s --noproxy '' --socks5-hostname 127.0.0.1:1081 "$echo_url/" >/dev/null && break; sleep 0.1; done

echo
echo "| SOCKS5 endpoint | $size bytes |"
echo "|---|---|"
# Alternated, twice each, so that a passing load burden falls on both.
for round in 1 2; do
  echo "| velmora-cli (in-process engine), run $round | $(transfer 1080 | rate) |"
  echo "| Debian v2ray binary, run $round | $(transfer 1081 | rate) |"
done
stop_proxy
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
