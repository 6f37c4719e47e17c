/*
 * Keeps one descriptor under a single owner, with -1 standing for none: moving from an object,
 * close() and release() all leave -1 behind, which the destructor skips.
 */
#include "local_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace moxfs {
namespace cli {

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
}  // namespace

local_file::~local_file() {
  if (fd_ >= 0) ::close(fd_);
}

local_file::local_file(local_file&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

local_file& local_file::operator=(local_file&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::error_code local_file::open_read(const std::string& path, local_file& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // The move assignment closes whatever `out` held before; a failed open leaves `out` as it was.
  out = local_file(fd);
  return {};
}

std::error_code local_file::read_full(void* buf, std::size_t len, std::size_t& got) {
  got = 0;
  char* p = static_cast<char*>(buf);
  while (got < len) {
    ssize_t n = ::read(fd_, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // End of file is no error: with 10 bytes left and `len` 16, `got` ends at 10.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code local_file::write_full(const void* buf, std::size_t len) {
  const char* p = static_cast<const char*>(buf);
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd_, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code local_file::close() {
  if (fd_ < 0) return {};
  // Cleared before the close, so even a failed close is never repeated by the destructor on a
  // number since reused.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

int local_file::release() { return std::exchange(fd_, -1); }

}  // namespace cli
}  // namespace moxfs
