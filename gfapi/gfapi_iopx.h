// The GlusterFS node: the leaf of the default tree, turning requests into
// calls of the GlusterFS client library (libgfapi), loaded at run time.
//
// Construction creates and initialises one volume instance (glfs_t), from a
// volume file, through a list of volume-file servers over tcp, or through
// the local volume-management daemon's socket. It never fails to the caller:
// a node that could not initialise answers every operation with EIO and
// "glfs instance is not ready", and readiness() says why.
//
// Answers (call_back): a synchronous request's status is returned; a request
// marked asynchronous gets its status (and byte count) stored and the
// parent's per-operation callback is called by this node, on the thread that
// runs the operation or, for reads and writes, on a client-library thread.
// An answer for an asynchronous request that finds no parent (the tree's
// links were reset while it was in flight) completes the caller's result
// with EIO instead: it is never dropped.
//
// Reads and writes of any length go to the client library in pieces of at
// most max_io_piece bytes, one after another in offset order (one piece in
// flight per call: a failure then leaves at most one piece in an unknown
// state, and the client library's own queues stay short). A waited call
// loops on its thread; an asynchronous call submits the next piece from
// the previous one's completion and completes once, with the total. A read
// ends at the first short piece (the end of the file). When a piece fails,
// the call answers that piece's error and -1: the bytes of the pieces before
// it were moved, the rest of the range is untouched by this call, and the
// piece that failed may be partly done.
//
// Completions on client-library threads: everything a completion holds (the
// request, its file, the caller's result, the parent and through them the
// tree) is handed to the library's release thread (core/release_thread.h)
// when it is done, so that no glfs_close, glfs_fini or dlclose ever runs on a
// client-library thread, however the host drops its own references. While a
// completion runs (the host's callback included) the thread is marked as a
// completion thread: a waited call made there is refused with EDEADLK.
//
// Client caching: the node sets md-cache-timeout 0 on its own volume
// instance (never on the volume), so that fstat and stat give the size of
// every write already acknowledged, whatever GlusterFS's write-behind still
// holds back and whatever operation ran on the file meanwhile. With
// GlusterFS's default client options, md-cache otherwise answers fstat with
// attributes an unrelated reply (a read of another region, an fsetxattr)
// brought from the brick before the writes reached it: a size short of
// acknowledged writes. Every stat and fstat then goes to the brick; data
// caching (write-behind, read-ahead, io-cache, quick-read) stays as the
// volume sets it.
//
// Handles: open, opendir and dup store the client library's handle in the
// file under this node's name (file_info) and take one node reference per
// handle; close and closedir release both. The destructor waits until every
// handle is closed, then finalises the volume instance.
//
// Threads: the ready flag, the volume instance and the entry-point table are
// written only during construction and destruction, and read without locks
// by every thread that runs requests. The node adds no lock of its own: the
// client library serialises its instance internally, files lock their own
// record maps, and the registry of asynchronous requests locks itself. A
// caller must not close a file while another operation on it is in progress.
//
// fork(): a child cannot use a node made before the fork (the client
// library's threads are not copied): every operation there answers EIO with
// a logged reason, readiness() says so, closing a file drops its record
// without a client-library call, and the node's end leaves the volume
// instance alone.
//
// Signals: creating a node makes the process ignore SIGPIPE if its action is
// still the default one (ending the process). The client library raises it
// on any thread when it writes to a brick that has gone; a host's own
// handler or SIG_IGN is left as it is.
#ifndef MOXFS_GFAPI_GFAPI_IOPX_H
#define MOXFS_GFAPI_GFAPI_IOPX_H

#include <sys/types.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "gfapi_fops.h"
#include "gfapi_servers.h"
#include "iopx_reqpx.h"
#include "moxfs_debug.h"
#include "moxfs_file.h"
#include "moxfs_iopx.h"
#include "mtmap.h"

