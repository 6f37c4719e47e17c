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
#   SANITIZE_STRESS        1: the stress on the test volume after the tests (1)
#   SANITIZE_STRESS_SECONDS  its mixed phase                 (10)
#   MOXFS_TEST_VOLUME      the volume                        (moxfstest)
#
# Then, against the real client library (GlusterFS's libgfapi, which the
# node loads at run time and which is not instrumented), the stress program
# (tests/stress) built the same way runs briefly on the test volume
# "moxfstest" (scripts/test-volume.sh start), in a directory of its own
# (SANITIZE_STRESS=0 leaves it out; SANITIZE_STRESS_SECONDS, 10, sets its
# length). Both kinds need libtirpc preloaded after the sanitizer's runtime:
# the sanitizers intercept the XDR calls, and when libtirpc arrives with the
# client library, after the runtime has resolved its interceptors, the
# interceptors call address 0 (TSan died with a SEGV at 0 on a GlusterFS
# thread before the first operation; ASan refuses to start).
#   address: leaks and memory errors anywhere in the process fail the run,
#            GlusterFS's own thread stacks included; lsan-gfapi.supp names
#            the client library's entry points whose allocations GlusterFS
#            never frees (glfs_new, glfs_init, a graph activated on its
#            thread), and each entry must be used by the libgfapi-only
#            program (tests/leakcheck/gfapi_only.c) under ASan too, which
#            proves it GlusterFS's. Full stacks (fast_unwind_on_malloc=0):
#            GlusterFS has no frame pointers, and a cut stack would match
#            no entry.
#   thread:  TSan tracks every intercepted call, GlusterFS's included
#            (ignore_noninstrumented_modules would hide the locks it takes
#            on our behalf, and makes TSan die when glfs_fini cancels a
#            GlusterFS thread inside an ignored call). GlusterFS's own
#            reports (both accesses by its code: it orders them with
#            atomics TSan cannot see) are listed, not failed; every other
#            report fails (scripts/tsan_triage.py says which is which).
#
#   scripts/sanitize.sh --stress-only KIND...   only the stress (its own
#                                                build: the library and the
#                                                stress program)
# Reports: in the unit suites every sanitizer stops the process at its first
# report (halt_on_error) with a non-zero exit, so CTest marks the test
# failed; the stress under TSan runs to its end and the triage judges every
# report (above).
# Suppressions are written below (write_suppressions), each entry only for a
# proven fault outside this library, with the reason beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${SANITIZE_BUILD_PREFIX:-$root/build-sanitize-}
jobs=${SANITIZE_JOBS:-2}
test_jobs=${SANITIZE_TEST_JOBS:-2}
exclude=${SANITIZE_EXCLUDE:-^(install_consumer|tools_cli_unit_test|tools_completion)$}
volume=${MOXFS_TEST_VOLUME:-moxfstest}

stress_only=0
if [ "${1:-}" = --stress-only ]; then
  stress_only=1
  shift
fi
stress=${SANITIZE_STRESS:-1}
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
  # The stress against the client library only: allocations made inside
  # these GlusterFS entry points that GlusterFS never frees. No allocation of
  # this library happens below them (the node calls them; they never call
  # back into it).
  cat >"$dir/lsan-gfapi.supp" <<'SUPP'
# glfs_new: the context (glusterfs_ctx_new, its id), its memory and iobuf
# pools and event pool stay after glfs_fini.
leak:glfs_new
# glfs_init: the client graph's translators (their memory accounting and
# private data) stay after glfs_fini.
leak:glfs_init
# The graph fetched from the volume-file server, activated on a GlusterFS
# thread (its translators' private data).
leak:glusterfs_graph_activate
SUPP
}

run_kind() {
  local kind=$1 build=$prefix$1 start=$SECONDS
  say "[$kind] configuring $build"
  cmake -S "$root" -B "$build" -DMOXFS_SANITIZE="$kind" -DMOXFS_BENCH=OFF -DMOXFS_TESTS=ON \
    -DMOXFS_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; return 1; }
  write_suppressions "$build"

  local stress_target=()
  [ "$stress" != 1 ] || stress_target=(moxfs_stress)
  if [ "$stress_only" = 1 ]; then
    cmake --build "$build" -j "$jobs" --target moxfs_stress
    say "[$kind] built in $((SECONDS - start))s"
    run_stress "$kind" "$build"
    return
  fi

  # The unit tests CTest knows, less the excluded ones; each is a target of
  # the same name (moxfs_test()).
  local tests=()
  mapfile -t tests < <(cd "$build" && ctest -N -L unit -E "$exclude" | sed -n 's/^ *Test *#[0-9]*: //p')
  if [ "${#tests[@]}" -eq 0 ]; then
    say "[$kind] no unit tests found"
    return 1
  fi
  say "[$kind] building ${#tests[@]} test binaries: ${tests[*]}"
  cmake --build "$build" -j "$jobs" --target "${tests[@]}" "${stress_target[@]}"
  say "[$kind] built in $((SECONDS - start))s"

  local rc=0 run_start=$SECONDS supp=$build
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
  [ "$stress" != 1 ] || run_stress "$kind" "$build" || rc=$?
  return $rc
}

