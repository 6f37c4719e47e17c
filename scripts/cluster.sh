#!/usr/bin/env bash
# A GlusterFS cluster of three servers on this machine, and a client that
# reaches it over tcp from a machine of its own, all in namespaces:
#
#   switch   a network namespace holding the bridge br0
#   s1 s2 s3 each a network, mount and PID namespace of its own with its own
#            address (10.231.77.1-3/24, on a veth pair to the bridge), its own
#            /run (sockets, pid files), /var/lib/glusterd (state),
#            /var/log/glusterfs (logs) and brick directory; one glusterd each,
#            probed into one trusted pool; the replica-3 volume "mcl" has one
#            brick on each
#   client   a network namespace (10.231.77.10/24) where the library runs,
#            naming the three servers (--server)
#
# Nothing of it is visible outside the namespaces: no address, route or
# mount on the host; the host's own glusterd and its volumes are never
# touched. Every process of the cluster is started inside a namespace whose
# first process (its init, a shell of this script) is recorded by pid, and
# found and stopped through that pid or its PID namespace, never by name.
#
#   scripts/cluster.sh up                  # build (tears down a previous one first); prints the set-up time
#   scripts/cluster.sh down                # tear everything down
#   scripts/cluster.sh status
#   scripts/cluster.sh client CMD...       # run CMD in the client namespace
#   scripts/cluster.sh test [short|full] [BUILD_DIR]
#                                          # up, every case, down (CI runs short)
#
# Cases of `test` (each proves its fault happened: the server's brick is
# offline in `volume status`, the link is down):
#   stress      the verified stress (tests/stress) through the three servers
#   roundtrip   the moxfs tool: put, get, compare, through the three servers
#   kill        one server's glusterd, brick and self-heal daemon killed under
#               the stress: no error reaches the caller; after the server
#               is back and the volume healed, the three bricks hold the same
#               files and bytes
#   cut         the same server's link cut instead (its veth down, ping
#               timeout 5 s): no error reaches the caller; the longest time
#               without a completion is printed
#   first-down  the first named server down before the tree is built: the
#               tree connects through the next; the round trip works, the
#               put's fsync among it (each round trip's profile shows it)
#
# Logs (namespaces, stress, each server's glusterd and bricks) stay in
# $MOXFS_CLUSTER_SCRATCH.logs after `down`, until the next `up`.
#
# Environment: MOXFS_CLUSTER_SCRATCH (/var/tmp/moxfs-cluster),
#   MOXFS_CLUSTER_SECONDS (stress time per case: short 20, full 120),
#   MOXFS_CLUSTER_THREADS (4), MOXFS_TEST_WAIT (60).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/scripts/cluster.sh
SCRATCH=${MOXFS_CLUSTER_SCRATCH:-/var/tmp/moxfs-cluster}
WAIT=${MOXFS_TEST_WAIT:-60}
THREADS=${MOXFS_CLUSTER_THREADS:-4}
NET=10.231.77
SERVERS=(s1 s2 s3)
VOL=mcl
BRICK=/srv/moxfs-brick   # inside each server's mount namespace
RUN=$SCRATCH/run         # init pids
SETUP_SECONDS=?
HEAL_SECONDS=300
LOGS=$SCRATCH.logs        # kept after `down`, for a look at a failed run; wiped by `up`

case "$SCRATCH" in /?*) ;; *) echo "cluster: MOXFS_CLUSTER_SCRATCH must be absolute" >&2; exit 2 ;; esac

say() { echo "cluster: $*"; }
die() { echo "cluster: error: $*" >&2; exit 1; }

addr_of() {  # NAME
  case "$1" in s1) echo "$NET.1" ;; s2) echo "$NET.2" ;; s3) echo "$NET.3" ;; client) echo "$NET.10" ;; esac
}

# ---- namespace inits ----

# The first process of a namespace set: prepares the server's own
# directories (servers only), then reaps orphans until it is killed. Its
# death ends every process of its PID namespace.
if [ "${1:-}" = _init ]; then
  name=$2
  if [ "$name" != switch ] && [ "$name" != client ]; then
    d=$SCRATCH/$name
    mount -t tmpfs "moxfs-cluster-$name-run" /run
    mkdir -p /run/gluster
    mount --bind "$d/state" /var/lib/glusterd
    mount --bind "$d/log" /var/log/glusterfs
    mkdir -p "$BRICK"
    mount --bind "$d/bricks" "$BRICK"
  fi
  trap 'exit 0' TERM
  while :; do
    sleep 3600 &
    wait $! || true
  done
