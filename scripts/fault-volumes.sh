#!/usr/bin/env bash
# GlusterFS faults under load, each on volumes of its own (never the shared
# test volume "moxfstest", never the daemon itself):
#
#   brick-kill     single-brick volume, its brick process killed in the
#                  middle of a stress run and started again: every operation
#                  in flight completes (with an error), nothing hangs, the
#                  read-back after the restart sees no error and no foreign
#                  data, the books balance.
#   replica-kill   replica-3 volume (three bricks on this machine), one brick
#                  killed in the middle of a stress run and brought back: no
#                  error reaches the caller, every block reads back; after
#                  self-heal the three bricks hold identical files.
#   volume-stop    single-brick volume stopped while the stress has files
#                  open, then started again: errors, no hang, clean teardown.
#   no-daemon      the node initialised while glusterd cannot be reached: not
#                  ready within 5 s, every operation EIO at once, clean
#                  teardown. The daemon keeps running for everybody else: the
#                  test runs in a private mount namespace in which the
#                  daemon's socket is covered (unshare -m), which is exactly
#                  what a client sees of a daemon that is not running.
#
# Volume kinds (no fault; named explicitly, not in the default list; CI runs
# them through scripts/test.sh with their bricks below /var/tmp/moxfs-test):
#
#   defaults       single-brick volume with GlusterFS's default client
#                  caching (write-behind, md-cache, quick-read, open-behind as
#                  GlusterFS ships them; the shared test volume turns
#                  stat-prefetch off) under the verified stress, then
#                  tests/api/api_caching_test (fstat after acknowledged
#                  writes and a read or fsetxattr on the same handle).
#   distributed    four bricks, plain distribution, under the verified stress
#                  (every brick must hold some of its files); then the
#                  collect-file split (utils_collect_test) and the tool's put
#                  and get round trip on it.
#   dispersed      disperse 3, redundancy 1 (2 + 1) under the verified
#                  stress; every brick must hold a fragment of every file.
#
# Each case proves that its fault happened, or fails: the brick killed is
# offline in `volume status` and the stress was still running when it died
# and when it came back; the volume stopped (exit 0, `volume info` says
# Stopped) under the running stress; errors reached the caller between the
# fault and the repair where they must (brick-kill, volume-stop; counted by
# the stress between two marks this script sets with SIGUSR1), none where
# they must not (replica-kill); the self-heal ends with every brick
# connected and 0 entries (a query that fails is not 0); more than 0 files
# were compared across the replicas; no-daemon names the shared test volume
# inside the namespace, and the same binary connects to it outside it. Each
# case runs in a subshell with `set -e` on and an ERR trap, so that no set-up
# step (volume create, volume set, brick restart, heal query) can fail
# silently.
#
#   scripts/fault-volumes.sh [BUILD_DIR] [case...]     (default: <repo>/build, all cases)
#
# Needs: a running glusterd (scripts/test-volume.sh start), the build's
# tests/stress/moxfs_stress, tests/faults/faults_unreachable_test and
# tests/api/api_caching_test.
# Creates, uses and deletes the volumes moxfs_fault1 and moxfs_fault3 with
# bricks below $MOXFS_FAULT_SCRATCH (/var/tmp/moxfs-faults); kills only the
# brick processes of those volumes. Run it alone: it stops and deletes its
# volumes and starts glusterd-managed brick processes.
#
# Environment: MOXFS_FAULT_SECONDS (stress time per case, 30),
#              MOXFS_FAULT_THREADS (stress threads, 4), MOXFS_TEST_WAIT (60),
#              MOXFS_FAULT_WRITE_BEHIND (off; "on" keeps GlusterFS's
#              write-behind on the brick-kill volume, see case_brick_kill),
#              MOXFS_FAULT_HEAL_SECONDS (300: wait for replica-kill's heal),
#              MOXFS_TEST_VOLUME (moxfstest: the volume no-daemon hides and,
#              as its control, reaches), CI (with "true" a missing unshare
#              fails no-daemon instead of skipping it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ -d "$1" ]; then
  build=$(cd "$1" && pwd)
  shift
