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

// The one spelling of a path every path operation hands to the client
// library: each run of '/' made one, and a relative path taken from the
// volume root (the node never changes the client library's working
// directory, so "x" and "/x" name the same entry). The client library of
// GlusterFS 10.3 does not fold slashes itself, and not the same way in
// every call: glfs_lstat("//") answers success with an all-zero stat (no
// type, no inode) where glfs_stat("//") answers the root. The empty path
// stays empty (the client library refuses it, ENOENT). A trailing '/' is
// kept (one), so "/file/" still reaches the library as a name that must
// be a directory.
inline std::string client_path(const std::string& path) {
  std::string out;
  out.reserve(path.size() + 1);
  if (!path.empty() && path[0] != '/') out += '/';
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  return out;
}

// The client library's spelling of `file`'s path into `out` (client_path),
// or ENAMETOOLONG for a path no system call would take (PATH_MAX bytes or
// more as given, with its terminating NUL). The client library passes such
// a path on to the brick, and a long enough one (a megabyte) ends the brick
// process, taking the volume away from every client. Every path operation
// of the node goes through here, so no path reaches the client library
// unfolded.
inline std::error_code check_path(const char* fn, moxfs_file::moxfs_file& file, std::string& out) {
  const std::string& path = file.get_loc().get_pathstr();
  if (path.size() >= PATH_MAX) {
    gfapi_iopx::logger.error(fn, "path of %zu bytes is too long", path.size());
    return generic_error(ENAMETOOLONG);
  }
  out = client_path(path);
  return success;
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
