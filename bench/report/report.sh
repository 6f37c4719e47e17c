#!/usr/bin/env bash
# Performance report: the moxfs API against what a user would otherwise run on
# the same volume (libgfapi called directly, fio's gfapi and gfapi_async
# engines, the FUSE mount), in one run, interleaved so that drift of the
# machine hits every way alike. Writes one Markdown report and one PNG chart.
#
#   bench/report/report.sh [--build DIR] [--work DIR] [--publish] [--quick]
#                          [report_bench run options...]
#
#   --build DIR   build directory (default: <repo>/build); report_bench is
#                 built there (configured first when the directory is new)
#   --work DIR    work directory for results, fio reports and logs
#                 (default: a new /tmp/moxfs-report.XXXXXX)
#   --publish     copy the report and chart to docs/performance/
#   --notes FILE  Markdown placed in the report after the goals (what the
#                 profiling of a run found; written for that run's figures)
#   --quick       a short run to try the script (about 2 minutes)
#   Any other option goes to `report_bench run`, e.g. to run longer by hand:
#     --seconds 10 --rounds 5 --file-mib 1024 --files 10000 --meta-rounds 3
#     --scale-seconds 5 --threads 1,2,4,8,16,32 --in-flight 1,1000,10000,50000
#   (defaults: 5 rounds of 2 s per data case and way, 256 MiB file, 10 000
#   files, 1 metadata round, scaling 5 rounds of 1.5 s per case and way: about
#   13 minutes on a 2-core machine).
#
# Needs root (it mounts the FUSE client), fio, gnuplot and the GlusterFS
# client (scripts/install-deps.sh). Starts the test volume with
# scripts/test-volume.sh start. The FUSE mount is removed on every exit.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
VOL=${MOXFS_TEST_VOLUME:-moxfstest}
build=$repo/build
work=""
publish=0
notes_file=""
run_args=()

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=${2:?--build needs a directory}; shift 2 ;;
    --work) work=${2:?--work needs a directory}; shift 2 ;;
    --publish) publish=1; shift ;;
    --notes) notes_file=$(cd "$(dirname "${2:?--notes needs a file}")" && pwd)/$(basename "$2"); shift 2 ;;
    --quick)
      run_args+=(--seconds 1 --rounds 1 --file-mib 64 --files 300 --scale-seconds 1 --threads 1,4,16
                 --in-flight 1,1000)
      shift ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) run_args+=("$1"); shift ;;
  esac
done

say() { echo "report: $*" >&2; }
die() { echo "report: error: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run as root (the FUSE mount needs it)"
for t in fio gnuplot mount.glusterfs cmake lscpu; do
  command -v "$t" >/dev/null 2>&1 || die "'$t' not found (run scripts/install-deps.sh)"
done

# ---- the program ----
if [ ! -f "$build/CMakeCache.txt" ]; then
  say "configuring $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
say "building report_bench in $build"
cmake --build "$build" --target report_bench -j"$(nproc)" >/dev/null
bench=$build/bench/report/report_bench
[ -x "$bench" ] || die "no $bench after the build"

# ---- the volume ----
"$repo/scripts/test-volume.sh" start >&2

# ---- work directory and FUSE mount ----
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/moxfs-report.XXXXXX)
else
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
fi
case "$work" in
  *[!A-Za-z0-9_./-]*) die "the work directory must be a plain path (letters, digits, _ . - /)" ;;
esac
[ -e "$work/results.tsv" ] && die "$work already holds results; give a new --work directory"
mnt=$work/mnt
mkdir -p "$mnt"
mounted=0
runner=""

cleanup() {
  local rc=$?
  if [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null; then
    kill "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  if [ "$mounted" -eq 1 ]; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || say "could not unmount $mnt"
  fi
  rmdir "$mnt" 2>/dev/null || true
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "mounting localhost:/$VOL on $mnt"
mount -t glusterfs "localhost:/$VOL" "$mnt" || die "cannot mount localhost:/$VOL"
mounted=1
for _ in $(seq 1 30); do
  stat "$mnt/." >/dev/null 2>&1 && break
  sleep 1
done
stat "$mnt/." >/dev/null 2>&1 || die "the FUSE mount does not answer"

# ---- the machine ----
machine=$work/machine.txt
{
  cores=$(lscpu | sed -n 's/^Core(s) per socket: *//p' | head -n 1)
  sockets=$(lscpu | sed -n 's/^Socket(s): *//p' | head -n 1)
  tpc=$(lscpu | sed -n 's/^Thread(s) per core: *//p' | head -n 1)
  echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) CPUs ($((${cores:-1} * ${sockets:-1})) cores, ${tpc:-1} thread(s) per core)"
  echo "Memory: $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "System: $(. /etc/os-release && echo "$PRETTY_NAME"), Linux $(uname -r)"
  echo "GlusterFS: $(glusterfs --version | head -n 1); volume $VOL: $(gluster --mode=script volume info "$VOL" |
    sed -n 's/^Type: //p' | head -n 1), $(gluster --mode=script volume info "$VOL" | grep -c '^Brick[0-9]') brick(s) on this machine"
  opts=$(gluster --mode=script volume info "$VOL" | sed -n '/^Options Reconfigured:/,$p' | sed 1d | paste -sd ';' - |
    sed 's/;/; /g')
  echo "Volume options set: ${opts:-none}"
  echo "fio: $(fio --version)"
  echo "moxfs: commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    [ -n "$(git -C "$repo" status --porcelain -- api gfapi perf request resources tree core host common 2>/dev/null)" ] &&
    echo ' with uncommitted changes in the library')"
  echo "Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "Load average (1, 5, 15 min) before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$machine"
cat "$machine" >&2

# ---- measure ----
say "measuring; work directory $work"
"$bench" run --work "$work" --volume "$VOL" --mount "$mnt" "${run_args[@]}" &
runner=$!
status=0
wait "$runner" || status=$?
runner=""
echo "Load average (1, 5, 15 min) after the run: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$machine"
[ "$status" -eq 0 ] || die "report_bench run failed ($status); partial results in $work/results.tsv"

# ---- report and chart ----
notes=()
[ -n "$notes_file" ] && notes=(--notes "$notes_file")
"$bench" summarise --work "$work" --machine "$machine" "${notes[@]}" --chart chart.png
gnuplot -e "dir='$work'" "$here/chart.gp" > "$work/chart.png" || die "gnuplot failed"
say "report: $work/report.md, chart: $work/chart.png"
if [ "$publish" -eq 1 ]; then
  mkdir -p "$repo/docs/performance"
  cp "$work/report.md" "$repo/docs/performance/report.md"
  cp "$work/chart.png" "$repo/docs/performance/chart.png"
  say "published to docs/performance/"
fi