namespace moxfs {
namespace gfapi_iopx {

// File name of the client library, found through the dynamic loader's search
// path.
constexpr const char* gfapilib = "libgfapi.so";

// The largest piece of a read or write handed to the client library in one
// call. This client library refuses a waited write of 1 GiB or more
// (EINVAL), silently drops an asynchronous one while answering the full
// count, and fails a read of a few GiB (ENOMEM): longer calls are split
// into pieces of at most this size.
constexpr unsigned long max_io_piece = 128UL << 20;

// How long the volume-file servers get, all at once, to resolve, accept a
// connection and answer the probe's question before the node gives up on
// them (gfapi_servers.h).
constexpr std::chrono::milliseconds probe_budget{3000};

class gfapi_iopx : public moxfs_iopx::moxfs_iopx {
 public:
  typedef moxfs_iopx::moxfs_iopx::file_ptr file_ptr;
  typedef moxfs_iopx::moxfs_iopx::req_ptr req_ptr;
  typedef moxfs_iopx::moxfs_iopx::iopx_ptr iopx_ptr;
  typedef moxfs_core::mtmap<unsigned long, req_ptr> req_map;

  // Connects through the volume's default volume file
  // (/var/lib/glusterd/vols/<volume>/trusted-<volume>.gfapi.vol) when that is
  // a regular file the library accepts, else through the daemon's socket.
  gfapi_iopx(std::string name, std::string volume);
  // Connects only through `volfile`; no fallback to the daemon.
  gfapi_iopx(std::string name, std::string volume, std::string volfile);
  // Connects through the volume-file servers `servers` ("HOST[:PORT]", see
  // iopx_tree_cfg) over tcp; no fallback to the daemon. Before the client
  // library is asked, every string is parsed and every server resolved and
  // questioned at once (gfapi_servers.h): a bad string, or no server
  // answering within probe_budget, leaves the node not ready without a
  // glfs_init. The servers that answered go to the client library in the
  // order given; the others are left out, and readiness() of the ready
  // node names them with their outcomes.
  gfapi_iopx(std::string name, std::string volume, const std::vector<std::string>& servers);
  // Waits (checking once per second) until every handle opened through this
  // node is closed, then finalises the volume instance and unloads the
  // client library. On a client-library thread (core/release_thread.h:
  // inside a completion, the host's callback included) both are handed to
  // the library's release thread instead, which finalises shortly after.
  ~gfapi_iopx() override;

  // ---- operations (each answers through call_back) ----
  std::error_code open(file_ptr file, req_ptr req) override;
  std::error_code close(file_ptr file, req_ptr req) override;
  // Direct form for a file object being destroyed: returns the code, never
  // calls the parent.
  std::error_code close(moxfs_file::moxfs_file& file) override;
  std::error_code pread(file_ptr file, req_ptr req) override;
  std::error_code pwrite(file_ptr file, req_ptr req) override;
  std::error_code fstat(file_ptr file, req_ptr req) override;
  std::error_code stat(file_ptr file, req_ptr req) override;
  std::error_code ftruncate(file_ptr file, req_ptr req) override;
  std::error_code truncate(file_ptr file, req_ptr req) override;
  // A create-only set (XATTR_CREATE) of a name already present: the handle
  // form reads the stored value back and answers success when it is the one
  // asked for, EEXIST when it differs or cannot be read; the path form
  // answers EEXIST. Either way the stored value is left as it was.
  std::error_code fsetxattr(file_ptr file, req_ptr req) override;
  std::error_code setxattr(file_ptr file, req_ptr req) override;
  std::error_code fgetxattr(file_ptr file, req_ptr req) override;
  std::error_code getxattr(file_ptr file, req_ptr req) override;
  std::error_code fremovexattr(file_ptr file, req_ptr req) override;
  std::error_code removexattr(file_ptr file, req_ptr req) override;
  // Stores the resulting offset in the request (set_ret).
  std::error_code lseek(file_ptr file, req_ptr req) override;
  // Direct: gives `dst` its own duplicate of `src`'s handle and src's size.
  std::error_code dup(file_ptr src, file_ptr dst) override;
  std::error_code flistxattr(file_ptr file, req_ptr req) override;
  std::error_code listxattr(file_ptr file, req_ptr req) override;
  std::error_code mkdir(file_ptr file, req_ptr req) override;
  std::error_code opendir(file_ptr file, req_ptr req) override;
  // The next entry (set_dirent); at the end of the directory a null entry
  // and success, on failure a null entry and the error.
  std::error_code readdir(file_ptr file, req_ptr req) override;
  std::error_code closedir(file_ptr file, req_ptr req) override;
  std::error_code unlink(file_ptr file, req_ptr req) override;
  std::error_code rmdir(file_ptr file, req_ptr req) override;
  // Both first look up the directory the destination names (glfs_stat; none
  // for a name directly under the volume root) and answer ENOENT when it is
  // missing, ENOTDIR when it is not a directory, without calling the client
  // library: its rename ends the process there, its link answers ESTALE.
  std::error_code rename(file_ptr file, req_ptr req) override;
  std::error_code link(file_ptr file, req_ptr req) override;
  // Fills the request's statvfs buffer from glfs_statvfs on the file's path.
  std::error_code statvfs(file_ptr file, req_ptr req) override;
  // glfs_lstat into the request's stat buffer.
  std::error_code lstat(file_ptr file, req_ptr req) override;
  // glfs_readlink into the request's iovec; the count goes to set_ret (the
  // target truncated to the buffer, no NUL added). EINVAL for a buffer of
  // no bytes, and, from the client library, for a name that is no link.
  std::error_code readlink(file_ptr file, req_ptr req) override;
  // glfs_symlink(target = desc, link = the file's path). A target of
  // PATH_MAX bytes or more is ENAMETOOLONG without calling the library.
  std::error_code symlink(file_ptr file, req_ptr req) override;
  // glfs_fsync / glfs_fdatasync on the file's handle, waited on the thread
  // that runs the request (a pool worker for an asynchronous call). What
  // write-behind acknowledged and could not store is reported here, so an
  // error of an earlier write reaches the caller at the latest at this call.
  // A file without a handle of this node (closed) is ENOENT as for every
  // handle operation; a directory handle gets what the client library
  // answers.
  std::error_code fsync(file_ptr file, req_ptr req) override;
  std::error_code fdatasync(file_ptr file, req_ptr req) override;

