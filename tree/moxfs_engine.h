// Builds trees of proxy nodes from a tree configuration.
//
// One kind of tree exists: "glusterfs", a profiling node named "perf" at the
// root whose only child is a GlusterFS node named "gfapi". The engine keeps
// no reference to the trees it builds: the caller owns the root (and every
// file object made for the tree holds it too) and breaks the parent/child
// cycle with reset_links() on the root when done.
#ifndef MOXFS_TREE_MOXFS_ENGINE_H
#define MOXFS_TREE_MOXFS_ENGINE_H

#include <boost/shared_ptr.hpp>

#include "moxfs_iopx.h"

namespace moxfs {
namespace moxfs_engine {

class moxfs_engine {
 public:
  moxfs_engine();
  ~moxfs_engine();
  moxfs_engine(const moxfs_engine&) = delete;
  moxfs_engine& operator=(const moxfs_engine&) = delete;

  void stop();
  bool is_running() const { return running; }

  // The root of a new tree for `cfg`: a GlusterFS tree when tree_type is
  // exactly "glusterfs" (case-sensitive, no blanks), otherwise null.
  boost::shared_ptr<moxfs_iopx::moxfs_iopx> mktree(iopx_tree_cfg& cfg);
  // "perf" over "gfapi". The GlusterFS node gets the volume name, and the
  // volume file when cfg.volfile_path is not empty, else the volume-file
  // servers when cfg.volfile_servers is not empty. The tree is returned
  // whether or not the GlusterFS node connected: a node that did not refuses
  // requests itself.
  boost::shared_ptr<moxfs_iopx::moxfs_iopx> mkgltree(iopx_tree_cfg& cfg);

 private:
  bool running;  // true from construction until stop(); informational only
};

}  // namespace moxfs_engine
}  // namespace moxfs

#endif