fi
cases=("$@")
[ "${#cases[@]}" -gt 0 ] || cases=(brick-kill replica-kill volume-stop no-daemon)
# The volumes of the cases run, deleted at the end (never another's).
case_volumes() {  # CASE
  case "$1" in
    brick-kill|volume-stop) echo moxfs_fault1 ;;
    replica-kill) echo moxfs_fault3 ;;
    defaults) echo moxfs_kind_defaults ;;
    distributed) echo moxfs_kind_dist ;;
    dispersed) echo moxfs_kind_disp ;;
  esac
}
case_bricks() {  # CASE
  case "$1" in
    brick-kill|volume-stop) echo f1 ;;
    replica-kill) echo r1 r2 r3 ;;
    defaults) echo k1 ;;
    distributed) echo d1 d2 d3 d4 ;;
    dispersed) echo e1 e2 e3 ;;
  esac
}
SCRATCH=${MOXFS_FAULT_SCRATCH:-/var/tmp/moxfs-faults}
SECS=${MOXFS_FAULT_SECONDS:-30}
THREADS=${MOXFS_FAULT_THREADS:-4}
WAIT=${MOXFS_TEST_WAIT:-60}
WRITE_BEHIND=${MOXFS_FAULT_WRITE_BEHIND:-off}
HEAL_SECONDS=${MOXFS_FAULT_HEAL_SECONDS:-300}
TEST_VOLUME=${MOXFS_TEST_VOLUME:-moxfstest}
HOST=$(hostname)
STRESS=$build/tests/stress/moxfs_stress
UNREACHABLE=$build/tests/faults/faults_unreachable_test
CACHING=$build/tests/api/api_caching_test
LOGS=$SCRATCH/logs

case "$SCRATCH" in /?*) ;; *) echo "fault-volumes: MOXFS_FAULT_SCRATCH must be absolute" >&2; exit 2 ;; esac

say() { echo "fault-volumes: $*"; }
die() { echo "fault-volumes: error: $*" >&2; exit 1; }
g() { timeout "$WAIT" gluster --mode=script "$@"; }

# g for commands that change state: glusterd takes one transaction at a time
# for the whole machine (other people's scripts use it too), so "another
# transaction is in progress" or "locking failed" is retried, at most 5
# times, 3 s apart, each retry said. Any other failure is returned at once.
gc() {
  local out rc try
  for try in 1 2 3 4 5; do
    rc=0
    out=$(g "$@" 2>&1) || rc=$?
    if [ "$rc" -eq 0 ]; then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    case "$out" in
      *"nother transaction"*|*"ocking failed"*|*"ock on"*"held"*) say "gluster $*: busy (try $try of 5): $out"; sleep 3 ;;
      *) break ;;
    esac
  done
  printf 'fault-volumes: gluster %s: exit %s: %s\n' "$*" "$rc" "$out" >&2
  return "$rc"
}

for c in "${cases[@]}"; do
  case "$c" in brick-kill|replica-kill|volume-stop|no-daemon|defaults|distributed|dispersed) ;; *) die "unknown case '$c'" ;; esac
done
[ -x "$STRESS" ] || die "$STRESS not built"
[ -x "$UNREACHABLE" ] || die "$UNREACHABLE not built"
[ -x "$CACHING" ] || die "$CACHING not built"
timeout 15 gluster --mode=script volume info >/dev/null 2>&1 || die "glusterd does not answer (scripts/test-volume.sh start)"
mkdir -p "$SCRATCH/bricks" "$LOGS"

# ---- volumes ----

brick_dir() { echo "$SCRATCH/bricks/$1"; }

delete_volume() {  # VOL
  if g volume info "$1" >/dev/null 2>&1; then
    gc volume stop "$1" force >/dev/null 2>&1 || true
    gc volume delete "$1" >/dev/null || die "cannot delete volume $1"
  fi
}

wipe() {  # brick name...
  local b
  for b in "$@"; do
    case "$(brick_dir "$b")" in "$SCRATCH"/bricks/?*) rm -rf -- "$(brick_dir "$b")" ;; *) die "refusing to remove $b" ;; esac
  done
}