  // success once the volume instance is initialised, with `*reason` set to
  // the volume-file servers left out and why ("volume-file servers left
  // out: HOST:PORT: ...") when some did not answer, untouched otherwise;
  // when not ready, why not, fixed at construction (codes below), with a
  // sentence in `*reason`:
  //  ENOENT     the daemon or the servers do not know the volume, or the
  //             volume file is missing or not a regular file
  //  ENOTCONN   the daemon's socket cannot be opened, or no volume-file
  //             server answers (each server's outcome in the reason)
  //  EINVAL     a volume-file server string does not parse (which, and why)
  //  EHOSTUNREACH  no volume-file server's name resolves (each one)
  //  ELIBACC    the client library could not be loaded; ENOSYS an entry
  //             point is missing
  //  otherwise  the client library's errno from the step that failed
  std::error_code readiness(std::string* reason) const override;

  // The next entry with its attributes (glfs_readdirplus_r) into the
  // caller's moxfs_direntplus (the request's PTR_DATA); ret 1 for an entry,
  // 0 at the end of the directory (success both), -1 with the error. An
  // entry the client library brought without valid attributes (inode 0 or
  // no file type) is marked: stat_valid 0 and st zeroed; the node does not
  // look it up.
  std::error_code readdirplus(file_ptr file, req_ptr req) override;
  // Up to the request's len entries into the caller's array (PTR_DATA),
  // with attributes when its flags hold READDIR_BATCH_STAT (marked as for
  // readdirplus), without them otherwise (stat_valid 0). ret is the count:
  // 0 only at the end of the directory. A failure after some entries ends
  // the batch with those (success); the next call reports it if it lasts.
  std::error_code readdir_batch(file_ptr file, req_ptr req) override;

  // ---- answering ----
  // Asynchronous request and a parent: store `code` and answer the parent
  // (call_back_fop). Asynchronous request with a result attached but no
  // parent (links reset): complete the result with EIO and return
  // EIO. Otherwise return `code`, request untouched.
  std::error_code call_back(file_ptr file, req_ptr req, std::error_code code);
  // The same, storing `result` (byte count or -1) before the code.
  std::error_code call_back(file_ptr file, req_ptr req, std::error_code code, int64_t result);
  // For the completion path, which has no node: `parent` answers.
  static std::error_code call_back(file_ptr file, req_ptr req, std::error_code code, int64_t result,
                                   iopx_ptr parent);
  // Calls this node's parent's callback for the request's type and returns
  // its result; EBADSLT (57) and nothing called for a type without one (or
  // without a parent).
  std::error_code call_back_fop(file_ptr file, req_ptr req, std::error_code code);
  // Reads and writes only; EBADSLT for every other type or a null parent.
  static std::error_code call_back_fop(file_ptr file, req_ptr req, std::error_code code, iopx_ptr parent);

