#!/usr/bin/env bash
# Times, against the local release server and one large image, over several
# interleaved rounds:
#   (a) curl -o alone, (b) curl -o then openssl dgst -sha256 (first round only),
#   (c) download_class fetching and verifying (hashing while it downloads),
# and prints each round, the medians of (a) and (c), their ratio (target
# <= 1.2) and the peak resident memory of (c) (target < 64 MiB).
#   bench/download_verify.sh BUILD_DIR [SIZE_BYTES] [ROUNDS]   (defaults 2 GiB, 5)
set -euo pipefail
build=$(cd "${1:?usage: download_verify.sh BUILD_DIR [SIZE_BYTES] [ROUNDS]}" && pwd)
size=${2:-2147483648}
rounds=${3:-5}
# shellcheck source=release_setup.sh source-path=SCRIPTDIR
. "$(dirname "${BASH_SOURCE[0]}")/release_setup.sh"
echo "image: $(stat -c %s "$image") bytes; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
cache="$work/mac/private/var/tmp/TAVIK_IMAGER_Updater"

# Prints "seconds peak-KiB" of a command.
measure() {
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null
    cat "$work/time"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

read -r tb1 mb1 < <(measure curl -s -o "$work/b.dmg" "$url")
read -r tb2 mb2 < <(measure openssl dgst -sha256 "$work/b.dmg")
rm -f "$work/b.dmg"
printf '(b) curl -o, then openssl dgst:     %6.2f s  peak %4d MiB\n' "$(echo "$tb1 + $tb2" | bc -l)" $(( (mb1 > mb2 ? mb1 : mb2) / 1024 ))

: > "$work/a.times"; : > "$work/c.times"; : > "$work/c.peaks"
for round in $(seq 1 "$rounds"); do
    read -r ta ma < <(measure curl -s -o "$work/a.dmg" "$url")
    rm -f "$work/a.dmg"
    read -r tc mc < <(TAVIK_SIM_ROOT="$work/mac" measure "$build/bench/bench_download" "$url" "$digest")
    rm -rf "$cache"
    echo "$ta" >> "$work/a.times"; echo "$tc" >> "$work/c.times"; echo "$mc" >> "$work/c.peaks"
    printf 'round %d: (a) curl -o %6.2f s  peak %4d MiB   (c) download_class with its check %6.2f s  peak %4d MiB  ratio %.2f\n' \
        "$round" "$ta" $(( ma / 1024 )) "$tc" $(( mc / 1024 )) "$(echo "$tc / $ta" | bc -l)"
done
a=$(median < "$work/a.times"); c=$(median < "$work/c.times")
peak=$(sort -g "$work/c.peaks" | tail -1)
printf 'median (a) %.2f s, median (c) %.2f s, ratio %.3f (target <= 1.2); largest peak of (c) %d MiB (target < 64)\n' \
    "$a" "$c" "$(echo "$c / $a" | bc -l)" $(( peak / 1024 ))
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
