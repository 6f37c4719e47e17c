// moxfs_api: the one facade a host drives the library through.
//
// The host builds a tree with init() and keeps its root; path operations take
// the root, handle operations the file objects that open, creat and opendir
// return. Every operation turns into one request that is wound down the tree
// and answered back up; its last parameter chooses the mode:
//  - no result (the default): synchronous. The call blocks until the request
//    has completed and returns the outcome in the operation's form.
//  - a caller's result: asynchronous. The call returns once the request is
//    handed on (posted to the worker pool; run up to its submission on the
//    calling thread when the pool has no worker). The outcome arrives in the
//    result: error, ret and data filled, its event set, then its callback run,
//    on the thread that completed the request.
//
// Failure forms: operations returning a count (long) answer -1 and set errno;
// open-like operations and readdir answer null and set errno; the others
// return the std::error_code. errno is written only on those failure paths:
// otherwise a call leaves it as the caller had it (whatever the client
// library did to it on the calling thread meanwhile). A null
// path, attribute name, root, file, buffer, iovec or stat pointer, and an
// iovec with a null base but a length, is EINVAL in the operation's failure
// form; nothing is sent down the tree then. An
// asynchronous call reports only failures that happen before the request is
// handed on; its result never completes in that case.
//
// Lifetime: the object must outlive the file objects it handed out to the
// host. Requests are its own business: the thread that completes a request
// may still be letting go of it after a waiting caller woke, so the
// destructor first waits (bounded) until every request is back in its pool;
// should one never come back (a client library that never completes it),
// it logs that and leaves both pools allocated rather than free memory a
// late release would write to. Destroyed inside a host's callback (a host
// with a static object that calls exit() there), it does not wait for the
// requests the callbacks running on that thread hold: that thread never
// returns to let go of them; the pools are then left allocated, and the
// process ends with the status given to exit(). Buffers, iovecs, stat and dirent
// storage passed to an operation must stay valid and untouched until the
// request completes (the call returns / the result's event is set).
//
// Threads: any number of host threads may call at once; each call uses its
// own request and result. init() is called once, before operations. A
// result's callback runs on the thread that completed the request, often a
// client-library thread: a waited call made there (from a callback) is
// refused at once with EDEADLK in the operation's failure form, since it
// would wait for a completion only that thread could deliver; asynchronous
// calls are fine there. Workers and host threads may wait.
//
// Who lets go: a completion on a client-library thread never drops what it
// holds there; the request, its file, the caller's result and through them
// the tree go to the library's release thread (core/release_thread.h). A
// file whose last reference a completion held is closed there, and a tree
// whose root the host dropped meanwhile is finalised there, shortly after
// the caller was answered (within a few milliseconds: the release thread
// collects hand-offs in rounds). The same holds for what the host's callback
// drops of its own there: another open file is closed, and a tree whose
// last reference it dropped (after reset_links) is finalised and its client
// library unloaded, on the release thread, while the completion thread goes
// on with its next completion. The destructor waits for that thread (at most 60
// s), and so does the process's exit (atexit, at most 60 s).
//
// fork(): the release thread starts afresh in the child, whatever the
// parent was doing (core/release_thread.h). A tree made before the fork is
// refused in the child: every operation on it answers EIO at once in its
// failure form, readiness() says why, and dropping it or its files makes no
// client-library call (gfapi/gfapi_iopx.h). Results issued before the fork
// never complete in the child, and neither do asynchronous calls made there
// through an API object made before it (they are posted to its pool): the
// client library's and the pool's threads do not survive a fork. A child
// that needs the library makes a moxfs_api of its own.
//
// reset_links() on the root while requests are in flight: an answer that
// can no longer be routed to the root completes its caller with EIO (a
// waited call returns it; a result gets it once, callback included).
//
// Reads and writes of any length up to the buffer's size move every byte
// (the GlusterFS node hands them to the client library in pieces, see
// gfapi/gfapi_iopx.h); on a failure the call answers the failing piece's
// error, with the pieces before it written (or read) and the rest untouched.
#ifndef MOXFS_COMMON_MOXFS_API_H
#define MOXFS_COMMON_MOXFS_API_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <string>
#include <system_error>

#include "buff.h"
#include "iopx_reqpx.h"
#include "mempool.h"
#include "moxfs_debug.h"
#include "moxfs_dirent.h"
#include "moxfs_engine.h"
#include "moxfs_file.h"
#include "moxfs_iopx.h"
#include "moxfs_status.h"
#include "moxfs_thpool.h"

