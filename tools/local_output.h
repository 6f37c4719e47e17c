// A local file written under a hidden temporary name beside its target and
// renamed into place only when complete, so a failed or interrupted transfer
// never leaves a half-written target behind. Until commit() succeeds, the
// destructor removes the temporary file.
#ifndef MOXFS_TOOLS_LOCAL_OUTPUT_H
#define MOXFS_TOOLS_LOCAL_OUTPUT_H

#include <sys/types.h>

#include <string>
#include <system_error>

#include "local_file.h"

namespace moxfs {
namespace cli {

class local_output {
 public:
  local_output() = default;
  ~local_output();
  local_output(const local_output&) = delete;
  local_output& operator=(const local_output&) = delete;

  // Creates the temporary file beside `target` with the permission bits
  // `mode` (the process umask applied).
  std::error_code create(const std::string& target, mode_t mode);
  local_file& file() { return file_; }
  // Flushes the file to stable storage, closes it, renames it to the target
  // and flushes the target's directory (the rename itself).
  std::error_code commit();
  // Closes and removes the temporary file (also done by the destructor).
  void discard();

  const std::string& target() const { return target_; }

 private:
  local_file file_;
  std::string target_;
  std::string temp_;  // empty when there is nothing to remove
};

// fsync of the directory that holds `path` ("." for a bare name): makes a
// rename or a create in it durable. EINVAL/ENOTSUP (a file system that
// cannot sync directories) count as done.
std::error_code sync_directory_of(const std::string& path);

}  // namespace cli
}  // namespace moxfs

#endif
