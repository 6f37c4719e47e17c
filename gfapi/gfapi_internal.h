// Helpers shared by the GlusterFS node's source files (lifecycle, data path,
// metadata and namespace). Private to the node: not installed.
#ifndef MOXFS_GFAPI_GFAPI_INTERNAL_H
#define MOXFS_GFAPI_GFAPI_INTERNAL_H

#include <limits.h>
#include <sys/statvfs.h>

#include <boost/variant/get.hpp>

#include <string>
#include <system_error>

#include "gfapi_iopx.h"

namespace moxfs {
namespace gfapi_iopx {
namespace detail {

// The code for errno `e` after a failed client-library call. A call that
// failed without setting errno still fails: EIO.
inline std::error_code errno_code(int e) { return generic_error(e != 0 ? e : EIO); }

inline const char* path_of(moxfs_file::moxfs_file& file) { return file.get_loc().get_pathstr().c_str(); }

// ENAMETOOLONG for a path no system call would take (PATH_MAX bytes or
// more, with its terminating NUL). The client library passes such a path on
// to the brick, and a long enough one (a megabyte) ends the brick process,
// taking the volume away from every client.
inline std::error_code check_path(const char* fn, moxfs_file::moxfs_file& file) {
  const std::string& path = file.get_loc().get_pathstr();
  if (path.size() < PATH_MAX) return success;
  gfapi_iopx::logger.error(fn, "path of %zu bytes is too long", path.size());
  return generic_error(ENAMETOOLONG);
}

// The statvfs buffer a request carries, or null.
inline struct statvfs* statvfs_buffer(const iopx_req::req_ptr& req) {
  struct statvfs* const* p = boost::get<struct statvfs*>(&req->get_data().get_value());
  return p ? *p : nullptr;
}

}  // namespace detail
}  // namespace gfapi_iopx
}  // namespace moxfs

#endif
