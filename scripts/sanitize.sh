#!/usr/bin/env bash
# Builds the library with its unit and test-double suites under the
# sanitizers and runs them; any report fails the run.
#
#   scripts/sanitize.sh                 # address (ASan + UBSan), then thread
#   scripts/sanitize.sh address         # one kind only
#   scripts/sanitize.sh thread
#
# Each kind has its own build directory, $SANITIZE_BUILD_PREFIX<kind>
# (default <repo>/build-sanitize-), configured with -DMOXFS_SANITIZE=<kind>,
# without benchmarks, at -O1 -g, with compiler warnings not fatal (the
# instrumentation makes GCC report uninitialised values inside Boost that
# the ordinary build does not; that build keeps -Werror). Only the test binaries that carry the CTest
# label "unit" are built (and what they depend on: the library, the client
# library's test doubles, the stand-in allocators); tests that build
# something else themselves (install_consumer), need the command-line
# program's pieces (tools_cli_unit_test) or are no binary of their own but a
# script over the program (tools_completion) are left out, see
# SANITIZE_EXCLUDE.
#
# Environment (all optional):
#   SANITIZE_BUILD_PREFIX  build directory prefix      (<repo>/build-sanitize-)
#   SANITIZE_JOBS          parallel compile jobs       (2)
#   SANITIZE_TEST_JOBS     parallel tests              (2)
#   SANITIZE_EXCLUDE       CTest regex of unit tests not run
#                          (^(install_consumer|tools_cli_unit_test|tools_completion)$)
#
# By hand only for now (SANITIZE_STRESS=1), against the real client library
# (GlusterFS's libgfapi, which the node loads at run time and which is not
# instrumented): the stress program (tests/stress) built the same way runs
# briefly on the test volume "moxfstest" (scripts/test-volume.sh start), in
# a directory of its own. SANITIZE_STRESS_SECONDS (10) sets its length.
#   thread:  TSan with ignore_noninstrumented_modules=1 (accesses inside
#            GlusterFS's own code not tracked, its locks and threads still
#            are). Today the process dies at once with a SEGV at address 0
#            on a GlusterFS thread, before the first operation, so this is
#            not in CI. valgrind's Helgrind over the same stress (5 s, 2
#            threads) reports about 70 races: half inside GlusterFS (its
#            event threads read without locks), the rest in this library's
#            atomics (Boost's spinlock, shared_ptr counts, requests recycled
#            through the pool), which Helgrind cannot see through without
#            happens-before annotations in the spinlock and the pools: not
#            quiet honestly yet either.
#   address: ASan (+UBSan) with libtirpc preloaded (LD_PRELOAD): the client
#            library pulls libtirpc in after ASan has set up its
#            interceptors.
# Reports: every sanitizer stops the process at its first report
# (halt_on_error) with a non-zero exit, so CTest marks the test failed.
# Suppressions are written below (write_suppressions), each entry only for a
# proven fault outside this library, with the reason beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${SANITIZE_BUILD_PREFIX:-$root/build-sanitize-}
jobs=${SANITIZE_JOBS:-2}
test_jobs=${SANITIZE_TEST_JOBS:-2}
exclude=${SANITIZE_EXCLUDE:-^(install_consumer|tools_cli_unit_test|tools_completion)$}

kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(address thread)
for k in "${kinds[@]}"; do
  case "$k" in address|thread) ;; *) echo "sanitize: unknown kind '$k' (address|thread)" >&2; exit 2 ;; esac
done

say() { echo "sanitize: $*"; }

# Suppression files of one build directory. Only faults proven to lie in
# GlusterFS or other third-party code may go here, each with its reason.
write_suppressions() {
  local dir=$1
  cat >"$dir/asan.supp" <<'SUPP'
SUPP
  cat >"$dir/lsan.supp" <<'SUPP'
SUPP
  cat >"$dir/ubsan.supp" <<'SUPP'
SUPP
  cat >"$dir/tsan.supp" <<'SUPP'
SUPP
}