namespace moxfs {

class moxfs_api {
 public:
  typedef boost::shared_ptr<moxfs_iopx::moxfs_iopx> iopx_ptr;
  typedef boost::shared_ptr<moxfs_file::moxfs_file> file_ptr;
  typedef boost::shared_ptr<iopx_req::iopx_req> req_ptr;
  typedef boost::shared_ptr<moxfs_mem::buff> buff_ptr;
  typedef boost::shared_ptr<moxfs_aio_result> aio_ptr;

  moxfs_api();
  ~moxfs_api();
  moxfs_api(const moxfs_api&) = delete;
  moxfs_api& operator=(const moxfs_api&) = delete;

  // ---- front door ----

  // Builds the tree for `cfg` and starts the worker pool (one worker per
  // hardware thread). Returns the root, or null (logged) when the tree type
  // is not "glusterfs"; the pool is then not touched.
  iopx_ptr init(iopx_tree_cfg cfg);

  // Whether the tree of `root` is connected to its volume. success when it
  // is; otherwise why not, as a code and, when `reason` is not null, a
  // sentence for a person in `*reason`. On success `*reason` is untouched,
  // except when volume-file servers were left out because they did not
  // answer: then it names each with its outcome ("volume-file servers left
  // out: HOST:PORT: Connection refused; ..."). The GlusterFS node's codes:
  // ENOENT the daemon or the servers do not know the volume (or the volume
  // file is missing); ENOTCONN the daemon's socket cannot be opened or no
  // volume-file server answers (each one's outcome in the reason); EINVAL a
  // volume-file server string does not parse; EHOSTUNREACH no server's name
  // resolves; ELIBACC the client
  // library could not be loaded; otherwise the client library's errno.
  // EINVAL for a null root. Answers from what the tree learnt while it was
  // built: immediate, any thread, nothing sent to the volume. A ready tree
  // can still fail a request later (a server gone since).
  std::error_code readiness(iopx_ptr root, std::string* reason = nullptr);

  // A fresh request / default-constructed file object from the pools; null
  // when no memory could be had. They go back to the pools when the last
  // shared pointer is dropped.
  req_ptr alloc_iopx_req();
  file_ptr alloc_mox_file();
  // A block of `size` bytes aligned to the page size; null when it cannot be
  // had. Goes back to the allocator when the last holder lets go.
  buff_ptr alloc_io_buffer(unsigned long size);

  // A file object for `path` in the tree of `root` (location built from the
  // root's stored configuration); null when none could be made or when root
  // or path is null.
  file_ptr init_fp(iopx_ptr root, const char* path);

  // Attaches `aio` to `req` and returns it; with a null `aio`, attaches a new
  // internal result that owns its own event (errno ENOMEM and null when it
  // cannot be made).
  aio_ptr mark_request_as_async(req_ptr req, aio_ptr aio);

  // Executes `req`.
  //  wait true: submits on the calling thread and waits on the attached
  //    result's event; returns the result's error. When the submission fails
  //    without the request having been completed, that error is returned at
  //    once (nothing would ever set the event). A request without a result
  //    is answered by the submission's code alone; a result without an
  //    event is EINVAL and nothing is submitted.
  //  wait false: posts the submission to the worker pool and returns success
  //    when the pool runs workers (a submission refused there completes the
  //    caller's result with its error); otherwise returns the submission's
  //    code, run on the calling thread.
  std::error_code perform_io(req_ptr req, bool wait);
  // Hands `req` to the root of its file's tree (run_fop). EINVAL when the
  // request has no file or the file no tree.
  std::error_code submit_io(req_ptr req);

  // ---- operations (see the header comment for the modes and failure forms) ----

