#!/usr/bin/env bash
# The main job on a fresh machine: install what is needed, build, start the
# local single-brick GlusterFS volume "moxfstest" and walk through a short
# scenario with the `moxfs` command-line tool.
#
#   bash scripts/demo.sh              # build into ./build
#   BUILD_DIR=/tmp/b bash scripts/demo.sh
#
# Safe to run again: the scenario replaces what an earlier run left in /demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

step() { printf '\n== %s\n' "$*"; }

step "installing packages"
bash "$root/scripts/install-deps.sh"

step "building"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target moxfs_cli $(cmake --build "$build" --target help | grep -qw moxfs_man && echo moxfs_man)

step "starting the test volume"
bash "$root/scripts/test-volume.sh" start

# The tool's log files go next to the build, not to /var/log.
demo=$build/demo
mkdir -p "$demo/log"
cat > "$demo/registry.ini" <<INI
[EventManager]
dEVLOGDIR = $demo/log
dEVDEBUGLEVEL = 0
INI
export PATH="$build/tools:$PATH"
moxfs() { command moxfs --registry "$demo/registry.ini" --volume moxfstest "$@"; }

# Echoes a command, then runs it.
run() {
  printf '\n$ %s\n' "$*"
  "$@"
}

step "scenario (moxfs = $build/tools/moxfs --registry $demo/registry.ini --volume moxfstest)"
seq -f '%07g' 1 500000 > "$demo/numbers.txt"   # 3.8 MiB: 500 000 numbered lines of 8 bytes

moxfs rm /demo/renamed.txt >/dev/null 2>&1 || true   # what an earlier run left

run moxfs mkdir -p /demo
run moxfs put "$demo/numbers.txt" /demo/numbers.txt
run moxfs ls -l /demo
run moxfs cat --offset 2M --length 24 /demo/numbers.txt   # lines 262145 to 262147
run moxfs xattr set /demo/numbers.txt user.origin demo.sh
run moxfs xattr get /demo/numbers.txt user.origin
run moxfs mv /demo/numbers.txt /demo/renamed.txt
run moxfs ls -l /demo
run moxfs --profile get /demo/renamed.txt "$demo/back.txt"
run cmp "$demo/numbers.txt" "$demo/back.txt"
echo "identical: the file came back byte for byte"

printf '\nDone. Try: %s/tools/moxfs --help\n' "$build"
