#include "copy_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/make_shared.hpp>

#include "interrupt_guard.h"

namespace moxfs {
namespace cli {

// One block and the request working on it. `result` and `event` exist
// exactly while a request for the block is in flight; the event is owned
// here and outlives the wait on it (the result only points at it).
namespace {

bool all_zero(const char* p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

bool leave_holes(const std::string& when, const struct stat& source) {
  if (when == "always") return true;
  if (when != "auto") return false;
  return S_ISREG(source.st_mode) && static_cast<uint64_t>(source.st_blocks) * 512 < static_cast<uint64_t>(source.st_size);
}

struct copy_engine::slot {
  buff_ptr buf;
  std::unique_ptr<MoxEvent> event;
  aio_ptr result;
  uint64_t offset = 0;
  std::size_t length = 0;
};

copy_engine::copy_engine(moxfs_api& api, const copy_settings& settings, progress_meter& progress)
    : api(api), settings(settings), progress(progress) {
  if (this->settings.queue_depth == 0) this->settings.queue_depth = 1;
}

std::error_code copy_engine::make_slots(std::vector<slot>& slots) {
  slots.resize(settings.queue_depth);
  for (slot& s : slots) {
    s.buf = api.alloc_io_buffer(settings.block_size);
    if (!s.buf || !s.buf->get_base()) return generic_error(ENOMEM);
  }
  return success;
}

std::error_code copy_engine::submit(const file_ptr& file, slot& s, bool write) {
  s.event.reset(new MoxEvent(true));
  s.result = boost::make_shared<moxfs_aio_result>(s.event.get());
  errno = 0;
  long r = write ? api.write(file, s.buf, s.length, static_cast<long>(s.offset), 0, s.result)
                 : api.read(file, s.buf, s.length, static_cast<long>(s.offset), 0, s.result);
  if (r < 0) {
    int e = errno != 0 ? errno : EIO;
    s.result.reset();
    s.event.reset();
    return generic_error(e);
  }
  return success;
}

std::error_code copy_engine::complete(slot& s, long& ret) {
  s.result->wait();
  std::error_code ec = s.result->get_error();
  ret = s.result->get_ret();
  s.result.reset();
  s.event.reset();
  return ec;
}

std::error_code copy_engine::upload(local_file& source, const std::string& source_name, const file_ptr& dest,
                                    const std::string& dest_name, uint64_t& bytes, copy_failure& where) {
  bytes = 0;
  std::vector<slot> slots;
  if (std::error_code ec = make_slots(slots)) {
    where = {"allocate buffers for", dest_name};
    return ec;
  }
  const std::size_t depth = slots.size();
  std::size_t head = 0, inflight = 0;  // ring: slots[head] is the oldest request in flight
  uint64_t next_offset = 0;
  uint64_t written_end = 0;  // end of the last block handed to the volume
  bool at_end = false;
  std::error_code failure;

  for (;;) {
    // Keep the queue full while there is data and nothing went wrong.
    while (!failure && !at_end && inflight < depth) {
      if (interrupt_guard::interrupted()) {
        failure = interrupted_code();
        where = {"interrupted", ""};
        break;
      }
      slot& s = slots[(head + inflight) % depth];
      std::size_t got = 0;
      if (std::error_code ec = source.read_full(s.buf->get_base(), settings.block_size, got)) {
        failure = ec;
        where = {"read", source_name};
        break;
      }
      if (got < settings.block_size) at_end = true;  // read_full is short only at the end
      if (got == 0) break;
      if (settings.skip_zero_blocks && all_zero(static_cast<const char*>(s.buf->get_base()), got)) {
        next_offset += got;
        bytes += got;
        continue;
      }
      s.offset = next_offset;
      s.length = got;
      next_offset += got;
      written_end = next_offset;
      if (std::error_code ec = submit(dest, s, true)) {
        failure = ec;
        where = {"write", dest_name};
        break;
      }
      ++inflight;
    }
    if (inflight == 0) break;

    slot& s = slots[head];
    long ret = 0;
    std::error_code ec = complete(s, ret);
    if (!failure) {
      if (ec) {
        failure = ec;
        where = {"write", dest_name};
      } else if (ret <= 0 || static_cast<std::size_t>(ret) > s.length) {
        failure = generic_error(EIO);
        where = {"write", dest_name};
      } else if (static_cast<std::size_t>(ret) < s.length) {
        // A short write: move the rest to the front and send it again from
        // the same slot, which stays the oldest.
        char* base = static_cast<char*>(s.buf->get_base());
        std::memmove(base, base + ret, s.length - static_cast<std::size_t>(ret));
        s.offset += static_cast<uint64_t>(ret);
        s.length -= static_cast<std::size_t>(ret);
        bytes += static_cast<uint64_t>(ret);
        if (std::error_code again = submit(dest, s, true)) {
          failure = again;
          where = {"write", dest_name};
        } else {
          continue;
        }
      } else {
        bytes += s.length;
        progress.update(bytes);
      }
    }
    head = (head + 1) % depth;
    --inflight;
  }
  // Trailing blocks left as holes: only the size says they are there.
  if (!failure && next_offset > written_end) {
    if (std::error_code ec = api.ftruncate(dest, next_offset)) {
      failure = ec;
      where = {"ftruncate", dest_name};
    }
  }
  progress.finish();
  return failure;
}

std::error_code copy_engine::download(const file_ptr& source, const std::string& source_name, uint64_t offset,
                                      uint64_t length, uint64_t size_hint, const sink_fn& sink,
                                      const std::string& sink_name, uint64_t& bytes, copy_failure& where) {
  bytes = 0;
  std::vector<slot> slots;
  if (std::error_code ec = make_slots(slots)) {
    where = {"allocate buffers for", source_name};
    return ec;
  }
  const std::size_t depth = slots.size();
  const uint64_t end = (length == to_end || length > UINT64_MAX - offset) ? to_end : offset + length;
  std::size_t head = 0, inflight = 0;  // ring: slots[head] is the oldest request in flight
  uint64_t next_offset = offset;
  bool at_end = false;  // a short read was seen: nothing lies beyond it
  std::error_code failure;

  for (;;) {
    while (!failure && !at_end && inflight < depth && next_offset < end) {
      if (interrupt_guard::interrupted()) {
        failure = interrupted_code();
        where = {"interrupted", ""};
        break;
      }
      // Up to the known size the queue runs full; beyond it one read at a
      // time looks for more, so a file of the expected size costs at most
      // one extra (empty) read.
      if (next_offset >= size_hint && inflight > 0) break;
      slot& s = slots[(head + inflight) % depth];
      s.offset = next_offset;
      s.length = static_cast<std::size_t>(std::min<uint64_t>(settings.block_size, end - next_offset));
      if (std::error_code ec = submit(source, s, false)) {
        failure = ec;
        where = {"read", source_name};
        break;
      }
      next_offset += s.length;
      ++inflight;
    }
    if (inflight == 0) break;

    slot& s = slots[head];
    long ret = 0;
    std::error_code ec = complete(s, ret);
    if (!failure && !at_end) {
      if (ec) {
        failure = ec;
        where = {"read", source_name};
      } else if (ret < 0 || static_cast<std::size_t>(ret) > s.length) {
        failure = generic_error(EIO);
        where = {"read", source_name};
      } else {
        if (ret > 0) {
          if (std::error_code sink_ec = sink(static_cast<const char*>(s.buf->get_base()), static_cast<std::size_t>(ret))) {
            failure = sink_ec;
            where = {"write", sink_name};
          } else {
            bytes += static_cast<uint64_t>(ret);
            progress.update(bytes);
          }
        }
        if (static_cast<std::size_t>(ret) < s.length) at_end = true;  // reads beyond the end are dropped
      }
    }
    head = (head + 1) % depth;
    --inflight;
  }
  progress.finish();
  return failure;
}

}  // namespace cli
}  // namespace moxfs