  // Synchronous: the opened file. Asynchronous: null; the file object
  // reaches the result's data.
  file_ptr open(iopx_ptr root, const char* path, int flags, aio_ptr aio = aio_ptr());
  // open with O_CREAT added and the permission bits `mode`.
  file_ptr creat(iopx_ptr root, const char* path, int flags, unsigned long mode, aio_ptr aio = aio_ptr());
  // Synchronous: bytes read (0 at the end of the file). Asynchronous: 0.
  // `len` must not exceed the buffer's size; a negative offset, or a range
  // whose end passes LONG_MAX, is EINVAL (read and write alike).
  long read(file_ptr file, buff_ptr buf, unsigned long len, long offset, int flags, aio_ptr aio = aio_ptr());
  std::error_code close(file_ptr file, aio_ptr aio = aio_ptr());
  // Synchronous: bytes written. Asynchronous: 0.
  long write(file_ptr file, buff_ptr buf, unsigned long len, long offset, int flags, aio_ptr aio = aio_ptr());
  std::error_code fstat(file_ptr file, struct stat* st, aio_ptr aio = aio_ptr());
  std::error_code fsetxattr(file_ptr file, const char* name, iovec* value, unsigned long flags,
                            aio_ptr aio = aio_ptr());
  // Synchronous: the value's length. Asynchronous: 0.
  long fgetxattr(file_ptr file, const char* name, iovec* value, aio_ptr aio = aio_ptr());
  // Synchronous: the list's length. Asynchronous: 0.
  long flistxattr(file_ptr file, iovec* list, aio_ptr aio = aio_ptr());
  std::error_code fremovexattr(file_ptr file, const char* name, aio_ptr aio = aio_ptr());
  std::error_code ftruncate(file_ptr file, unsigned long length, aio_ptr aio = aio_ptr());
  // Synchronous: the directory's file object. Asynchronous: null.
  file_ptr opendir(iopx_ptr root, const char* path, aio_ptr aio = aio_ptr());
  // Synchronous: the next entry, null at the end of the directory (errno
  // untouched) or on failure (errno set). The entry's storage belongs to the
  // directory handle and is valid until the next readdir or closedir on it.
  // Asynchronous: null; the entry reaches the result (get_dirent()).
  dirent* readdir(file_ptr file, aio_ptr aio = aio_ptr());
  std::error_code closedir(file_ptr file, aio_ptr aio = aio_ptr());
  std::error_code stat(iopx_ptr root, const char* path, struct stat* st, aio_ptr aio = aio_ptr());
  std::error_code unlink(iopx_ptr root, const char* path, aio_ptr aio = aio_ptr());
  std::error_code rmdir(iopx_ptr root, const char* path, aio_ptr aio = aio_ptr());
  std::error_code mkdir(iopx_ptr root, const char* path, unsigned int mode, aio_ptr aio = aio_ptr());
  std::error_code rename(iopx_ptr root, const char* from, const char* to, aio_ptr aio = aio_ptr());
  std::error_code link(iopx_ptr root, const char* from, const char* to, aio_ptr aio = aio_ptr());
  std::error_code setxattr(iopx_ptr root, const char* path, const char* name, iovec* value, unsigned long flags,
                           aio_ptr aio = aio_ptr());
  // Synchronous: the value's length. Asynchronous: 0.
  long getxattr(iopx_ptr root, const char* path, const char* name, iovec* value, aio_ptr aio = aio_ptr());
  // Synchronous: the list's length. Asynchronous: 0.
  long listxattr(iopx_ptr root, const char* path, iovec* list, aio_ptr aio = aio_ptr());
  std::error_code removexattr(iopx_ptr root, const char* path, const char* name, aio_ptr aio = aio_ptr());
  // Not supported: EOPNOTSUPP at once. Nothing is allocated or sent and a
  // caller's result never completes. (ftruncate on an open file truncates.)
  std::error_code truncate(iopx_ptr root, const char* path, long length, aio_ptr aio = aio_ptr());
  // The file system statistics of the volume that holds `path`, filled into
  // `st` by the back end (the GlusterFS node asks glfs_statvfs: the volume's
  // figures as its bricks report them). An addition: this call used to
  // answer EOPNOTSUPP at once; it is now a path operation like stat, with
  // the same modes and failure forms (a missing path is ENOENT).
  std::error_code statvfs(iopx_ptr root, const char* path, struct statvfs* st, aio_ptr aio = aio_ptr());

  // ---- operations added to the first set (same modes and failure forms) ----

