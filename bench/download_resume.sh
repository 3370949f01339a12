#!/usr/bin/env bash
# Downloads cut at half and resumed, against the same download uncut, from the
# local release server, over several interleaved rounds; a separate relay
# process makes the cut (target: median cut + resumed <= 1.05 x median uncut).
#   bench/download_resume.sh BUILD_DIR [SIZE_BYTES] [ROUNDS]   (defaults 2 GiB, 5)
set -euo pipefail
build=$(cd "${1:?usage: download_resume.sh BUILD_DIR [SIZE_BYTES] [ROUNDS]}" && pwd)
size=${2:-2147483648}
rounds=${3:-5}
# shellcheck source=release_setup.sh source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/release_setup.sh"
bytes=$(stat -c %s "$image")
port=${root##*:}
coproc RELAY { exec "$build/bench/cut_relay" "$port" "$(( bytes / 2 ))"; }
# coproc sets RELAY_PID, which shellcheck does not know.
# shellcheck disable=SC2153
relay_pid=$RELAY_PID
trap 'kill "$relay_pid" 2>/dev/null || true; "$build/sim/release-server" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
read -r relay_port <&"${RELAY[0]}"
echo "image: $bytes bytes; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
TAVIK_SIM_ROOT="$work/mac" "$build/bench/bench_resume" "$url" "$digest" "$bytes" \
    "http://127.0.0.1:$relay_port" "$rounds" 2>/dev/null
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
