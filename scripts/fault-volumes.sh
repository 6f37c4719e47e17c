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
#                  open: errors, no hang, clean teardown.
#   no-daemon      the node initialised while glusterd cannot be reached: not
#                  ready, every operation EIO at once, clean teardown. The
#                  daemon keeps running for everybody else: the test runs in
#                  a private mount namespace in which the daemon's socket is
#                  covered (unshare -m), which is exactly what a client sees
#                  of a daemon that is not running.
#
#   scripts/fault-volumes.sh [BUILD_DIR] [case...]     (default: <repo>/build, all cases)
#
# Needs: a running glusterd (scripts/test-volume.sh start), the build's
# tests/stress/moxfs_stress and tests/faults/faults_unreachable_test.
# Creates, uses and deletes the volumes moxfs_fault1 and moxfs_fault3 with
# bricks below $MOXFS_FAULT_SCRATCH (/var/tmp/moxfs-faults); kills only the
# brick processes of those volumes. Run it alone: it stops and deletes its
# volumes and starts glusterd-managed brick processes.
#
# Environment: MOXFS_FAULT_SECONDS (stress time per case, 30),
#              MOXFS_FAULT_THREADS (stress threads, 4), MOXFS_TEST_WAIT (60),
#              MOXFS_FAULT_WRITE_BEHIND (off; "on" keeps GlusterFS's
#              write-behind on the brick-kill volume, see case_brick_kill).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ -d "$1" ]; then
  build=$(cd "$1" && pwd)
  shift
fi
cases=("$@")
[ "${#cases[@]}" -gt 0 ] || cases=(brick-kill replica-kill volume-stop no-daemon)
SCRATCH=${MOXFS_FAULT_SCRATCH:-/var/tmp/moxfs-faults}
SECS=${MOXFS_FAULT_SECONDS:-30}
THREADS=${MOXFS_FAULT_THREADS:-4}
WAIT=${MOXFS_TEST_WAIT:-60}
WRITE_BEHIND=${MOXFS_FAULT_WRITE_BEHIND:-off}
HOST=$(hostname)
STRESS=$build/tests/stress/moxfs_stress
UNREACHABLE=$build/tests/faults/faults_unreachable_test
LOGS=$SCRATCH/logs

case "$SCRATCH" in /?*) ;; *) echo "fault-volumes: MOXFS_FAULT_SCRATCH must be absolute" >&2; exit 2 ;; esac

say() { echo "fault-volumes: $*"; }
die() { echo "fault-volumes: error: $*" >&2; exit 1; }
g() { timeout "$WAIT" gluster --mode=script "$@"; }

for c in "${cases[@]}"; do
  case "$c" in brick-kill|replica-kill|volume-stop|no-daemon) ;; *) die "unknown case '$c'" ;; esac
done
[ -x "$STRESS" ] || die "$STRESS not built"
[ -x "$UNREACHABLE" ] || die "$UNREACHABLE not built"
timeout 15 gluster --mode=script volume info >/dev/null 2>&1 || die "glusterd does not answer (scripts/test-volume.sh start)"
mkdir -p "$SCRATCH/bricks" "$LOGS"

# ---- volumes ----

brick_dir() { echo "$SCRATCH/bricks/$1"; }

