// Directory listings with attributes of the GlusterFS node: one entry per
// request (readdirplus) and a caller's array per request (readdir_batch).
// Both read the handle's one stream through glfs_readdirplus_r, which also
// serves a listing without attributes (a null stat: the client library then
// asks the brick for names only).
#include <errno.h>
#include <string.h>

#include <cstring>

#include "gfapi_internal.h"

namespace moxfs {
namespace gfapi_iopx {

using namespace detail;

namespace {

// The caller's entries a scan request carries, or null.
moxfs_direntplus* entries_of(const iopx_req::req_ptr& req) {
  void* const* p = boost::get<void*>(&req->get_data().get_value());
  return p ? static_cast<moxfs_direntplus*>(*p) : nullptr;
}

// The client library brings an entry whose inode it could not link (".."
// of the volume root, an entry that changed while the brick listed it) with
// zeroed attributes: inode 0 and no file type. Those are not attributes.
void mark_attributes(moxfs_direntplus& e) {
  if (e.st.st_ino == 0 || (e.st.st_mode & S_IFMT) == 0) {
    std::memset(&e.st, 0, sizeof e.st);
    e.stat_valid = 0;
  } else {
    e.stat_valid = 1;
  }
}

}  // namespace

// One entry into `out`: 1 for an entry, 0 at the end, -1 on failure with
// errno kept in `err`. `with_stat` asks the client library for attributes.
int gfapi_iopx::next_entry(struct glfs_fd* handle, moxfs_direntplus& out, bool with_stat, int& err) {
  struct dirent* res = nullptr;
  errno = 0;
  int rc = fops->glfs_readdirplus_r(handle, with_stat ? &out.st : nullptr, &out.entry, &res);
  err = errno;
  if (rc != 0) {
    // Some versions answer a positive errno value instead of -1 with errno.
    if (rc > 0 && err == 0) err = rc;
    return -1;
  }
  if (res == nullptr) return 0;
  if (with_stat) {
    mark_attributes(out);
  } else {
    std::memset(&out.st, 0, sizeof out.st);
    out.stat_valid = 0;
  }
  return 1;
}

std::error_code gfapi_iopx::scan_start(const char* fn, const file_ptr& file, const req_ptr& req,
                                       struct glfs_fd*& handle, moxfs_direntplus*& entries) {
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_readdirplus_r != nullptr, "glfs_readdirplus_r");
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);
  if (ec == ok) {
    entries = entries_of(req);
    if (entries == nullptr) ec = generic_error(EINVAL);
  }
  if (ec == ok) ec = find_handle(fn, *file, handle, "directory");
  return ec;
}

std::error_code gfapi_iopx::readdirplus(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::readdirplus";
  glfs_fd* handle = nullptr;
  moxfs_direntplus* out = nullptr;
  std::error_code ec = scan_start(fn, file, req, handle, out);
  if (ec != ok) return call_back(file, req, ec, -1);
  int err = 0;
  int n = next_entry(handle, *out, true, err);
  if (n < 0) {
    logger.error(fn, "readdirplus failed for dirname: %s  error code: %d  error desc: %s", path_of(*file), err,
                 strerror(err));
    return call_back(file, req, errno_code(err), -1);
  }
  if (n == 0) logger.debug(fn, 1, "end of directory: %s", path_of(*file));
  req->set_ret(n);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::readdir_batch(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::readdir_batch";
  glfs_fd* handle = nullptr;
  moxfs_direntplus* entries = nullptr;
  std::error_code ec = scan_start(fn, file, req, handle, entries);
  if (ec == ok && req->get_len() == 0) ec = generic_error(EINVAL);
  if (ec != ok) return call_back(file, req, ec, -1);
  const bool with_stat = (req->get_flags() & READDIR_BATCH_STAT) != 0;
  const unsigned long capacity = req->get_len();
  unsigned long count = 0;
  while (count < capacity) {
    int err = 0;
    int n = next_entry(handle, entries[count], with_stat, err);
    if (n > 0) {
      ++count;
      continue;
    }
    if (n == 0) break;
    logger.error(fn, "readdir_batch failed for dirname: %s after %lu entries  error code: %d  error desc: %s",
                 path_of(*file), count, err, strerror(err));
    // The entries already taken from the stream are delivered; the stream
    // has moved past them and would not give them again.
    if (count == 0) return call_back(file, req, errno_code(err), -1);
    break;
  }
  req->set_ret(static_cast<long>(count));
  return call_back(file, req, success);
}

}  // namespace gfapi_iopx
}  // namespace moxfs
