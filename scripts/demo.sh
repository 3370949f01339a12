#!/usr/bin/env bash
# Builds the updater and the simulated Mac (not the tests), lays out a simulated Mac with a field drive and a sample
# release served from 127.0.0.1, and starts the updater on it.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup-debian.sh"
build="$top/build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target TavikImagerUpdater tavik-probe macsim

demo=$(mktemp -d /tmp/tavik-demo.XXXXXX)
server_state="$demo/server"
cleanup() { "$build/sim/release-server" stop "$server_state" || true; }
trap cleanup EXIT
# A stop by signal ends through the same clean-up (the release server is stopped too).
trap "exit 130" INT
trap "exit 143" TERM

"$build/sim/macsim" scenario "${TAVIK_DEMO_SCENARIO:-hfs-drive}" "$demo/mac" >/dev/null
"$build/sim/macsim" release "$demo/release" --version 5.0.0 --steps 5 >/dev/null
root=$("$build/sim/release-server" start "$demo/release" "$server_state")
mkdir -p "$demo/home/Desktop"

export HOME="$demo/home"
export TAVIK_SIM_ROOT="$demo/mac"
export TAVIK_RELEASE_SERVER_ROOT="$root"
export TAVIK_VOQ_OFFLINE_DMG="$demo/release/releases/TAVIK_Imager_5.0.0.dmg"

echo "Simulated Mac:   $TAVIK_SIM_ROOT  (drive volumes under Volumes/)"
echo "Release server:  $TAVIK_RELEASE_SERVER_ROOT"
echo "Home folder:     $HOME  (log in Desktop/TAVIKImagerUpdater_LOGS/)"
echo "To see a failed download, stop the release server before pressing OK:"
echo "    $build/sim/release-server stop $server_state"
echo "  (the Offline Update still works; the next start of this script serves releases again)"

app="$build/TavikImagerUpdater.app/Contents/MacOS/TavikImagerUpdater"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    # A virtual screen, shown over VNC to this machine only (Qt's own VNC
    # platform would listen on every network interface).
    display_number=99
    while [ -e "/tmp/.X11-unix/X$display_number" ] || [ -e "/tmp/.X$display_number-lock" ]; do
        display_number=$((display_number + 1))
    done
    Xvfb ":$display_number" -screen 0 1280x800x24 -nolisten tcp >"$demo/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$display_number" ] && break; sleep 0.1; done
    export DISPLAY=":$display_number"
    x11vnc -display "$DISPLAY" -localhost -rfbport 5900 -forever -shared -nopw -quiet >"$demo/x11vnc.log" 2>&1 &
    vnc_pid=$!
    cleanup() {
        kill "$vnc_pid" "$xvfb_pid" 2>/dev/null || true
        "$build/sim/release-server" stop "$server_state" || true
    }
    echo "No display found: the window is served over VNC on 127.0.0.1:5900."
fi
main_volume="$TAVIK_SIM_ROOT/Volumes/TAVIK VOQ"
show_drive() { echo "The drive's main volume now holds:"; cat "$main_volume/TAVIK_VOQ_Configurations/settings.json" 2>/dev/null || echo "  (not mounted)"; }
show_drive
# Each run updates the drive once and ends; run it again to try another
# update type (online, the testing build behind Shift, offline).
while :; do
    status=0
    "$app" "$@" || status=$?
    echo "The updater ended with status $status."
    show_drive
    [ -t 0 ] || exit "$status"
    read -r -p "Start the updater again? [y/N] " again || exit "$status"
    case "$again" in y|Y|yes) ;; *) exit "$status" ;; esac
done