  // ---- asynchronous completion (client-library threads) ----
  // One asynchronous read or write in the client library: its request's key
  // in req_obj_map, the node that submitted it and how far its pieces have
  // come. The context of every piece; the completion that ends the call
  // frees it.
  struct io_progress {
    unsigned long key;
    gfapi_iopx* node;  // alive while the request is: file -> root -> node
    uint64_t done;     // bytes moved by the pieces completed so far
    uint64_t piece;    // length of the piece in flight
  };
  // Completion function given to glfs_pread_async / glfs_pwrite_async;
  // `context` is the call's progress record (the request's id, its node and
  // the bytes moved so far), freed by the completion that ends the call.
  static void gl_io_cbk(struct glfs_fd* fd, ssize_t result, struct glfs_stat* prestat,
                        struct glfs_stat* poststat, void* context);
  static std::error_code pread_async_cbk(file_ptr file, req_ptr req, ssize_t result, iopx_ptr parent);
  static std::error_code pwrite_async_cbk(file_ptr file, req_ptr req, ssize_t result, iopx_ptr parent);

  // Asynchronous reads and writes in flight, by id, for every GlusterFS node
  // of the process. An entry lives from submission until its completion
  // starts and keeps the request alive meanwhile.
  static req_map req_obj_map;
  // Shared by every GlusterFS node; messages name the method first.
  static moxfs_debug::moxfs_debug logger;
  // Client-library handles recorded (keep_handle) and released
  // (drop_handle) by every GlusterFS node of the process since it started;
  // equal when no node holds a handle. Any thread, lock-free; for checks.
  static uint64_t handles_opened() { return handles_kept.load(); }
  static uint64_t handles_closed() { return handles_dropped.load(); }

 private:
  // Sets the fields and loads the client library; the public constructors
  // delegate to it, then connect their own way.
  gfapi_iopx(std::string name, std::string volume, std::string host, std::string transport, std::string volfile);
  // Steps shared by the constructors; false ends construction not ready.
  bool create_instance();
  bool set_volfile(bool& connected);
  void finish_init();
  // Turns md-cache's attribute cache off for this volume instance (before
  // glfs_init); false, not ready, when the client library refuses.
  bool keep_no_attributes_in_client_cache(const char* fn);
  // Records why the node is not ready (the first cause only) for readiness().
  void set_not_ready(std::error_code code, std::string reason);
  // The reason for a glfs_init that failed with errno `e`.
  void note_init_failure(int e);

  // Readiness and the file's handle record; ENOENT / ENXIO / EIO.
  std::error_code validate_fop_request(file_ptr file, req_ptr req, struct glfs_fd*& handle);
  std::error_code pread_helper(file_ptr file, req_ptr req, struct glfs_fd* handle);
  std::error_code pwrite_helper(file_ptr file, req_ptr req, struct glfs_fd* handle);
  std::error_code pread_async_helper(file_ptr file, req_ptr req, struct glfs_fd* handle);
  // Registers an asynchronous read or write and submits its first piece.
  std::error_code submit_async(file_ptr file, req_ptr req, struct glfs_fd* handle, bool write);
  // Submits the next piece of the call `context` (its progress record) to
  // the client library; called by submit_async and by completions.
  std::error_code submit_piece(void* context, const req_ptr& req, struct glfs_fd* handle);
  std::error_code pwrite_async_helper(file_ptr file, req_ptr req, struct glfs_fd* handle);

  // The scan operations' common checks: ready, glfs_readdirplus_r present,
  // the caller's entries (EINVAL without), the directory's handle.
  std::error_code scan_start(const char* fn, const file_ptr& file, const req_ptr& req, struct glfs_fd*& handle,
                             moxfs_direntplus*& entries);
  // One entry of `handle`'s stream into `out` (with its attributes marked
  // when `with_stat`): 1, 0 at the end, -1 with the errno in `err`.
  int next_entry(struct glfs_fd* handle, moxfs_direntplus& out, bool with_stat, int& err);

