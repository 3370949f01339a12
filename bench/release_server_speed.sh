#!/usr/bin/env bash
# Serves a large sample release from the local release server and times its
# download with curl, so the server is seen to deliver at full speed.
#   bench/release_server_speed.sh BUILD_DIR [SIZE_BYTES]   (default 4 GiB)
set -euo pipefail
build=${1:?usage: release_server_speed.sh BUILD_DIR [SIZE_BYTES]}
size=${2:-4294967296}
work=$(mktemp -d /tmp/tavik-bench.XXXXXX)
trap '"$build/sim/release-server" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$build/sim/macsim" release "$work/release" --version 8.0.0 --size "$size" >/dev/null
root=$("$build/sim/release-server" start "$work/release" "$work/server")
url="$root/releases/TAVIK_Imager_8.0.0.dmg"
curl -s -o /dev/null -w 'downloaded %{size_download} bytes in %{time_total} s: %{speed_download} bytes/s\n' "$url" \
  | awk '{ printf "%s (%.0f MB/s)\n", $0, $(NF-1) / 1e6 }'