  // stat of `path` itself: a symbolic link is described (S_IFLNK, the
  // target's length as its size), not followed; a dangling link is found.
  std::error_code lstat(iopx_ptr root, const char* path, struct stat* st, aio_ptr aio = aio_ptr());
  // The target text of the symbolic link `path`, as readlink(2): at most
  // buf->iov_len bytes are placed in buf, silently truncated, no NUL added.
  // Synchronous: the number of bytes placed. Asynchronous: 0; the count
  // reaches the result's ret. A name that is no symbolic link is EINVAL, a
  // missing one ENOENT; a null or empty buffer is EINVAL.
  long readlink(iopx_ptr root, const char* path, iovec* buf, aio_ptr aio = aio_ptr());
  // Makes `linkpath` a symbolic link holding `target` (kept as given; it
  // need not exist, and a relative one is taken from the link's directory).
  // An existing `linkpath` is EEXIST, an empty target ENOENT, a target of
  // PATH_MAX bytes or more ENAMETOOLONG.
  std::error_code symlink(iopx_ptr root, const char* target, const char* linkpath, aio_ptr aio = aio_ptr());
  // ---- scanning: directory entries with their attributes ----
  //
  // Both read the same stream as readdir: one stream per directory handle,
  // shared by readdir, readdirplus and readdir_batch on it, in the order the
  // volume gives ("." and ".." included). One call at a time per handle:
  // the host must not list one handle from two threads at once, nor close
  // it while a listing call is in flight. Entries are written into the
  // caller's storage (moxfs_dirent.h): the names are copies, valid until
  // the caller reuses or frees that storage. An entry whose attributes the
  // volume did not bring has stat_valid 0 (see moxfs_dirent.h); attributes
  // are the entry's own, a symbolic link's never its target's.

  // The next entry with its attributes into `*out`. Synchronous: 1 for an
  // entry, 0 at the end of the directory (errno untouched), -1 on failure
  // (errno set; EINVAL for a null file or `out`). Asynchronous: 0; the
  // result's ret is later 1 or 0 and its error the failure.
  long readdirplus(file_ptr dir, moxfs_direntplus* out, aio_ptr aio = aio_ptr());
  // Up to `n` next entries into `entries[0..n)`, each with its attributes
  // when `with_stat`, names only otherwise (stat_valid 0), for one request
  // through the tree. Synchronous: the number of entries written, 0 only at
  // the end of the directory (a batch may hold fewer than n before the
  // end), -1 on failure (errno set; EINVAL for a null file or array, or n
  // 0). A failure met after some entries ends the batch with those; the
  // next call reports it if it lasts. Asynchronous: 0; the count reaches
  // the result's ret. The array must stay valid until the call returns or
  // the result's event is set.
  long readdir_batch(file_ptr dir, moxfs_direntplus* entries, unsigned long n, bool with_stat,
                     aio_ptr aio = aio_ptr());

  // Makes what was written through `file` durable: fsync its data and
  // attributes, fdatasync its data and what reading it back needs (as
  // fsync(2)/fdatasync(2)). Once either succeeds, the data acknowledged by
  // earlier writes on the file is on stable storage. An error of an earlier
  // write that the client library acknowledged before storing it
  // (write-behind) is answered here at the latest, so a host that checks
  // this call learns of every write that was lost. A closed file is ENOENT,
  // as for every operation on a file without a handle; on a directory the
  // client library's answer is returned.
  std::error_code fsync(file_ptr file, aio_ptr aio = aio_ptr());
  std::error_code fdatasync(file_ptr file, aio_ptr aio = aio_ptr());

  // True once init() started a pool with at least one worker: asynchronous
  // calls are then posted to it.
  bool is_thpool_enabled() const { return thpool_enabled; }

  // ---- the profile as data ----

  // The profile of the tree of `root` as one JSON document (UTF-8 text):
  //   {"schema_version": 1, "units": {...},
  //    "nodes": [{"node": "perf", "seconds_since_built": 12.5,
  //               "operations": {"pread": {"fop_type": 3, "samples": 10,
  //                   "elapsed_us": 2300, "average_us": 230.0,
  //                   "bytes": 40960, "throughput_mb_per_s": 16.98,
  //                   "latency_us": {"p50": 210.5, "p90": 300.1,
  //                                  "p99": 900.0, "max": 950.2}}, ...}}]}
  // One entry per profiling node of the tree, from the root down; in each,
  // every operation that ran at least once, under its report label, with
  // the figures of its report lines: cumulative since the tree was built,
  // never reset. Units are in the names (_us microseconds, _s seconds,
  // bytes; throughput in the report's "MB/Sec"). "bytes" and
  // "throughput_mb_per_s" only for pread and pwrite; "fop_type" -1 for dup.
  // Percentiles come from a histogram of log-linear buckets and are within
  // 3.2 % of the exact value; "max" is exact. A version other than 1 may
  // rename or drop fields; fields may be added to version 1.
  // Any thread, while operations run (no lock; each figure read once, so
  // figures of one operation can be a few operations apart). Empty text
  // with errno EINVAL for a null root; ENOMEM when it cannot be built.
  std::string profile_json(iopx_ptr root);
  // The text report of every profiling node of the tree of `root`, as the
  // lines profile() writes to the log (average, throughput, then latency
  // lines), into `lines` (replaced). EINVAL for a null root.
  std::error_code profile_report(iopx_ptr root, std::vector<std::string>& lines);