  // EIO and "glfs instance is not ready" when not ready; success otherwise.
  std::error_code check_ready(const char* fn);
  // ENOSYS and "failed to find <entry> entry point" when `present` is false.
  std::error_code check_entry(const char* fn, bool present, const char* entry);
  // The handle this node stored in `file`: ENOENT without a record (logged
  // "fd info invalid in %s iopx for <what> %s" when `log_missing`), ENXIO for
  // a record without a handle.
  std::error_code find_handle(const char* fn, moxfs_file::moxfs_file& file, struct glfs_fd*& handle,
                              const char* what = "file", bool log_missing = true);
  // EBUSY when `file` already holds a handle of this node: storing another
  // would leak it and its node reference.
  std::error_code check_no_handle(const char* fn, moxfs_file::moxfs_file& file);
  // Records a new handle in `file` and takes its node reference;
  // `directory` for a handle from glfs_opendir (or a copy of one).
  void keep_handle(moxfs_file::moxfs_file& file, struct glfs_fd* handle, bool directory = false);
  // Erases the record of `handle` and releases its node reference.
  void drop_handle(moxfs_file::moxfs_file& file, struct glfs_fd* handle);
  // True when `handle` came from opendir. The client library takes reads
  // and writes on a directory handle, and write-behind acknowledges a write
  // there that the brick never stores: the data path answers EISDIR instead.
  bool is_directory_handle(struct glfs_fd* handle);
  // Shared body of the two close forms. The node may be destroyed (by a
  // destructor waiting in another thread) as soon as it returns success.
  std::error_code close_file(const char* fn, moxfs_file::moxfs_file& file);
  // call_back / call_back_fop with the parent given, touching no member of
  // this node: close and closedir answer through them after releasing the
  // handle's reference.
  static std::error_code answer_parent(iopx_ptr parent, file_ptr file, req_ptr req, std::error_code code);
  static std::error_code parent_fop_cbk(iopx_ptr parent, file_ptr file, req_ptr req, std::error_code code);

  // True in a child forked after this node was made: the volume instance's
  // threads stayed in the parent, so every operation is refused (EIO, "a
  // child forked from it cannot use it"), a handle's close only drops its
  // record, and the destructor leaves the instance as it is. Any thread.
  bool forked_away() const;

  std::string volname;
  std::string volfile_server_host;       // the daemon's socket
  std::string volfile_server_transport;  // "unix"
  std::string volfile_path;              // empty for the two-argument constructor
  int volfile_server_port;               // 0
  pid_t owner;  // the process that made this node; constant
  // Owns the loaded library; outlives glfs_fini (the destructor hands both
  // to the teardown). Never null before the destructor.
  std::unique_ptr<gfapi_fops::gfapi_fops> gfapi;
  gfapi_fops::gfapi_fops_table* fops;    // points into gfapi
  struct glfs* fs;                       // volume instance: null until glfs_new, and after glfs_fini
  bool ready;                            // glfs_init succeeded; never reset
  std::string glfs_logfile;              // client library's log file
  int glfs_loglevel;
  std::vector<volfile_server> servers;   // tcp volume-file servers that answered the probe, in order
  // Why the node is not ready; written during construction only.
  std::error_code not_ready_code;
  std::string not_ready_reason;
  // The volume-file servers left out because they did not answer the probe,
  // with each one's outcome, for readiness() of a ready node; written
  // during construction only.
  std::string ready_note;

  // Directory handles this node holds, from keep_handle to drop_handle.
  // Touched by every thread that opens, closes, reads or writes through
  // this node; dir_lock guards it.
  std::mutex dir_lock;
  std::unordered_set<struct glfs_fd*> dir_handles;

  // Ids of asynchronous reads and writes: one counter for the whole process,
  // so the ids of two nodes never collide in the shared registry.
  static std::atomic<uint64_t> req_id_counter;
  // Behind handles_opened / handles_closed.
  static std::atomic<uint64_t> handles_kept;
  static std::atomic<uint64_t> handles_dropped;
};

}  // namespace gfapi_iopx
}  // namespace moxfs

#endif
