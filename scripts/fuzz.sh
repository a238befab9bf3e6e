#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each one
# briefly from its seed corpus (tests/fuzz/corpus/<target>/).
#
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target...]
# A target is named after its source file: tests/fuzz/<target>.cpp.
# Findings (crash-*, leak-*, timeout-*) are written to build/fuzz/findings/;
# the script exits non-zero when a target finds one.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build=${VELMORA_FUZZ_BUILD:-$root/build/fuzz}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$root"/tests/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

# The libraries get coverage instrumentation too, so the fuzzer is guided
# through our parsing code and not only the harness.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_FUZZ=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$build" --target "${targets[@]}" -j2

mkdir -p "$build/findings"
status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  seeds="$root/tests/fuzz/corpus/$t"
  echo "== $t: ${seconds}s"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/findings/$t-" "$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  if ! "$build/bin/$t" "${args[@]}" 2>"$build/findings/$t.log"; then
    echo "$t: finding, see $build/findings/ ($t.log)" >&2
    tail -n 30 "$build/findings/$t.log" >&2
    status=1
  else
    grep -E '^Done|#[0-9]+ *DONE' "$build/findings/$t.log" | tail -n 1 || true
  fi
done
exit $status
