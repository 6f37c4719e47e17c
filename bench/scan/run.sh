#!/usr/bin/env bash
# Scan benchmarks, by hand (never in CI): on a volume of their own with
# GlusterFS's default client caching (not the test volume, which turns
# stat-prefetch off), the library's listing and walk against libgfapi called
# directly, moxfs find / du -s against the reference walk, and find, ls -l
# and du -s on a FUSE mount of the same volume.
#
#   bench/scan/run.sh BUILD_DIR [FILES] [ROUNDS]
#
# FILES (default 10000; the goals are stated for 100000) go into one
# directory for the listing and into FILES/100 directories for the walk.
# Builds the trees once (kept between runs). Each FUSE figure is taken after
# the client caches' timeouts (a 2 s pause). Prints figures only; the
# tools' table also goes to scan-tools.dat in the current directory, and
# its chart (bench/scan/chart.gp) to scan-chart.png when gnuplot is there.
set -euo pipefail
BUILD=${1:?build directory}
FILES=${2:-10000}
ROUNDS=${3:-5}
VOL=moxfsscan
BRICK=/var/tmp/moxfs-scan-bench/brick
MNT=/var/tmp/moxfs-scan-bench/mnt
BENCH=$BUILD/bench/scan/scan_bench
MOXFS=$BUILD/tools/moxfs
LIST=/list$FILES
TREE=/tree$FILES

if ! gluster --mode=script volume info $VOL >/dev/null 2>&1; then
  mkdir -p $BRICK
  gluster --mode=script volume create $VOL "$(hostname):$BRICK" force
fi
gluster --mode=script volume start $VOL >/dev/null 2>&1 || true
mkdir -p $MNT
mountpoint -q $MNT || mount -t glusterfs localhost:/$VOL $MNT
trap 'umount $MNT' EXIT

[ -d $MNT$LIST ] || $BENCH make $VOL $LIST "$FILES" 0
[ -d $MNT$TREE ] || $BENCH make $VOL $TREE "$FILES" $((FILES / 100))

echo "== listing of $FILES entries in one directory"
$BENCH list $VOL $LIST "$ROUNDS"

echo "== walk of $FILES files in $((FILES / 100)) directories"
$BENCH walk $VOL $TREE "$ROUNDS" 16

# Wall seconds of a command, output thrown away.
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N); echo "$e - $s" | bc; }

echo "== tools, $ROUNDS interleaved rounds (seconds)"
printf '%-6s %10s %10s %10s %10s %10s %10s %10s\n' round ref moxfs-find moxfs-du fuse-find fuse-du fuse-ls-l moxfs-ls-l |
  tee scan-tools.dat
for r in $(seq "$ROUNDS"); do
  ref=$($BENCH ref $VOL $TREE 16 | awk '{print $3}')
  mf=$(t "$MOXFS" --volume $VOL find $TREE)
  md=$(t "$MOXFS" --volume $VOL du -s $TREE)
  sleep 2; ff=$(t find $MNT$TREE)
  sleep 2; fd=$(t du -s $MNT$TREE)
  sleep 2; fl=$(t ls -l $MNT$LIST)
  ml=$(t "$MOXFS" --volume $VOL ls -l $LIST)
  printf '%-6s %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f\n' "$r" "$ref" "$mf" "$md" "$ff" "$fd" "$fl" "$ml" |
    tee -a scan-tools.dat
done
sed -i '1s/^/# /' scan-tools.dat
if command -v gnuplot >/dev/null; then
  gnuplot -e "data='scan-tools.dat'" "$(dirname "$0")/chart.gp" >scan-chart.png
fi
