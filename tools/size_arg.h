// The SIZE operand of truncate, read as coreutils' truncate reads it: a byte
// count, or a count relative to the file's current size
//   +N grow by N        -N shrink by N (not below 0)
//   <N at most N        >N at least N
//   /N round down to a multiple of N    %N round up to a multiple of N
// with an optional suffix K M G T P E (powers of 1024; KiB, MiB, ... the
// same) or KB MB GB TB PB EB (powers of 1000). Sizes are limited to what an
// off_t holds. Pure text work, no file system.
#ifndef MOXFS_TOOLS_SIZE_ARG_H
#define MOXFS_TOOLS_SIZE_ARG_H

#include <cstdint>
#include <string>

namespace moxfs {
namespace cli {

struct size_request {
  // The leading character of the operand; '=' for an absolute size.
  char how = '=';
  uint64_t amount = 0;
};

// Reads `text` into `out`. Returns "" on success, otherwise the reason the
// operand is bad usage ("invalid size", "size too large", "division by
// zero").
std::string parse_size_request(const std::string& text, size_request& out);

// The new size of a file of `current` bytes; false when it would not fit in
// an off_t (growing past the largest file size).
bool apply_size_request(const size_request& r, uint64_t current, uint64_t& result);

// ls -h, df -h and du -h: sizes of 1024 and more in K, M, G, ... rounded up,
// with one decimal below 10 ("512", "1.5K", "12M"), as coreutils prints them.
std::string human_size(uint64_t size);

}  // namespace cli
}  // namespace moxfs

#endif
