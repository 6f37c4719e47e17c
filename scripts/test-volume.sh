#!/usr/bin/env bash
# The local GlusterFS volume the tests run against.
#
#   scripts/test-volume.sh start    # glusterd up, volume created, started, reachable
#   scripts/test-volume.sh status   # report; exit 0 only when the volume is usable
#   scripts/test-volume.sh stop     # stop the volume (glusterd and the data stay)
#   scripts/test-volume.sh reset    # stop and delete the volume, wipe its brick
#
# Installs nothing (scripts/install-deps.sh does). Idempotent: `start` accepts
# a machine with no glusterd state at all, or one that comes back with an old
# state in /var/lib/glusterd (volume created, started or stopped, brick
# directory gone or left over from an earlier volume), and ends either with a
# started single-brick volume that a client has connected to, or with a
# non-zero exit and the reason. Every wait is bounded.
#
# Environment (all optional):
#   MOXFS_TEST_VOLUME   volume name                  (moxfstest)
#   MOXFS_TEST_SCRATCH  scratch directory            (/var/tmp/moxfs-test)
#   MOXFS_TEST_WAIT     seconds allowed for each wait (60)
set -euo pipefail

VOL=${MOXFS_TEST_VOLUME:-moxfstest}
SCRATCH=${MOXFS_TEST_SCRATCH:-/var/tmp/moxfs-test}
WAIT=${MOXFS_TEST_WAIT:-60}
BRICK_ROOT=$SCRATCH/bricks
BRICK=$BRICK_ROOT/$VOL
STATE_DIR=/var/lib/glusterd
SOCKET=/var/run/glusterd.socket
HOST=$(hostname)

case "$VOL" in
  ''|*[!A-Za-z0-9_-]*) echo "test-volume: bad volume name '$VOL'" >&2; exit 2 ;;
esac
case "$SCRATCH" in
  /?*) ;;
  *) echo "test-volume: MOXFS_TEST_SCRATCH must be an absolute path" >&2; exit 2 ;;
esac

say() { echo "test-volume: $*"; }
die() { echo "test-volume: error: $*" >&2; exit 1; }

# The gluster CLI, non-interactive and bounded in time.
g() { timeout "$WAIT" gluster --mode=script "$@"; }

need_tools() {
  local t
  for t in glusterd gluster timeout; do
    command -v "$t" >/dev/null 2>&1 || die "'$t' not found (run scripts/install-deps.sh)"
  done
}

glusterd_answers() { timeout 15 gluster --mode=script volume info >/dev/null 2>&1; }

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local limit=$1 what=$2 start=$SECONDS
  shift 2
  until "$@"; do
    if (( SECONDS - start >= limit )); then
      say "gave up waiting for $what after ${limit}s"
      return 1
    fi
    sleep 1
  done
  say "$what (after $((SECONDS - start))s)"
}

start_glusterd() {
  if glusterd_answers; then
    say "glusterd is running"
    return 0
  fi
  if pgrep -x glusterd >/dev/null 2>&1; then
    say "glusterd is running but does not answer yet; waiting"
  else
    say "starting glusterd"
    mkdir -p /var/log/glusterfs "$STATE_DIR"
    glusterd || die "glusterd failed to start (see /var/log/glusterfs/glusterd.log)"
  fi
  if ! wait_for "$WAIT" "glusterd answers" glusterd_answers; then
    tail -n 20 /var/log/glusterfs/glusterd.log >&2 2>/dev/null || true
    die "glusterd does not answer"
  fi
}

volume_exists() { g volume info "$VOL" >/dev/null 2>&1; }

# Field of `gluster volume info` ("Status", "Volume ID", "Brick1").
volume_field() { g volume info "$VOL" 2>/dev/null | sed -n "s/^$1: //p" | head -n 1; }

# The brick's volume-id attribute as bare lower-case hex ("" when absent).
brick_volume_id() {
  command -v getfattr >/dev/null 2>&1 || { echo "unknown"; return; }
  getfattr --absolute-names -n trusted.glusterfs.volume-id -e hex "$BRICK" 2>/dev/null |
    sed -n 's/^trusted.glusterfs.volume-id=0x//p' | tr 'A-F' 'a-f'
}

# Why the existing volume cannot be reused as it is; empty when it can.
stale_reason() {
  local brick id have
  brick=$(volume_field Brick1)
  if [ "$brick" != "$HOST:$BRICK" ]; then
    echo "its brick is '$brick', not '$HOST:$BRICK'"
    return
  fi
  if [ ! -d "$BRICK" ]; then
    echo "its brick directory $BRICK is gone"
    return
  fi
  id=$(volume_field "Volume ID" | tr -d '-' | tr 'A-F' 'a-f')
  have=$(brick_volume_id)
  if [ "$have" != "unknown" ] && [ "$have" != "$id" ]; then
    echo "its brick directory belongs to another volume"
  fi
}

wipe_brick() {
  # Only ever the brick below our own scratch directory.
  case "$BRICK" in "$BRICK_ROOT"/?*) ;; *) die "refusing to remove '$BRICK'" ;; esac
  rm -rf -- "$BRICK"
}

delete_volume() {
  say "deleting volume $VOL"
  g volume stop "$VOL" force >/dev/null 2>&1 || true
  if ! g volume delete "$VOL"; then
    # glusterd refuses to delete a volume whose brick it cannot place; drop
    # the volume's state with glusterd stopped instead.
    say "glusterd refused; removing $STATE_DIR/vols/$VOL with glusterd stopped"
    local pid
    pid=$(cat /var/run/glusterd.pid 2>/dev/null || true)
    [ -n "$pid" ] || pid=$(pgrep -x glusterd | head -n 1 || true)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    wait_for 30 "glusterd stopped" bash -c "! pgrep -x glusterd >/dev/null" || die "glusterd does not stop"
    rm -rf -- "${STATE_DIR:?}/vols/$VOL"
    start_glusterd
  fi
}

