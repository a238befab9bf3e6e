#!/usr/bin/env bash
# Installs what is needed, builds, and shows the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh default
./build/default/bin/velmora-cli --help
