#!/usr/bin/env bash
# Times a whole online update of a release of SIZE bytes (default 1 GiB) on a
# simulated Mac, phase by phase, from what the operator sees: the manifest,
# download and digest check behind the download window, mounting and
# validation, the backup, and the installer.
#   bench/update_phases.sh BUILD [SIZE]
set -euo pipefail
build=$(cd "${1:?usage: update_phases.sh BUILD [SIZE]}" && pwd)
size=${2:-1073741824}
work=$(mktemp -d /tmp/tavik-phases.XXXXXX)
cleanup() { "$build/sim/release-server" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
"$build/sim/macsim" scenario hfs-drive "$work/mac" >/dev/null
"$build/sim/macsim" release "$work/release" --version 5.0.0 --steps 0 --size "$size" >/dev/null
root=$("$build/sim/release-server" start "$work/release" "$work/server")
mkdir -p "$work/home/Desktop"
printf 'choose 0\nok\nanswer yes\n' >"$work/script"
start=$(date +%s%N)
HOME="$work/home" TAVIK_SIM_ROOT="$work/mac" TAVIK_RELEASE_SERVER_ROOT="$root" QT_QPA_PLATFORM=offscreen \
TAVIK_OPERATOR_SCRIPT="$work/script" TAVIK_OPERATOR_LOG="$work/operator.log" TAVIK_OPERATOR_TIMES=1 \
LD_PRELOAD="$build/tests/libscripted_operator.so" \
    "$build/TavikImagerUpdater.app/Contents/MacOS/TavikImagerUpdater" >/dev/null 2>&1 || true
total=$(( ($(date +%s%N) - start) / 1000000 ))
at() { grep -m1 -F "$1" "$work/operator.log" | awk '{print $1}'; }
ok=$(at 'did: ok'); download=$(at 'status: Downloading files...'); mounted=$(at 'status: Mounting downloaded dmg...')
asked=$(at 'question: '); answered=$(at 'did: answer yes'); installing=$(at 'status: Installing Update')
# The installer's window closes by itself; the restore's copy window follows at once.
done_at=$(at 'Restoring Drive Data')
printf 'online update of %s bytes, %s ms in all (start-up and the last message included)\n' "$size" "$total"
printf '%-34s %8s ms\n' 'drive lookup (OK to download)' $((download - ok)) \
    'manifest, download, digest check' $((mounted - download)) \
    'mount and validation' $((asked - mounted)) \
    'backup and drive re-check' $((installing - answered)) \
    'installer (until the restore)' $((done_at - installing))
