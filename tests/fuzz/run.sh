#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while.
#
#   tests/fuzz/run.sh                 # every target, 20 s each
#   tests/fuzz/run.sh 600 config      # one target for ten minutes
#
# Targets: config, name_value, snap_answer, readlines.
# Environment (all optional):
#   FUZZ_BUILD_DIR   build directory (<repo>/build-fuzz)
#   FUZZ_JOBS        parallel compile jobs (2)
#
# Each target starts from its saved inputs in tests/fuzz/corpus/<target>/
# and collects what it finds in <build>/corpus/<target>/. A crash, leak or
# sanitizer report stops that target; its input is copied into
# tests/fuzz/corpus/<target>/ (named crash-<hash>) so that the replay test of
# the ordinary build (fuzz_replay_<target>) runs it from then on, and the run
# fails. Commit that file together with the fix.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${FUZZ_BUILD_DIR:-$(cd "$here/../.." && pwd)/build-fuzz}
jobs=${FUZZ_JOBS:-2}
seconds=${1:-20}
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(config name_value snap_answer readlines)
case "$seconds" in ''|*[!0-9]*) echo "fuzz: seconds must be a number" >&2; exit 2 ;; esac

say() { echo "fuzz: $*"; }
for tool in clang clang++; do
  command -v "$tool" >/dev/null 2>&1 || { say "$tool not found (scripts/install-deps.sh installs it)"; exit 2; }
done

start=$SECONDS
cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"
say "built in $((SECONDS - start))s"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

max_len() {
  case "$1" in
    readlines) echo 131072 ;;
    config) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

failed=()
summary=()
for t in "${targets[@]}"; do
  [ -x "$build/fuzz_$t" ] || { say "no target $t"; failed+=("$t"); continue; }
  work=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$work" "$artifacts"
  log=$build/fuzz_$t.log
  say "[$t] fuzzing for ${seconds}s"
  rc=0
  (cd "$build" && "./fuzz_$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -rss_limit_mb=4096 \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$here/corpus/$t") >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(find "$work" -type f | wc -l)
  crashes=$(find "$artifacts" -type f | wc -l)
  summary+=("$t: executions ${execs:-?}, corpus ${found}, findings ${crashes}, exit ${rc}")
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed+=("$t")
    tail -n 60 "$log" >&2
    for a in "$artifacts"/*; do
      [ -f "$a" ] || continue
      dest="$here/corpus/$t/crash-$(sha1sum "$a" | cut -c1-16)"
      cp "$a" "$dest"
      say "[$t] finding saved as $dest"
    done
  fi
done

for line in "${summary[@]}"; do say "$line"; done
say "total ${SECONDS}s"
if [ "${#failed[@]}" -gt 0 ]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
