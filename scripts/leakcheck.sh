#!/usr/bin/env bash
# valgrind memcheck of an end-to-end workload on the real test volume: the
# stress program (synchronous and asynchronous I/O, namespace and xattr
# traffic, full read-back, tree torn down at the end) runs under memcheck.
#
#   scripts/leakcheck.sh [BUILD_DIR] [SECONDS]     (default: <repo>/build, 10)
#
# Fails when memcheck reports a definite leak or a memory error (invalid
# read/write/free, use of uninitialised values) that belongs to libmoxfs or
# the stress program: its innermost frame outside the C/C++ run-time and
# the allocator lies in them. Findings that belong to GlusterFS are listed
# (the client library loses a few blocks of every volume instance it
# initialises, reached through glfs_new/glfs_init) but do not fail the run.
# The full XML report stays in BUILD_DIR/leakcheck.xml.
#
# Needs: valgrind and python3 (scripts/install-deps.sh), a running test
# volume (scripts/test-volume.sh start), the build's tests/stress/moxfs_stress.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
case "$seconds" in ''|*[!0-9]*) echo "leakcheck: SECONDS must be a number" >&2; exit 2 ;; esac
build=$(cd "$build" && pwd)
stress=$build/tests/stress/moxfs_stress
[ -x "$stress" ] || { echo "leakcheck: no $stress (build the project first)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "leakcheck: valgrind not found (scripts/install-deps.sh)" >&2; exit 2; }

xml=$build/leakcheck.xml
echo "leakcheck: moxfs_stress for ${seconds}s under valgrind memcheck"
start=$SECONDS
# The stress program's own checks (read-back, books) must hold too. Under
# valgrind every call is ~50x slower: fewer threads, a generous hang watchdog.
set +e
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --num-callers=40 --xml=yes --xml-file="$xml" \
  "$stress" --seconds "$seconds" --threads 2 --dir /moxfs_leakcheck --hang-seconds 300
status=$?
set -e
echo "leakcheck: memcheck run took $((SECONDS - start))s, stress exit status $status"
[ "$status" -eq 0 ] || { echo "leakcheck: the stress run failed under valgrind" >&2; exit 1; }

python3 - "$xml" <<'PY'
import sys
import xml.etree.ElementTree as ET

ours = ("libmoxfs", "moxfs_stress")
runtime = ("vgpreload", "valgrind", "/libc.so", "/libc-", "ld-linux", "libstdc++", "libgcc_s")
tree = ET.parse(sys.argv[1])
failing, foreign = [], []
for err in tree.getroot().iter("error"):
    kind = err.findtext("kind", "")
    if kind.startswith("Leak_") and kind != "Leak_DefinitelyLost":
        continue
    frames = err.find("stack")
    objs = [(f.findtext("obj", ""), f.findtext("fn", "?")) for f in (frames if frames is not None else [])]
    what = err.findtext("xwhat/text") or err.findtext("what") or kind
    top = " <- ".join(fn for _, fn in objs[:8])
    line = f"{kind}: {what}\n    {top}"
    # Whose finding it is: the first frame outside the allocator, the C and
    # C++ run-time libraries and valgrind's own (a block lost by GlusterFS
    # was still allocated on behalf of a library call).
    owner = next((obj for obj, _ in objs if obj and not any(r in obj for r in runtime)), "")
    (failing if any(o in owner for o in ours) else foreign).append(line)

for line in foreign:
    print("leakcheck: outside the library (not failing):", line)
for line in failing:
    print("leakcheck: IN THE LIBRARY:", line)
print(f"leakcheck: {len(failing)} finding(s) in the library, {len(foreign)} outside it")
sys.exit(1 if failing else 0)
PY
