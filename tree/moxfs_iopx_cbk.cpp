// Callbacks: counting the children's answers and answering the parent.
#include <cerrno>

#include "moxfs_iopx.h"

namespace moxfs {
namespace moxfs_iopx {

std::error_code moxfs_iopx::parent_cbk(file_ptr file, req_ptr req, std::error_code ec) {
  // Hold the parent for the whole callback: reset_links() on another thread
  // must not free it under us.
  iopx_ptr p = get_parent();
  if (!p) return generic_error(EBADSLT);
  if (!req) return generic_error(EINVAL);
  switch (req->get_ftype()) {
    case iopx_req::OPEN_FOP: return p->open_cbk(file, req, ec);
    case iopx_req::CLOSE_FOP: return p->close_cbk(file, req, ec);
    case iopx_req::PREAD_FOP: return p->pread_cbk(file, req, ec);
    case iopx_req::PWRITE_FOP: return p->pwrite_cbk(file, req, ec);
    case iopx_req::FSTAT_FOP: return p->fstat_cbk(file, req, ec);
    case iopx_req::STAT_FOP: return p->stat_cbk(file, req, ec);
    case iopx_req::FTRUNCATE_FOP: return p->ftruncate_cbk(file, req, ec);
    case iopx_req::TRUNCATE_FOP: return p->truncate_cbk(file, req, ec);
    case iopx_req::FSETXATTR_FOP: return p->fsetxattr_cbk(file, req, ec);
    case iopx_req::SETXATTR_FOP: return p->setxattr_cbk(file, req, ec);
    case iopx_req::FGETXATTR_FOP: return p->fgetxattr_cbk(file, req, ec);
    case iopx_req::GETXATTR_FOP: return p->getxattr_cbk(file, req, ec);
    case iopx_req::REMOVEXATTR_FOP: return p->removexattr_cbk(file, req, ec);
    case iopx_req::FREMOVEXATTR_FOP: return p->fremovexattr_cbk(file, req, ec);
    case iopx_req::LSEEK_FOP: return p->lseek_cbk(file, req, ec);
    case iopx_req::MKDIR_FOP: return p->mkdir_cbk(file, req, ec);
    case iopx_req::OPENDIR_FOP: return p->opendir_cbk(file, req, ec);
    case iopx_req::READDIR_FOP: return p->readdir_cbk(file, req, ec);
    case iopx_req::CLOSEDIR_FOP: return p->closedir_cbk(file, req, ec);
    case iopx_req::UNLINK_FOP: return p->unlink_cbk(file, req, ec);
    case iopx_req::RMDIR_FOP: return p->rmdir_cbk(file, req, ec);
    case iopx_req::RENAME_FOP: return p->rename_cbk(file, req, ec);
    case iopx_req::LINK_FOP: return p->link_cbk(file, req, ec);
    case iopx_req::STATVFS_FOP: return p->statvfs_cbk(file, req, ec);
    case iopx_req::FLISTXATTR_FOP: return p->flistxattr_cbk(file, req, ec);
    case iopx_req::LISTXATTR_FOP: return p->listxattr_cbk(file, req, ec);
    case iopx_req::LSTAT_FOP: return p->lstat_cbk(file, req, ec);
    case iopx_req::READLINK_FOP: return p->readlink_cbk(file, req, ec);
    case iopx_req::SYMLINK_FOP: return p->symlink_cbk(file, req, ec);
    case iopx_req::FSYNC_FOP: return p->fsync_cbk(file, req, ec);
    case iopx_req::FDATASYNC_FOP: return p->fdatasync_cbk(file, req, ec);
    case iopx_req::READDIRPLUS_FOP: return p->readdirplus_cbk(file, req, ec);
    case iopx_req::READDIR_BATCH_FOP: return p->readdir_batch_cbk(file, req, ec);
    default: return generic_error(EINVAL);  // 0, 17-20, unassigned numbers, 127
  }
}

std::error_code moxfs_iopx::fop_cbk_default(file_ptr file, req_ptr req, std::error_code ec) {
  if (!req) return generic_error(EINVAL);
  unsigned long count = 0;
  if (!req->get_childcount(name, count)) {
    // This node never wound the request: the answer has nowhere to be
    // counted. Tell both sides.
    (void)parent_cbk(file, req, generic_error(ENOKEY));
    return generic_error(ENOKEY);
  }
  // The parent hears from this node once per request. Each answer that would
  // answer the parent (an error, or the last of the children) first claims
  // the node's return code in the request; the insert succeeds for exactly
  // one caller, also when children answer on several threads at once.
  //
  // An error claims before it is counted, so by the time every answer is
  // counted every error has already claimed: a success can never take the
  // place of an error that raced with it.
  if (ec != ok) {
    bool first = req->set_retcode(name, ec.value());
    (void)req->post_resp(name);
    if (first) (void)parent_cbk(file, req, ec);
    return success;
  }
  unsigned long answers = 0;
  if (req->post_resp(name) && req->get_resp(name, answers) && answers == count &&
      req->set_retcode(name, 0))
    (void)parent_cbk(file, req, ec);
  return success;
}

std::error_code moxfs_iopx::dup_cbk(file_ptr src, file_ptr dst) {
  iopx_ptr p = get_parent();
  if (!p) return generic_error(EBADSLT);
  return p->dup_cbk(src, dst);
}

#define MOXFS_IOPX_CBK_DEFAULT(op)                                                        \
  std::error_code moxfs_iopx::op##_cbk(file_ptr file, req_ptr req, std::error_code ec) { \
    return fop_cbk_default(file, req, ec);                                                \
  }

MOXFS_IOPX_CBK_DEFAULT(open)
MOXFS_IOPX_CBK_DEFAULT(close)
MOXFS_IOPX_CBK_DEFAULT(pread)
MOXFS_IOPX_CBK_DEFAULT(pwrite)
MOXFS_IOPX_CBK_DEFAULT(fstat)
MOXFS_IOPX_CBK_DEFAULT(stat)
MOXFS_IOPX_CBK_DEFAULT(ftruncate)
MOXFS_IOPX_CBK_DEFAULT(truncate)
MOXFS_IOPX_CBK_DEFAULT(fsetxattr)
MOXFS_IOPX_CBK_DEFAULT(setxattr)
MOXFS_IOPX_CBK_DEFAULT(fgetxattr)
MOXFS_IOPX_CBK_DEFAULT(getxattr)
MOXFS_IOPX_CBK_DEFAULT(fremovexattr)
MOXFS_IOPX_CBK_DEFAULT(removexattr)
MOXFS_IOPX_CBK_DEFAULT(lseek)
MOXFS_IOPX_CBK_DEFAULT(flistxattr)
MOXFS_IOPX_CBK_DEFAULT(listxattr)
MOXFS_IOPX_CBK_DEFAULT(mkdir)
MOXFS_IOPX_CBK_DEFAULT(opendir)
MOXFS_IOPX_CBK_DEFAULT(readdir)
MOXFS_IOPX_CBK_DEFAULT(closedir)
MOXFS_IOPX_CBK_DEFAULT(unlink)
MOXFS_IOPX_CBK_DEFAULT(rmdir)
MOXFS_IOPX_CBK_DEFAULT(rename)
MOXFS_IOPX_CBK_DEFAULT(link)
MOXFS_IOPX_CBK_DEFAULT(statvfs)
MOXFS_IOPX_CBK_DEFAULT(lstat)
MOXFS_IOPX_CBK_DEFAULT(readlink)
MOXFS_IOPX_CBK_DEFAULT(symlink)
MOXFS_IOPX_CBK_DEFAULT(fsync)
MOXFS_IOPX_CBK_DEFAULT(fdatasync)

MOXFS_IOPX_CBK_DEFAULT(readdirplus)
MOXFS_IOPX_CBK_DEFAULT(readdir_batch)

#undef MOXFS_IOPX_CBK_DEFAULT

}  // namespace moxfs_iopx
}  // namespace moxfs
