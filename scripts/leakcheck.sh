#!/usr/bin/env bash
# valgrind memcheck of an end-to-end workload on the real test volume: the
# stress program (synchronous and asynchronous I/O, namespace and xattr
# traffic, full read-back, tree torn down at the end) runs under memcheck.
#
#   scripts/leakcheck.sh [BUILD_DIR] [SECONDS]      (default: <repo>/build, 10)
#   scripts/leakcheck.sh --prove-suppressions [BUILD_DIR]
#
# The run fails on:
#  - every memory error (invalid read, write or free, use of uninitialised
#    bytes, a system call given uninitialised bytes, ...) wherever it
#    happens, client-library threads included: a completion writing into a
#    buffer the library has freed has no library frame at all. No memory
#    error is suppressed.
#  - every leak, definite, indirect or possible, whose allocation stack
#    passes through libmoxfs or the stress program, unless an entry of
#    scripts/leakcheck.supp covers it. Each entry there is a proven fault of
#    GlusterFS with its reason, reproduced by the libgfapi-only program
#    tests/leakcheck/gfapi_only.c.
#  - every block still reachable at exit that libmoxfs or the stress
#    program allocated (not GlusterFS on its behalf) and that is not one of
#    the library's deliberate process-lifetime objects named below
#    (process_lifetime).
#  - the stress program's own checks (read-back, balanced books, every
#    client-library handle it opened closed: a handle never closed stays
#    reachable from the volume instance, where memcheck cannot see it).
#  - a suppression that the libgfapi-only program does not need
#    (--prove-suppressions, run first): it would hide something that is
#    not GlusterFS's.
# Leaks with no library frame (GlusterFS's own threads) are listed, not
# failed. The XML reports stay in BUILD_DIR/leakcheck.xml and
# BUILD_DIR/leakcheck-gfapi-only.xml.
#
# Needs: valgrind, python3, a C compiler and the GlusterFS client headers
# (scripts/install-deps.sh), a running test volume (scripts/test-volume.sh
# start), the build's tests/stress/moxfs_stress.
# Environment: MOXFS_TEST_VOLUME (moxfstest).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prove_only=0
if [ "${1:-}" = --prove-suppressions ]; then
  prove_only=1
  shift
fi
build=${1:-$root/build}
seconds=${2:-10}
case "$seconds" in ''|*[!0-9]*) echo "leakcheck: SECONDS must be a number" >&2; exit 2 ;; esac
build=$(cd "$build" && pwd)
volume=${MOXFS_TEST_VOLUME:-moxfstest}
supp=$root/scripts/leakcheck.supp
stress=$build/tests/stress/moxfs_stress
command -v valgrind >/dev/null || { echo "leakcheck: valgrind not found (scripts/install-deps.sh)" >&2; exit 2; }
[ "$prove_only" = 1 ] || [ -x "$stress" ] || { echo "leakcheck: no $stress (build the project first)" >&2; exit 2; }

memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all
  --errors-for-leak-kinds=definite,indirect,possible --num-callers=50 --suppressions="$supp")

# ---- the suppressions, proven against the client library alone ----
gfapi_only=$build/leakcheck-gfapi-only
gfapi_xml=$build/leakcheck-gfapi-only.xml
${CC:-cc} -g -O1 -Wall -Wextra -Werror -o "$gfapi_only" "$root/tests/leakcheck/gfapi_only.c" -lgfapi -lpthread
echo "leakcheck: the libgfapi-only program under memcheck with the suppressions"
start=$SECONDS
status=0
"${memcheck[@]}" --xml=yes --xml-file="$gfapi_xml" "$gfapi_only" "$volume" /moxfs_leakcheck_gfapi_only || status=$?
echo "leakcheck: libgfapi-only run took $((SECONDS - start))s, exit status $status"
[ "$status" -eq 0 ] || { echo "leakcheck: the libgfapi-only program failed" >&2; exit 1; }
python3 - "$supp" "$gfapi_xml" <<'PY'
import re, sys
import xml.etree.ElementTree as ET
names = re.findall(r"^\{\s*\n\s*(\S+)\s*\n", open(sys.argv[1]).read(), re.M)
used = {}
for p in ET.parse(sys.argv[2]).getroot().iter("pair"):
    used[p.findtext("name")] = int(p.findtext("count") or 0)
unused = [n for n in names if used.get(n, 0) == 0]
for n in names:
    print(f"leakcheck: suppression {n}: used {used.get(n, 0)} time(s) by libgfapi alone")
if not names:
    print("leakcheck: no suppression read from", sys.argv[1]); sys.exit(1)
if unused:
    print("leakcheck: SUPPRESSIONS NOT REPRODUCED by libgfapi alone (not GlusterFS's, or no longer needed):",
          ", ".join(unused))
    sys.exit(1)
print(f"leakcheck: all {len(names)} suppressions reproduced by libgfapi alone")
PY
[ "$prove_only" = 0 ] || exit 0

# ---- the stress under memcheck ----
xml=$build/leakcheck.xml
echo "leakcheck: moxfs_stress for ${seconds}s under valgrind memcheck"
start=$SECONDS
# The stress program's own checks (read-back, books, handles) must hold
# too. Under valgrind every call is ~50x slower: fewer threads, a generous
# hang watchdog.
status=0
"${memcheck[@]}" --xml=yes --xml-file="$xml" \
  "$stress" --volume "$volume" --seconds "$seconds" --threads 2 --dir /moxfs_leakcheck --hang-seconds 300 || status=$?
