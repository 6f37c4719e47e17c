// Handles, attributes and namespace operations of the GlusterFS node.
#include "gfapi_iopx.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "gfapi_internal.h"

namespace moxfs {
namespace gfapi_iopx {

using namespace detail;

// ---------------------------------------------------------------------------
// Open, close, directories, dup

std::error_code gfapi_iopx::open(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::open";
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_open != nullptr, "glfs_open");
  if (ec == ok) ec = check_entry(fn, fops->glfs_creat != nullptr, "glfs_creat");
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);
  if (ec == ok) ec = check_no_handle(fn, *file);
  std::string path_text;
  if (ec == ok) ec = check_path(fn, *file, path_text);
  if (ec != ok) return call_back(file, req, ec);

  const char* path = path_text.c_str();
  unsigned long flags = req->get_flags();
  glfs_fd* handle = (flags & O_CREAT)
                        ? fops->glfs_creat(fs, path, static_cast<int>(flags), static_cast<mode_t>(req->get_mode()))
                        : fops->glfs_open(fs, path, static_cast<int>(flags));
  if (handle == nullptr) {
    int e = errno;
    logger.error(fn, "failed to open file: %s flags: %#lxerror code:%d error desc: %s", path, flags, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  keep_handle(*file, handle);
  logger.debug(fn, 1, "Successfully opened file: %s", path);

  // The handle stays open and recorded whatever the size lookup gives.
  ec = check_entry(fn, fops->glfs_fstat != nullptr, "glfs_fstat");
  if (ec != ok) return call_back(file, req, ec);
  struct stat sb;
  if (fops->glfs_fstat(handle, &sb) < 0) {
    int e = errno;
    logger.error(fn, "fstat failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  file->set_file_size(static_cast<unsigned long>(sb.st_size));
  logger.debug(fn, 1, "Extracted size of the file: %s as %lu", path, static_cast<unsigned long>(sb.st_size));
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::close_file(const char* fn, moxfs_file::moxfs_file& file) {
  if (forked_away()) {
    // A parent's handle seen from a forked child: the record and its node
    // reference go (so that the node's destructor does not wait for it),
    // the handle itself is the parent's business.
    glfs_fd* handle = nullptr;
    if (find_handle(fn, file, handle, "file", false) == ok) drop_handle(file, handle);
    return check_ready(fn);
  }
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_close != nullptr, "glfs_close");
  if (ec != ok) return ec;
  glfs_fd* handle = nullptr;
  ec = find_handle(fn, file, handle, "file", false);
  if (ec == generic_error(ENOENT)) {
    logger.debug(fn, 1, "file must have been closed already as fd info is invalid in %s iopx for file %s",
                 name.c_str(), path_of(file));
    return success;
  }
  if (ec != ok) return ec;
  // The handle is gone whatever the call answers. Its failure still goes to
  // the caller: with write-behind it is where a write that was acknowledged
  // but could not be stored is reported, often the only place.
  int rc = fops->glfs_close(handle);
  int e = errno;
  drop_handle(file, handle);
  if (rc < 0) {
    logger.error(fn, "close failed for file: %s error code: %d error desc: %s", path_of(file), e, strerror(e));
    return errno_code(e);
  }
  logger.debug(fn, 1, "Successfully closed file: %s", path_of(file));
  return success;
}

std::error_code gfapi_iopx::close(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::close";
  iopx_ptr p = get_parent();  // read while the handle's reference still holds this node
  return answer_parent(p, file, req, file ? close_file(fn, *file) : generic_error(EINVAL));
}

std::error_code gfapi_iopx::close(moxfs_file::moxfs_file& file) { return close_file("gfapi_iopx::close", file); }

std::error_code gfapi_iopx::opendir(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::opendir";
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_opendir != nullptr, "glfs_opendir");
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);
  if (ec == ok) ec = check_no_handle(fn, *file);
  std::string path_text;
  if (ec == ok) ec = check_path(fn, *file, path_text);
  if (ec != ok) return call_back(file, req, ec);

  const char* path = path_text.c_str();
  glfs_fd* handle = fops->glfs_opendir(fs, path);
  if (handle == nullptr) {
    int e = errno;
    logger.error(fn, "opendir failed for dirname: %s  error code: %d  error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  keep_handle(*file, handle, true);
  logger.debug(fn, 1, "Successfully opened directory: %s", path);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::readdir(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::readdir";
  glfs_fd* handle = nullptr;
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_readdir != nullptr, "glfs_readdir");
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);
  if (ec == ok) ec = find_handle(fn, *file, handle, "directory");
  if (ec != ok) {
    if (req) req->set_dirent(nullptr);
    return call_back(file, req, ec);
  }
  // The library returns null both at the end and on failure; only errno
  // tells them apart, so it must not hold a stale value.
  errno = 0;
  struct dirent* entry = fops->glfs_readdir(handle);
  int e = errno;
  req->set_dirent(entry);
  if (entry != nullptr) return call_back(file, req, success);
  if (e == 0) {
    logger.debug(fn, 1, "end of directory: %s", path_of(*file));
    return call_back(file, req, success);
  }
  logger.error(fn, "readdir failed for dirname: %s  error code: %d  error desc: %s", path_of(*file), e,
               strerror(e));
  return call_back(file, req, generic_error(e));
}

std::error_code gfapi_iopx::closedir(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::closedir";
  iopx_ptr p = get_parent();  // read while the handle's reference still holds this node
  glfs_fd* handle = nullptr;
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_closedir != nullptr, "glfs_closedir");
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);
  if (ec == ok) {
    ec = find_handle(fn, *file, handle, "file", false);
    if (ec == generic_error(ENOENT)) {
      logger.debug(fn, 1, "Directory must have been closed already as fd info is invalid in %s iopx for file %s",
                   name.c_str(), path_of(*file));
      return call_back(file, req, success);
    }
  }
  if (ec != ok) return call_back(file, req, ec);
  if (fops->glfs_closedir(handle) < 0) {
    int e = errno;
    logger.error(fn, "closedir failed for dirname: %s  error code: %d  error desc: %s", path_of(*file), e,
                 strerror(e));
    return call_back(file, req, errno_code(e));  // record and reference stay
  }
  logger.debug(fn, 1, "Successfully closed directory: %s", path_of(*file));
  drop_handle(*file, handle);  // this node may be gone from here on
  return answer_parent(p, file, req, success);
}

std::error_code gfapi_iopx::dup(file_ptr src, file_ptr dst) {
  const char* fn = "gfapi_iopx::dup";
  glfs_fd* handle = nullptr;
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_dup != nullptr, "glfs_dup");
  if (ec == ok && (!src || !dst)) ec = generic_error(EINVAL);
  if (ec == ok) ec = find_handle(fn, *src, handle);
  if (ec == ok) ec = check_no_handle(fn, *dst);
  if (ec != ok) return ec;
  glfs_fd* copy = fops->glfs_dup(handle);
  if (copy == nullptr) {
    int e = errno;
    logger.error(fn, "failed to dup file handle for %s error %s ", path_of(*dst), strerror(e));
    return errno_code(e);
  }
  keep_handle(*dst, copy, is_directory_handle(handle));
  logger.debug(fn, 1, "Successfully duped file %s", path_of(*dst));
  dst->set_file_size(src->get_file_size());
  return success;
}

