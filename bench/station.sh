#!/usr/bin/env bash
# An update station run of five drives against a single update, with a release
# of SIZE bytes (default 64 MiB) on a simulated Mac: the time per drive, and the
# share of the station's time spent on the image (fetched and checked once)
# against the per-drive work (backup, installer, data back).
#   bench/station.sh BUILD [SIZE]
set -euo pipefail
build=$(cd "${1:?usage: station.sh BUILD [SIZE]}" && pwd)
size=${2:-67108864}
update="$build/TavikImagerUpdater.app/Contents/MacOS/tavik-update"
work=$(mktemp -d /tmp/tavik-station.XXXXXX)
cleanup() { "$build/sim/release-server" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
"$build/sim/macsim" release "$work/release" --version 5.0.0 --steps 0 --size "$size" >/dev/null
root=$("$build/sim/release-server" start "$work/release" "$work/server")
ms() { echo $(( $(date +%s%N) / 1000000 )); }

# A single update: download, check, one drive.
"$build/sim/macsim" scenario hfs-drive "$work/single" >/dev/null
mkdir -p "$work/home1"
start=$(ms)
HOME="$work/home1" TAVIK_SIM_ROOT="$work/single" PATH="$work/single/bin:$PATH" TAVIK_RELEASE_SERVER_ROOT="$root" \
    "$update" --online --yes --drive disk4 >/dev/null 2>&1
single=$(( $(ms) - start ))

# A station of five drives, each plugged in as the one before is unplugged.
"$build/sim/macsim" scenario hfs-drive "$work/mac" >/dev/null
mkdir -p "$work/home2"
export HOME="$work/home2" TAVIK_SIM_ROOT="$work/mac" PATH="$work/mac/bin:$PATH" TAVIK_RELEASE_SERVER_ROOT="$root"
start=$(ms)
"$update" --station --yes --online --json --poll-ms 200 >"$work/events" 2>/dev/null &
station=$!
unplugs() { grep -c '"event":"station-unplug"' "$work/events" || true; }
for n in 1 2 3 4 5; do
    while [ "$(unplugs)" -lt "$n" ]; do sleep 0.1; done
    [ "$n" -lt 5 ] || break
    macsim unplug >/dev/null
    macsim attach-volume "TAVIK VOQ" hfs --media "Drive $((n + 1))" --operator-data "Site $((n + 1))" >/dev/null
done
elapsed=$(( $(ms) - start ))
kill -TERM "$station"; wait "$station" || true
image=$(grep -o '"event":"station-image".*' "$work/events" | grep -o '"ms":[0-9]*' | cut -d: -f2)
drives=$(grep -o '"event":"station-drive".*' "$work/events" | grep -o '"ms":[0-9]*' | cut -d: -f2 | paste -sd+ | bc)
printf 'release of %s bytes\n' "$size"
printf '%-44s %8s ms\n' 'single update (download, check, one drive)' "$single" \
    'station, five drives, in all' "$elapsed" \
    'station, per drive' $((elapsed / 5)) \
    'station: image fetched and checked once' "$image" \
    'station: per-drive work, five drives' "$drives"
printf 'image share of the station: %s%%, per-drive work: %s%%\n' $((100 * image / elapsed)) $((100 * drives / elapsed))
