#!/usr/bin/env bash
# Installs what building, running and testing the updater needs on Debian 12.
set -euo pipefail
packages=(
    build-essential cmake
    qtbase5-dev qtbase5-dev-tools
    libssl-dev
    nginx rsync tar curl
    xvfb xauth x11vnc
    clang libclang-rt-14-dev
    python3 shellcheck  # the packaging tests, and shellcheck of every script
)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