create_volume() {
  say "creating volume $VOL with brick $HOST:$BRICK"
  mkdir -p "$BRICK_ROOT"
  # A left-over brick directory still carries the old volume's attributes,
  # which glusterd rejects.
  wipe_brick
  g volume create "$VOL" "$HOST:$BRICK" force
}

# Volume options the tests rely on, as "key value".
#  performance.stat-prefetch off: with the client's metadata cache on, a stat
#    or fstat right after an extended-attribute call on the same file can
#    report a stale size (0 for a 256 KiB file, seen with eight threads
#    mixing writes, xattrs and stats through libgfapi alone).
VOLUME_OPTIONS=(
  "performance.stat-prefetch off"
)

apply_options() {
  local entry key want have
  for entry in "${VOLUME_OPTIONS[@]}"; do
    key=${entry%% *}
    want=${entry#* }
    have=$(g volume get "$VOL" "$key" 2>/dev/null | awk -v k="$key" '$1 == k {print $2}')
    if [ "$have" != "$want" ]; then
      say "setting $key $want (was: ${have:-unknown})"
      g volume set "$VOL" "$key" "$want" >/dev/null || return 1
    fi
  done
}

brick_online() {
  g volume status "$VOL" --xml 2>/dev/null | grep -q '<status>1</status>'
}

# A client of the client library connects and looks at the volume's root
# (no FUSE mount needed). Skipped with a note when no python3 is at hand.
client_connects() {
  local py=""
  for p in /usr/bin/python3 python3; do
    if command -v "$p" >/dev/null 2>&1; then py=$p; break; fi
  done
  if [ -z "$py" ]; then
    say "no python3: checking the brick port only"
    local port
    port=$(g volume status "$VOL" --xml 2>/dev/null | sed -n 's:.*<port>\([0-9]*\)</port>.*:\1:p' | head -n 1)
    [ -n "$port" ] && timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null
    return
  fi
  mkdir -p "$SCRATCH"
  # The process exits without glfs_fini (which takes ~10 s); the daemon and
  # the brick take the disconnect in their stride.
  timeout "$WAIT" "$py" - "$VOL" "$SOCKET" "$SCRATCH/probe-client.log" <<'EOF' >/dev/null 2>&1
import ctypes, os, sys
vol, sock, log = (a.encode() for a in sys.argv[1:4])
lib = ctypes.CDLL("libgfapi.so.0", use_errno=True)
lib.glfs_new.restype = ctypes.c_void_p
fs = lib.glfs_new(vol)
if not fs:
    os._exit(1)
fs = ctypes.c_void_p(fs)
ok = (lib.glfs_set_volfile_server(fs, b"unix", sock, 0) == 0
      and lib.glfs_set_logging(fs, log, 7) == 0
      and lib.glfs_init(fs) == 0)
if ok:
    buf = ctypes.create_string_buffer(256)  # struct stat is 144 bytes here
    ok = lib.glfs_stat(fs, b"/", buf) == 0
os._exit(0 if ok else 1)
EOF
}

ensure_volume() {  # one pass; non-zero when the volume could not be made usable
  local why status
  if volume_exists; then
    why=$(stale_reason)
    if [ -n "$why" ]; then
      say "volume $VOL exists but $why"
      delete_volume
      create_volume || return 1
    else
      say "volume $VOL exists"
    fi
  else
    create_volume || return 1
  fi

  apply_options || return 1

  status=$(volume_field Status)
  if [ "$status" = "Started" ]; then
    if brick_online; then
      say "volume $VOL is started"
    else
      say "volume $VOL is started but its brick is offline; restarting it"
      g volume start "$VOL" force || return 1
    fi
  else
    say "starting volume $VOL (was: ${status:-unknown})"
    g volume start "$VOL" || return 1
  fi
  wait_for "$WAIT" "brick online" brick_online || return 1
  wait_for "$WAIT" "a client connects to $VOL" client_connects || return 1
}

cmd_start() {
  need_tools
  start_glusterd
  if ! ensure_volume; then
    say "volume $VOL is not usable; recreating it from scratch"
    volume_exists && delete_volume
    ensure_volume || die "could not bring up volume $VOL"
  fi
  say "volume $VOL is ready (brick $HOST:$BRICK, daemon socket $SOCKET)"
}

cmd_stop() {
  need_tools
  if ! glusterd_answers; then
    say "glusterd is not running; nothing to stop"
    return 0
  fi
  if volume_exists && [ "$(volume_field Status)" = "Started" ]; then
    say "stopping volume $VOL"
    g volume stop "$VOL"
  else
    say "volume $VOL is not started"
  fi
}

cmd_reset() {
  need_tools
  start_glusterd
  volume_exists && delete_volume
  wipe_brick
  say "volume $VOL removed"
}

cmd_status() {
  need_tools
  if ! glusterd_answers; then
    say "glusterd is not running"
    return 1
  fi
  say "glusterd is running"
  if ! volume_exists; then
    say "volume $VOL does not exist"
    return 1
  fi
  g volume info "$VOL"
  g volume status "$VOL" || true
  local why
  why=$(stale_reason)
  if [ -n "$why" ]; then
    say "volume $VOL is not usable: $why"
    return 1
  fi
  if [ "$(volume_field Status)" != "Started" ] || ! brick_online; then
    say "volume $VOL is not started"
    return 1
  fi
  say "volume $VOL is ready"
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  reset) cmd_reset ;;
  *) echo "usage: $0 start|stop|status|reset" >&2; exit 2 ;;
esac