// ---------------------------------------------------------------------------
// Attributes, truncation, seeking

namespace {

// True when attribute `name` of `handle` holds exactly the `len` bytes at
// `value`. The buffer has one byte more than asked, so a longer stored value
// is seen as different (ERANGE or a longer read) rather than as its prefix.
// Any failure to read it back (entry missing, no such attribute, an error of
// the volume) is false: nothing shows the value is there.
bool holds_value(gfapi_fops::gfapi_fops_table* fops, glfs_fd* handle, const std::string& name, const void* value,
                 unsigned long len) {
  if (fops->glfs_fgetxattr == nullptr || len > XATTR_SIZE_MAX || (value == nullptr && len != 0)) return false;
  std::vector<char> stored(len + 1);
  ssize_t n = fops->glfs_fgetxattr(handle, name.c_str(), stored.data(), stored.size());
  return n >= 0 && static_cast<unsigned long>(n) == len && (len == 0 || std::memcmp(stored.data(), value, len) == 0);
}

}  // namespace


// Common steps of a handle operation: readiness, the entry point, the handle.
#define MOXFS_HANDLE_OP_START(fn, entry, on_fail)                                 \
  glfs_fd* handle = nullptr;                                                     \
  std::error_code ec = check_ready(fn);                                          \
  if (ec == ok) ec = check_entry(fn, fops->entry != nullptr, #entry);            \
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);                             \
  if (ec == ok) ec = find_handle(fn, *file, handle);                             \
  if (ec != ok) return on_fail;                                                  \
  const char* path = path_of(*file)

// Common steps of a path operation: readiness and the entry point.
#define MOXFS_PATH_OP_START(fn, entry, on_fail)                        \
  std::error_code ec = check_ready(fn);                               \
  if (ec == ok) ec = check_entry(fn, fops->entry != nullptr, #entry); \
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);                  \
  std::string path_text;                                              \
  if (ec == ok) ec = check_path(fn, *file, path_text);                \
  if (ec != ok) return on_fail;                                       \
  const char* path = path_text.c_str()

