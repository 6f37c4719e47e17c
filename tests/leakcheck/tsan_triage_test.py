#!/usr/bin/env python3
"""scripts/tsan_triage.py on small logs shaped like TSan's: GlusterFS's own
reports pass, anything with an access of this library, the host or an
unknown module fails, and so do thread leaks of threads GlusterFS did not
start and stray TSan messages.

  tsan_triage_test.py TRIAGE_SCRIPT
"""
import os
import subprocess
import sys
import tempfile

SEP = "=================="
GF_GF = """WARNING: ThreadSanitizer: data race (pid=1)
  Write of size 8 at 0x7b9400041018 by thread T15:
    #0 free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:706 (libtsan.so.2+0x47e82)
    #1 iobuf_unref <null> (libglusterfs.so.0+0x4ec30)
    #2 moxfs::gfapi_iopx::gfapi_iopx::submit_async(...) /src/gfapi/gfapi_data.cpp:190 (libmoxfs.so.2+0x1)
  Previous read of size 8 at 0x7b9400041018 by thread T11 (mutexes: write M1):
    #0 writev ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:1200 (libtsan.so.2+0x4f198)
    #1 sys_writev <null> (libglusterfs.so.0+0x478f8)
  Mutex M1 is already destroyed.
  Thread T15 (tid=2, running) created by main thread at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)
    #1 main /src/tests/stress/stress_main.cpp:1 (moxfs_stress+0x1)
"""
# GlusterFS reaching an intercepted call through the C library.
GF_THROUGH_LIBC = """WARNING: ThreadSanitizer: data race (pid=1)
  Write of size 1 at 0x7f0 by thread T9:
    #0 memmove ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:810 (libtsan.so.2+0x5dc76)
    #1 __vfprintf_internal stdio-common/vfprintf-internal.c:1 (libc.so.6+0x1)
    #2 _gf_log <null> (/lib/x86_64-linux-gnu/libglusterfs.so.0+0x2)
  Previous write of size 1 at 0x7f0 by thread T10:
    #0 memmove ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:810 (libtsan.so.2+0x5dc76)
    #1 <null> <null> (/usr/lib/x86_64-linux-gnu/glusterfs/10.3/xlator/protocol/client.so+0x3)
"""
OURS_GF = """WARNING: ThreadSanitizer: data race (pid=1)
  Read of size 8 at 0x7b0c by thread T15:
    #0 memcpy ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:827 (libtsan.so.2+0x5dda6)
    #1 <null> <null> (libgfapi.so+0x140ca)
  Previous write of size 8 at 0x7b0c by thread T10:
    #0 moxfs::gfapi_iopx::gfapi_iopx::gl_io_cbk(...) /src/gfapi/gfapi_data.cpp:238 (libmoxfs.so.2+0x1)
    #1 <null> <null> (libgfapi.so+0x1)
"""
OURS_OURS = """WARNING: ThreadSanitizer: data race (pid=1)
  Write of size 8 at 0x55 by thread T13:
    #0 moxfs::gfapi_iopx::gfapi_iopx::submit_piece(...) /src/gfapi/gfapi_data.cpp:204 (libmoxfs.so.2+0x1)
  Previous write of size 8 at 0x55 by thread T19:
    #0 moxfs::gfapi_iopx::gfapi_iopx::gl_io_cbk(...) /src/gfapi/gfapi_data.cpp:238 (libmoxfs.so.2+0x2)
"""
UNKNOWN = """WARNING: ThreadSanitizer: data race (pid=1)
  Write of size 8 at 0x55 by thread T13:
    #0 free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:706 (libtsan.so.2+0x47e82)
    #1 <null> <null> (<unknown module>)
  Previous write of size 8 at 0x55 by thread T19:
    #0 free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:706 (libtsan.so.2+0x47e82)
    #1 iobuf_unref <null> (libglusterfs.so.0+0x4ec30)
"""
# GlusterFS frees what a thread read so long ago that TSan has dropped the
# read's stack (the race CI once met); a mutex whose creation is lost is
# context and does not count.
LOST_READ = """WARNING: ThreadSanitizer: data race (pid=1)
  Write of size 8 at 0x7b0c00012228 by thread T10:
    #0 free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:706 (libtsan.so.2.0.0+0x47e82)
    #1 data_destroy <null> (libglusterfs.so.0+0x1e5a7)

  Previous read of size 1 at 0x7b0c0001222e by thread T14:
    [failed to restore the stack]

  Mutex M0 (0x7b4000009058) created at:
    [failed to restore the stack]
"""
LOST_MUTEX = """WARNING: ThreadSanitizer: data race (pid=1)
  Write of size 8 at 0x7b0c00012228 by thread T10:
    #0 free ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:706 (libtsan.so.2.0.0+0x47e82)
    #1 data_destroy <null> (libglusterfs.so.0+0x1e5a7)

  Previous read of size 8 at 0x7b0c0001222e by thread T14 (mutexes: write M0):
    #0 strcmp ../../../../src/libsanitizer/sanitizer_common/sanitizer_common_interceptors.inc:457 (libtsan.so.2.0.0+0x62cc8)
    #1 dict_getn <null> (libglusterfs.so.0+0x1b97f)
    #2 moxfs::perf_iopx::perf_iopx::perform_fop(...) ../perf/perf_iopx.cpp:254 (libmoxfs.so.2+0x1439b8)

  Mutex M0 (0x7b4000009058) created at:
    [failed to restore the stack]
"""
LEAK_GF = """WARNING: ThreadSanitizer: thread leak (pid=1)
  Thread T5 'glfs_sproc0' (tid=3, finished) created by main thread at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)
    #1 gf_thread_vcreate <null> (libglusterfs.so.0+0x2b67f)
    #2 moxfs::gfapi_iopx::gfapi_iopx::gfapi_iopx(...) /src/gfapi/gfapi_iopx.cpp:93 (libmoxfs.so.2+0x1)
"""
LEAK_OURS = """WARNING: ThreadSanitizer: thread leak (pid=1)
  Thread T3 (tid=4, finished) created by main thread at:
    #0 pthread_create ../../../../src/libsanitizer/tsan/tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)
    #1 boost::thread::start_thread_noexcept() <null> (libboost_thread.so.1.74.0+0xabd8)
    #2 moxfs::moxfs_thpool::moxfs_thpool::enable_thpool(unsigned int, unsigned int*) /src/resources/moxfs_thpool.cpp:65 (libmoxfs.so.2+0x1)
"""
STRAY = "ThreadSanitizer: thread T2 glfs_memsweep finished with ignores enabled, created at:\n"
PASS_LINE = "moxfs_stress: PASS\n"