echo "leakcheck: memcheck run took $((SECONDS - start))s, stress exit status $status"
[ "$status" -eq 0 ] || { echo "leakcheck: the stress run failed under valgrind" >&2; exit 1; }

python3 - "$xml" <<'PY'
import re, sys
import xml.etree.ElementTree as ET

ours = ("/libmoxfs.so", "/moxfs_stress")
# The allocator, the C and C++ run-times, the dynamic loader and valgrind's
# own preloads: a block they allocate belongs to whoever called them.
runtime = ("vgpreload", "/valgrind/", "/libc.so", "/libc-", "/ld-linux", "/libstdc++", "/libgcc_s", "/libm.so")
gluster = ("/libglusterfs.so", "/libgfapi.so", "/libgfrpc.so", "/libgfxdr.so", "/glusterfs/", "/libuuid.so")

# The library's deliberate process-lifetime objects: still reachable at
# exit by design, each with why. A reachable block that libmoxfs or the
# stress program allocated must match one of them (a regular expression
# over the stack's function and file names), or the run fails: an object
# that grows and is never freed is a leak even while a pointer to it stays.
process_lifetime = [
    ("the log (HostLog): spdlog logger, sinks, pattern with its custom flag, 64 KiB write buffer; kept until "
     "exit so that a message from any thread at any time, destructors included, has a place to go",
     r"HostLog|open_locked|current_logger|buffered_file_handlers|second_stamp|spdlog::"),
    ("the registry path (HostRegistry): set once, read by every logger and registry lookup until exit",
     r"HostRegistry"),
    ("the dynamic loader's records of the client library and its dependencies, loaded by gfapi_fops: "
     "GlusterFS's libraries are not unloaded by dlclose (they register thread-local destructors)",
     r"(?s)dlopen.*gfapi_fops::gfapi_fops"),
    ("the allocator interface (get_malloc_intfx): created once and never destroyed, so that a buffer let go "
     "at any time, during exit included, still finds its allocator",
     r"get_malloc_intfx"),
    ("the release thread (core/release_thread.cpp): its record, thread and queue, created by the first "
     "completion and kept until exit, so that completions on client-library threads always have somewhere "
     "to hand what they hold",
     r"release_thread\.cpp"),
    ("the stress program's own globals (options, counters, scratch registry)", None),
]

def frames_of(stack):
    return [(f.findtext("obj", ""), f.findtext("fn", "?") or "?", f.findtext("file", "") or "") for f in (stack if stack is not None else [])]

def first_owner(frames):
    return next((o for o, _, _ in frames if o and not any(r in o for r in runtime)), "")

def show(frames, n=12):
    return "\n      ".join(f"{fn}  ({o.rsplit('/', 1)[-1]}{':' + fl if fl else ''})" for o, fn, fl in frames[:n])

root = ET.parse(sys.argv[1]).getroot()
errors, leaks, foreign, named, unnamed = [], [], [], {}, []
for err in root.iter("error"):
    kind = err.findtext("kind", "")
    what = err.findtext("xwhat/text") or err.findtext("what") or kind
    stacks = err.findall("stack")
    frames = frames_of(stacks[0] if stacks else None)
    text = f"{kind}: {what}\n      {show(frames)}"
    if not kind.startswith("Leak_"):
        # Every memory error fails, whoever's thread it ran on; the second
        # stack (where the block was allocated or freed) shows whose it is.
        for aux, st in zip(err.findall("auxwhat"), stacks[1:]):
            text += f"\n    {aux.text}\n      {show(frames_of(st))}"
        errors.append(text)
        continue
    through_us = any(any(s in o for s in ours) for o, _, _ in frames)
    if kind != "Leak_StillReachable":
        (leaks if through_us else foreign).append(text)
        continue
    owner = first_owner(frames)
    if not through_us or any(g in owner for g in gluster):
        continue  # GlusterFS's process state, or the run-time's
    names = "\n".join(f"{fn} {fl}" for _, fn, fl in frames)
    size = int(err.findtext("xwhat/leakedbytes") or 0)
    for label, pattern in process_lifetime:
        hit = re.search(pattern, names) if pattern else "/moxfs_stress" in owner
        if hit:
            named[label] = named.get(label, 0) + size
            break
    else:
        unnamed.append(text)

for label, size in named.items():
    print(f"leakcheck: process-lifetime object, still reachable by design ({size} bytes): {label}")
for t in foreign:
    print("leakcheck: GlusterFS's own, no library frame (not failing):", t)
for t in errors:
    print("leakcheck: MEMORY ERROR:", t)
for t in leaks:
    print("leakcheck: LEAK THROUGH THE LIBRARY:", t)
for t in unnamed:
    print("leakcheck: STILL REACHABLE AND NOT A NAMED PROCESS-LIFETIME OBJECT:", t)
used = [(p.findtext("name"), p.findtext("count")) for p in root.iter("pair")]
for n, c in used:
    print(f"leakcheck: suppressed by {n}: {c}")
print(f"leakcheck: {len(errors)} memory error(s), {len(leaks)} leak(s) through the library, "
      f"{len(unnamed)} unnamed reachable block(s); {len(foreign)} GlusterFS leak(s) without a library frame")
sys.exit(1 if errors or leaks or unnamed else 0)
PY
