#!/usr/bin/env bash
# Builds the fuzz harnesses with clang and runs each for SECONDS (default 60),
# from seed corpora made of the real tool output in tests/fixtures/macos/.
# Prints, per harness, the executions, the coverage reached and any crash.
#   scripts/fuzz.sh [SECONDS] [HARNESS ...]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
"$top/scripts/setup-debian.sh"
build="$top/build-fuzz"
work="$build/runs"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers >/dev/null

fixtures="$top/tests/fixtures/macos"
body() { sed -n '/^# ---$/,$p' "$1" | tail -n +2; }
seed() { # seed HARNESS FILE...: one corpus file per fixture
    local dir="$work/$1/corpus"; shift
    mkdir -p "$dir"
    for f in "$@"; do body "$f" >"$dir/$(basename "$f")"; done
}
rm -rf "$work"
seed fuzz_df "$fixtures"/df-h-*.txt
seed fuzz_mount "$fixtures"/mount-full-*.txt
seed fuzz_diskutil "$fixtures"/diskutil-*.txt
seed fuzz_drive_gate "$fixtures"/mount-full-*.txt
seed fuzz_attach "$fixtures"/hdiutil-attach-*.txt
seed fuzz_drive_serials "$top"/tests/fixtures/system_profiler/*-[0-9].txt
mkdir -p "$work/fuzz_manifest/corpus"
cat >"$work/fuzz_manifest/corpus/manifest" <<'JSON'
{"base_url": "https://releases.tavik.com", "base_url-dev": "https://releases.tavik.com",
 "sequence": 7, "valid_until": "2027-01-31T00:00:00Z",
 "updaters-universal": {"tavik_imager": {"channel": "stable", "url": "/releases/TAVIK_Imager_5.0.0+1.dmg", "size": 4096,
                                         "hash-sha256": "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff",
                                         "version": "5.0.0", "notes": "What is new"},
                        "tavik_imager-dev": {"channel": "testing", "url": "/testing/T.dmg", "size": 1,
                                             "hash-sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                             "version": "5.1"}}}
JSON
# The gate's seeds: a mount table, then diskutil's answers in the order asked.
gate="$work/fuzz_drive_gate/corpus"
{ body "$fixtures/mount-full-3.txt"; echo "/dev/disk4s2 on /Volumes/TAVIK VOQ (hfs, local, journaled)"
  printf '\n----\ndisk4 is not an APFS Container\n----\n'; body "$fixtures/diskutil-apfs-list-2.txt"
  printf '\n----\n'; body "$fixtures/diskutil-info-apfs-volume-1.txt"
  printf '\n----\n   Part of Whole:   disk0\n----\n'; body "$fixtures/diskutil-info-whole-external-3.txt"; } >"$gate/hfs-drive"
mkdir -p "$work/fuzz_log_line/corpus" "$work/fuzz_path_guard/corpus"
printf 'static void tavik_static_functions::debug_normal(QString, QString)' >"$work/fuzz_log_line/corpus/static"
printf 'MainWindow::MainWindow(QWidget *)' >"$work/fuzz_log_line/corpus/constructor"
printf 'QString FileHasher::computeHash(const QString &, std::function<void (qint64, qint64)>)' >"$work/fuzz_log_line/corpus/template"
printf '/Users/op/TAVIK_IMAGER_BACKUP/VOQ' >"$work/fuzz_path_guard/corpus/inside"
printf '/Users/op/TAVIK_IMAGER_BACKUP/../Documents' >"$work/fuzz_path_guard/corpus/climbs"
printf '/Users/op/TAVIK_IMAGER_BACKUP_old' >"$work/fuzz_path_guard/corpus/sibling"

harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(fuzz_df fuzz_mount fuzz_diskutil fuzz_drive_gate fuzz_attach fuzz_manifest fuzz_log_line fuzz_path_guard fuzz_drive_serials)
# Full allocation stacks, so that the suppressions can name the Qt frame.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0
export LSAN_OPTIONS="suppressions=$top/fuzz/lsan.supp:print_suppressions=0"
failed=0
printf '%-18s %12s %8s %s\n' harness executions coverage result
for h in "${harnesses[@]}"; do
    dir="$work/$h"
    mkdir -p "$dir/corpus" "$dir/found"
    set +e
    (cd "$dir" && "$build/fuzz/$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$dir/found/" "$dir/corpus" >"$dir/log" 2>&1)
    status=$?
    set -e
    runs=$(grep -o 'Done [0-9]* runs' "$dir/log" | awk '{print $2}' | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$dir/log" | awk '{print $2}' | tail -n 1)
    if [ "$status" = 0 ]; then result=ok; else result="FAILED (see $dir/log and $dir/found/)"; failed=1; fi
    printf '%-18s %12s %8s %s\n' "$h" "${runs:--}" "${cov:--}" "$result"
done
exit "$failed"