delete_volume() {  # VOL
  if g volume info "$1" >/dev/null 2>&1; then
    g volume stop "$1" force >/dev/null 2>&1 || true
    g volume delete "$1" >/dev/null || die "cannot delete volume $1"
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

create_volume() {  # VOL REPLICA brick-name...
  local vol=$1 replica=$2
  shift 2
  delete_volume "$vol"
  wipe "$@"
  local specs=() b
  for b in "$@"; do specs+=("$HOST:$(brick_dir "$b")"); done
  if [ "$replica" -gt 1 ]; then
    g volume create "$vol" replica "$replica" "${specs[@]}" force >/dev/null
  else
    g volume create "$vol" "${specs[@]}" force >/dev/null
  fi
  # A dead brick is noticed at once (the connection is reset); the ping
  # timeout only bounds a brick that stops answering without closing.
  g volume set "$vol" network.ping-timeout 10 >/dev/null
  local i
  for ((i = 0; i + 1 < ${#volume_options[@]}; i += 2)); do
    g volume set "$vol" "${volume_options[i]}" "${volume_options[i + 1]}" >/dev/null
  done
  volume_options=()
  g volume start "$vol" >/dev/null
  wait_for "$WAIT" "volume $vol has $# bricks online" bricks_online "$vol" "$#"
}

kill_brick() {  # VOL BRICK-NAME: SIGKILL, like a crash
  local path pid
  path=$(brick_dir "$2")
  pid=$(brick_pids "$1" | awk -v p="$path" '$1 == p { print $2 }')
  [ -n "$pid" ] || die "no process for brick $path"
  kill -KILL "$pid"
  say "killed brick $path (pid $pid)"
}

restart_bricks() {  # VOL COUNT
  g volume start "$1" force >/dev/null
  wait_for "$WAIT" "volume $1 has $2 bricks online again" bricks_online "$1" "$2"
}

# Runs the stress in the background; its output goes to $LOGS/<case>.log.
stress_pid=""
start_stress() {  # CASE VOL extra-args...
  local name=$1 vol=$2
  shift 2
  "$STRESS" --volume "$vol" --seconds "$SECS" --threads "$THREADS" --report-every 5 --dir /moxfs_fault_stress "$@" \
    >"$LOGS/$name.log" 2>&1 &
  stress_pid=$!
}

finish_stress() {  # CASE: waits; prints the summary; returns the exit status
  local rc=0
  wait "$stress_pid" || rc=$?
  stress_pid=""
  grep -E "^moxfs_stress: (operations|bytes|asynchronous|outstanding|volume errors|PASS|FAIL)|FAILURE|HANG" \
    "$LOGS/$1.log" | sed "s/^/  [$1] /" | head -n 40
  return $rc
}

stop_stress_on_exit() {
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null || true
}
trap stop_stress_on_exit EXIT

errors_in() { sed -n 's/^moxfs_stress: volume errors \([0-9]*\).*/\1/p' "$LOGS/$1.log"; }

# ---- cases ----

case_brick_kill() {
  # GlusterFS 10.3's write-behind now and then never completes one
  # asynchronous read or write that was in flight when the brick died (seen
  # in 3 of 7 runs with it on, none in 4 with it off; the stack shows the
  # caller waiting on a completion the client library never delivers), and
  # the stress's watchdog then reports a hang. Off by default here, so that
  # this case tests what the library controls; MOXFS_FAULT_WRITE_BEHIND=on
  # reproduces it.
  volume_options=(performance.write-behind "$WRITE_BEHIND")
  create_volume moxfs_fault1 1 f1
  start_stress brick-kill moxfs_fault1 --faults --strict-verify --hang-seconds 90
  sleep $((SECS / 3))
  kill_brick moxfs_fault1 f1
  sleep $((SECS / 4))
  restart_bricks moxfs_fault1 1
  local rc=0
  finish_stress brick-kill || rc=$?
  local errs
  errs=$(errors_in brick-kill)
  say "brick-kill: exit $rc, operations failed by the dead brick: ${errs:-?}"
  [ "$rc" -eq 0 ] || return 1
  [ "${errs:-0}" -gt 0 ] || { say "brick-kill: the dead brick failed no operation: the fault did not hit"; return 1; }
}

case_volume_stop() {
  create_volume moxfs_fault1 1 f1
  start_stress volume-stop moxfs_fault1 --faults --hang-seconds 120
  sleep $((SECS / 3))
  g volume stop moxfs_fault1 force >/dev/null
  say "stopped volume moxfs_fault1 under the stress"
  local rc=0
  finish_stress volume-stop || rc=$?
  say "volume-stop: exit $rc, operations failed: $(errors_in volume-stop)"
  delete_volume moxfs_fault1
  wipe f1
  [ "$rc" -eq 0 ]
}

heal_pending() {  # VOL: entries still to heal, summed over the bricks
  g volume heal "$1" info 2>/dev/null | sed -n 's/^Number of entries: *//p' | awk '{ s += $1 } END { print s + 0 }'
}

# Waits up to SECONDS for VOL's self-heal to finish, asking the self-heal
# daemon to crawl again every 15 s: its own crawl comes only every
# heal-timeout, and one crawl can leave an entry that a later one heals.
# On giving up, what the daemon still lists goes to $LOGS/CASE-heal.log.
wait_for_heal() {  # VOL SECONDS CASE
  local vol=$1 limit=$2 start=$SECONDS pending=-1 last_kick=-100
  while :; do
    pending=$(heal_pending "$vol")
    [ "$pending" -eq 0 ] && { say "self-heal of $vol done (after $((SECONDS - start))s)"; return 0; }
    (( SECONDS - start < limit )) || break
    if (( SECONDS - last_kick >= 15 )); then
      g volume heal "$vol" >/dev/null 2>&1 || true
      last_kick=$SECONDS
    fi
    sleep 1
  done
  g volume heal "$vol" info >"$LOGS/$3-heal.log" 2>&1 || true
  say "gave up waiting for self-heal of $vol after ${limit}s: $pending entries pending (listed in $LOGS/$3-heal.log)"
  return 1
}

case_replica_kill() {
  # Entry heal by directory listing, not GlusterFS 10.3's default granular
  # entry heal (an index of names per directory): in one CI run the daemon
  # kept a queued name of a file the stress had created and removed, its
  # lookup of that name failed with EINVAL on every brick on every try, and
  # the volume never reported healed. Listing-based heal queues no names.
  volume_options=(cluster.granular-entry-heal off)
  create_volume moxfs_fault3 3 r1 r2 r3
  start_stress replica-kill moxfs_fault3 --keep --hang-seconds 90
  sleep $((SECS / 3))
  kill_brick moxfs_fault3 r2
  sleep $((SECS / 3))
  restart_bricks moxfs_fault3 3
  local rc=0
  finish_stress replica-kill || rc=$?
  say "replica-kill: stress exit $rc"
  [ "$rc" -eq 0 ] || return 1
  wait_for_heal moxfs_fault3 300 replica-kill || return 1
  # The bricks hold the same files with the same bytes.
  local b1 dir files=0 bytes=0 differ=0 f rel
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
    [ "$(find "$(brick_dir $dir)/moxfs_fault_stress" -type f | wc -l)" -eq "$files" ] ||
      { say "brick $dir holds another number of files"; differ=$((differ + 1)); }
  done
  say "replica-kill: $files files ($bytes bytes) compared across 3 bricks after heal, $differ differences"
  delete_volume moxfs_fault3
  wipe r1 r2 r3
  [ "$differ" -eq 0 ]
}

case_no_daemon() {
  command -v unshare >/dev/null 2>&1 || { say "no unshare: cannot hide the daemon; skipped"; return 0; }
  local rc=0
  # /var/run is /run here; the socket is covered by /dev/null in the new
  # namespace only, and the volume has no volume file of its own, so the
  # node must go through the daemon and finds none.
  MOXFS_FAULT_VOLUME=moxfs_fault_none unshare -m --propagation private \
    sh -c 'mount --bind /dev/null /run/glusterd.socket && exec "$0"' "$UNREACHABLE" \
    >"$LOGS/no-daemon.log" 2>&1 || rc=$?
  grep -E "^unreachable:|PASSED|FAILED|Failure" "$LOGS/no-daemon.log" | sed 's/^/  [no-daemon] /' | head -n 30
  say "no-daemon: exit $rc"
  [ "$rc" -eq 0 ]
}

failed=()
for c in "${cases[@]}"; do
  t=$SECONDS
  say "=== $c"
  if "case_${c//-/_}"; then
    say "=== $c: passed ($((SECONDS - t))s)"
  else
    say "=== $c: FAILED ($((SECONDS - t))s; log in $LOGS)"
    failed+=("$c")
  fi
done
# Leave no fault volume behind.
delete_volume moxfs_fault1
delete_volume moxfs_fault3
wipe f1 r1 r2 r3
if [ "${#failed[@]}" -gt 0 ]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi
say "all fault cases passed: ${cases[*]}"