fi

init_pid() { cat "$RUN/$1.pid" 2>/dev/null || true; }

# True when PID is the init this script started for NAME (a pid file can
# outlive its process, and the number be reused).
is_our_init() {  # NAME PID
  [ -n "$2" ] && [ -r "/proc/$2/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$2/cmdline" | grep -q "cluster.sh _init $1 "
}

in_ns() {  # NAME CMD...: run CMD in NAME's namespaces
  local name=$1 pid
  shift
  pid=$(init_pid "$name")
  is_our_init "$name" "$pid" || die "namespace $name is not up"
  case "$name" in
    switch|client) nsenter -t "$pid" -n -- "$@" ;;
    *) nsenter -t "$pid" -n -m -p -- "$@" ;;
  esac
}

start_ns() {  # NAME
  local name=$1 holder child i
  # The init is the child unshare forks; its pid is what nsenter needs.
  unshare --net --mount --pid --fork --mount-proc --propagation private -- bash "$self" _init "$name" " " \
    </dev/null >"$LOGS/ns-$name.log" 2>&1 &
  holder=$!
  for i in $(seq 50); do
    child=$(cat "/proc/$holder/task/$holder/children" 2>/dev/null | awk '{print $1}')
    if [ -n "$child" ] && is_our_init "$name" "$child"; then
      echo "$child" >"$RUN/$name.pid"
      return 0
    fi
    sleep 0.1
  done
  die "namespace $name did not start (see $LOGS/ns-$name.log)"
}

# Every process in NAME's PID namespace but its init.
ns_members() {  # NAME
  local pid ns p
  pid=$(init_pid "$1")
  is_our_init "$1" "$pid" || return 0
  ns=$(readlink "/proc/$pid/ns/pid")
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" != "$pid" ] || continue
    [ "$(readlink "/proc/$p/ns/pid" 2>/dev/null)" = "$ns" ] && echo "$p"
  done
  return 0
}

