#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite:
# unit and integration tests under the default and the asan presets,
# slow tests (real protocol timers, long stress) and the Debian package's
# checks under default only,
# then a short libFuzzer run of every parser of outside input.
set -euo pipefail

# Root is needed: the integration tests create network namespaces, TUN
# devices and routes; without root they would only be skipped.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi

cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

./scripts/build.sh default
ctest --preset default -L 'unit|integration' -j "$jobs"
ctest --preset default -L slow -j "$jobs"
# The Debian package, made from the default build and checked unpacked.
ctest --preset default -L package -j "$jobs"

# The parsers of outside input, fuzzed briefly from their seed corpora.
./scripts/fuzz.sh 15

./scripts/build.sh asan
ctest --preset asan -L 'unit|integration' -j "$jobs"
