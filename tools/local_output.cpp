#include "local_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
      return {};
    }
    if (errno != EEXIST) return std::error_code(errno, std::generic_category());
  }
  return std::error_code(EEXIST, std::generic_category());
}

std::error_code local_output::commit() {
  if (temp_.empty()) return std::error_code(EBADF, std::generic_category());
  if (std::error_code ec = file_.close()) return ec;
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) return std::error_code(errno, std::generic_category());
  temp_.clear();
  return {};
}

void local_output::discard() {
  file_.close();
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

}  // namespace cli
}  // namespace moxfs