stop_ns() {  # NAME
  local pid
  pid=$(init_pid "$1")
  if is_our_init "$1" "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    local i
    for i in $(seq 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
  fi
  rm -f "$RUN/$1.pid"
}

# ---- the cluster ----

g() {  # SERVER gluster-args...: the gluster CLI of SERVER's glusterd
  local s=$1
  shift
  in_ns "$s" timeout "$WAIT" gluster --mode=script "$@"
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

glusterd_answers() { g "$1" volume info >/dev/null 2>&1; }

peers_connected() {  # SERVER COUNT
  [ "$(g "$1" peer status 2>/dev/null | grep -c 'State: Peer in Cluster (Connected)')" -eq "$2" ]
}

# Online bricks of the volume, "host:path pid" per line, as SERVER sees them.
brick_pids() {  # SERVER
  g "$1" volume status "$VOL" --xml 2>/dev/null | python3 2>/dev/null -c '
import sys, xml.etree.ElementTree as et
root = et.fromstring(sys.stdin.read())
for n in root.iter("node"):
    host, path, pid, status = n.findtext("hostname"), n.findtext("path"), n.findtext("pid"), n.findtext("status")
    if path and path.startswith("/") and status == "1" and pid and pid != "-1":
        print(host + ":" + path, pid)
'
}
bricks_online() { [ "$(brick_pids "$1" | wc -l)" -eq "$2" ]; }
brick_offline() {  # ASKED SERVER
  ! brick_pids "$1" | grep -q "^$(addr_of "$2"):"
}

start_glusterd() {  # SERVER
  in_ns "$1" glusterd --log-file=/var/log/glusterfs/glusterd.log || return 1
  wait_for "$WAIT" "glusterd of $1 answers" glusterd_answers "$1"
}

down() {
  local n
  for n in client "${SERVERS[@]}" switch; do stop_ns "$n"; done
  for n in "${SERVERS[@]}"; do
    [ ! -d "$SCRATCH/$n/log" ] || { mkdir -p "$LOGS/$n" && cp -r "$SCRATCH/$n/log/." "$LOGS/$n/" 2>/dev/null || true; }
  done
  if [ -d "$SCRATCH" ]; then
    case "$SCRATCH" in /var/tmp/*|/tmp/*|"${MOXFS_CLUSTER_SCRATCH:-/nonexistent}") rm -rf -- "$SCRATCH" ;; esac
  fi
  say "down"
}

up() {
  local t0=$SECONDS n k
  command -v unshare >/dev/null && command -v nsenter >/dev/null || die "unshare/nsenter missing (util-linux)"
  command -v glusterd >/dev/null || die "glusterd missing (scripts/install-deps.sh)"
  down >/dev/null
  rm -rf -- "$LOGS"
  mkdir -p "$RUN" "$LOGS"
  for n in "${SERVERS[@]}"; do mkdir -p "$SCRATCH/$n/state" "$SCRATCH/$n/log" "$SCRATCH/$n/bricks"; done
  for n in switch "${SERVERS[@]}" client; do start_ns "$n"; done
  in_ns switch ip link set lo up
  in_ns switch ip link add br0 type bridge
  in_ns switch ip link set br0 up
  for n in "${SERVERS[@]}" client; do
    in_ns switch ip link add "sw-$n" type veth peer name eth0 netns "/proc/$(init_pid "$n")/ns/net"
    in_ns switch ip link set "sw-$n" master br0 up
    in_ns "$n" ip link set lo up
    in_ns "$n" ip addr add "$(addr_of "$n")/24" dev eth0
    in_ns "$n" ip link set eth0 up
  done
  for n in "${SERVERS[@]}"; do start_glusterd "$n"; done
  for n in s2 s3; do g s1 peer probe "$(addr_of "$n")" >/dev/null; done
  wait_for "$WAIT" "s1 sees 2 peers connected" peers_connected s1 2
  wait_for "$WAIT" "s3 sees 2 peers connected" peers_connected s3 2
  g s1 volume create "$VOL" replica 3 "$NET.1:$BRICK/$VOL" "$NET.2:$BRICK/$VOL" "$NET.3:$BRICK/$VOL" force >/dev/null
  # A server that goes silent (link cut) is given up after 5 s instead of 42.
  g s1 volume set "$VOL" network.ping-timeout 5 >/dev/null
  # Entry heal by listing, stale names removed rather than parked (see
  # scripts/fault-volumes.sh, replica-kill).
  g s1 volume set "$VOL" cluster.granular-entry-heal off >/dev/null
  g s1 volume set "$VOL" cluster.use-anonymous-inode off >/dev/null
  g s1 volume start "$VOL" >/dev/null
  wait_for "$WAIT" "3 bricks online" bricks_online s1 3
  SETUP_SECONDS=$((SECONDS - t0))
  say "up: volume $VOL on $NET.1 $NET.2 $NET.3, client at $(addr_of client) (set-up ${SETUP_SECONDS}s)"
}

status() {
  local n pid
  for n in switch "${SERVERS[@]}" client; do
    pid=$(init_pid "$n")
    if is_our_init "$n" "$pid"; then
      echo "$n: init $pid, processes: $(ns_members "$n" | tr '\n' ' ')"
    else
      echo "$n: down"
    fi
  done
  is_our_init s1 "$(init_pid s1)" && g s1 volume status "$VOL" 2>&1 || true
}

# ---- cases ----

BUILD=$root/build
STRESS=""
TOOL=""
server_args() { local n; for n in "${SERVERS[@]}"; do printf -- '--server\n%s\n' "$(addr_of "$n")"; done; }
mapfile -t SERVER_ARGS < <(server_args)

stress_pid=""
start_stress() {  # CASE SECONDS extra-args...
  local name=$1 secs=$2
  shift 2
  in_ns client "$STRESS" --volume "$VOL" "${SERVER_ARGS[@]}" --seconds "$secs" --threads "$THREADS" \
    --report-every 5 --dir "/cluster_$name" --hang-seconds 90 "$@" >"$LOGS/$name.log" 2>&1 &
  stress_pid=$!
}
stress_running() { kill -0 "$stress_pid" 2>/dev/null || { say "the stress had already ended $1"; return 1; }; }
finish_stress() {  # CASE
  local rc=0
  wait "$stress_pid" || rc=$?
  stress_pid=""
  { grep -E "^moxfs_stress: (operations|volume errors|longest|PASS|FAIL)|FAILURE|HANG" "$LOGS/$1.log" || true; } |
    sed "s/^/  [$1] /" | head -n 20
  return $rc
}
stop_stress_on_exit() { [ -z "$stress_pid" ] || kill "$stress_pid" 2>/dev/null || true; }

# SIGKILL to every process of SERVER but its init: glusterd, brick,
# self-heal daemon. Proven by `volume status` as another server sees it.
kill_server() {  # SERVER ASKED
  local pids
  pids=$(ns_members "$1" | tr '\n' ' ')
  [ -n "$pids" ] || { say "no process in $1"; return 1; }
  # shellcheck disable=SC2086
  kill -KILL $pids
  say "killed every process of $1 (pids $pids)"
  wait_for "$WAIT" "brick of $1 offline as $2 sees it" brick_offline "$2" "$1"
}

restart_server() {  # SERVER
  start_glusterd "$1"
  wait_for "$WAIT" "3 bricks online again" bricks_online "$1" 3
}

heal_pending() {  # SERVER: entries summed over 3 connected bricks, or fail
  local out
  out=$(g "$1" volume heal "$VOL" info 2>&1) || return 1
  printf '%s\n' "$out" | python3 "$root/scripts/heal_count.py" 3 2>/dev/null
}

wait_for_heal() {  # SERVER
  local start=$SECONDS pending last_kick=-100
  while :; do
    if pending=$(heal_pending "$1") && [ "$pending" -eq 0 ]; then
      say "self-heal done: 3 bricks connected, 0 entries (after $((SECONDS - start))s)"
      return 0
    fi
    (( SECONDS - start < HEAL_SECONDS )) || {
      g "$1" volume heal "$VOL" info >"$LOGS/heal-$1-$SECONDS.log" 2>&1 || true
      say "gave up waiting for self-heal after ${HEAL_SECONDS}s (last count '${pending:-query failed}'; $LOGS/heal-$1-$SECONDS.log)"
      return 1
    }
    if (( SECONDS - last_kick >= 15 )); then
      g "$1" volume heal "$VOL" >/dev/null 2>&1 || true
      last_kick=$SECONDS
    fi
    sleep 1
  done
}

# The three bricks hold the same files with the same bytes below DIR. A
# name that only s2 or s3 holds is named too, and every differing name's
# extended attributes (gfid, pending markers) are kept in $LOGS.
bricks_agree() {  # DIR
  local b1=$SCRATCH/s1/bricks/$VOL/$1 f rel files=0 differ=0 s extra
  [ -d "$b1" ] || { say "no $1 on the brick of s1"; return 1; }
  while IFS= read -r -d '' f; do
    rel=${f#"$b1"/}
    files=$((files + 1))
    for s in s2 s3; do
      cmp -s "$f" "$SCRATCH/$s/bricks/$VOL/$1/$rel" || { say "differs on $s: $rel"; differ=$((differ + 1)); keep_xattrs "$1" "$rel"; }
    done
  done < <(find "$b1" -type f -print0)
  for s in s2 s3; do
    while IFS= read -r extra; do
      say "only on $s: $extra"
      differ=$((differ + 1))
      keep_xattrs "$1" "$extra"
    done < <(comm -13 <(cd "$b1" && find . -type f | sort) <(cd "$SCRATCH/$s/bricks/$VOL/$1" && find . -type f | sort))
  done
  say "$files files compared across the 3 bricks, $differ differences"
  [ "$files" -gt 0 ] && [ "$differ" -eq 0 ]
}

keep_xattrs() {  # DIR NAME: each brick's view of DIR/NAME, for a look after the run
  local s
  for s in "${SERVERS[@]}"; do
    { echo "== $s $1/$2"; getfattr -d -m . -e hex "$SCRATCH/$s/bricks/$VOL/$1/$2" 2>&1; stat "$SCRATCH/$s/bricks/$VOL/$1/$2" 2>&1; } >>"$LOGS/differences.log"
  done
}

volume_errors() { sed -n 's/^moxfs_stress: volume errors \([0-9]*\).*/\1/p' "$LOGS/$1.log"; }
longest_stall() { sed -n 's/^moxfs_stress: longest time without a completion: \([0-9.]*\) s/\1/p' "$LOGS/$1.log"; }

case_stress() {
  start_stress stress "$SECS"
  finish_stress stress
}

roundtrip() {  # NAME server-args...
  local name=$1 src=$LOGS/$1.src out=$LOGS/$1.out
  shift
  head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$src"
  # put makes its data durable before the rename: its profile shows the
  # fsync that succeeded (in first-down, with one server down).
  in_ns client "$TOOL" --volume "$VOL" "$@" --profile=json put -q "$src" "/$name.bin" >"$LOGS/$name.profile.json"
  python3 -c 'import json, sys
ops = json.load(open(sys.argv[1]))["nodes"][0]["operations"]
sys.exit(0 if ops.get("fsync", {}).get("samples", 0) >= 1 else 1)' "$LOGS/$name.profile.json" ||
    { say "$name: the put's profile shows no fsync ($LOGS/$name.profile.json)"; return 1; }
  in_ns client "$TOOL" --volume "$VOL" "$@" get -q "/$name.bin" "$out"
  cmp "$src" "$out" || { say "$name: the file came back different"; return 1; }
  in_ns client "$TOOL" --volume "$VOL" "$@" rm "/$name.bin"
  say "$name: put (with its fsync), get and compare of $(stat -c %s "$src") bytes through $*"
}

case_roundtrip() { roundtrip roundtrip "${SERVER_ARGS[@]}"; }

case_kill() {
  # The stress outlasts the fault, the wait for its proof and the return.
  start_stress kill $((SECS + 30)) --keep
  sleep $((SECS / 3))
  stress_running "when s2 was to be killed" || return 1
  kill_server s2 s1
  sleep $((SECS / 3))
  stress_running "when s2 was to come back" || return 1
  restart_server s2
  finish_stress kill || return 1
  [ "$(volume_errors kill)" -eq 0 ] || { say "kill: errors reached the caller"; return 1; }
  say "kill: longest time without a completion $(longest_stall kill) s"
  wait_for_heal s1
  bricks_agree cluster_kill
}

case_cut() {
  start_stress cut $((SECS + 30)) --keep
  sleep $((SECS / 3))
  stress_running "when the link of s2 was to be cut" || return 1
  in_ns switch ip link set sw-s2 down
  in_ns switch ip -br link show sw-s2 | grep -q ' DOWN ' || { say "cut: sw-s2 is not down"; return 1; }
  say "link of s2 cut (sw-s2 down)"
  sleep $((SECS / 3))
  stress_running "when the link of s2 was to come back" || return 1
  in_ns switch ip link set sw-s2 up
  say "link of s2 back"
  wait_for "$WAIT" "3 bricks online again" bricks_online s1 3
  finish_stress cut || return 1
  [ "$(volume_errors cut)" -eq 0 ] || { say "cut: errors reached the caller"; return 1; }
  say "cut: longest time without a completion (the longest stall a caller saw) $(longest_stall cut) s"
  wait_for_heal s1
  bricks_agree cluster_cut
}

case_first_down() {
  kill_server s1 s2
  roundtrip first-down "${SERVER_ARGS[@]}"
  restart_server s1
  wait_for_heal s2
}

# After a case that failed half-way: every link up, every glusterd running.
repair() {
  local n
  for n in "${SERVERS[@]}"; do
    in_ns switch ip link set "sw-$n" up || true
    glusterd_answers "$n" || start_glusterd "$n" || true
  done
  wait_for "$WAIT" "3 bricks online after the repair" bricks_online s1 3 || true
}

run_tests() {  # short|full BUILD
  local form=$1 t0=$SECONDS rc=0 c r
  BUILD=$2
  STRESS=$BUILD/tests/stress/moxfs_stress
  TOOL=$BUILD/tools/moxfs
  [ -x "$STRESS" ] || die "$STRESS not built"
  [ -x "$TOOL" ] || die "$TOOL not built"
  case "$form" in
    short) SECS=${MOXFS_CLUSTER_SECONDS:-20} HEAL_SECONDS=120 ;;
    full) SECS=${MOXFS_CLUSTER_SECONDS:-120} HEAL_SECONDS=600 ;;
    *) die "unknown form '$form' (short or full)" ;;
  esac
  trap 'stop_stress_on_exit; down >/dev/null' EXIT
  up
  for c in stress roundtrip kill cut first-down; do
    say "case $c"
    # Not in a condition: there `set -e` would be ignored inside the case.
    set +e
    (set -e; trap stop_stress_on_exit EXIT; "case_${c//-/_}")
    r=$?
    set -e
    [ "$r" -eq 0 ] || { say "case $c: FAILED (exit $r)"; rc=1; repair; }
  done
  down
  trap - EXIT
  say "test $form: $([ $rc -eq 0 ] && echo PASS || echo FAIL) in $((SECONDS - t0))s (set-up ${SETUP_SECONDS}s)"
  return $rc
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  status) status ;;
  client) shift; in_ns client "$@" ;;
  test) run_tests "${2:-short}" "$(cd "${3:-$root/build}" && pwd)" ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
esac
