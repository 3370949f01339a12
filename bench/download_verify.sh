#!/usr/bin/env bash
# Times, against the local release server and one large image:
#   (a) curl -o alone, (b) curl -o then openssl dgst -sha256,
#   (c) download_class fetching and verifying (hashing while it downloads),
# and prints each one's time, peak resident memory and the ratios to (a).
#   bench/download_verify.sh BUILD_DIR [SIZE_BYTES]   (default 2 GiB)
set -euo pipefail
build=$(cd "${1:?usage: download_verify.sh BUILD_DIR [SIZE_BYTES]}" && pwd)
size=${2:-2147483648}
# shellcheck source=release_setup.sh source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/release_setup.sh"
echo "image: $(stat -c %s "$image") bytes"

# Prints "seconds peak-KiB" of a command.
measure() {
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
    cat "$work/time"
}

read -r ta ma < <(measure curl -s -o "$work/a.dmg" "$url")
rm -f "$work/a.dmg"
read -r tb1 mb1 < <(measure curl -s -o "$work/b.dmg" "$url")
read -r tb2 mb2 < <(measure openssl dgst -sha256 "$work/b.dmg")
rm -f "$work/b.dmg"
tb=$(echo "$tb1 + $tb2" | bc -l)
mb=$(( mb1 > mb2 ? mb1 : mb2 ))
read -r tc mc < <(TAVIK_SIM_ROOT="$work/mac" measure "$build/bench/bench_download" "$url" "$digest")

printf '(a) curl -o:                        %6.2f s  peak %4d MiB\n' "$ta" $(( ma / 1024 ))
printf '(b) curl -o, then openssl dgst:     %6.2f s  peak %4d MiB  ratio %.2f\n' "$tb" $(( mb / 1024 )) "$(echo "$tb / $ta" | bc -l)"
printf '(c) download_class with its check:  %6.2f s  peak %4d MiB  ratio %.2f\n' "$tc" $(( mc / 1024 )) "$(echo "$tc / $ta" | bc -l)"