def log(*reports, tail=""):
    text = PASS_LINE
    for r in reports:
        text += SEP + "\n" + r + SEP + "\n"
    return text + tail + "ThreadSanitizer: reported %d warnings\n" % len(reports)


CASES = [
    # label, log, expected exit, text the output must hold
    ("nothing reported", log(), 0, "0 report(s)"),
    ("GlusterFS against GlusterFS", log(GF_GF, GF_GF), 0, "2 inside GlusterFS, 0 not"),
    ("GlusterFS through libc and a translator", log(GF_THROUGH_LIBC), 0, "1 inside GlusterFS, 0 not"),
    ("GlusterFS's threads left running", log(LEAK_GF), 0, "gf_thread_vcreate"),
    ("the library against GlusterFS", log(GF_GF, OURS_GF), 1, "REPORT OUTSIDE GLUSTERFS (data race)"),
    ("the library against itself", log(OURS_OURS), 1, "REPORT OUTSIDE GLUSTERFS (data race)"),
    ("an unloaded module", log(UNKNOWN), 1, "REPORT OUTSIDE GLUSTERFS (data race)"),
    ("the library's thread leaked", log(LEAK_OURS), 1, "a thread leak of a thread GlusterFS did not start"),
    ("a lost creation stack of a mutex", log(LOST_MUTEX), 0, "1 inside GlusterFS, 0 not"),
    ("an access whose stack was lost", log(LOST_READ), 1, "by thread T14 (stack lost"),
    ("ignores left on", log(GF_GF, tail=STRAY), 1, "OTHER THREADSANITIZER MESSAGE"),
]


def main():
    script = sys.argv[1]
    failed = 0
    with tempfile.TemporaryDirectory() as d:
        for label, text, want, says in CASES:
            path = os.path.join(d, "tsan.log")
            with open(path, "w") as f:
                f.write(text)
            p = subprocess.run([sys.executable, script, path], capture_output=True, text=True)
            ok = p.returncode == want and says in p.stdout
            print(("ok  " if ok else "FAIL") + f" {label}: exit {p.returncode} (want {want})")
            if not ok:
                print(p.stdout + p.stderr)
                failed += 1
    print(f"{len(CASES) - failed} of {len(CASES)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
