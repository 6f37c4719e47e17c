#!/usr/bin/env python3
"""Sorts the reports of a ThreadSanitizer log of a program that ran against
GlusterFS's client library (scripts/sanitize.sh, the stress under TSan).

The client library is not instrumented: TSan sees only what its code does
through intercepted calls (memcpy, free, mutexes, clock_gettime, writev),
and none of the synchronisation it does with its own atomics (reference
counts of iobufs, dicts and frames). Two such intercepted calls made by
GlusterFS code on two of its threads look like a race to TSan whatever
GlusterFS did to order them. Those reports are GlusterFS's own: every access
of the report has, as its first frame outside the TSan, C and C++ runtimes, a frame of
GlusterFS (libglusterfs, libgfapi, libgfrpc, libgfxdr, a translator or
transport module) or of libtirpc, which it calls for its XDR coding. They
are counted and listed, not failed.

Everything else fails:
  - a report with any access made by other code (this library, the host
    program, the C++ runtime), even when the other access is GlusterFS's: a
    buffer the library frees while GlusterFS still reads it is ours;
  - a thread leak, unless the thread was started by GlusterFS
    (gf_thread_vcreate: glfs_fini leaves its poller threads unjoined, as a
    libgfapi-only program shows: tests/leakcheck/gfapi_only.c under TSan);
  - an access whose frame lies in a module TSan can no longer name (a
    translator unloaded since): it cannot be shown to be GlusterFS's;
  - an access whose stack TSan could not restore ("[failed to restore the
    stack]": the thread's access history had been overwritten since). Who
    made it is unknown, so it is not GlusterFS's. The stress runs with the
    largest history TSan offers (history_size=7) so that this is rare; a
    report says "stack lost" so that it is not mistaken for one of ours;
  - any other ThreadSanitizer message (a deadly signal, ignores left on).

  tsan_triage.py LOG      exit 0 when nothing fails, 1 otherwise
"""
import re
import sys
from collections import Counter

# Frames skipped to find who made an access: the TSan runtime, and the C
# and C++ runtimes in between (GlusterFS's gf_log reaches an intercepted call
# through vfprintf; this library's std::string through libstdc++).
RUNTIMES = re.compile(r"(^|/)(libtsan|libc|ld-linux-x86-64|libstdc\+\+|libgcc_s|libpthread)\.so")
GLUSTER_LIBS = re.compile(r"(^|/)(libglusterfs|libgfapi|libgfrpc|libgfxdr|libtirpc)\.so")
FRAME = re.compile(r"^\s+#\d+\s+(?P<func>\S+).*\((?P<module>[^()]*?)\+0x[0-9a-f]+\)\s*$")
UNKNOWN_FRAME = re.compile(r"^\s+#\d+\s+.*\(<unknown module>\)\s*$")
SECTION = re.compile(r"^  \S")
# Sections that are not an access or a lock event: where the memory came
# from, which threads and mutexes took part.
CONTEXT = re.compile(r"^  (Location is|Thread T\d+|Mutex M\d+ .*(created at|already destroyed))")


def is_gluster(module):
    return bool(GLUSTER_LIBS.search(module)) or "/glusterfs/" in module


def origin(stack):
    """(function, module) of the first frame outside the runtimes, or None
    when that frame's module is unknown or there is none."""
    for line in stack:
        if UNKNOWN_FRAME.match(line):
            return None
        m = FRAME.match(line)
        if not m:
            continue
        if RUNTIMES.search(m.group("module")):
            continue
        return m.group("func"), m.group("module")
    return None


LOST = "[failed to restore the stack]"


def sections(report_lines):
    """(header, frames) for each section of one report; a section whose
    stack TSan could not restore has the single frame LOST."""
    out = []
    for line in report_lines:
        if SECTION.match(line):
            out.append((line.strip(), []))
        elif out and line.strip() == LOST:
            out[-1][1].append(LOST)
        elif out and line.lstrip().startswith("#"):
            out[-1][1].append(line)
    return out


def triage(text):
    reports = []
    stray = []
    current = None
    for line in text.splitlines():
        m = re.match(r"^WARNING: ThreadSanitizer: (.*?)( \(pid=\d+\))?$", line)
        if m:
            current = {"kind": m.group(1), "lines": [line]}
            reports.append(current)
            continue
        if line.startswith("=================="):
            current = None
            continue
        if current is not None:
            current["lines"].append(line)
        elif "ThreadSanitizer" in line and not re.match(
            r"^(SUMMARY: ThreadSanitizer|ThreadSanitizer: reported \d+ warnings)", line
        ):
            stray.append(line)

    gluster = Counter()
    bad = []
    for r in reports:
        secs = sections(r["lines"][1:])
        if r["kind"] == "thread leak":
            created = [s for h, s in secs if h.startswith("Thread T")]
            o = origin(created[0]) if created else None
            if o and o[0] == "gf_thread_vcreate" and is_gluster(o[1]):
                gluster["thread leak: a thread GlusterFS started (gf_thread_vcreate)"] += 1
            else:
                bad.append((r, "a thread leak of a thread GlusterFS did not start"))
            continue
        events = [(h, s) for h, s in secs if not CONTEXT.match("  " + h)]
        if not events:
            bad.append((r, "no access stack to judge"))
            continue
        origins = [origin(s) for _, s in events]
        outside = [
            h.rstrip(":") + (" (stack lost: TSan's history of that thread was overwritten)" if s == [LOST] else "")
            for (h, s), o in zip(events, origins)
            if o is None or not is_gluster(o[1])
        ]
        if outside:
            bad.append((r, "made outside GlusterFS: " + "; ".join(outside)))
        else:
            key = " / ".join(sorted({o[0] + " (" + o[1].rsplit("/", 1)[-1] + ")" for o in origins}))
            gluster[r["kind"] + ": " + key] += 1
    return reports, gluster, bad, stray


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], errors="replace") as f:
        reports, gluster, bad, stray = triage(f.read())
    total = sum(gluster.values())
    print(f"tsan-triage: {len(reports)} report(s); {total} inside GlusterFS, {len(bad)} not")
    for key, n in sorted(gluster.items()):
        print(f"tsan-triage:   GlusterFS's own, {n}x: {key}")
    for r, why in bad:
        print(f"tsan-triage: REPORT OUTSIDE GLUSTERFS ({r['kind']}): {why}")
        for line in r["lines"][:60]:
            print("tsan-triage: | " + line)
    for line in stray:
        print("tsan-triage: OTHER THREADSANITIZER MESSAGE: " + line)
    return 1 if bad or stray else 0


if __name__ == "__main__":
    sys.exit(main())
