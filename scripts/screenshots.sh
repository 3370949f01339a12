#!/usr/bin/env bash
# Takes the README's pictures of the updater: the chooser, the download
# window, the confirmation and the installation window, during a real online
# update of a simulated Mac's drive, under Xvfb. The scripted operator of the
# end-to-end tests clicks through the run and grabs each window.
#   scripts/screenshots.sh [OUTDIR]     (default: docs/screenshots)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "${1:-$top/docs/screenshots}" && cd "${1:-$top/docs/screenshots}" && pwd)
"$top/scripts/setup-debian.sh"
build="$top/build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target TavikImagerUpdater macsim scripted_operator >/dev/null

work=$(mktemp -d /tmp/tavik-shots.XXXXXX)
cleanup() { "$build/sim/release-server" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
"$build/sim/macsim" scenario hfs-drive "$work/mac" >/dev/null
# A large image, so that the download window stays up long enough to be seen.
"$build/sim/macsim" release "$work/release" --version 5.0.0 --steps 4 --size 1073741824 >/dev/null
root=$("$build/sim/release-server" start "$work/release" "$work/server")
mkdir -p "$work/home/Desktop"
cat >"$work/script" <<'SCRIPT'
wait 500
shot chooser MainWindow
choose 0
ok
shot download downloader_gui
shot confirmation message_dialog
answer yes
wait 2500
shot installation CommandDialog
SCRIPT
HOME="$work/home" TAVIK_SIM_ROOT="$work/mac" TAVIK_RELEASE_SERVER_ROOT="$root" \
TAVIK_OPERATOR_SCRIPT="$work/script" TAVIK_OPERATOR_LOG="$work/operator.log" TAVIK_OPERATOR_SHOTS="$out" \
LD_PRELOAD="$build/tests/libscripted_operator.so" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x800x24" "$build/TavikImagerUpdater.app/Contents/MacOS/TavikImagerUpdater" || true
grep -E '^(shot|box|question|window):' "$work/operator.log"
