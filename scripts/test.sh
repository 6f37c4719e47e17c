#!/usr/bin/env bash
# The whole test run on a fresh machine: install the packages, build, start
# the local GlusterFS test volume, run every test, then the checks that need
# builds or volumes of their own. Any failure or finding fails the run.
#   scripts/test.sh                      # everything (about 55 minutes on 2 cores)
#   BUILD_DIR=... scripts/test.sh
#   MOXFS_TEST_QUICK=1 scripts/test.sh   # the CTest suites only
#
# After the CTest suites (unit, test double, real volume, stress, bad input,
# fuzz corpus replay):
#   scripts/sanitize.sh          unit and test-double suites under ASan+UBSan, then TSan,
#                                each followed by the stress on the volume
#   tests/fuzz/run.sh 20         every libFuzzer target for 20 s
#   scripts/leakcheck.sh         valgrind memcheck of the stress run on the volume
#   scripts/fault-volumes.sh     brick killed, replica brick killed, volume
#                                stopped, daemon unreachable, under the stress
#   scripts/fault-volumes.sh ... defaults distributed dispersed
#                                volume kinds: default client caching (with
#                                the fstat-after-writes caching test), four
#                                bricks distributed, disperse 2 + 1
#   scripts/cluster.sh test short  three glusterd in namespaces, replica 3:
#                                stress and the tool through --server, a
#                                server killed, a link cut, the first
#                                server down (about 5 minutes)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=$(nproc)
start=$SECONDS
step() { echo "test: $* (at $((SECONDS - start))s)"; }

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXFS_WERROR=ON
cmake --build "$build" -j "$jobs"
bash "$root/scripts/test-volume.sh" start
step "CTest suites"
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs")
if [ "${MOXFS_TEST_QUICK:-0}" = 1 ]; then
  step "done (quick)"
  exit 0
fi

step "sanitizer builds"
bash "$root/scripts/sanitize.sh"
step "fuzzing"
bash "$root/tests/fuzz/run.sh" 20
step "memcheck"
bash "$root/scripts/leakcheck.sh" "$build" 10
step "GlusterFS faults"
MOXFS_FAULT_SECONDS=${MOXFS_FAULT_SECONDS:-15} bash "$root/scripts/fault-volumes.sh" "$build"
step "volume kinds"
MOXFS_FAULT_SCRATCH=/var/tmp/moxfs-test/kinds MOXFS_FAULT_SECONDS=${MOXFS_FAULT_SECONDS:-15} \
  bash "$root/scripts/fault-volumes.sh" "$build" defaults distributed dispersed
step "three-server cluster"
bash "$root/scripts/cluster.sh" test short "$build"
step "done"
