// The tree configuration (iopx_tree_cfg) and the base class of every I/O
// proxy node (moxfs_iopx).
//
// A request enters a tree at its root through run_fop, which dispatches by
// the request's operation type to the node's per-operation method. A node
// winds a request to its children (fop_default) and each child's answer
// comes back through the node's per-operation callback, which counts the
// answers and answers its own parent through parent_cbk (fop_cbk_default).
//
// Ownership: parent and children point at each other with shared pointers,
// so a tree is a reference cycle until reset_links() on the root breaks it.
// Name, configuration and the children lists are fixed once the tree is
// built and are read without locks. The parent link is read and written
// atomically (get_parent, set_parent, reset_links): reset_links() while
// requests are in flight is allowed, and an answer that then finds no
// parent completes its caller with EIO (see the GlusterFS node)
// instead of being dropped. refcount is the other member changed while
// requests flow.
//
// Settled behaviour where the node has no link to follow:
//  - get_first_child() on a node without children returns a null pointer.
//  - parent_cbk() on a node without a parent returns EBADSLT (57) and calls
//    nothing; so does the base dup_cbk(). parent_cbk() with an operation type
//    outside the dispatch table returns EINVAL (22) and calls nothing.
//  - fop_cbk_default() answers the parent once per request: the first error
//    answer is forwarded at once, otherwise the last child's answer is; any
//    later answer is counted but not forwarded. An error is never hidden by
//    a success answered at the same time on another thread.
#ifndef MOXFS_COMMON_MOXFS_IOPX_H
#define MOXFS_COMMON_MOXFS_IOPX_H

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <system_error>
#include <vector>

#include "iopx_reqpx.h"
#include "moxfs_file.h"
#include "moxfs_status.h"

namespace moxfs {

// Describes the tree the host wants: only "glusterfs" builds one. `spare` is
// carried along and read by nothing. Where the GlusterFS node gets its volume
// file, first that applies:
//  - `volfile_path` not empty: that volume file, and nothing else;
//  - `volfile_servers` not empty: those servers, over tcp, in order: the
//    client library asks the first and moves on to the next when one does
//    not answer (its backup servers). Each is "HOST" or "HOST:PORT" (port
//    1-65535, default 24007); an IPv6 address goes in brackets, "[fd00::2]"
//    or "[fd00::2]:24007". A string that does not parse leaves the tree not
//    ready. The servers are questioned while the tree is built: those that
//    answer within 3 s go on, in this order; a name that does not resolve
//    (or not in time), a refusing port or a server that does not answer is
//    left out, and the tree is not ready only when none answers
//    (moxfs_api::readiness says which and why, ready or not);
//  - otherwise the local daemon's socket.
struct iopx_tree_cfg {
  std::string tree_type;
  std::string volume_name;
  std::string spare;
  std::string volfile_path;
  std::vector<std::string> volfile_servers;
};

namespace moxfs_iopx {

class moxfs_iopx {
 public:
  typedef boost::shared_ptr<moxfs_file::moxfs_file> file_ptr;
  typedef boost::shared_ptr<iopx_req::iopx_req> req_ptr;
  typedef boost::shared_ptr<moxfs_iopx> iopx_ptr;

  explicit moxfs_iopx(std::string name);
  moxfs_iopx(std::string name, const iopx_tree_cfg& cfg);
  moxfs_iopx(const moxfs_iopx&) = delete;
  moxfs_iopx& operator=(const moxfs_iopx&) = delete;
  // Waits, checking once per second and without a limit, until refcount is 0
  // (every handle a back end holds in this node has been closed).
  virtual ~moxfs_iopx();

  // Per-operation methods; the base winds each to every child (fop_default).
  virtual std::error_code open(file_ptr file, req_ptr req);
  virtual std::error_code close(file_ptr file, req_ptr req);
  // Drops this node's state for a file object being destroyed; the base
  // passes it to every child (close_default). Not reached through dispatch.
  virtual std::error_code close(moxfs_file::moxfs_file& file);
  virtual std::error_code pread(file_ptr file, req_ptr req);
  virtual std::error_code pwrite(file_ptr file, req_ptr req);
  virtual std::error_code fstat(file_ptr file, req_ptr req);
  virtual std::error_code stat(file_ptr file, req_ptr req);
  virtual std::error_code ftruncate(file_ptr file, req_ptr req);
  virtual std::error_code truncate(file_ptr file, req_ptr req);
  virtual std::error_code fsetxattr(file_ptr file, req_ptr req);
  virtual std::error_code setxattr(file_ptr file, req_ptr req);
  virtual std::error_code fgetxattr(file_ptr file, req_ptr req);
  virtual std::error_code getxattr(file_ptr file, req_ptr req);
  virtual std::error_code fremovexattr(file_ptr file, req_ptr req);
  virtual std::error_code removexattr(file_ptr file, req_ptr req);
  virtual std::error_code lseek(file_ptr file, req_ptr req);
  // Copies the nodes' handles of src to dst; the base asks every child
  // (dup_default). Not reached through dispatch.
  virtual std::error_code dup(file_ptr src, file_ptr dst);
  virtual std::error_code flistxattr(file_ptr file, req_ptr req);
  virtual std::error_code listxattr(file_ptr file, req_ptr req);
  virtual std::error_code mkdir(file_ptr file, req_ptr req);
  virtual std::error_code opendir(file_ptr file, req_ptr req);
  virtual std::error_code readdir(file_ptr file, req_ptr req);
  virtual std::error_code closedir(file_ptr file, req_ptr req);
  virtual std::error_code unlink(file_ptr file, req_ptr req);
  virtual std::error_code rmdir(file_ptr file, req_ptr req);
  virtual std::error_code rename(file_ptr file, req_ptr req);
  virtual std::error_code link(file_ptr file, req_ptr req);
  virtual std::error_code statvfs(file_ptr file, req_ptr req);

