/*
 * Builds the node tree that requests travel through, choosing the builder by the configured tree
 * type and wiring the two nodes together before handing the root to the caller. The running flag
 * does not affect building: a tree can still be made after stop().
 */
#include "moxfs_engine.h"

#include <boost/make_shared.hpp>

#include "gfapi_iopx.h"
#include "perf_iopx.h"

namespace moxfs {
namespace moxfs_engine {

moxfs_engine::moxfs_engine() : running(true) {}

moxfs_engine::~moxfs_engine() { stop(); }

void moxfs_engine::stop() { running = false; }

boost::shared_ptr<moxfs_iopx::moxfs_iopx> moxfs_engine::mktree(iopx_tree_cfg& cfg) {
  if (cfg.tree_type == "glusterfs") return mkgltree(cfg);
  return boost::shared_ptr<moxfs_iopx::moxfs_iopx>();
}

boost::shared_ptr<moxfs_iopx::moxfs_iopx> moxfs_engine::mkgltree(iopx_tree_cfg& cfg) {
  boost::shared_ptr<moxfs_iopx::moxfs_iopx> root = boost::make_shared<perf_iopx::perf_iopx>("perf");
  boost::shared_ptr<moxfs_iopx::moxfs_iopx> backend;
  // A volume file wins over servers when both are configured.
  if (!cfg.volfile_path.empty())
    backend = boost::make_shared<gfapi_iopx::gfapi_iopx>("gfapi", cfg.volume_name, cfg.volfile_path);
  else if (!cfg.volfile_servers.empty())
    backend = boost::make_shared<gfapi_iopx::gfapi_iopx>("gfapi", cfg.volume_name, cfg.volfile_servers);
  else
    backend = boost::make_shared<gfapi_iopx::gfapi_iopx>("gfapi", cfg.volume_name);
  root->add_child(backend);
  // Answers climb through this link: without it parent_cbk finds no parent and returns EBADSLT.
  backend->set_parent(root);
  return root;
}

}  // namespace moxfs_engine
}  // namespace moxfs
