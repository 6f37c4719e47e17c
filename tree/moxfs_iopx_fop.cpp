// Dispatch by operation type, winding to the children and the base
// behaviour of every per-operation method.
#include <cerrno>

#include "moxfs_iopx.h"

namespace moxfs {
namespace moxfs_iopx {

using iopx_req::fop_type;

// Routes a request down a tree of nodes: the type stored in the request picks the method that
// runs, and the base version of that method passes the same request on to the children through
// their own run_fop. Control thus alternates between dispatch and fan-out at each level until a
// method does not forward or a node has no children. A null request, or a type without a case,
// ends in EINVAL before any child is reached. Closing a file object and dup carry no request, so
// they bypass the dispatch and call the children directly.
std::error_code moxfs_iopx::run_fop(file_ptr file, req_ptr req) {
  if (!req) return generic_error(EINVAL);
  switch (req->get_ftype()) {
    case iopx_req::OPEN_FOP: return open(file, req);
    case iopx_req::CLOSE_FOP: return close(file, req);
    case iopx_req::PREAD_FOP: return pread(file, req);
    case iopx_req::PWRITE_FOP: return pwrite(file, req);
    case iopx_req::FSTAT_FOP: return fstat(file, req);
    case iopx_req::STAT_FOP: return stat(file, req);
    case iopx_req::FTRUNCATE_FOP: return ftruncate(file, req);
    case iopx_req::TRUNCATE_FOP: return truncate(file, req);
    case iopx_req::FSETXATTR_FOP: return fsetxattr(file, req);
    case iopx_req::SETXATTR_FOP: return setxattr(file, req);
    case iopx_req::FGETXATTR_FOP: return fgetxattr(file, req);
    case iopx_req::GETXATTR_FOP: return getxattr(file, req);
    case iopx_req::REMOVEXATTR_FOP: return removexattr(file, req);
    case iopx_req::FREMOVEXATTR_FOP: return fremovexattr(file, req);
    case iopx_req::LSEEK_FOP: return lseek(file, req);
    case iopx_req::MKDIR_FOP: return mkdir(file, req);
    case iopx_req::OPENDIR_FOP: return opendir(file, req);
    case iopx_req::READDIR_FOP: return readdir(file, req);
    case iopx_req::CLOSEDIR_FOP: return closedir(file, req);
    case iopx_req::UNLINK_FOP: return unlink(file, req);
    case iopx_req::RMDIR_FOP: return rmdir(file, req);
    case iopx_req::RENAME_FOP: return rename(file, req);
    case iopx_req::LINK_FOP: return link(file, req);
    case iopx_req::STATVFS_FOP: return statvfs(file, req);
    case iopx_req::FLISTXATTR_FOP: return flistxattr(file, req);
    case iopx_req::LISTXATTR_FOP: return listxattr(file, req);
    case iopx_req::LSTAT_FOP: return lstat(file, req);
    case iopx_req::READLINK_FOP: return readlink(file, req);
    case iopx_req::SYMLINK_FOP: return symlink(file, req);
    case iopx_req::FSYNC_FOP: return fsync(file, req);
    case iopx_req::FDATASYNC_FOP: return fdatasync(file, req);
    case iopx_req::READDIRPLUS_FOP: return readdirplus(file, req);
    case iopx_req::READDIR_BATCH_FOP: return readdir_batch(file, req);
    default: return generic_error(EINVAL);  // 0, 17-20, unassigned numbers, 127
  }
}

// Children choose their method from the request's type, not from the method that called here:
// open() given a request of type PREAD_FOP would make each child run pread().
std::error_code moxfs_iopx::fop_default(file_ptr file, req_ptr req) {
  if (!req) return generic_error(EINVAL);
  // Must come before the loop, so that the count is recorded under this node's name before a child
  // handles the request. If it is refused, no child runs.
  if (!req->set_childcount(name, children.size())) return generic_error(EPERM);
  for (const iopx_ptr& c : children) {
    std::error_code ec = c->run_fop(file, req);
    // The first failure ends the walk. With three children and an error from the second, the third
    // is not called, the first one's work is not undone here, and the second's code is returned.
    // Without children the loop is skipped and the result is success.
    if (ec != ok) return ec;
  }
  return success;
}

// With no request there is no child count to record and no type to dispatch on, so each child's
// close overload for a file object is called directly, in order, up to the first error.
std::error_code moxfs_iopx::close_default(moxfs_file::moxfs_file& file) {
  for (const iopx_ptr& c : children) {
    std::error_code ec = c->close(file);
    if (ec != ok) return ec;
  }
  return success;
}

std::error_code moxfs_iopx::dup_default(file_ptr src, file_ptr dst) {
  for (const iopx_ptr& c : children) {
    std::error_code ec = c->dup(src, dst);
    if (ec != ok) return ec;
  }
  return success;
}

// A new operation needs both a line below and a case in run_fop; without the case its requests end
// in EINVAL.
#define MOXFS_IOPX_FOP_DEFAULT(op) \
  std::error_code moxfs_iopx::op(file_ptr file, req_ptr req) { return fop_default(file, req); }

MOXFS_IOPX_FOP_DEFAULT(open)
MOXFS_IOPX_FOP_DEFAULT(close)
MOXFS_IOPX_FOP_DEFAULT(pread)
MOXFS_IOPX_FOP_DEFAULT(pwrite)
MOXFS_IOPX_FOP_DEFAULT(fstat)
MOXFS_IOPX_FOP_DEFAULT(stat)
MOXFS_IOPX_FOP_DEFAULT(ftruncate)
MOXFS_IOPX_FOP_DEFAULT(truncate)
MOXFS_IOPX_FOP_DEFAULT(fsetxattr)
MOXFS_IOPX_FOP_DEFAULT(setxattr)
MOXFS_IOPX_FOP_DEFAULT(fgetxattr)
MOXFS_IOPX_FOP_DEFAULT(getxattr)
MOXFS_IOPX_FOP_DEFAULT(fremovexattr)
MOXFS_IOPX_FOP_DEFAULT(removexattr)
MOXFS_IOPX_FOP_DEFAULT(lseek)
MOXFS_IOPX_FOP_DEFAULT(flistxattr)
MOXFS_IOPX_FOP_DEFAULT(listxattr)
MOXFS_IOPX_FOP_DEFAULT(mkdir)
MOXFS_IOPX_FOP_DEFAULT(opendir)
MOXFS_IOPX_FOP_DEFAULT(readdir)
MOXFS_IOPX_FOP_DEFAULT(closedir)
MOXFS_IOPX_FOP_DEFAULT(unlink)
MOXFS_IOPX_FOP_DEFAULT(rmdir)
MOXFS_IOPX_FOP_DEFAULT(rename)
MOXFS_IOPX_FOP_DEFAULT(link)
MOXFS_IOPX_FOP_DEFAULT(statvfs)
MOXFS_IOPX_FOP_DEFAULT(lstat)
MOXFS_IOPX_FOP_DEFAULT(readlink)
MOXFS_IOPX_FOP_DEFAULT(symlink)
MOXFS_IOPX_FOP_DEFAULT(fsync)
MOXFS_IOPX_FOP_DEFAULT(fdatasync)

MOXFS_IOPX_FOP_DEFAULT(readdirplus)
MOXFS_IOPX_FOP_DEFAULT(readdir_batch)

#undef MOXFS_IOPX_FOP_DEFAULT

std::error_code moxfs_iopx::close(moxfs_file::moxfs_file& file) { return close_default(file); }

std::error_code moxfs_iopx::dup(file_ptr src, file_ptr dst) { return dup_default(src, dst); }

}  // namespace moxfs_iopx
}  // namespace moxfs
