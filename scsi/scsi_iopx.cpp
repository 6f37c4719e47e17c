/*
 * Answers file requests for a SAN back end without moving data: with a valid handle, pread and
 * pwrite still end in EOPNOTSUPP. Operations that take a request end in call_back(), which returns
 * the code to a synchronous caller or, for an asynchronous request on a node with a parent, stores
 * it in the request and runs the parent's callback for that request type. A file's state here is a
 * handle record kept in the file under this node's name; validate_fop_request() reads it, and
 * closing erases it and drops the reference that an open handle holds on the node.
 */
#include "scsi_iopx.h"

#include <cerrno>

#include "HostSleep.h"
#include "moxfs_status.h"

namespace moxfs {
namespace scsi_iopx {

using moxfs::iopx_req::fop_type;
using moxfs::moxfs_file::file_info;

// Static members: one logger and one map serve all scsi_iopx nodes in the process.
moxfs::moxfs_debug::moxfs_debug scsi_iopx::logger;
moxfs::moxfs_core::mtmap<unsigned long, boost::shared_ptr<moxfs::iopx_req::iopx_req>> scsi_iopx::req_obj_map;

namespace {

const char* const not_ready = "san server instance is not ready";

const char* path_of(const moxfs::moxfs_file::moxfs_file& file) {
  return const_cast<moxfs::moxfs_file::moxfs_file&>(file).get_loc().get_pathstr().c_str();
}

// The zezu fd of a handle record; 0 when the record holds another kind.
unsigned long long zezu_fd(const file_info& info) {
  // Callers take 0 as an invalid handle, so a record of the right kind that holds fd 0 is refused
  // just like a record of another kind.
  return info.get_fd_kind() == file_info::SDFS_FD_KIND ? info.get_sdfsfd() : 0;
}

}  // namespace

// Only stores its arguments. The node starts not ready, and while `ready` is false the operations
// that check it answer EIO.
scsi_iopx::scsi_iopx(std::string name, std::string instance, sds_transport_type transport)
    : moxfs_iopx(std::move(name)), instance(std::move(instance)), transport(transport), ready(false) {
  logger.debug("scsi_iopx::scsi_iopx", 1, "Successfully initialized zezu instance");
}

// Blocks the destroying thread: it tests the count, sleeps and tests again until the count is 0. A
// handle that is never closed therefore keeps the destructor waiting for good.
scsi_iopx::~scsi_iopx() {
  // Every handle opened through this node holds a reference until closed.
  while (get_refcount() != 0) HostSleep(1000, __FILE__, __LINE__);
}

// Common answer of the operations that would need a server: EIO while the node is not ready,
// EOPNOTSUPP once it is. `function` only names the operation in the log. For example, stat() on a
// newly built node finds `ready` false, logs the message and answers EIO.
std::error_code scsi_iopx::needs_server(const char* function, file_ptr file, req_ptr req) {
  if (!ready) {
    logger.error(function, "%s", not_ready);
    return call_back(file, req, generic_error(EIO));
  }
  return call_back(file, req, generic_error(EOPNOTSUPP));
}

std::error_code scsi_iopx::open(file_ptr file, req_ptr req) { return needs_server("scsi_iopx::open", file, req); }

std::error_code scsi_iopx::close(file_ptr file, req_ptr req) {
  if (!ready) {
    logger.error("scsi_iopx::close", "%s", not_ready);
    return call_back(file, req, generic_error(EIO));
  }
  file_info info;
  // A missing record counts as closed already. The first close erases the record, so a second one
  // ends here with success and does not call put() again, which would drop a reference this handle
  // no longer holds.
  if (!file || !file->get_file_info(name, info)) {
    logger.debug("scsi_iopx::close", 1, "file must have been closed already as fd info is invalid in %s iopx for file %s",
                 name.c_str(), file ? path_of(*file) : "");
    return call_back(file, req, success);
  }
  // A record without a zezu fd is refused and stays in the file, and the node's reference count is
  // left alone.
  if (zezu_fd(info) == 0) {
    logger.error("scsi_iopx::close", "fd invalid in %s iopx for file %s", name.c_str(), path_of(*file));
    return call_back(file, req, generic_error(ENXIO));
  }
  // The reference taken when the file was opened.
  put();
  // Erased before the callback below, so a parent told of the close finds no record of this node
  // in the file.
  file->erase_file_info(name);
  logger.debug("scsi_iopx::close", 1, "Successfully closed file: %s", path_of(*file));
  return call_back(file, req, success);
}

// Close without a request: the outcome is only returned and no parent is called. It is also more
// lenient than the overload above, since a record without a zezu fd is erased and reported as
// success; put() is called only when there was such an fd to release.
std::error_code scsi_iopx::close(moxfs::moxfs_file::moxfs_file& file) {
  if (!ready) {
    logger.error("scsi_iopx::close", "%s", not_ready);
    return generic_error(EIO);
  }
  file_info info;
  if (!file.get_file_info(name, info)) return success;
  if (zezu_fd(info) != 0) put();
  file.erase_file_info(name);
  return success;
}

// Tests readiness, then the record, then the fd, and the first failure decides the code: EIO,
// ENOENT or ENXIO. It only returns the code, so the caller has to pass it to call_back() for an
// asynchronous request to be completed. `*fd` is written on success alone, and `fd` may be null.
std::error_code scsi_iopx::validate_fop_request(file_ptr file, req_ptr /*req*/, unsigned long long* fd) {
  if (!ready) {
    logger.error("scsi_iopx::validate_fop_request", "%s", not_ready);
    return generic_error(EIO);
  }
  file_info info;
  if (!file || !file->get_file_info(name, info)) {
    logger.error("scsi_iopx::validate_fop_request", "fd info invalid in %s iopx for file %s", name.c_str(),
                 file ? path_of(*file) : "");
    return generic_error(ENOENT);
  }
  unsigned long long handle = zezu_fd(info);
  if (handle == 0) {
    logger.error("scsi_iopx::validate_fop_request", "fd invalid in %s iopx for file %s", name.c_str(),
                 path_of(*file));
    return generic_error(ENXIO);
  }
  if (fd) *fd = handle;
  return success;
}

// The -1 is the result stored in an asynchronous request beside the error code; a synchronous
// caller gets the code alone. For example, an asynchronous read on a ready node, for a file with
// no record, gets ENOENT from the validation, so the request carries -1 and ENOENT when the
// parent's callback runs.
std::error_code scsi_iopx::pread(file_ptr file, req_ptr req) {
  unsigned long long fd = 0;
  std::error_code ec = validate_fop_request(file, req, &fd);
  if (ec != ok) {
    logger.error("scsi_iopx::pread", "pread validate request failed");
    return call_back(file, req, ec, -1);
  }
  // No SAN read behind a ready node in this build.
  return call_back(file, req, generic_error(EOPNOTSUPP), -1);
}

// Same path as pread(): the handle is checked first, so a bad one is reported as such and not
// hidden behind EOPNOTSUPP.
std::error_code scsi_iopx::pwrite(file_ptr file, req_ptr req) {
  unsigned long long fd = 0;
  std::error_code ec = validate_fop_request(file, req, &fd);
  if (ec != ok) {
    logger.error("scsi_iopx::pwrite", "pwrite validate request failed");
    return call_back(file, req, ec, -1);
  }
  return call_back(file, req, generic_error(EOPNOTSUPP), -1);
}

// This operation and the five after it go through needs_server(), so their answer changes with
// `ready`. The group that follows them does not look at `ready` and answers EOPNOTSUPP in either
// state.
std::error_code scsi_iopx::stat(file_ptr file, req_ptr req) { return needs_server("scsi_iopx::stat", file, req); }
std::error_code scsi_iopx::truncate(file_ptr file, req_ptr req) {
  return needs_server("scsi_iopx::truncate", file, req);
}
std::error_code scsi_iopx::lseek(file_ptr file, req_ptr req) { return needs_server("scsi_iopx::lseek", file, req); }
std::error_code scsi_iopx::mkdir(file_ptr file, req_ptr req) { return needs_server("scsi_iopx::mkdir", file, req); }
std::error_code scsi_iopx::unlink(file_ptr file, req_ptr req) { return needs_server("scsi_iopx::unlink", file, req); }
std::error_code scsi_iopx::rmdir(file_ptr file, req_ptr req) { return needs_server("scsi_iopx::rmdir", file, req); }

// Operations a SAN back end does not offer.
std::error_code scsi_iopx::fstat(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::ftruncate(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::fsetxattr(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::setxattr(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::fgetxattr(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::getxattr(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::fremovexattr(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::removexattr(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
// There is no request to complete here, so the code is returned directly and no callback runs.
std::error_code scsi_iopx::dup(file_ptr /*src*/, file_ptr /*dst*/) { return generic_error(EOPNOTSUPP); }
std::error_code scsi_iopx::flistxattr(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::listxattr(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::opendir(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::readdir(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::closedir(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::rename(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::link(file_ptr file, req_ptr req) { return call_back(file, req, generic_error(EOPNOTSUPP)); }
std::error_code scsi_iopx::statvfs(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::lstat(file_ptr file, req_ptr req) { return call_back(file, req, generic_error(EOPNOTSUPP)); }
// Unlike its neighbours it also gives a result of -1, as pread() and pwrite() do on failure.
std::error_code scsi_iopx::readlink(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP), -1);
}
std::error_code scsi_iopx::symlink(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::fsync(file_ptr file, req_ptr req) { return call_back(file, req, generic_error(EOPNOTSUPP)); }
std::error_code scsi_iopx::fdatasync(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}

std::error_code scsi_iopx::readdirplus(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}
std::error_code scsi_iopx::readdir_batch(file_ptr file, req_ptr req) {
  return call_back(file, req, generic_error(EOPNOTSUPP));
}

// Delivers a code in one of two ways. With an asynchronous request and a parent, the code is
// stored in the request first, because the callback may look for it there, and the return value is
// then whatever the callback returned. Otherwise the code itself is returned and the request is
// left untouched. This overload does not set the request's result, so an earlier value stays.
std::error_code scsi_iopx::call_back(file_ptr file, req_ptr req, std::error_code code) {
  if (req && req->get_asyncio() && get_parent()) {
    req->set_ec(code);
    return call_back_fop(file, req, code);
  }
  return code;
}

std::error_code scsi_iopx::call_back(file_ptr file, req_ptr req, std::error_code code, long result) {
  if (req && req->get_asyncio() && get_parent()) {
    // Must be set before the callback, whose arguments are only the file, the request and the
    // code: the request is the parent's only source for the result.
    req->set_ret(result);
    req->set_ec(code);
    return call_back_fop(file, req, code);
  }
  return code;
}

// For a caller that names the node to call back; this node's own parent is not consulted. It suits
// pread and pwrite requests only: for another type the result and the code are stored, but the
// dispatch below finds no callback and returns EBADSLT.
std::error_code scsi_iopx::call_back(file_ptr file, req_ptr req, std::error_code code, long result,
                                     iopx_ptr parent) {
  if (req && req->get_asyncio() && parent) {
    req->set_ret(result);
    req->set_ec(code);
    return call_back_fop(file, req, code, parent);
  }
  return code;
}

// Picks the callback by the type recorded in the request, not by the method that ran, so the two
// have to agree. A request of type STAT_FOP that went through stat() ends in the parent's
// stat_cbk().
std::error_code scsi_iopx::call_back_fop(file_ptr file, req_ptr req, std::error_code code) {
  // Held for the whole callback, so the parent outlives it.
  iopx_ptr p = get_parent();
  // call_back() has already seen a parent, but this is a second lookup, so its answer is tested
  // again before use.
  if (!p || !req) return generic_error(EBADSLT);
  switch (req->get_ftype()) {
    case fop_type::OPEN_FOP: return p->open_cbk(file, req, code);
    case fop_type::CLOSE_FOP: return p->close_cbk(file, req, code);
    case fop_type::PREAD_FOP: return p->pread_cbk(file, req, code);
    case fop_type::PWRITE_FOP: return p->pwrite_cbk(file, req, code);
    case fop_type::FSTAT_FOP: return p->fstat_cbk(file, req, code);
    case fop_type::STAT_FOP: return p->stat_cbk(file, req, code);
    case fop_type::FTRUNCATE_FOP: return p->ftruncate_cbk(file, req, code);
    case fop_type::TRUNCATE_FOP: return p->truncate_cbk(file, req, code);
    case fop_type::FSETXATTR_FOP: return p->fsetxattr_cbk(file, req, code);
    case fop_type::SETXATTR_FOP: return p->setxattr_cbk(file, req, code);
    case fop_type::FGETXATTR_FOP: return p->fgetxattr_cbk(file, req, code);
    case fop_type::GETXATTR_FOP: return p->getxattr_cbk(file, req, code);
    case fop_type::REMOVEXATTR_FOP: return p->removexattr_cbk(file, req, code);
    case fop_type::FREMOVEXATTR_FOP: return p->fremovexattr_cbk(file, req, code);
    case fop_type::LSEEK_FOP: return p->lseek_cbk(file, req, code);
    case fop_type::MKDIR_FOP: return p->mkdir_cbk(file, req, code);
    case fop_type::OPENDIR_FOP: return p->opendir_cbk(file, req, code);
    case fop_type::READDIR_FOP: return p->readdir_cbk(file, req, code);
    case fop_type::CLOSEDIR_FOP: return p->closedir_cbk(file, req, code);
    case fop_type::UNLINK_FOP: return p->unlink_cbk(file, req, code);
    case fop_type::RMDIR_FOP: return p->rmdir_cbk(file, req, code);
    case fop_type::RENAME_FOP: return p->rename_cbk(file, req, code);
    case fop_type::LINK_FOP: return p->link_cbk(file, req, code);
    case fop_type::STATVFS_FOP: return p->statvfs_cbk(file, req, code);
    case fop_type::FLISTXATTR_FOP: return p->flistxattr_cbk(file, req, code);
    case fop_type::LISTXATTR_FOP: return p->listxattr_cbk(file, req, code);
    case fop_type::LSTAT_FOP: return p->lstat_cbk(file, req, code);
    case fop_type::READLINK_FOP: return p->readlink_cbk(file, req, code);
    case fop_type::SYMLINK_FOP: return p->symlink_cbk(file, req, code);
    case fop_type::FSYNC_FOP: return p->fsync_cbk(file, req, code);
    case fop_type::FDATASYNC_FOP: return p->fdatasync_cbk(file, req, code);
    case fop_type::READDIRPLUS_FOP: return p->readdirplus_cbk(file, req, code);
    case fop_type::READDIR_BATCH_FOP: return p->readdir_batch_cbk(file, req, code);
    // A type without a case reaches no callback. EBADSLT tells the caller so, while the request
    // keeps the code that call_back() stored in it. A new operation therefore needs its own case
    // above before its asynchronous requests can complete.
    default: return generic_error(EBADSLT);
  }
}

// Same dispatch with the receiver supplied by the caller, limited to the two data transfer types.
// `parent` is taken by value, so this call's own copy lasts until the callback has returned.
std::error_code scsi_iopx::call_back_fop(file_ptr file, req_ptr req, std::error_code code, iopx_ptr parent) {
  if (!parent || !req) return generic_error(EBADSLT);
  switch (req->get_ftype()) {
    case fop_type::PREAD_FOP: return parent->pread_cbk(file, req, code);
    case fop_type::PWRITE_FOP: return parent->pwrite_cbk(file, req, code);
    default: return generic_error(EBADSLT);
  }
}

}  // namespace scsi_iopx
}  // namespace moxfs
