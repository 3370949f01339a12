#!/usr/bin/env bash
# Takes the README's pictures of the updater during a real online update of a
# simulated Mac's drive, under Xvfb at 1024x768: the chooser, the download
# under way, the confirmation, the backup's progress, the installer with its
# step bar, the restore's progress, the last message with its Eject button
# and the message after the ejection. The scripted operator
# of the end-to-end tests clicks through the run and grabs each window; the
# release server sends slowly and the simulated disk copies slowly, so that
# each window is caught half way.
#   scripts/screenshots.sh [OUTDIR]     (default: docs/screenshots)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "${1:-$top/docs/screenshots}" && cd "${1:-$top/docs/screenshots}" && pwd)
# TAVIK_BUILD_DIR: an existing build folder to use (nothing is installed then).
if [ -n "${TAVIK_BUILD_DIR:-}" ]; then
    build=$TAVIK_BUILD_DIR
else
    "$top/scripts/setup-debian.sh"
    build="$top/build"
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target TavikImagerUpdater macsim scripted_operator >/dev/null

work=$(mktemp -d /tmp/tavik-shots.XXXXXX)
cleanup() { "$build/sim/release-server" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
"$build/sim/macsim" scenario hfs-drive "$work/mac" >/dev/null
# 160 MB of the operator's survey data, copied at 24 MiB a second each way.
head -c 167772160 /dev/urandom >"$work/mac/Volumes/TAVIK VOQ/Field Notes/2026-12-01 survey.bin"
echo 24576 >"$work/mac/.macsim/rsync-kib-per-second"
# A 256 MiB image sent at 40 MB a second.
"$build/sim/macsim" release "$work/release" --version 5.0.0 --steps 6 --size 268435456 >/dev/null
root=$(RELEASE_SERVER_RATE=40m "$build/sim/release-server" start "$work/release" "$work/server")
mkdir -p "$work/home/Desktop"
cat >"$work/script" <<'SCRIPT'
wait 500
shot chooser MainWindow
choose 0
ok
await window downloader_gui
wait 2500
shot download downloader_gui
await question
shot confirmation message_dialog
answer yes
await window copy_progress_dialog
wait 2500
shot backup copy_progress_dialog
await window CommandDialog
wait 3500
shot installation CommandDialog
await window copy_progress_dialog
wait 2500
shot restore copy_progress_dialog
await window QMessageBox
shot final QMessageBox
acknowledge
wait 1500
await window QMessageBox
shot ejected QMessageBox
acknowledge
SCRIPT
HOME="$work/home" TAVIK_SIM_ROOT="$work/mac" TAVIK_RELEASE_SERVER_ROOT="$root" \
TAVIK_OPERATOR_SCRIPT="$work/script" TAVIK_OPERATOR_LOG="$work/operator.log" TAVIK_OPERATOR_SHOTS="$out" \
LD_PRELOAD="$build/tests/libscripted_operator.so" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1024x768x24" "$build/TavikImagerUpdater.app/Contents/MacOS/TavikImagerUpdater" \
    >"$work/app.out" 2>&1 || true
grep -E '^(shot|box|box-buttons|question|window|message|placed):' "$work/operator.log"
