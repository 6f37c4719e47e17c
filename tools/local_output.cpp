#include "local_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "interrupt_guard.h"
#include "path_util.h"

namespace moxfs {
namespace cli {

local_output::~local_output() { discard(); }

std::error_code local_output::create(const std::string& target, mode_t mode) {
  discard();
  // A fresh random name, exclusive: never opens someone else's file.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = temp_sibling(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      file_ = local_file(fd);
      target_ = target;
      temp_ = temp;
      interrupt_guard::remove_if_ended(temp_);
      return {};
    }
    if (errno != EEXIST) return std::error_code(errno, std::generic_category());
  }
  return std::error_code(EEXIST, std::generic_category());
}

std::error_code local_output::commit() {
  if (temp_.empty()) return std::error_code(EBADF, std::generic_category());
  // The data on stable storage before the rename, and the rename itself
  // after it: a power cut leaves the old file or the whole new one under the
  // target's name, never an empty or partial one.
  if (::fsync(file_.fd()) != 0) return std::error_code(errno, std::generic_category());
  if (std::error_code ec = file_.close()) return ec;
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) return std::error_code(errno, std::generic_category());
  interrupt_guard::forget(temp_);
  temp_.clear();
  return sync_directory_of(target_);
}

std::error_code sync_directory_of(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename stands all the same.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::error_code(err, std::generic_category());
  return {};
}

void local_output::discard() {
  file_.close();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    interrupt_guard::forget(temp_);
    temp_.clear();
  }
}

}  // namespace cli
}  // namespace moxfs
