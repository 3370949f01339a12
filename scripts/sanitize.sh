#!/usr/bin/env bash
# Builds the library, the tools and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (no recovery: the first fault ends the run) and
# runs the whole test suite under them.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup-debian.sh"
build="$top/build-sanitize"
rm -rf "$build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"
# Full stacks on every allocation, so that the suppressions can name the Qt
# frame a leak comes from.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:fast_unwind_on_malloc=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$top/fuzz/lsan.supp:print_suppressions=0"
cd "$build"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j 2 "$@"