# Online bricks of VOL, one "path pid" per line.
brick_pids() {
  g volume status "$1" --xml 2>/dev/null | python3 -c '
import sys, xml.etree.ElementTree as et
root = et.fromstring(sys.stdin.read())
for n in root.iter("node"):
    path, pid, status = n.findtext("path"), n.findtext("pid"), n.findtext("status")
    if path and path.startswith("/") and status == "1" and pid and pid != "-1":
        print(path, pid)
'
}

bricks_online() {  # VOL COUNT
  [ "$(brick_pids "$1" | wc -l)" -eq "$2" ]
}

# True when `volume status` answers and lists brick PATH of VOL as offline.
# A query that fails proves nothing and is false.
brick_offline() {  # VOL PATH
  local xml
  xml=$(g volume status "$1" --xml 2>/dev/null) || return 1
  printf '%s' "$xml" | python3 -c '
import sys, xml.etree.ElementTree as et
path = sys.argv[1]
root = et.fromstring(sys.stdin.read())
if root.findtext("opRet") != "0":
    sys.exit(1)
states = [n.findtext("status") for n in root.iter("node") if n.findtext("path") == path]
sys.exit(0 if states == ["0"] else 1)
' "$2"
}

# True when `volume info` answers and says VOL is Stopped.
volume_stopped() {  # VOL
  g volume info "$1" 2>/dev/null | grep -qx "Status: Stopped"
}

wait_for() {  # SECONDS WHAT CMD...
  local limit=$1 what=$2 start=$SECONDS
  shift 2
  until "$@"; do
    (( SECONDS - start < limit )) || { say "gave up waiting for $what after ${limit}s"; return 1; }
    sleep 1
  done
  say "$what (after $((SECONDS - start))s)"
}

volume_options=()  # extra "key value" pairs for the next create_volume
volume_layout=()   # for the next create_volume, instead of "replica N" (e.g. disperse 3 redundancy 1)

