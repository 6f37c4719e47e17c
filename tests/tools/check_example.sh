#!/usr/bin/env bash
# check_example.sh BUILD_DIR EXAMPLE_SRC
# Installs the built library and program into a scratch prefix, builds the
# host-program example against the installed package, puts a known file into
# the test volume with the installed `moxfs`, and checks what the example
# reads from it, synchronously and asynchronously.
set -euo pipefail
build=$1
src=$2
volume=${MOXFS_TEST_VOLUME:-moxfstest}
scratch=$(mktemp -d /tmp/moxfs-example.XXXXXX)
prefix=$scratch/prefix
remote=/tools_example.$$

# Logs of the program and of the example go to the scratch directory.
registry=$scratch/registry.ini
mkdir -p "$scratch/log"
printf '[EventManager]\ndEVLOGDIR = %s\ndEVDEBUGLEVEL = 0\n' "$scratch/log" > "$registry"

cleanup() {
  "$prefix/bin/moxfs" --registry "$registry" --volume "$volume" rm "$remote" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/moxfs" || { echo "moxfs program not installed" >&2; exit 1; }
moxfs() { "$prefix/bin/moxfs" --registry "$registry" --volume "$volume" "$@"; }

cmake -S "$src" -B "$scratch/example-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/example-build" >/dev/null

printf 'abcdefghijklmnopqrstuvwxyz0123456789\n' > "$scratch/letters.txt"
moxfs put -q "$scratch/letters.txt" "$remote"

out=$(LD_LIBRARY_PATH=$prefix/lib "$scratch/example-build/read_file" "$volume" "$remote" "$registry")
expected=$'sync  16 bytes: abcdefghijklmnop\nasync 16 bytes: qrstuvwxyz012345'
if [ "$out" != "$expected" ]; then
  printf 'example printed:\n%s\nexpected:\n%s\n' "$out" "$expected" >&2
  exit 1
fi
echo "tools_example: the installed example read the file synchronously and asynchronously"
