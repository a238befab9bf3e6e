#!/bin/bash
# Start-up of `vpn start`: how soon traffic passes through the tunnel, what
# the program itself spends on a run, and its memory while it idles.
#
#   bench/vpn_start.sh [VELMORA_CLI]            # RUNS=20 by default
#
# In the VPN test bed (testbed/vpn/vpn_testbed.sh: a client namespace with
# the service stand-in, a wireguard-go server peer in a second namespace),
# RUNS times in a row: `vpn start Germany` (token, access check, catalogue,
# endpoint lookup over DNS over TLS, tunnel), and as soon as it prints its
# running line one ping through the tunnel to 10.14.0.1; then SIGINT and the
# wait for its exit. Medians of:
#   first reply   from the start of the process to the first ping reply
#   running line  from the start of the process to the running line
#   ping          the first ping's own round trip (a handshake the ping had
#                 to wait for shows here)
#   wrapper       the test bed's exec wrapper alone (namespace, private
#                 /run/wireguard, signal set-up) running /bin/true: part of
#                 the two times above, not of the program
#   CPU           user+system CPU time of the program for the whole run
#                 (start, first reply, stop), per run: the process's total
#                 at its end less what the bed's wrapper had used before it
#                 exec'd the program (the bed writes it to VELMORA_CPU_MARK);
#                 the program's own work, with no network waits in it
# and, once, the peak resident memory (VmHWM) of a `vpn start` that has been
# running idle for 2 seconds after its first reply, with the split of what
# is resident then: private (anonymous) memory and pages of mapped files
# (the shared libraries, shared with every other process that maps them),
# and the largest resident mappings.
# Needs root. Traffic stays inside the namespaces the test bed creates.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
CLI=${1:-$here/build/default/bin/velmora-cli}
RUNS=${RUNS:-20}
tb=$here/testbed/vpn/vpn_testbed.sh
name="vb$$"
dir=$(mktemp -d /tmp/velmora-vpn-bench.XXXXXX)
cleanup() {
  "$tb" down "$name" "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
VELMORA_CLI="$CLI" "$tb" up "$name" "$dir" >/dev/null

python3 - "$tb" "$name" "$dir" "$CLI" "$RUNS" <<'PY'
import os, re, signal, statistics, subprocess, sys, time

tb, name, bed, cli, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
ns = name + "-c"
signal.signal(signal.SIGINT, signal.SIG_DFL)


def cpu_ms(rusage):
    return (rusage.ru_utime + rusage.ru_stime) * 1000


def wrapper_alone():
    t0 = time.monotonic()
    p = subprocess.Popen([tb, "exec", name, bed, "/bin/true"], stdout=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    return (time.monotonic() - t0) * 1000, cpu_ms(usage)


def resident_mappings(pid):
    """Resident kB per mapped file (anonymous memory by its kind), largest first."""
    sizes, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
            if head:
                name = os.path.basename(head.group(1)) or "[anonymous]"
            elif line.startswith("Rss:"):
                sizes[name] = sizes.get(name, 0) + int(line.split()[1])
    return sorted(((kb, n) for n, kb in sizes.items() if kb), reverse=True)


def one_run(measure_memory):
    mark = os.path.join(bed, "cpu-mark")
    t0 = time.monotonic()
    p = subprocess.Popen([tb, "exec", name, bed, cli, "vpn", "start", "Germany"], stdout=subprocess.PIPE,
                         env=dict(os.environ, VELMORA_CPU_MARK=mark))
    seen = b""
    for line in p.stdout:
        seen += line
        if b"is running" in line:
            break
    else:
        sys.exit("vpn start ended without its running line:\n" + seen.decode(errors="replace"))
    running = (time.monotonic() - t0) * 1000
    ping = subprocess.run(["ip", "netns", "exec", ns, "ping", "-n", "-c", "1", "-W", "5", "10.14.0.1"],
                          capture_output=True, text=True)
    first_reply = (time.monotonic() - t0) * 1000
    if ping.returncode != 0:
        sys.exit("no reply through the tunnel:\n" + ping.stdout)
    rtt = float(re.search(r"time=([0-9.]+) ms", ping.stdout).group(1))
    hwm = None
    if measure_memory:
        time.sleep(2)
        with open(f"/proc/{p.pid}/status") as f:
            status = f.read()
        hwm = [int(re.search(key + r":\s+(\d+) kB", status).group(1)) for key in ("VmHWM", "RssAnon", "RssFile")]
        hwm.append(resident_mappings(p.pid))
    p.send_signal(signal.SIGINT)
    p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"vpn start exited with status {os.waitstatus_to_exitcode(status)}")
    with open(mark) as f:
        before_exec = float(f.read()) * 1000
    return first_reply, running, rtt, cpu_ms(usage), hwm, cpu_ms(usage) - before_exec


wrapper = [wrapper_alone() for _ in range(runs)]
rows = [one_run(i == 0) for i in range(runs)]
wrap_ms = statistics.median(w[0] for w in wrapper)
wrap_cpu = statistics.median(w[1] for w in wrapper)


def med(i):
    return statistics.median(r[i] for r in rows)


print(f"runs: {runs}")
print(f"first reply   median {med(0):7.1f} ms   (min {min(r[0] for r in rows):.1f}, max {max(r[0] for r in rows):.1f})")
print(f"running line  median {med(1):7.1f} ms")
print(f"ping          median {med(2):7.2f} ms   (max {max(r[2] for r in rows):.2f})")
print(f"wrapper       median {wrap_ms:7.1f} ms   CPU {wrap_cpu:.1f} ms")
print(f"CPU           median {med(5):7.1f} ms   (max {max(r[5] for r in rows):.1f}; the process's CPU from the "
      f"program's start to its end: whole run {med(3):.1f} ms less what the bed used before the exec)")
hwm, anon, files, mappings = rows[0][4]
print(f"VmHWM idle    {hwm / 1024:.1f} MiB   (resident now: {anon / 1024:.1f} MiB private, "
      f"{files / 1024:.1f} MiB of mapped files, the shared libraries)")
print("largest resident mappings: " + ", ".join(f"{n} {kb} kB" for kb, n in mappings[:8]))
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
