#!/usr/bin/env bash
# Faults put in on purpose, to show that the checks of scripts/leakcheck.sh,
# scripts/sanitize.sh's stress against the client library,
# scripts/fault-volumes.sh, the stress program and the lifetime and piece
# tests over the client-library double go red when what they guard breaks. By hand only, never in CI:
#
#   tests/injected/run.sh NAME...      run these faults
#   tests/injected/run.sh all          every fault, one after the other
#   tests/injected/run.sh --list       names and what each breaks
#
# For each NAME: a scratch git worktree of the committed HEAD (uncommitted
# changes are not in it) at <repo>/build-injected/src, NAME.patch applied
# there, only the targets the check needs built in <repo>/build-injected/build
# (the same paths every time, so that ccache serves every file the patch
# does not touch: the first build takes minutes on 2 cores, later ones
# seconds), only the check concerned run, which must fail AND print the
# expected reason: a check that fails for another reason proves nothing.
# The worktree is removed afterwards (MOXFS_INJECTED_KEEP=1 keeps it); the
# check's output stays in <repo>/build-injected/NAME.log.
#
# Exit status: 0 when every fault named went red for its reason; 1 when one
# passed or failed otherwise. Needs what the checks need (a running
# glusterd with the test volume, valgrind); the fault cases create their
# own volumes, so run this alone, as scripts/fault-volumes.sh says.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# NAME | what the fault breaks | build targets | check command (run in the
# scratch worktree) | text the check must print when it goes red (grep -E)
faults() {
  cat <<'EOF'
leakcheck-freed-read-buffer|A client-library thread writes into a read buffer the node already freed: no moxfs frame in the error's stack|moxfs_stress|bash scripts/leakcheck.sh $BUILD 5|MEMORY ERROR: InvalidWrite
leakcheck-lost-handle-record|The node loses a record (and the block it points to) per handle: definite and indirect leaks through the library|moxfs_stress|bash scripts/leakcheck.sh $BUILD 5|LEAK THROUGH THE LIBRARY: Leak_IndirectlyLost
leakcheck-growing-history|The node keeps every handle's name in a list nobody empties: still reachable, not a named process-lifetime object|moxfs_stress|bash scripts/leakcheck.sh $BUILD 5|STILL REACHABLE AND NOT A NAMED PROCESS-LIFETIME OBJECT
stress-handle-never-closed|close drops the record and the node reference but never closes the client-library handle: references balance, memcheck sees nothing|moxfs_stress|$BUILD/tests/stress/moxfs_stress --seconds 5 --threads 2 --dir /moxfs_injected_handles|FAILURE: client-library handles: [0-9]+ opened, [0-9]+ closed
volume-stop-fails|The volume stop fails (as with "another transaction is in progress")|moxfs_stress faults_unreachable_test|bash scripts/fault-volumes.sh $BUILD volume-stop|volume-stop: the stop failed
volume-stop-too-late|The volume is stopped only after the stress has ended|moxfs_stress faults_unreachable_test|bash scripts/fault-volumes.sh $BUILD volume-stop|the stress had already ended when the volume was to be stopped
volume-set-fails|A volume set step fails while creating the replica volume|moxfs_stress faults_unreachable_test|bash scripts/fault-volumes.sh $BUILD replica-kill|gluster volume set moxfs_fault3 cluster.no-such-option on: exit
replica-brick-not-killed|The brick "killed" keeps running|moxfs_stress faults_unreachable_test|MOXFS_TEST_WAIT=20 bash scripts/fault-volumes.sh $BUILD replica-kill|gave up waiting for brick .*/r2 offline in volume status
heal-query-fails|The heal query fails (it was read as 0 entries pending)|moxfs_stress faults_unreachable_test|MOXFS_FAULT_HEAL_SECONDS=20 bash scripts/fault-volumes.sh $BUILD replica-kill|gave up waiting for self-heal of moxfs_fault3 after 20s: last count 'query failed'
replica-nothing-compared|The replica comparison finds no file|moxfs_stress faults_unreachable_test|bash scripts/fault-volumes.sh $BUILD replica-kill|no file to compare
no-daemon-hides-nothing|The namespace does not hide the daemon's socket: the node reaches the volume|moxfs_stress faults_unreachable_test|bash scripts/fault-volumes.sh $BUILD no-daemon|no-daemon: exit [1-9]
no-daemon-slow-not-ready|The node says it is not ready only after about 7 s|moxfs_stress faults_unreachable_test|bash scripts/fault-volumes.sh $BUILD no-daemon|from init to the first not-ready answer
no-daemon-unshare-missing-on-ci|unshare is missing on CI|moxfs_stress faults_unreachable_test|CI=true bash scripts/fault-volumes.sh $BUILD no-daemon|unshare is missing \(util-linux\): on CI that is a failure
completion-thread-releases|A completion lets go of the request, file and tree on the client library's thread (glfs_close, glfs_fini, dlclose there)|api_lifetime_test gfapi_double_full|LD_LIBRARY_PATH=$BUILD/tests/gfapi_double/full $BUILD/tests/api/api_lifetime_test --gtest_filter=*Teardown*:*Drop*:*FileDropped*|on the completion thread
waited-call-in-callback|A waited call made from a completion callback waits for a completion only its own thread could deliver|api_lifetime_test gfapi_double_full|LD_LIBRARY_PATH=$BUILD/tests/gfapi_double/full timeout 60 $BUILD/tests/api/api_lifetime_test --gtest_filter=*Edeadlk*|never returned
unroutable-answer-dropped|An answer that finds no parent after reset_links is dropped and its caller waits for ever|api_lifetime_test gfapi_double_full|LD_LIBRARY_PATH=$BUILD/tests/gfapi_double/full timeout 120 $BUILD/tests/api/api_lifetime_test --gtest_filter=*ResetLinksDuringA*|never (returned|completed)
badinput-directory-write-counted|A write on a directory handle is handed to the client library, whose write-behind acknowledges it|badinput_volume_test|$BUILD/tests/badinput/badinput_volume_test --gtest_filter=BadObjects.*|a write on a directory handle answered a count
badinput-stat-false-success|stat answers success for a path the brick finds too long|badinput_volume_test|$BUILD/tests/badinput/badinput_volume_test --gtest_filter=BadPaths.*|stat: Success \(creat false
badinput-setxattr-false-success|setxattr answers success where the client library failed (no such path, name too long)|badinput_volume_test|$BUILD/tests/badinput/badinput_volume_test --gtest_filter=BadPaths.*|setxattr on a path stat does not find
ci-prerequisite-missing|On CI a test loses its prerequisite (jemalloc's static TLS) and skips|mem_test|cd $BUILD && CI=true ctest -R '^mem_test$' --output-on-failure|skipped with CI=true
suite-directory-missing|A named test suite directory loses its CMakeLists.txt|-|cmake -S . -B $BUILD-configure-only|test suite directory tests/scsi \(or its CMakeLists.txt\) is missing
tools-target-missing-on-ci|The tool's target is missing on CI: its tests would not be built|-|CI=true cmake -S . -B $BUILD-configure-only|the moxfs_cli target is missing
walk-vanished-not-reported|The walk drops a directory it cannot open without a word (one removed during the walk)|api_scan_test|$BUILD/tests/api/api_scan_test --gtest_filter=ApiWalk.Vanished*|FAILED.*ApiWalk.VanishedDirectoryIsReportedAndTheWalkGoesOn
walk-follows-links|The walk enters symbolic links that lead to directories (a link to ".." makes it endless)|api_scan_test|MOXFS_TEST_WATCHDOG=60 $BUILD/tests/api/api_scan_test --gtest_filter=ApiScan.LinksAreListed*|WATCHDOG: .*LinksAreListedAsLinksAndNotFollowed|FAILED.*LinksAreListedAsLinksAndNotFollowed
no-pieces|Reads and writes go to the client library in one call whatever their length (1 GiB writes refused or dropped, big reads ENOMEM)|gfapi_pieces_test gfapi_double_full|LD_LIBRARY_PATH=$BUILD/tests/gfapi_double/full $BUILD/tests/gfapi/gfapi_pieces_test --gtest_filter=*Writes*:*Reads*|FAILED
tsan-stress-race|The node bumps a plain counter from every submitting thread and from the completions: a race in the library beside GlusterFS's own TSan reports|-|SANITIZE_BUILD_PREFIX=$BUILD-san- bash scripts/sanitize.sh --stress-only thread|REPORT OUTSIDE GLUSTERFS \(data race\)
asan-stress-freed-read-buffer|A client-library thread writes into a read buffer the node already freed, under ASan against the real client library|-|SANITIZE_BUILD_PREFIX=$BUILD-san- bash scripts/sanitize.sh --stress-only address|ERROR: AddressSanitizer: heap-use-after-free
asan-stress-lost-handle-record|The node loses a record (and the block it points to) per handle, under ASan against the real client library|-|SANITIZE_BUILD_PREFIX=$BUILD-san- bash scripts/sanitize.sh --stress-only address|ERROR: LeakSanitizer: detected memory leaks
asan-suppression-not-gluster|A leak suppression that matches the GlusterFS node (gfapi_iopx), which libgfapi alone never uses|-|SANITIZE_BUILD_PREFIX=$BUILD-san- bash scripts/sanitize.sh --stress-only address|SUPPRESSIONS NOT REPRODUCED by libgfapi alone: leak:gfapi_iopx
ipv6-probe-ipv4-only|The readiness probe resolves servers for IPv4 only: a server named by an IPv6 address is never reached|api_servers_test|$BUILD/tests/api/api_servers_test --gtest_filter=Servers.AnIPv6*|FAILED.*Servers.AnIPv6AddressInBrackets
direct-chain-nests|Under direct calls a call made from a callback that a direct call completes runs nested: a 100 000-link chain overflows the stack|api_direct_test gfapi_double_full|LD_LIBRARY_PATH=$BUILD/tests/gfapi_double/full $BUILD/tests/api/api_direct_test --gtest_filter=*Chained*; s=$?; echo "ended with status $s"; exit $s|ended with status 139
callback-drops-on-completion-thread|A file or a tree whose last reference a host's callback drops is closed or finalised on the client library's thread|api_lifetime_test gfapi_double_full|LD_LIBRARY_PATH=$BUILD/tests/gfapi_double/full $BUILD/tests/api/api_lifetime_test --gtest_filter=*InsideACallback*|on the completion thread
callback-waits-for-teardown|A file dropped in a host's callback is handed over, but the callback's thread waits for the release thread to close it|api_lifetime_test gfapi_double_full|LD_LIBRARY_PATH=$BUILD/tests/gfapi_double/full $BUILD/tests/api/api_lifetime_test --gtest_filter=*InsideACallback*|the completion thread waited for the teardown
fork-child-without-release-thread|A forked child inherits the release thread's state (started, no thread; the queue's mutex possibly held)|release_thread_test|$BUILD/tests/core/release_thread_test --gtest_filter=*Fork*|not dropped by a thread of its own|hung
fork-child-uses-parents-tree|A forked child calls the client library through the parent's volume instance, whose threads it does not have|api_exit_test api_exit_row|$BUILD/tests/api/api_exit_test --gtest_filter=Fork*|still ran after 60 s
exit-waits-for-own-request|The API's destructor, run by exit() inside a callback, waits for the request the exiting thread holds|api_exit_test api_exit_row|$BUILD/tests/api/api_exit_test --gtest_filter=Exit*|still ran 120 s after its callback called exit
EOF
}

if [ $# -eq 0 ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
if [ "$1" = --list ]; then
  faults | awk -F'|' '{ printf "%-32s %s\n", $1, $2 }'
  exit 0
fi
names=("$@")
[ "$1" != all ] || mapfile -t names < <(faults | cut -d'|' -f1)

# One run at a time: every run uses the same worktree and build directory.
mkdir -p "$root/build-injected"
exec 9>"$root/build-injected/lock"
flock -n 9 || { echo "injected: another run of $0 is going on (build-injected/lock)" >&2; exit 2; }

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

run_one() {  # NAME
  local name=$1 line what targets check expect wt rc=0 t=$SECONDS
  line=$(faults | awk -F'|' -v n="$name" '$1 == n') || true
  [ -n "$line" ] || { echo "injected: unknown fault '$name' (--list)" >&2; return 1; }
  IFS='|' read -r _ what targets check expect <<<"$line"
  [ -f "$here/$name.patch" ] || { echo "injected: no $here/$name.patch" >&2; return 1; }
  echo "injected: === $name: $what"
  wt=$root/build-injected/src
  local build=$root/build-injected/build log=$root/build-injected/$name.log
  git -C "$root" worktree remove --force "$wt" 2>/dev/null || rm -rf -- "$wt"
  git -C "$root" worktree add -q --detach "$wt" HEAD
  # A patch that no longer applies would leave the check to run without its
  # fault, and pass: that is a broken fault, not an unnoticed one.
  if ! git -C "$wt" apply "$here/$name.patch"; then
    echo "injected: === $name: the patch does not apply to HEAD any more: make it again"
    git -C "$root" worktree remove --force "$wt"
    return 1
  fi
  git -C "$wt" diff --stat | sed 's/^/injected:   /'
  # Configure and build only what the check needs ("-": nothing, the check
  # is the configure step itself, in a directory of its own).
  rm -rf -- "$build-configure-only"
  if [ "$targets" != "-" ]; then
    cmake -S "$wt" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXFS_WERROR=ON "${launcher[@]}" >"$log" 2>&1 ||
      { echo "injected: $name: configure failed (see $log)"; return 1; }
    # shellcheck disable=SC2086
    cmake --build "$build" -j 2 --target $targets >>"$log" 2>&1 ||
      { echo "injected: $name: build failed (see $log)"; return 1; }
  fi
  echo "injected:   built $targets ($((SECONDS - t))s); running: $check"
  (cd "$wt" && BUILD=$build bash -c "$check") >"$log" 2>&1 || rc=$?
  sed 's/^/injected:   | /' "$log" | tail -n 25
  local verdict
  if [ "$rc" -eq 0 ]; then
    verdict="PASSED, the fault went unnoticed"
  elif grep -Eq -- "$expect" "$log"; then
    verdict="RED as expected (exit $rc; said: $(grep -Eo -m1 -- "$expect" "$log"))"
  else
    verdict="failed (exit $rc) but not for the expected reason /$expect/"
  fi
  echo "injected: === $name: $verdict ($((SECONDS - t))s)"
  if [ "${MOXFS_INJECTED_KEEP:-0}" != 1 ]; then
    git -C "$root" worktree remove --force "$wt"
  fi
  [[ $verdict == RED* ]]
}

bad=()
for n in "${names[@]}"; do
  run_one "$n" || bad+=("$n")
done
if [ "${#bad[@]}" -gt 0 ]; then
  echo "injected: NOT RED as expected: ${bad[*]}"
  exit 1
fi
echo "injected: every fault went red for its reason: ${names[*]}"