  // Writes the node's report; the base asks every child in order.
  virtual void profile();

  // Callbacks: a child's answer for a request. The base counts the answers
  // (fop_cbk_default).
  virtual std::error_code open_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code close_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code pread_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code pwrite_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code fstat_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code stat_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code ftruncate_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code truncate_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code fsetxattr_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code setxattr_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code fgetxattr_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code getxattr_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code fremovexattr_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code removexattr_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code lseek_cbk(file_ptr file, req_ptr req, std::error_code ec);
  // The base passes it to the parent's dup_cbk; EBADSLT without a parent.
  virtual std::error_code dup_cbk(file_ptr src, file_ptr dst);
  virtual std::error_code flistxattr_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code listxattr_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code mkdir_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code opendir_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code readdir_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code closedir_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code unlink_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code rmdir_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code rename_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code link_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code statvfs_cbk(file_ptr file, req_ptr req, std::error_code ec);

  // Calls this node's method for the request's operation type; EINVAL (22)
  // and nothing called for a type outside the table (0, 17-20, 127, and
  // every number above the last operation).
  virtual std::error_code run_fop(file_ptr file, req_ptr req);

  // ---- operations added after the first thirty (slots after run_fop, so
  // the earlier slots keep their places). Same defaults as above: winding
  // to every child, counting their answers. ----
  // stat of the name itself: a symbolic link is described, not followed.
  virtual std::error_code lstat(file_ptr file, req_ptr req);
  // The target text of the symbolic link the file names.
  virtual std::error_code readlink(file_ptr file, req_ptr req);
  // Makes the file's path a symbolic link holding the request's desc.
  virtual std::error_code symlink(file_ptr file, req_ptr req);
  virtual std::error_code lstat_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code readlink_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code symlink_cbk(file_ptr file, req_ptr req, std::error_code ec);
  // Flush the open file's data (and attributes; fdatasync only what reading
  // the data needs) to stable storage.
  virtual std::error_code fsync(file_ptr file, req_ptr req);
  virtual std::error_code fdatasync(file_ptr file, req_ptr req);
  virtual std::error_code fsync_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code fdatasync_cbk(file_ptr file, req_ptr req, std::error_code ec);
  // Whether the tree below this node can serve requests: success, or the
  // code of why not with a sentence saying why in `*reason` (when `reason`
  // is not null). On success `*reason` is left untouched, or holds a note
  // from a back end that is ready with less than it was given (the
  // GlusterFS node's volume-file servers left out). The base answers for its
  // children in order (the first that is not ready); a node without
  // children is ready. Back ends answer from state fixed when they were
  // built: any thread, no lock, nothing sent anywhere.
  virtual std::error_code readiness(std::string* reason) const;
  // Directory entries with their attributes (READDIRPLUS_FOP, 36) and the
  // batched listing (READDIR_BATCH_FOP, 37): added after the slots above so
  // that the existing ones keep their places. The base winds and counts
  // them like every other operation.
  virtual std::error_code readdirplus(file_ptr file, req_ptr req);
  virtual std::error_code readdir_batch(file_ptr file, req_ptr req);
  virtual std::error_code readdirplus_cbk(file_ptr file, req_ptr req, std::error_code ec);
  virtual std::error_code readdir_batch_cbk(file_ptr file, req_ptr req, std::error_code ec);

  // Links; set by the engine before requests flow.
  void add_child(iopx_ptr child);
  void set_parent(iopx_ptr p);
  std::string get_name() const { return name; }
  // The parent link, read atomically: reset_links() may clear it on another
  // thread while an answer is on its way up.
  iopx_ptr get_parent() const;
  // The first child, or null when the node has none.
  iopx_ptr get_first_child() const;
  const std::list<iopx_ptr>& get_children() const { return children; }
  iopx_tree_cfg& get_iopx_tree_cfg() { return tree_cfg; }
  // Calls reset_links() of every child, then drops this node's parent link.
  // The children lists stay as they are.
  void reset_links();

  // Handles a back end holds in this node (sequentially consistent).
  void get() { refcount.fetch_add(1); }
  void put() { refcount.fetch_sub(1); }
  uint64_t get_refcount() const { return refcount.load(); }

  // Hands an answer to the parent's callback for the request's type and
  // returns its result. EBADSLT (57) without a parent, EINVAL (22) for a type
  // outside the table; nothing called in either case.
  std::error_code parent_cbk(file_ptr file, req_ptr req, std::error_code ec);

  // Winds the request to every child in order: records the child count
  // (EPERM (1), nothing wound, when the request already passed a node of this
  // name) and stops at the first child that fails, returning its code.
  std::error_code fop_default(file_ptr file, req_ptr req);
  // Every child's close(moxfs_file&) / dup(src, dst) in order; the first
  // failure stops the loop and is returned.
  std::error_code close_default(moxfs_file::moxfs_file& file);
  std::error_code dup_default(file_ptr src, file_ptr dst);
  // Counts one child's answer. An answer for a request this node never wound
  // is reported to the parent and to the caller as ENOKEY (126). Otherwise
  // returns success; the parent is answered once per request (see above).
  std::error_code fop_cbk_default(file_ptr file, req_ptr req, std::error_code ec);

 protected:
  std::string name;         // key of this node's bookkeeping in requests and files
  iopx_tree_cfg tree_cfg;   // empty unless built with the configuration
  iopx_ptr parent;          // null at the root; only through atomic_load/atomic_store
  std::list<iopx_ptr> children;
  std::atomic<uint64_t> refcount;
};

}  // namespace moxfs_iopx
}  // namespace moxfs

#endif
