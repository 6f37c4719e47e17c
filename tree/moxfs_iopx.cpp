// Node construction, links and lifetime.
#include <chrono>
#include <thread>

#include "moxfs_iopx.h"

namespace moxfs {
namespace moxfs_iopx {

moxfs_iopx::moxfs_iopx(std::string name) : name(std::move(name)) { refcount.store(0); }

moxfs_iopx::moxfs_iopx(std::string name, const iopx_tree_cfg& cfg) : name(std::move(name)), tree_cfg(cfg) {
  refcount.store(0);
}

moxfs_iopx::~moxfs_iopx() {
  // A back end holds one reference per open handle; the node must outlive
  // them. No limit: a leaked handle shows up as a hang here, not as a
  // use-after-free in a completion thread.
  while (get_refcount() != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void moxfs_iopx::add_child(iopx_ptr child) { children.push_back(std::move(child)); }

void moxfs_iopx::set_parent(iopx_ptr p) { boost::atomic_store(&parent, std::move(p)); }

moxfs_iopx::iopx_ptr moxfs_iopx::get_parent() const { return boost::atomic_load(&parent); }

moxfs_iopx::iopx_ptr moxfs_iopx::get_first_child() const {
  return children.empty() ? iopx_ptr() : children.front();
}

void moxfs_iopx::reset_links() {
  for (const iopx_ptr& c : children)
    if (c) c->reset_links();
  // Completions on other threads read the link at the same time.
  boost::atomic_store(&parent, iopx_ptr());
}

void moxfs_iopx::profile() {
  for (const iopx_ptr& c : children)
    if (c) c->profile();
}

std::error_code moxfs_iopx::readiness(std::string* reason) const {
  for (const iopx_ptr& c : children) {
    if (!c) continue;
    std::error_code ec = c->readiness(reason);
    if (ec) return ec;
  }
  return success;
}

}  // namespace moxfs_iopx
}  // namespace moxfs
