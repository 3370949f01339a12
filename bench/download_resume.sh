#!/usr/bin/env bash
# A download cut at half and resumed, against the same download uncut, from the
# local release server (target: cut + resumed <= 1.05 x uncut).
#   bench/download_resume.sh BUILD_DIR [SIZE_BYTES]   (default 2 GiB)
set -euo pipefail
build=$(cd "${1:?usage: download_resume.sh BUILD_DIR [SIZE_BYTES]}" && pwd)
size=${2:-2147483648}
# shellcheck source=release_setup.sh source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/release_setup.sh"
TAVIK_SIM_ROOT="$work/mac" "$build/bench/bench_resume" "$url" "$digest" \
    "$(stat -c %s "$image")" 2>/dev/null
