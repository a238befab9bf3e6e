#!/usr/bin/env bash
# Installs what is needed, builds, and shows a user's journey against the
# local stand-in of the Velmora service (testbed/service): login, with the
# pin bound by the stand-in's bot after a few seconds, then logout.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh default

cli=$PWD/build/default/bin/velmora-cli
standin=testbed/service/standin.py
demo=$(mktemp -d /tmp/velmora-demo.XXXXXX)
cleanup() {
  python3 "$standin" stop --dir "$demo/standin" >/dev/null 2>&1 || true
  rm -rf "$demo"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Starting the stand-in of the service (API, DNS over TLS, bot)"
python3 "$standin" start --dir "$demo/standin" --auto-bind 4 --first-name Alex
# shellcheck source=/dev/null
source "$demo/standin/env.sh"
# A fresh home directory: the demonstration never touches the user's token.
export HOME="$demo/home"
mkdir -p "$HOME"

step "velmora-cli login   (the stand-in's bot binds the pin after 4 seconds)"
"$cli" login

step "velmora-cli logout  (answered y)"
echo y | "$cli" logout

step "Done: the stand-in stops"
