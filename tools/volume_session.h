// The program's one connection to a volume: a moxfs_api, the tree it built
// and the root every path operation starts from.
//
// Lifetime: the session lives until the process ends. The program leaves
// without tearing the tree down (see main.cpp), so the api object, which
// must outlive every request it executed, is never destroyed under a request
// still completing on a client-library thread.
#ifndef MOXFS_TOOLS_VOLUME_SESSION_H
#define MOXFS_TOOLS_VOLUME_SESSION_H

#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "moxfs_api.h"

namespace moxfs {
namespace cli {

typedef moxfs_api::iopx_ptr root_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::buff_ptr buff_ptr;
typedef moxfs_api::aio_ptr aio_ptr;

class volume_session {
 public:
  volume_session() = default;
  volume_session(const volume_session&) = delete;
  volume_session& operator=(const volume_session&) = delete;

  // Builds the default tree for `volume` (through `volfile` when not empty,
  // else through `servers` when not empty, else the local glusterd) and
  // asks it whether it is connected. A volume that cannot be reached is
  // reported to the user with the library's reason ("moxfs: volume X:
  // cannot connect: the local glusterd does not know volume 'X'") and its
  // code returned. A `servers` string that does not parse is reported the
  // same way, before any tree is built, and returned as usage_failure().
  std::error_code open(const std::string& volume, const std::string& volfile,
                       const std::vector<std::string>& servers = {});

  bool is_open() const { return static_cast<bool>(root_); }
  moxfs_api& api() { return api_; }
  const root_ptr& root() const { return root_; }
  const std::string& volume() const { return volume_; }

  // stat as the kernel resolves a path: "" names nothing (ENOENT) and a
  // trailing slash asks for a directory (ENOTDIR on anything else).
  std::error_code stat(const std::string& path, struct stat* st);

  // The same checks for an operand the command then hands to the API as it
  // is ("rm F/", "mv A B/"): ENOENT for "", ENOTDIR when the path ends with
  // a slash and names an existing entry that is not a directory. A path
  // that does not exist passes: the operation itself says so.
  std::error_code check_operand(const std::string& path);

  // The whole target text of the symbolic link `path`, as readlink(2) gives
  // it (EINVAL for a name that is no link, ENOENT for a missing one). The
  // only reader of link targets in the volume: ls -l, get -r and cp -r show
  // or copy what it returns and report its failure themselves. Safe from
  // several threads at once (one synchronous request per call).
  std::error_code readlink(const std::string& path, std::string& target);

  // Writes the tree's profile to `out`: the report's lines under a heading,
  // or (json) the API's JSON document on one line.
  std::error_code print_profile(std::ostream& out, bool json = false);

 private:
  moxfs_api api_;
  root_ptr root_;  // null until open() succeeded
  std::string volume_;
};

}  // namespace cli
}  // namespace moxfs

#endif
