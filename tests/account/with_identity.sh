#!/bin/sh
# with_identity.sh IDDIR COMMAND [ARG...]
#
# Runs COMMAND in a private mount namespace where this computer's identity
# files are those of IDDIR, so a test can play another host:
#   IDDIR/machine-id         shown as /etc/machine-id (required)
#   IDDIR/product_uuid       shown as /sys/class/dmi/id/product_uuid (absent
#                            when missing); IDDIR/product_uuid.mode holds its
#                            mode (000 makes it unreadable)
# COMMAND runs without the rights that let root read any file, so a mode of
# 000 means unreadable as it does for an ordinary user. Needs root.
set -eu
exec unshare --mount --propagation private -- sh -eu -c '
  dir=$1; shift
  if [ -d /sys/class/dmi/id ]; then
    mount -t tmpfs velmora-test /sys/class/dmi/id
  else
    mount -t tmpfs velmora-test /sys/class
    mkdir -p /sys/class/dmi/id
  fi
  if [ -f "$dir/product_uuid" ]; then
    cp "$dir/product_uuid" /sys/class/dmi/id/product_uuid
    chmod "$(cat "$dir/product_uuid.mode" 2>/dev/null || echo 444)" /sys/class/dmi/id/product_uuid
  fi
  mount --bind "$dir/machine-id" /etc/machine-id
  exec setpriv --bounding-set=-dac_override,-dac_read_search --inh-caps=-dac_override,-dac_read_search -- "$@"
' with_identity "$@"
