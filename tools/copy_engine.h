// Moves file data between the local side and a volume file with several
// asynchronous requests in flight.
//
// Up to `queue_depth` reads or writes of `block_size` bytes are handed to the
// API at once, each with its own result and event. The engine waits for the
// oldest one, handles its outcome in file order, and hands the freed block
// out again, so the local side is read and written strictly sequentially
// while the volume sees a full queue. After the first failure nothing new is
// issued, the requests in flight are waited for (their buffers belong to
// the library until then), and the failure is returned with where it
// happened.
//
// Used from one thread. The api and the files must outlive the call.
#ifndef MOXFS_TOOLS_COPY_ENGINE_H
#define MOXFS_TOOLS_COPY_ENGINE_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "local_file.h"
#include "progress_meter.h"
#include "volume_session.h"

namespace moxfs {
namespace cli {

struct copy_settings {
  unsigned queue_depth = 16;         // requests in flight, at least 1
  unsigned long block_size = 1 << 20;  // bytes per request
  // upload: a block of only zero bytes is not written, so it stays a hole
  // in the new file (cp's --sparse). Only for a destination that reads as
  // zeros where nothing was written: a new or emptied file.
  bool skip_zero_blocks = false;
};

// Where a transfer failed: the operation and what it worked on, for the
// user's message ("write /dir/file").
struct copy_failure {
  std::string op;
  std::string subject;
};

// put's --sparse=WHEN for a source with this stat: "never"; "always" (every
// block of zeros becomes a hole); "auto", as cp: when the source is a
// regular file that occupies fewer blocks than its size says, so it has
// holes of its own.
bool leave_holes(const std::string& when, const struct stat& source);

class copy_engine {
 public:
  // Receives the data of a download in file order.
  typedef std::function<std::error_code(const char* data, std::size_t len)> sink_fn;

  // Returned (with op "interrupted") when SIGINT, SIGTERM or SIGHUP stopped a transfer.
  static std::error_code interrupted_code() { return std::error_code(ECANCELED, std::generic_category()); }

  copy_engine(moxfs_api& api, const copy_settings& settings, progress_meter& progress);

  // Copies everything `source` yields (read sequentially to its end) into
  // `dest` from offset 0. `bytes` is the length copied so far (blocks left
  // as holes included). With skip_zero_blocks, a hole at the end is made
  // by setting the file's size.
  std::error_code upload(local_file& source, const std::string& source_name, const file_ptr& dest,
                         const std::string& dest_name, uint64_t& bytes, copy_failure& where);

  // Reads `source` from `offset` until `length` bytes or the end of the file
  // and hands the data to `sink` in order. `size_hint` (the size fstat gave)
  // sets how far reads run ahead; reading goes on past it, one request at a
  // time, until a short read marks the end, so a file that grew is copied
  // whole. `bytes` is what the sink accepted.
  std::error_code download(const file_ptr& source, const std::string& source_name, uint64_t offset,
                           uint64_t length, uint64_t size_hint, const sink_fn& sink, const std::string& sink_name,
                           uint64_t& bytes, copy_failure& where);

  static constexpr uint64_t to_end = UINT64_MAX;

 private:
  struct slot;
  // One block per request in flight, from the API's allocator.
  std::error_code make_slots(std::vector<slot>& slots);
  // Hands a read or a write of the slot's block to the API. On failure the
  // request was not handed on and its result will never complete.
  std::error_code submit(const file_ptr& file, slot& s, bool write);
  // Waits until the slot's request completed; its code, and its byte count
  // in `ret`.
  static std::error_code complete(slot& s, long& ret);

  moxfs_api& api;
  copy_settings settings;
  progress_meter& progress;
};

}  // namespace cli
}  // namespace moxfs

#endif
