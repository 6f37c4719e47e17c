// A file descriptor of the local file system that closes itself. Reads and
// writes go on until the whole length is through (or the end of the file),
// so callers never see a short transfer; EINTR is retried.
#ifndef MOXFS_TOOLS_LOCAL_FILE_H
#define MOXFS_TOOLS_LOCAL_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <system_error>

namespace moxfs {
namespace cli {

class local_file {
 public:
  local_file() = default;
  explicit local_file(int fd) : fd_(fd) {}
  ~local_file();
  local_file(local_file&& other) noexcept;
  local_file& operator=(local_file&& other) noexcept;
  local_file(const local_file&) = delete;
  local_file& operator=(const local_file&) = delete;

  // Opens `path` read-only.
  static std::error_code open_read(const std::string& path, local_file& out);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Reads at the current position until `len` bytes or the end of the file;
  // `got` is what was read (less than `len` only at the end).
  std::error_code read_full(void* buf, std::size_t len, std::size_t& got);
  // Writes all `len` bytes at the current position.
  std::error_code write_full(const void* buf, std::size_t len);
  // Closes now and reports the close's error (a write error can surface here).
  std::error_code close();
  // Gives up ownership without closing.
  int release();

 private:
  int fd_ = -1;
};

}  // namespace cli
}  // namespace moxfs

#endif
