#!/usr/bin/env bash
# A download cut at half and resumed, against the same download uncut, from the
# local release server (target: cut + resumed <= 1.05 x uncut).
#   bench/download_resume.sh BUILD_DIR [SIZE_BYTES]   (default 2 GiB)
set -euo pipefail
build=$(cd "${1:?usage: download_resume.sh BUILD_DIR [SIZE_BYTES]}" && pwd)
size=${2:-2147483648}
work=$(mktemp -d /tmp/tavik-bench.XXXXXX)
trap '"$build/sim/release-server" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$build/sim/macsim" release "$work/release" --version 8.0.0 --size "$size" >/dev/null
root=$("$build/sim/release-server" start "$work/release" "$work/server")
image="$work/release/releases/TAVIK_Imager_8.0.0.dmg"
digest=$(openssl dgst -sha256 -r "$image" | cut -d' ' -f1)
cat "$image" >/dev/null
mkdir -p "$work/mac/private/var/tmp"
TAVIK_SIM_ROOT="$work/mac" "$build/bench/bench_resume" "$root/releases/TAVIK_Imager_8.0.0.dmg" "$digest" \
    "$(stat -c %s "$image")" 2>/dev/null