run_kind() {
  local kind=$1 build=$prefix$1 start=$SECONDS
  say "[$kind] configuring $build"
  cmake -S "$root" -B "$build" -DMOXFS_SANITIZE="$kind" -DMOXFS_BENCH=OFF -DMOXFS_TESTS=ON \
    -DMOXFS_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; return 1; }

  # The unit tests CTest knows, less the excluded ones; each is a target of
  # the same name (moxfs_test()).
  local tests=()
  mapfile -t tests < <(cd "$build" && ctest -N -L unit -E "$exclude" | sed -n 's/^ *Test *#[0-9]*: //p')
  if [ "${#tests[@]}" -eq 0 ]; then
    say "[$kind] no unit tests found"
    return 1
  fi
  say "[$kind] building ${#tests[@]} test binaries: ${tests[*]}"
  local stress_target=()
  [ "${SANITIZE_STRESS:-0}" != 1 ] || stress_target=(moxfs_stress)
  cmake --build "$build" -j "$jobs" --target "${tests[@]}" "${stress_target[@]}"
  say "[$kind] built in $((SECONDS - start))s"

  local rc=0 run_start=$SECONDS supp=$build
  write_suppressions "$build"
  (
    cd "$build"
    case "$kind" in
      address)
        export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:suppressions=$supp/asan.supp"
        export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
        ;;
      thread)
        export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0:suppressions=$supp/tsan.supp"
        ;;
    esac
    ctest --output-on-failure --no-tests=error -j "$test_jobs" -L unit -E "$exclude"
  ) || rc=$?
  say "[$kind] tests ran in $((SECONDS - run_start))s, exit $rc"
  [ "$rc" -eq 0 ] || return $rc
  [ "${SANITIZE_STRESS:-0}" != 1 ] || run_stress "$kind" "$build" || rc=$?
  return $rc
}

# The stress program of BUILD on the real test volume, under KIND.
run_stress() {  # KIND BUILD
  local kind=$1 build=$2 start=$SECONDS rc=0 log=$2.stress.log
  local secs=${SANITIZE_STRESS_SECONDS:-10} volume=${MOXFS_TEST_VOLUME:-moxfstest}
  local args=(--volume "$volume" --seconds "$secs" --threads 4 --hang-seconds 120 --dir "/moxfs_sanitize_$kind")
  say "[$kind] stress on volume $volume for ${secs}s against the real client library"
  (
    case "$kind" in
      thread)
        export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0:ignore_noninstrumented_modules=1:suppressions=$build/tsan.supp"
        "$build/tests/stress/moxfs_stress" "${args[@]}"
        ;;
      address)
        local tirpc
        tirpc=$(ldconfig -p | awk '/libtirpc\.so\.3 .*x86-64/ { print $NF; exit }')
        [ -n "$tirpc" ] || { say "[$kind] no libtirpc.so.3 to preload (libtirpc3)"; exit 1; }
        export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:suppressions=$build/asan.supp"
        export LSAN_OPTIONS="suppressions=$build/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$build/ubsan.supp"
        LD_PRELOAD=$tirpc "$build/tests/stress/moxfs_stress" "${args[@]}"
        ;;
    esac
  ) >"$log" 2>&1 || rc=$?
  grep -E "^moxfs_stress: (operations|PASS|FAIL)|FAILURE|HANG|WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|runtime error|SUMMARY" \
    "$log" | head -n 20 | sed "s/^/sanitize: [$kind stress] /"
  if [ "$rc" -eq 0 ] && ! grep -q '^moxfs_stress: PASS' "$log"; then
    say "[$kind] the stress printed no PASS"
    rc=1
  fi
  say "[$kind] stress ran in $((SECONDS - start))s, exit $rc (log $log)"
  return $rc
}

failed=()
for k in "${kinds[@]}"; do
  run_kind "$k" || failed+=("$k")
done
if [ "${#failed[@]}" -gt 0 ]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
say "all sanitizer runs clean: ${kinds[*]}"
