#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its
# demonstration. Safe to run again: apt-get skips what is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  # libraries
  libgtest-dev libgmock-dev libcli11-dev libfmt-dev nlohmann-json3-dev libsimdjson-dev
  libcurl4-openssl-dev libssl-dev libsodium-dev libgcrypt20-dev libldns-dev libnl-3-dev libnl-route-3-dev libsystemd-dev
  libnftables-dev
  # the V2Ray engine, built from Debian's Go sources
  golang-go golang-v2ray-core-dev golang-github-seiflotfy-cuckoofilter-dev golang-starlark-dev
  # peers and tools for the test bed, tests and benchmarks
  wireguard-go wireguard-tools shadowsocks-libev v2ray iperf3 ethtool iproute2 iputils-ping
  openssl ca-certificates python3 procps psmisc tcpdump nftables curl bc dbus-daemon strace
  # the Debian package and its checks (dpkg-shlibdeps, lintian, the unit,
  # completion, the manual page, the QR code at login)
  dpkg-dev file lintian systemd bash-completion zsh man-db libqrencode-dev zbar-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Debian starts these daemons on install; the project starts its own copies.
for svc in shadowsocks-libev v2ray; do
  systemctl disable --now "$svc" >/dev/null 2>&1 || true
done

# systemd-resolved for the test bed's resolved cases, unpacked and never
# installed: its maintainer scripts would take over the machine's
# /etc/resolv.conf. The test bed starts it inside a namespace of its own.
# It must be the version of the installed systemd, whose private library it
# uses.
resolved_root=/opt/velmora-testbed/systemd-resolved
systemd_version="$(dpkg-query -W -f='${Version}' systemd)"
if [ "$(cat "$resolved_root/.debian-version" 2>/dev/null)" != "$systemd_version" ]; then
  download="$(mktemp -d)"
  chmod 0755 "$download"  # apt-get download fetches as its own user
  if ! (cd "$download" && apt-get download "systemd-resolved=$systemd_version"); then
    # The archive keeps only its current version: a machine whose systemd
    # is older takes the current one first (a point update of a package it
    # has; resolved itself is still never installed).
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends --only-upgrade systemd
    systemd_version="$(dpkg-query -W -f='${Version}' systemd)"
    (cd "$download" && apt-get download "systemd-resolved=$systemd_version")
  fi
  rm -rf "$resolved_root"
  mkdir -p "$resolved_root"
  dpkg-deb -x "$download"/systemd-resolved_*.deb "$resolved_root"
  echo "$systemd_version" > "$resolved_root/.debian-version"
  rm -rf "$download"
fi