# The sanitizer's runtime of KIND, then libtirpc: what the stress and the
# libgfapi-only program preload (see the head of this file).
preload_for() {  # KIND
  local runtime tirpc
  case "$1" in
    address) runtime=libasan.so ;;
    thread) runtime=libtsan.so ;;
  esac
  runtime=$(readlink -f "$(${CC:-gcc} -print-file-name="$runtime")")
  tirpc=$(ldconfig -p | awk '/libtirpc\.so\.3 .*x86-64/ { print $NF; exit }')
  [ -f "$runtime" ] || { say "[$1] no sanitizer runtime $runtime"; return 1; }
  [ -n "$tirpc" ] || { say "[$1] no libtirpc.so.3 to preload (libtirpc3)"; return 1; }
  echo "$runtime $tirpc"
}

# Every entry of lsan-gfapi.supp must be used by the client library alone
# (tests/leakcheck/gfapi_only.c built with ASan, run on the same volume):
# an entry it does not need would hide a leak that is not GlusterFS's.
prove_lsan_gfapi() {  # BUILD
  local build=$1 prog=$1/gfapi-only-asan log=$1/gfapi-only-asan.log rc=0 preload
  preload=$(preload_for address) || return 1
  ${CC:-gcc} -g -O1 -fsanitize=address -fno-omit-frame-pointer -Wall -Wextra -Werror -o "$prog" \
    "$root/tests/leakcheck/gfapi_only.c" -lgfapi -lpthread
  ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0" \
    LSAN_OPTIONS="suppressions=$build/lsan-gfapi.supp:print_suppressions=1" \
    LD_PRELOAD=$preload "$prog" "$volume" /moxfs_sanitize_gfapi_only >"$log" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { say "[address] the libgfapi-only program failed (exit $rc, log $log)"; return 1; }
  python3 - "$build/lsan-gfapi.supp" "$log" <<'PY'
import re, sys
entries = [l.strip() for l in open(sys.argv[1]) if l.strip() and not l.startswith("#")]
# LSan lists each used entry by its pattern, without the "leak:" kind.
table = open(sys.argv[2]).read().partition("Suppressions used:")[2]
used = {"leak:" + m.group(2): int(m.group(1)) for m in re.finditer(r"^\s*(\d+)\s+\d+\s+(\S+)\s*$", table, re.M)}
for e in entries:
    print(f"sanitize: [address] suppression {e}: used {used.get(e, 0)} time(s) by libgfapi alone")
missing = [e for e in entries if used.get(e, 0) == 0]
if not entries or missing:
    print("sanitize: [address] SUPPRESSIONS NOT REPRODUCED by libgfapi alone:", ", ".join(missing) or "none read")
    sys.exit(1)
PY
}

# The stress program of BUILD on the real test volume, under KIND.
run_stress() {  # KIND BUILD
  local kind=$1 build=$2 start=$SECONDS rc=0 log=$2.stress.log preload
  local secs=${SANITIZE_STRESS_SECONDS:-10}
  local args=(--volume "$volume" --seconds "$secs" --threads 4 --hang-seconds 120 --dir "/moxfs_sanitize_$kind")
  preload=$(preload_for "$kind") || return 1
  if [ "$kind" = address ]; then
    prove_lsan_gfapi "$build" || return 1
  fi
  say "[$kind] stress on volume $volume for ${secs}s against the real client library"
  (
    case "$kind" in
      thread)
        # history_size=7: the largest access history TSan keeps per thread
        # (4M accesses, ~0.4 GB for the stress). GlusterFS can free a dict
        # seconds after a host thread read it inside a waited call; with the
        # default history the read's stack was sometimes gone by then, and a
        # report with a lost stack cannot be judged GlusterFS's own.
        export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:report_signal_unsafe=0:history_size=7:suppressions=$build/tsan.supp"
        ;;
      address)
        export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:fast_unwind_on_malloc=0:suppressions=$build/asan.supp"
        export LSAN_OPTIONS="suppressions=$build/lsan-gfapi.supp:print_suppressions=0"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$build/ubsan.supp"
        ;;
    esac
    LD_PRELOAD=$preload "$build/tests/stress/moxfs_stress" "${args[@]}"
  ) >"$log" 2>&1 || rc=$?
  grep -E "^moxfs_stress: (operations|client-library|PASS|FAIL)|FAILURE|HANG|ERROR: (Address|Leak)Sanitizer|runtime error|SUMMARY: (Address|Leak|Undefined)" \
    "$log" | head -n 20 | sed "s/^/sanitize: [$kind stress] /"
  if [ "$kind" = thread ]; then
    # TSan's exit status 66 says only that it reported something; the
    # triage decides, and the stress must still have passed.
    local triage=0
    python3 "$root/scripts/tsan_triage.py" "$log" | sed "s/^/sanitize: [$kind stress] /" || triage=1
    if [ "$rc" -eq 66 ] && [ "$triage" -eq 0 ]; then rc=0; fi
    [ "$triage" -eq 0 ] || rc=1
  fi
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
