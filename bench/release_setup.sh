# shellcheck shell=bash
# The variables set here are read by the script that sources this file, and
# build and size come from it.
# shellcheck disable=SC2034,SC2154
# Sourced by the download benchmarks: a release of one image of $size bytes
# served by the local release server. Sets work, root (the server's address),
# image (the image file), url (its address) and digest (its SHA-256), and
# reads the image once so that every run gets it from the page cache.
# Expects build and size to be set.
work=$(mktemp -d /tmp/tavik-bench.XXXXXX)
trap '"$build/sim/release-server" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

"$build/sim/macsim" release "$work/release" --version 8.0.0 --size "$size" >/dev/null
root=$("$build/sim/release-server" start "$work/release" "$work/server")
image="$work/release/releases/TAVIK_Imager_8.0.0.dmg"
url="$root/releases/TAVIK_Imager_8.0.0.dmg"
digest=$(openssl dgst -sha256 -r "$image" | cut -d' ' -f1)
cat "$image" >/dev/null
mkdir -p "$work/mac/private/var/tmp"
