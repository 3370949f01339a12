#!/usr/bin/env bash
# Runs shellcheck on every shell script of the project: scripts/*.sh,
# bench/*.sh, the CI entry point and the release server. A missing shellcheck
# is a failure, not a skip: scripts/setup-debian.sh installs it.
#   tests/packaging/shellcheck_scripts.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: shellcheck_scripts.sh SOURCE_DIR}
cd "$source_dir"
if ! command -v shellcheck >/dev/null; then
    echo "FAIL: shellcheck is not installed; scripts/setup-debian.sh installs it (apt-get install shellcheck)" >&2
    exit 1
fi
shopt -s nullglob
scripts=(scripts/*.sh bench/*.sh .ci/run sim/release-server)
if [ ${#scripts[@]} -lt 5 ]; then
    echo "FAIL: only ${#scripts[@]} scripts found under $source_dir" >&2
    exit 1
fi
# -x follows the files a script sources (bench/release_setup.sh).
shellcheck -x "${scripts[@]}"
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p'): ${#scripts[@]} scripts clean"
