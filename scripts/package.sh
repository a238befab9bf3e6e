#!/usr/bin/env bash
# Builds the Debian package: scripts/package.sh [BUILD_DIR [OUT_DIR]]
# With no arguments it configures the `default` preset, builds what is
# installed (reusing that build tree) and writes
# build/package/velmora-cli_<version>_amd64.deb.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
  cmake --preset default -DVELMORA_WERROR=ON >/dev/null
fi
build_dir=$(realpath "${1:-build/default}")
out_dir=$(realpath -m "${2:-build/package}")

cmake --build "$build_dir" --target velmora_installed
mkdir -p "$out_dir"
# The package is made from an install into CPack's own staging directory.
cpack --config "$build_dir/CPackConfig.cmake" -B "$out_dir" >"$out_dir/cpack.log" ||
  { cat "$out_dir/cpack.log" >&2; exit 1; }
rm -rf "$out_dir/_CPack_Packages"
ls "$out_dir"/velmora-cli_*_amd64.deb
