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
# The application's debug output goes to a file of its own; the terminal keeps
# the lines that matter here.
debug_log="$demo/updater-output.log"

# The first port from 5900 on that nothing listens on, or nothing.
free_port() {
    local port
    for port in $(seq 5900 5999); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    # A virtual screen of 1024x768, shown over VNC to this machine only (Qt's
    # own VNC platform would listen on every network interface).
    for tool in Xvfb x11vnc; do
        command -v "$tool" >/dev/null || { echo "demo: $tool is missing (scripts/setup-debian.sh installs it)" >&2; exit 1; }
    done
    display_number=99
    while [ -e "/tmp/.X11-unix/X$display_number" ] || [ -e "/tmp/.X$display_number-lock" ]; do
        display_number=$((display_number + 1))
    done
    Xvfb ":$display_number" -screen 0 1024x768x24 -nolisten tcp >"$demo/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$display_number" ] && break; sleep 0.1; done
    if [ ! -e "/tmp/.X11-unix/X$display_number" ]; then
        echo "demo: the virtual screen did not start; see $demo/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=":$display_number"
    if ! port=$(free_port); then
        echo "demo: every VNC port from 5900 to 5999 on 127.0.0.1 is taken; free one and start again" >&2
        exit 1
    fi
    x11vnc -display "$DISPLAY" -localhost -rfbport "$port" -forever -shared -nopw -quiet >"$demo/x11vnc.log" 2>&1 &
    vnc_pid=$!
    cleanup() {
        kill "$vnc_pid" "$xvfb_pid" 2>/dev/null || true
        "$build/sim/release-server" stop "$server_state" || true
    }
    # Listening, or the reason it is not.
    for _ in $(seq 1 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        kill -0 "$vnc_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "demo: the VNC server did not start on 127.0.0.1:$port; see $demo/x11vnc.log" >&2
        exit 1
    fi
    echo
    echo "No display found: the window (1024x768) is served over VNC on 127.0.0.1:$port, to this machine only."
    echo "To see it from your own computer, open a tunnel there and leave it open:"
    echo "    ssh -L $port:127.0.0.1:$port $(id -un)@$(hostname -f 2>/dev/null || hostname)"
    echo "then point a VNC viewer at 127.0.0.1:$port (no password), for example:"
    echo "    Debian or Ubuntu:  sudo apt install tigervnc-viewer; xtigervncviewer 127.0.0.1:$port"
    echo "    macOS:             open vnc://127.0.0.1:$port   (Screen Sharing, built in)"
    echo "    Windows:           TigerVNC or RealVNC Viewer, server 127.0.0.1:$port"
    echo
fi
echo "The updater's debug output goes to: $debug_log"
main_volume="$TAVIK_SIM_ROOT/Volumes/TAVIK VOQ"
show_drive() { echo "The drive's main volume now holds:"; cat "$main_volume/TAVIK_VOQ_Configurations/settings.json" 2>/dev/null || echo "  (not mounted)"; }
show_drive
# Each run updates the drive once and ends; run it again to try another
# update type (online, the testing build behind Shift, offline).
while :; do
    status=0
    "$app" "$@" >>"$debug_log" 2>&1 || status=$?
    echo "The updater ended with status $status."
    show_drive
    [ -t 0 ] || exit "$status"
    read -r -p "Start the updater again? [y/N] " again || exit "$status"
    case "$again" in y|Y|yes) ;; *) exit "$status" ;; esac
done