std::error_code gfapi_iopx::fstat(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::fstat";
  MOXFS_HANDLE_OP_START(fn, glfs_fstat, call_back(file, req, ec));
  struct stat* buf = static_cast<struct stat*>(iopx_req::get_stat_baseaddr(req));
  if (buf == nullptr) {
    logger.error(fn, "no stat buffer for file: %s", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  if (fops->glfs_fstat(handle, buf) < 0) {
    int e = errno;
    logger.error(fn, "fstat failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}


std::error_code gfapi_iopx::stat(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::stat";
  MOXFS_PATH_OP_START(fn, glfs_stat, call_back(file, req, ec));
  struct stat* buf = static_cast<struct stat*>(iopx_req::get_stat_baseaddr(req));
  if (buf == nullptr) {
    logger.error(fn, "no stat buffer for file: %s", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  if (fops->glfs_stat(fs, path, buf) < 0) {
    int e = errno;
    logger.error(fn, "stat failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::lstat(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::lstat";
  MOXFS_PATH_OP_START(fn, glfs_lstat, call_back(file, req, ec));
  struct stat* buf = static_cast<struct stat*>(iopx_req::get_stat_baseaddr(req));
  if (buf == nullptr) {
    logger.error(fn, "no stat buffer for file: %s", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  if (fops->glfs_lstat(fs, path, buf) < 0) {
    int e = errno;
    logger.error(fn, "lstat failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::ftruncate(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::ftruncate";
  MOXFS_HANDLE_OP_START(fn, glfs_ftruncate, call_back(file, req, ec));
  if (fops->glfs_ftruncate(handle, static_cast<off_t>(req->get_len()), nullptr, nullptr) < 0) {
    int e = errno;
    logger.error(fn, "ftruncate failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::fsync(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::fsync";
  MOXFS_HANDLE_OP_START(fn, glfs_fsync, call_back(file, req, ec));
  if (fops->glfs_fsync(handle, nullptr, nullptr) < 0) {
    int e = errno;
    logger.error(fn, "fsync failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::fdatasync(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::fdatasync";
  MOXFS_HANDLE_OP_START(fn, glfs_fdatasync, call_back(file, req, ec));
  if (fops->glfs_fdatasync(handle, nullptr, nullptr) < 0) {
    int e = errno;
    logger.error(fn, "fdatasync failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::truncate(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::truncate";
  MOXFS_PATH_OP_START(fn, glfs_truncate, call_back(file, req, ec));
  if (fops->glfs_truncate(fs, path, static_cast<off_t>(req->get_len())) < 0) {
    int e = errno;
    logger.error(fn, "ftruncate failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::fsetxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::fsetxattr";
  MOXFS_HANDLE_OP_START(fn, glfs_fsetxattr, call_back(file, req, ec));
  const std::string& attr = req->get_desc();
  const void* value = iopx_req::get_xtattr_baseaddr(req);
  if (fops->glfs_fsetxattr(handle, attr.c_str(), value, req->get_len(), static_cast<int>(req->get_flags())) < 0) {
    int e = errno;
    // EEXIST comes only from a create-only set of a name already present.
    // Marking a file again with the value it already holds is not an error;
    // any other stored value stays, and the caller must learn that its value
    // was not written (two hosts claiming a file create-only must not both
    // win).
    if (e == EEXIST && holds_value(fops, handle, attr, value, req->get_len())) {
      logger.debug(fn, 1, "attribute %s of file %s already holds the value asked for", attr.c_str(), path);
      return call_back(file, req, success);
    }
    logger.error(fn, "fsetxattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::setxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::setxattr";
  MOXFS_PATH_OP_START(fn, glfs_setxattr, call_back(file, req, ec));
  const std::string& attr = req->get_desc();
  if (fops->glfs_setxattr(fs, path, attr.c_str(), iopx_req::get_xtattr_baseaddr(req), req->get_len(),
                          static_cast<int>(req->get_flags())) < 0) {
    int e = errno;
    logger.error(fn, "setxattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::fgetxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::fgetxattr";
  MOXFS_HANDLE_OP_START(fn, glfs_fgetxattr, call_back(file, req, ec, -1));
  const std::string& attr = req->get_desc();
  ssize_t n = fops->glfs_fgetxattr(handle, attr.c_str(), iopx_req::get_xtattr_baseaddr(req), req->get_len());
  if (n < 0) {
    int e = errno;
    logger.error(fn, "fgetxattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e), -1);
  }
  req->set_ret(n);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::getxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::getxattr";
  MOXFS_PATH_OP_START(fn, glfs_getxattr, call_back(file, req, ec, -1));
  const std::string& attr = req->get_desc();
  ssize_t n = fops->glfs_getxattr(fs, path, attr.c_str(), iopx_req::get_xtattr_baseaddr(req), req->get_len());
  if (n < 0) {
    int e = errno;
    logger.error(fn, "getxattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e), -1);
  }
  req->set_ret(n);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::fremovexattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::fremovexattr";
  MOXFS_HANDLE_OP_START(fn, glfs_fremovexattr, call_back(file, req, ec));
  const std::string& attr = req->get_desc();
  if (fops->glfs_fremovexattr(handle, attr.c_str()) < 0) {
    int e = errno;
    logger.error(fn, "fremovexattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::removexattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::removexattr";
  MOXFS_PATH_OP_START(fn, glfs_removexattr, call_back(file, req, ec));
  const std::string& attr = req->get_desc();
  if (fops->glfs_removexattr(fs, path, attr.c_str()) < 0) {
    int e = errno;
    logger.error(fn, "removexattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::flistxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::flistxattr";
  MOXFS_HANDLE_OP_START(fn, glfs_flistxattr, call_back(file, req, ec, -1));
  ssize_t n = fops->glfs_flistxattr(handle, iopx_req::get_xtattr_baseaddr(req), req->get_len());
  if (n < 0) {
    int e = errno;
    logger.error(fn, "flistxattr failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e), -1);
  }
  req->set_ret(n);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::listxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::listxattr";
  MOXFS_PATH_OP_START(fn, glfs_listxattr, call_back(file, req, ec, -1));
  ssize_t n = fops->glfs_listxattr(fs, path, iopx_req::get_xtattr_baseaddr(req), req->get_len());
  if (n < 0) {
    int e = errno;
    logger.error(fn, "listxattr failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e), -1);
  }
  req->set_ret(n);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::lseek(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::lseek";
  MOXFS_HANDLE_OP_START(fn, glfs_lseek, call_back(file, req, ec));
  int whence = static_cast<int>(req->get_flags());
  off_t pos = fops->glfs_lseek(handle, static_cast<off_t>(req->get_offset()), whence);
  if (pos < 0) {
    int e = errno;
    logger.error(fn, "lseek failed for file: %s  offset: %lu whence: %d error code: %d error desc: %s", path,
                 req->get_offset(), whence, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  req->set_ret(pos);
  return call_back(file, req, success);
}

// ---------------------------------------------------------------------------
// Namespace

namespace {

// The directory a new name `path` would be made in, as the client library
// resolves it; empty when there is nothing to look up: the volume root
// ("/x", "//x/") and a bare name (the library's working directory, the root,
// since the node never changes it). Trailing slashes belong to the name
// ("/d/x/" is x in /d), and the parent loses its own ("/d//x" is x in /d).
std::string parent_dir(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::string();
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return std::string();
  size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return std::string();
  return path.substr(0, parent_end + 1);
}

// Success when the directory that would hold `to` exists and is a
// directory; ENOENT or ENOTDIR otherwise, logged as the operation's failure
// (`what` is "rename from source" or "link operation from source").
//
// The client library of GlusterFS 10.3 cannot be asked directly: a rename of
// a file into a missing directory, or to a name under a regular file, ends
// the calling process inside its distribute layer, and a link there answers
// ESTALE. The check narrows that to a window it cannot close: a parent
// removed (or replaced by a file) by another client between this lookup and
// the call still reaches the library as before.
std::error_code check_dest_parent(gfapi_fops::gfapi_fops_table* fops, struct glfs* fs, const char* fn,
                                  const char* what, const char* from, const char* to) {
  std::string parent = parent_dir(to);
  if (parent.empty()) return success;
  if (fops->glfs_stat == nullptr) {
    gfapi_iopx::logger.error(fn, "failed to find glfs_stat entry point");
    return generic_error(ENOSYS);
  }
  struct stat sb;
  int e = 0;
  if (fops->glfs_stat(fs, parent.c_str(), &sb) < 0) {
    e = errno != 0 ? errno : EIO;
  } else if (!S_ISDIR(sb.st_mode)) {
    e = ENOTDIR;
  }
  if (e == 0) return success;
  gfapi_iopx::logger.error(fn, "%s: %s to destination: %s failed with error code: %d  error desc: %s", what, from,
                           to, e, strerror(e));
  return generic_error(e);
}

}  // namespace

std::error_code gfapi_iopx::mkdir(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::mkdir";
  MOXFS_PATH_OP_START(fn, glfs_mkdir, call_back(file, req, ec));
  mode_t mode = static_cast<mode_t>(req->get_mode());
  if (fops->glfs_mkdir(fs, path, mode) < 0) {
    int e = errno;
    logger.error(fn, "mkdir failed for file: %s  mode: %#x error code: %d  error desc: %s", path,
                 static_cast<unsigned>(mode), e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::unlink(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::unlink";
  MOXFS_PATH_OP_START(fn, glfs_unlink, call_back(file, req, ec));
  if (fops->glfs_unlink(fs, path) < 0) {
    int e = errno;
    logger.error(fn, "unlink failed for filename: %s  error code: %d  error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::rmdir(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::rmdir";
  MOXFS_PATH_OP_START(fn, glfs_rmdir, call_back(file, req, ec));
  if (fops->glfs_rmdir(fs, path) < 0) {
    int e = errno;
    logger.error(fn, "rmdir failed for dirname: %s  error code: %d  error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::rename(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::rename";
  MOXFS_PATH_OP_START(fn, glfs_rename, call_back(file, req, ec));
  file_ptr dest = req->get_dest_fptr();
  if (!dest) {
    logger.error(fn, "no destination to rename %s to", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  std::string to_text;
  ec = check_path(fn, *dest, to_text);
  const char* to = to_text.c_str();
  if (ec == ok) ec = check_dest_parent(fops, fs, fn, "rename from source", path, to);
  if (ec != ok) return call_back(file, req, ec);
  if (fops->glfs_rename(fs, path, to) < 0) {
    int e = errno;
    logger.error(fn, "rename from source: %s to destination: %s failed with error code: %d  error desc: %s", path,
                 to, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::link(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::link";
  MOXFS_PATH_OP_START(fn, glfs_link, call_back(file, req, ec));
  file_ptr dest = req->get_dest_fptr();
  if (!dest) {
    logger.error(fn, "no destination to link %s to", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  std::string to_text;
  ec = check_path(fn, *dest, to_text);
  const char* to = to_text.c_str();
  if (ec == ok) ec = check_dest_parent(fops, fs, fn, "link operation from source", path, to);
  if (ec != ok) return call_back(file, req, ec);
  if (fops->glfs_link(fs, path, to) < 0) {
    int e = errno;
    logger.error(fn,
                 "link operation from source: %s to destination: %s failed with error code: %d  error desc: %s",
                 path, to, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::readlink(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::readlink";
  MOXFS_PATH_OP_START(fn, glfs_readlink, call_back(file, req, ec, -1));
  char* buf = static_cast<char*>(iopx_req::get_buff_baseaddr(req));
  const unsigned long len = req->get_len();
  // Like readlink(2): a buffer of no bytes is invalid. The count is an int
  // in the client library; no target is longer than PATH_MAX anyway.
  if (buf == nullptr || len == 0) {
    logger.error(fn, "no buffer to read the link %s into", path);
    return call_back(file, req, generic_error(EINVAL), -1);
  }
  int n = fops->glfs_readlink(fs, path, buf, std::min<unsigned long>(len, INT_MAX));
  if (n < 0) {
    int e = errno;
    logger.error(fn, "readlink failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e), -1);
  }
  req->set_ret(n);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::symlink(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::symlink";
  MOXFS_PATH_OP_START(fn, glfs_symlink, call_back(file, req, ec));
  const std::string& target = req->get_desc();
  // The target travels to the brick like a path: the same limit as
  // symlink(2) keeps an oversized one from reaching it (see check_path).
  if (target.size() >= PATH_MAX) {
    logger.error(fn, "target of %zu bytes is too long for link: %s", target.size(), path);
    return call_back(file, req, generic_error(ENAMETOOLONG));
  }
  if (fops->glfs_symlink(fs, target.c_str(), path) < 0) {
    int e = errno;
    logger.error(fn, "symlink failed for link: %s target: %s error code: %d error desc: %s", path, target.c_str(),
                 e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::statvfs(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::statvfs";
  MOXFS_PATH_OP_START(fn, glfs_statvfs, call_back(file, req, ec));
  struct statvfs* buf = statvfs_buffer(req);
  if (buf == nullptr) {
    logger.error(fn, "no statvfs buffer for file: %s", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  if (fops->glfs_statvfs(fs, path, buf) < 0) {
    int e = errno;
    logger.error(fn, "statvfs failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

#undef MOXFS_HANDLE_OP_START
#undef MOXFS_PATH_OP_START


}  // namespace gfapi_iopx
}  // namespace moxfs
