#!/usr/bin/env bash
# The whole test run on a fresh machine: install the packages, build, start
# the local GlusterFS test volume, run every test.
#   scripts/test.sh            # everything
#   BUILD_DIR=... scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=$(nproc)

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXFS_WERROR=ON
cmake --build "$build" -j "$jobs"
if [ -x "$root/scripts/test-volume.sh" ]; then
  bash "$root/scripts/test-volume.sh" start
fi
cd "$build"
ctest --output-on-failure -j "$jobs"
