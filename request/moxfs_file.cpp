// Files and locations.
#include "moxfs_file.h"

#include <boost/make_shared.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "moxfs_iopx.h"
#include "release_thread.h"

namespace moxfs {
namespace moxfs_loc {

namespace {
// Every location starts with the nil uuid; its text form is made once, not
// for every file object (boost's to_string showed in the profile of a
// metadata call).
const std::string& nil_uuid_str() {
  static const std::string text = boost::uuids::to_string(boost::uuids::nil_uuid());
  return text;
}
}  // namespace

moxfs_loc::moxfs_loc() : uuid(boost::uuids::nil_uuid()), uuid_str(nil_uuid_str()) {}

moxfs_loc::moxfs_loc(const std::string& tree_type, const std::string& volume_name, const std::string& path)
    : tree_type(tree_type),
      volume_name(volume_name),
      pathstr(path),
      uuid(boost::uuids::nil_uuid()),
      uuid_str(nil_uuid_str()) {}

std::string moxfs_loc::uuid_to_str() const { return boost::uuids::to_string(uuid); }

}  // namespace moxfs_loc

namespace moxfs_file {

void file_info::set_glfd(glfs_fd* h) {
  fd_kind = GLFS_FD_KIND;
  fd = h;
}

glfs_fd* file_info::get_glfd() const { return boost::get<glfs_fd*>(fd); }

void file_info::set_sdfsfd(unsigned long long h) {
  fd_kind = SDFS_FD_KIND;
  fd = h;
}

unsigned long long file_info::get_sdfsfd() const { return boost::get<unsigned long long>(fd); }

moxfs_file::moxfs_file() : file_size(0) {}

moxfs_file::moxfs_file(const moxfs_loc::moxfs_loc& l) : loc(l), file_size(0) {}

moxfs_file::~moxfs_file() {
  if (!iopx) return;
  if (moxfs_core::on_completion_thread() && hand_over_teardown()) return;
  try {
    (void)iopx->close(*this);
  } catch (...) {
    // A node that cannot take a lock while dropping its state must not take
    // the process down from a destructor; the state is lost either way.
  }
}

// On a client-library thread (a host's callback dropped its last reference
// to some other file, or a completion let go of one): closing here would run
// glfs_close on that thread. The handle records and the root move to an heir
// made for the purpose, which the release thread destroys, closing them
// there. False when there is nothing to close or no heir can be made; the
// caller then closes here, as before.
bool moxfs_file::hand_over_teardown() {
  try {
    boost::shared_ptr<moxfs_file> heir;
    {
      moxfs_core::spinlock_handle h(finfo_lock);
      if (finfo_map.empty()) return false;  // no handle: nothing of the client library's to close
    }
    heir = boost::make_shared<moxfs_file>(loc);
    {
      moxfs_core::spinlock_handle h(finfo_lock);
      heir->finfo_map.swap(finfo_map);
    }
    heir->iopx = std::move(iopx);
    heir->file_size = file_size;
    moxfs_core::release_batch batch;
    batch.refs[0] = std::move(heir);
    moxfs_core::release_later(batch);
    return true;
  } catch (...) {
    // No memory for the heir (or a lock that cannot be taken): whatever was
    // not moved yet is closed here.
    return !iopx;
  }
}

void moxfs_file::set_iopx(boost::shared_ptr<moxfs_iopx::moxfs_iopx> root) { iopx = std::move(root); }

boost::shared_ptr<moxfs_iopx::moxfs_iopx> moxfs_file::get_iopx() const { return iopx; }

void moxfs_file::set_file_info(std::string name, const file_info& info) {
  moxfs_core::spinlock_handle h(finfo_lock);
  finfo_map.emplace(std::move(name), info);
}

bool moxfs_file::get_file_info(std::string name, file_info& out) {
  moxfs_core::spinlock_handle h(finfo_lock);
  auto it = finfo_map.find(name);
  if (it == finfo_map.end()) return false;
  out = it->second;
  return true;
}

void moxfs_file::erase_file_info(std::string name) {
  moxfs_core::spinlock_handle h(finfo_lock);
  finfo_map.erase(name);
}

}  // namespace moxfs_file
}  // namespace moxfs