  // ---- calls at the client library's cost ----

  // Off by default. On:
  //  - an asynchronous call is submitted on the calling thread instead of
  //    being posted to the worker pool: the call returns once the client
  //    library has taken the request (reads and writes) or, for every other
  //    operation, once it is done, since the GlusterFS node serves those
  //    with the client library's waited calls: such a call blocks its
  //    caller for the operation's time and its result (callback included)
  //    is completed on the calling thread before the call returns. Made on a
  //    client-library thread (from a callback), where nothing may wait, the
  //    call is posted to the pool as before. Made from a callback that a
  //    direct call completes on this same thread, the call is queued and
  //    submitted on this thread once that callback has returned, before the
  //    outermost direct call returns: a chain of calls, each issued from the
  //    previous one's callback, runs one link after another and never nests
  //    (the callbacks of a chain of any length are at most one deep on this
  //    thread). A submission refused without an
  //    answer completes the caller's result with its error, as the pool
  //    does; the call itself returns 0 / success.
  //  - a waited read or write (no result) is one call of the client
  //    library's synchronous glfs_pread / glfs_pwrite per 128 MiB piece on
  //    the calling thread: no result, no event, no wake-up, no log lines of
  //    the wait. Its profile sample spans that call.
  // What the host gives up: an asynchronous call no longer returns at once
  // whatever the client library does (a slow brick, a graph switch or the
  // metadata operation itself holds the calling thread), so one host thread
  // can no longer keep many metadata requests in flight; completions of
  // those run on the host thread, inside the call. Everything else holds: a
  // result is completed exactly once, callbacks run on the completing
  // thread, requests and handles go back to their pools, and a waited call
  // made on a client-library thread is refused with EDEADLK.
  // Any thread, at any time; a call already running keeps the mode it
  // started with.
  void set_direct_calls(bool on) { direct_calls.store(on); }
  bool get_direct_calls() const { return direct_calls.load(); }

 private:
  friend class moxfs_api_test_access;

  // Allocates a request, attaches `aio` (or an internal result into `res`),
  // lets `init` fill it and executes it. `prepare` runs after the result is
  // attached and before `init` (it builds the open-like file object); it
  // returns false for an allocation failure (ENOMEM).
  template <typename Prepare, typename Init>
  std::error_code execute(aio_ptr aio, aio_ptr& res, Prepare prepare, Init init);
  template <typename Init>
  std::error_code execute(aio_ptr aio, aio_ptr& res, Init init);

  // Completes a posted request whose submission was refused without an
  // answer, so that the caller's result learns the error.
  static void complete_unanswered(req_ptr req, std::error_code ec);

  // Under direct calls: submits a caller's asynchronous request on the
  // calling thread (see set_direct_calls).
  std::error_code submit_here(req_ptr req);
  // Under direct calls: a waited read (write false) or write without a
  // result, the client library's synchronous call on the calling thread;
  // `ret` gets the byte count. Arguments already checked by the caller.
  std::error_code direct_io(bool write, file_ptr file, buff_ptr buf, unsigned long len, long offset, int flags,
                            long& ret);

  // Heap-held so that the destructor can leave them to requests or files
  // still out; never null. Each has its own lock.
  std::unique_ptr<moxfs_mem::mempool<iopx_req::iopx_req>> req_pool;
  std::unique_ptr<moxfs_mem::mempool<moxfs_file::moxfs_file>> file_pool;
  // How long the destructor waits for requests still being let go of;
  // constant after construction (tests shorten it).
  std::chrono::milliseconds drain_limit;
  // How long the destructor waits for the release thread (which may be
  // finalising a volume instance); constant after construction.
  std::chrono::milliseconds release_limit;
  moxfs_engine::moxfs_engine engine;
  boost::shared_ptr<moxfs_thpool::moxfs_thpool> thpool;  // null until init
  moxfs_debug::moxfs_debug logger;
  bool thpool_enabled;  // written by init only, before operations
  std::atomic<bool> direct_calls{false};  // set_direct_calls; read by every call
};

}  // namespace moxfs

#endif
