#!/usr/bin/env bash
# Runs the API benchmarks from a build directory:
#   bench/api/run.sh BUILD_DIR [seconds-per-case] [file-MiB]
# The volume part needs the test volume (scripts/test-volume.sh start); the
# tree part runs over the client-library test double built with the tests.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [seconds-per-case] [file-MiB]}
seconds=${2:-2}
mib=${3:-256}
"$build/bench/api/api_bench" volume "$seconds" "$mib"
echo
LD_LIBRARY_PATH="$build/tests/gfapi_double/full${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  "$build/bench/api/api_tree_bench" tree "$seconds"