create_volume() {  # VOL REPLICA brick-name...
  local vol=$1 replica=$2
  shift 2
  delete_volume "$vol"
  wipe "$@"
  local specs=() b
  for b in "$@"; do specs+=("$HOST:$(brick_dir "$b")"); done
  # Every step is checked here as well as by the cases' ERR trap: this
  # function must not return success with a volume half made.
  if [ "${#volume_layout[@]}" -gt 0 ]; then
    gc volume create "$vol" "${volume_layout[@]}" "${specs[@]}" force >/dev/null || return 1
    volume_layout=()
  elif [ "$replica" -gt 1 ]; then
    gc volume create "$vol" replica "$replica" "${specs[@]}" force >/dev/null || return 1
  else
    gc volume create "$vol" "${specs[@]}" force >/dev/null || return 1
  fi
  # A dead brick is noticed at once (the connection is reset); the ping
  # timeout only bounds a brick that stops answering without closing.
  gc volume set "$vol" network.ping-timeout 10 >/dev/null || return 1
  local i
  for ((i = 0; i + 1 < ${#volume_options[@]}; i += 2)); do
    gc volume set "$vol" "${volume_options[i]}" "${volume_options[i + 1]}" >/dev/null || return 1
  done
  volume_options=()
  gc volume start "$vol" >/dev/null || return 1
  wait_for "$WAIT" "volume $vol has $# bricks online" bricks_online "$vol" "$#" || return 1
}

# SIGKILL, like a crash, to the one process `volume status` gives for the
# brick (a brick of this script's own volumes), then waits until the daemon
# lists the brick offline: the fault is proven, not assumed.
kill_brick() {  # VOL BRICK-NAME
  local path pid
  path=$(brick_dir "$2")
  pid=$(brick_pids "$1" | awk -v p="$path" '$1 == p { print $2 }')
  [ -n "$pid" ] || { say "no process for brick $path"; return 1; }
  [ "$(wc -l <<<"$pid")" -eq 1 ] || { say "more than one process for brick $path: $pid"; return 1; }
  kill -KILL "$pid" || return 1
  say "killed brick $path (pid $pid)"
  wait_for "$WAIT" "brick $path offline in volume status" brick_offline "$1" "$path" || return 1
}

restart_bricks() {  # VOL COUNT
  gc volume start "$1" force >/dev/null || return 1
  wait_for "$WAIT" "volume $1 has $2 bricks online again" bricks_online "$1" "$2" || return 1
}

# The stress must still be running at each moment a case disturbs or repairs
# the volume; otherwise the case tested nothing.
stress_running() {  # WHAT
  kill -0 "$stress_pid" 2>/dev/null && return 0
  say "the stress had already ended $1: the fault tested nothing (raise MOXFS_FAULT_SECONDS)"
  return 1
}

# Sets a mark in the running stress (SIGUSR1): its volume errors are counted
# per window between marks. Window 1 lies between a case's two marks.
mark_stress() {  # WHAT
  stress_running "$1" || return 1
  kill -USR1 "$stress_pid"
  say "mark: $1"
}

# Runs the stress in the background; its output goes to $LOGS/<case>.log.
stress_pid=""
start_stress() {  # CASE VOL extra-args...
  local name=$1 vol=$2
  shift 2
  "$STRESS" --volume "$vol" --seconds "$SECS" --threads "$THREADS" --report-every 1 --dir /moxfs_fault_stress "$@" \
    >"$LOGS/$name.log" 2>&1 &
  stress_pid=$!
}

finish_stress() {  # CASE: waits; prints the summary; returns the exit status
  local rc=0
  wait "$stress_pid" || rc=$?
  stress_pid=""
  { grep -E "^moxfs_stress: (operations|bytes|asynchronous|outstanding|client-library|volume errors|marks|PASS|FAIL)|FAILURE|HANG" \
    "$LOGS/$1.log" || true; } | sed "s/^/  [$1] /" | head -n 40
  return $rc
}

stop_stress_on_exit() {
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null || true
}
trap stop_stress_on_exit EXIT

errors_in() { sed -n 's/^moxfs_stress: volume errors \([0-9]*\).*/\1/p' "$LOGS/$1.log"; }

# Volume errors the stress counted between its first and second mark;
# fails unless it reports exactly two marks.
errors_between_marks() {  # CASE
  local line
  line=$(grep -E '^moxfs_stress: marks [0-9]+; volume errors by mark window:' "$LOGS/$1.log") ||
    { say "$1: the stress reported no mark windows" >&2; return 1; }
  set -- "$1" $(sed 's/.*marks \([0-9]*\);.*window:\(.*\)/\1 \2/' <<<"$line")
  [ "$2" -eq 2 ] || { say "$1: the stress saw $2 marks, not 2" >&2; return 1; }
  echo "$4"
}

# ---- cases ----
# Each runs in a subshell with `set -e` and an ERR trap (see the end); they
# still check their own steps with `|| return 1` where the reason matters.

case_brick_kill() {
  # GlusterFS 10.3's write-behind now and then never completes one
  # asynchronous read or write that was in flight when the brick died (seen
  # in 3 of 7 runs with it on, none in 4 with it off; the stack shows the
  # caller waiting on a completion the client library never delivers), and
  # the stress's watchdog then reports a hang. Off by default here, so that
  # this case tests what the library controls; MOXFS_FAULT_WRITE_BEHIND=on
  # reproduces it.
  volume_options=(performance.write-behind "$WRITE_BEHIND")
  create_volume moxfs_fault1 1 f1 || return 1
  start_stress brick-kill moxfs_fault1 --faults --strict-verify --hang-seconds 90
  sleep $((SECS / 3))
  stress_running "when the brick was to be killed" || return 1
  kill_brick moxfs_fault1 f1 || return 1
  mark_stress "brick f1 offline" || return 1
  sleep $((SECS / 4))
  mark_stress "brick f1 about to restart" || return 1
  restart_bricks moxfs_fault1 1 || return 1
  local rc=0
  finish_stress brick-kill || rc=$?
  local errs window
  errs=$(errors_in brick-kill)
  window=$(errors_between_marks brick-kill) || return 1
  say "brick-kill: exit $rc, operations failed by the dead brick: ${errs:-?} (${window} while it was offline)"
  [ "$rc" -eq 0 ] || return 1
  [ "$window" -gt 0 ] || { say "brick-kill: no error reached the caller while the brick was offline: the fault did not hit"; return 1; }
}

case_volume_stop() {
  create_volume moxfs_fault1 1 f1 || return 1
  start_stress volume-stop moxfs_fault1 --faults --hang-seconds 120
  sleep $((SECS / 3))
  stress_running "when the volume was to be stopped" || return 1
  gc volume stop moxfs_fault1 force >/dev/null || { say "volume-stop: the stop failed"; return 1; }
  volume_stopped moxfs_fault1 || { say "volume-stop: volume info does not say Stopped after the stop"; return 1; }
  say "stopped volume moxfs_fault1 under the stress (volume info: Stopped)"
  mark_stress "volume stopped" || return 1
  sleep $((SECS / 4))
  mark_stress "volume about to start again" || return 1
  gc volume start moxfs_fault1 >/dev/null || { say "volume-stop: the start failed"; return 1; }
  wait_for "$WAIT" "volume moxfs_fault1 has 1 brick online again" bricks_online moxfs_fault1 1 || return 1
  local rc=0 window
  finish_stress volume-stop || rc=$?
  window=$(errors_between_marks volume-stop) || return 1
  say "volume-stop: exit $rc, operations failed: $(errors_in volume-stop) ($window while the volume was stopped)"
  [ "$rc" -eq 0 ] || return 1
  [ "$window" -gt 0 ] || { say "volume-stop: no error reached the caller while the volume was stopped"; return 1; }
  delete_volume moxfs_fault1
  wipe f1
}

# Checks one answer of `volume heal VOL info`: prints the entries summed over
# the bricks and succeeds only when the query itself succeeded and listed
# exactly COUNT bricks, each "Connected" with a number of entries. A query
# that fails, or a brick that is not connected ("Number of entries: -"),
# is not 0: it fails.
heal_pending() {  # VOL COUNT
  local out
  out=$(g volume heal "$1" info 2>&1) || { say "heal info $1 failed: $out" >&2; return 1; }
  printf '%s\n' "$out" | python3 "$root/scripts/heal_count.py" "$2"
}

# Waits up to SECONDS for VOL's self-heal to finish: every brick connected
# with 0 entries. Asks the self-heal daemon to crawl again every 15 s: its
# own crawl comes only every heal-timeout, and one crawl can leave an entry
# that a later one heals. On giving up, the last answer goes to
# $LOGS/CASE-heal.log.
wait_for_heal() {  # VOL COUNT SECONDS CASE
  local vol=$1 count=$2 limit=$3 start=$SECONDS pending last_kick=-100
  while :; do
    if pending=$(heal_pending "$vol" "$count") && [ "$pending" -eq 0 ]; then
      say "self-heal of $vol done: $count bricks connected, 0 entries (after $((SECONDS - start))s)"
      return 0
    fi
    (( SECONDS - start < limit )) || break
    if (( SECONDS - last_kick >= 15 )); then
      g volume heal "$vol" >/dev/null 2>&1 || say "asking $vol to heal failed (retried in 15 s)"
      last_kick=$SECONDS
    fi
    sleep 1
  done
  g volume heal "$vol" info >"$LOGS/$4-heal.log" 2>&1 || true
  say "gave up waiting for self-heal of $vol after ${limit}s: last count '${pending:-query failed}' (listed in $LOGS/$4-heal.log)"
  return 1
}

case_replica_kill() {
  # Entry heal by directory listing, not GlusterFS 10.3's default granular
  # entry heal (an index of names per directory): in one CI run the daemon
  # kept a queued name of a file the stress had created and removed, its
  # lookup of that name failed with EINVAL on every brick on every try, and
  # the volume never reported healed. Listing-based heal queues no names.
  # Stale names are removed, not parked in GlusterFS 10.3's anonymous-inode
  # directory: in one CI run of the three-server cluster, after such a heal
  # (brick log: gfid2path "File exists" on the parked file's handle, then
  # the parking directory's clean-up "unlink ... failed") one brick kept a
  # name the others did not have, with 0 entries left to heal.
  volume_options=(cluster.granular-entry-heal off cluster.use-anonymous-inode off)
  create_volume moxfs_fault3 3 r1 r2 r3 || return 1
  start_stress replica-kill moxfs_fault3 --keep --hang-seconds 90
  sleep $((SECS / 3))
  stress_running "when the brick was to be killed" || return 1
  kill_brick moxfs_fault3 r2 || return 1
  mark_stress "brick r2 offline" || return 1
  sleep $((SECS / 3))
  mark_stress "brick r2 about to restart" || return 1
  restart_bricks moxfs_fault3 3 || return 1
  local rc=0 window
  finish_stress replica-kill || rc=$?
  say "replica-kill: stress exit $rc"
  [ "$rc" -eq 0 ] || return 1
  # Without --faults any error already fails the stress; the window shows
  # the brick really was gone while the stress ran, with nothing reaching it.
  window=$(errors_between_marks replica-kill) || return 1
  [ "$window" -eq 0 ] || { say "replica-kill: $window errors reached the caller"; return 1; }
  wait_for_heal moxfs_fault3 3 "$HEAL_SECONDS" replica-kill || return 1
  # The bricks hold the same files with the same bytes.
  local b1 dir files=0 bytes=0 differ=0 f rel n
  b1=$(brick_dir r1)/moxfs_fault_stress
  [ -d "$b1" ] || { say "replica-kill: no stress directory on brick r1"; return 1; }
  while IFS= read -r -d '' f; do
    rel=${f#"$b1"/}
    files=$((files + 1))
    bytes=$((bytes + $(stat -c %s "$f")))
    for dir in r2 r3; do
      cmp -s "$f" "$(brick_dir $dir)/moxfs_fault_stress/$rel" || { say "differs on $dir: $rel"; differ=$((differ + 1)); }
    done
  done < <(find "$b1" -type f -print0)
  for dir in r2 r3; do
    n=$(find "$(brick_dir $dir)/moxfs_fault_stress" -type f | wc -l)
    [ "$n" -eq "$files" ] || { say "brick $dir holds $n files, r1 $files"; differ=$((differ + 1)); }
  done
  say "replica-kill: $files files ($bytes bytes) compared across 3 bricks after heal, $differ differences"
  [ "$files" -gt 0 ] || { say "replica-kill: no file to compare: the comparison proved nothing"; return 1; }
  [ "$differ" -eq 0 ] || return 1
  delete_volume moxfs_fault3
  wipe r1 r2 r3
}

# ---- volume kinds ----

# The verified stress (no --faults: any error fails it; every block is read
# back and checked) on VOL, keeping its directory for the brick checks.
kind_stress() {  # CASE VOL
  start_stress "$1" "$2" --keep --hang-seconds 90
  local rc=0
  finish_stress "$1" || rc=$?
  say "$1: stress exit $rc"
  [ "$rc" -eq 0 ] || return 1
  grep -q '^moxfs_stress: PASS' "$LOGS/$1.log" || { say "$1: the stress printed no PASS"; return 1; }
}

# Regular files below the stress directory of brick B (data files only:
# GlusterFS keeps its own below .glusterfs).
brick_files() {  # BRICK-NAME
  local d
  d=$(brick_dir "$1")/moxfs_fault_stress
  [ -d "$d" ] || { echo 0; return 0; }
  find "$d" -type f | wc -l
}

case_defaults() {
  create_volume moxfs_kind_defaults 1 k1 || return 1
  # Nothing set but the ping timeout: the client caching is GlusterFS's own.
  # Write-behind and stat-prefetch (md-cache) must be on, or the caching
  # test below proves nothing.
  local opt value
  for opt in performance.write-behind performance.stat-prefetch performance.quick-read performance.open-behind; do
    value=$(g volume get moxfs_kind_defaults "$opt" | awk -v o="$opt" '$1 == o { print $2 }')
    say "defaults: $opt = $value"
    case "$opt:$value" in
      performance.write-behind:on|performance.stat-prefetch:on|performance.quick-read:*|performance.open-behind:*) ;;
      *) say "defaults: $opt is '$value', not GlusterFS's default 'on'"; return 1 ;;
    esac
  done
  kind_stress defaults moxfs_kind_defaults || return 1
  # fstat after acknowledged writes and an operation on another region of
  # the file: under this caching it gave the size from before the writes.
  local rc=0
  MOXFS_TEST_VOLUME=moxfs_kind_defaults "$CACHING" >"$LOGS/defaults-caching.log" 2>&1 || rc=$?
  grep -E '^caching:|^\[  (PASSED|FAILED) |Failure$|instead of' "$LOGS/defaults-caching.log" |
    sed 's/^/  [caching] /' | head -n 20
  [ "$rc" -eq 0 ] || { say "defaults: the caching test failed (exit $rc)"; return 1; }
  grep -q '^\[  PASSED  \] 4 tests' "$LOGS/defaults-caching.log" ||
    { say "defaults: the caching test did not run its 4 rows"; return 1; }
  delete_volume moxfs_kind_defaults
  wipe k1
}

case_distributed() {
  create_volume moxfs_kind_dist 1 d1 d2 d3 d4 || return 1
  kind_stress distributed moxfs_kind_dist || return 1
  local b n total=0
  for b in d1 d2 d3 d4; do
    n=$(brick_files "$b")
    say "distributed: brick $b holds $n of the stress's files"
    [ "$n" -gt 0 ] || { say "distributed: brick $b holds none: nothing was distributed"; return 1; }
    total=$((total + n))
  done
  # The collect-file split on this volume (its 20000-file case stays on
  # the test volume: here it would only cost time).
  local rc=0
  MOXFS_TEST_VOLUME=moxfs_kind_dist "$build/tests/utils/utils_collect_test" \
    --gtest_filter='Split.*:Lines.*:-Split.TwentyThousandFiles' >"$LOGS/distributed-split.log" 2>&1 || rc=$?
  grep -E '^\[  (PASSED|FAILED) |Failure$' "$LOGS/distributed-split.log" | sed 's/^/  [split] /' | head -n 20
  [ "$rc" -eq 0 ] || { say "distributed: the split failed on the distributed volume (exit $rc)"; return 1; }
  # The tool's round trip: files of several sizes, under names that the
  # hash spreads over the bricks, put and got back byte for byte.
  local tool=$build/tools/moxfs work size
  work=$(mktemp -d /tmp/moxfs-kinds.XXXXXX)
  printf '[EventManager]\ndEVLOGDIR = %s\ndEVDEBUGLEVEL = 0\n' "$work" >"$work/registry.ini"
  "$tool" --registry "$work/registry.ini" --volume moxfs_kind_dist mkdir /roundtrip
  for size in 0 1 4095 1048577 9437184; do
    head -c "$size" /dev/urandom >"$work/in.$size"
    "$tool" --registry "$work/registry.ini" --volume moxfs_kind_dist put -q "$work/in.$size" "/roundtrip/f.$size"
    "$tool" --registry "$work/registry.ini" --volume moxfs_kind_dist get -q "/roundtrip/f.$size" "$work/out.$size"
    cmp "$work/in.$size" "$work/out.$size" || { say "distributed: round trip of $size bytes differs"; rm -rf "$work"; return 1; }
  done
  rm -rf "$work"
  say "distributed: $total stress files over 4 bricks, split passed, round trip of 5 sizes identical"
  delete_volume moxfs_kind_dist
  wipe d1 d2 d3 d4
}

case_dispersed() {
  volume_layout=(disperse 3 redundancy 1)
  create_volume moxfs_kind_disp 1 e1 e2 e3 || return 1
  kind_stress dispersed moxfs_kind_disp || return 1
  local b n first=""
  for b in e1 e2 e3; do
    n=$(brick_files "$b")
    say "dispersed: brick $b holds fragments of $n files"
    [ "$n" -gt 0 ] || { say "dispersed: brick $b holds nothing"; return 1; }
    [ -z "$first" ] || [ "$n" -eq "$first" ] || { say "dispersed: bricks hold $first and $n fragments"; return 1; }
    first=$n
  done
  delete_volume moxfs_kind_disp
  wipe e1 e2 e3
}

# The unreachable test's own lines, its verdict and each failure with the
# assertion's message.
gtest_summary() {  # LOG TAG
  awk '/Failure$/ { n = 3 } /^unreachable:|PASSED|FAILED|Failure$/ { print; next } n > 0 { print; n-- }' "$1" |
    sed "s/^/  [$2] /" | head -n 40
}

case_no_daemon() {
  if ! command -v unshare >/dev/null 2>&1; then
    if [ "${CI:-}" = true ]; then
      say "no-daemon: unshare is missing (util-linux): on CI that is a failure"
      return 1
    fi
    say "no-daemon: no unshare to hide the daemon (util-linux; a failure when CI=true)"
    return 77
  fi
  # Positive control: outside the namespace the same binary, naming the
  # same volume, connects to it. Without it a namespace that hid nothing
  # and a volume the daemon does not know would pass alike.
  local rc=0
  MOXFS_FAULT_VOLUME=$TEST_VOLUME "$UNREACHABLE" --gtest_also_run_disabled_tests \
    --gtest_filter='Unreachable.DISABLED_Control*' >"$LOGS/no-daemon-control.log" 2>&1 || rc=$?
  gtest_summary "$LOGS/no-daemon-control.log" control
  grep -q '^\[  PASSED  \] 1 test' "$LOGS/no-daemon-control.log" ||
    { say "no-daemon: control: the binary did not connect to $TEST_VOLUME outside the namespace (exit $rc)"; return 1; }
  # /var/run is /run here; the socket is covered by /dev/null in the new
  # namespace only. The volume exists and has no volume file of its own, so
  # the node must go through the daemon and finds none; it must say so
  # within 5 s (asserted by the binary).
  rc=0
  MOXFS_FAULT_VOLUME=$TEST_VOLUME unshare -m --propagation private \
    sh -c 'mount --bind /dev/null /run/glusterd.socket && exec "$0" --gtest_filter="Unreachable.*"' "$UNREACHABLE" \
    >"$LOGS/no-daemon.log" 2>&1 || rc=$?
  gtest_summary "$LOGS/no-daemon.log" no-daemon
  say "no-daemon: exit $rc"
  [ "$rc" -eq 0 ] || return 1
  grep -q '^\[  PASSED  \] 1 test' "$LOGS/no-daemon.log" || { say "no-daemon: the EIO test did not run and pass"; return 1; }
}

# Runs case NAME in a subshell with errexit on and an ERR trap naming the
# failed step: under `if` (or `||`) bash ignores `set -e` inside functions,
# which once let a failed `volume create` go unnoticed.
run_case() {  # NAME
  (
    set -eE
    trap 'case $BASH_COMMAND in return*) ;; *) say "step failed (exit $?) at line $LINENO: $BASH_COMMAND" ;; esac' ERR
    trap stop_stress_on_exit EXIT
    "case_${1//-/_}"
  )
}

failed=()
skipped=()
for c in "${cases[@]}"; do
  t=$SECONDS
  say "=== $c"
  # Not under `if` or `||`: that would switch errexit off in the subshell.
  set +e
  run_case "$c"
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then
    say "=== $c: passed ($((SECONDS - t))s)"
  elif [ "$rc" -eq 77 ]; then
    say "=== $c: SKIPPED, not passed"
    skipped+=("$c")
  else
    say "=== $c: FAILED ($((SECONDS - t))s; log in $LOGS)"
    failed+=("$c")
  fi
done
# Leave none of this run's volumes behind (only those of the cases run:
# another run may be using the others).
for c in "${cases[@]}"; do
  for v in $(case_volumes "$c"); do delete_volume "$v"; done
  # shellcheck disable=SC2046
  [ -z "$(case_bricks "$c")" ] || wipe $(case_bricks "$c")
done
if [ "${#failed[@]}" -gt 0 ]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
if [ "${#skipped[@]}" -gt 0 ]; then
  say "SKIPPED (by hand only; not passed): ${skipped[*]}"
fi
say "cases passed: $(( ${#cases[@]} - ${#skipped[@]} )) of ${#cases[@]}"
