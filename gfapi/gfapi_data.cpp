// Data path of the GlusterFS node: reads and writes, waited and asynchronous,
// and their completion on client-library threads.
#include "gfapi_iopx.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "gfapi_internal.h"
#include "release_thread.h"

namespace moxfs {
namespace gfapi_iopx {

using namespace detail;


// ---------------------------------------------------------------------------
// Data path

std::error_code gfapi_iopx::validate_fop_request(file_ptr file, req_ptr /*req*/, struct glfs_fd*& handle) {
  const char* fn = "gfapi_iopx::validate_fop_request";
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = find_handle(fn, *file, handle);
  if (ec == ok && is_directory_handle(handle)) {
    logger.error(fn, "%s is a directory: no data to read or write", path_of(*file));
    ec = generic_error(EISDIR);
  }
  return ec;
}

bool gfapi_iopx::is_directory_handle(struct glfs_fd* handle) {
  std::lock_guard<std::mutex> hold(dir_lock);
  return dir_handles.count(handle) != 0;
}

std::error_code gfapi_iopx::pread(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::pread";
  glfs_fd* handle = nullptr;
  std::error_code ec = file && req ? validate_fop_request(file, req, handle) : generic_error(EINVAL);
  if (ec != ok) {
    logger.error(fn, "pread validate request failed");
    return call_back(file, req, ec, -1);
  }
  if (req->get_asyncio()) {
    ec = pread_async_helper(file, req, handle);
    if (ec == ok) return success;  // answered by the completion
    logger.error(fn, "pread async request failed");
    return call_back(file, req, ec, -1);
  }
  ec = pread_helper(file, req, handle);
  if (ec != ok) {
    logger.error(fn, "pread request failed");
    return call_back(file, req, ec, -1);
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::pwrite(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::pwrite";
  glfs_fd* handle = nullptr;
  std::error_code ec = file && req ? validate_fop_request(file, req, handle) : generic_error(EINVAL);
  if (ec != ok) {
    logger.error(fn, "pwrite validate request failed");
    return call_back(file, req, ec, -1);
  }
  if (req->get_asyncio()) {
    ec = pwrite_async_helper(file, req, handle);
    if (ec == ok) return success;  // answered by the completion
    logger.error(fn, "pwrite_async request failed");
    return call_back(file, req, ec, -1);
  }
  ec = pwrite_helper(file, req, handle);
  if (ec != ok) {
    logger.error(fn, "pwrite request failed");
    return call_back(file, req, ec, -1);
  }
  return call_back(file, req, success);
}

namespace {

uint64_t next_piece(uint64_t len, uint64_t done) { return std::min<uint64_t>(max_io_piece, len - done); }

// `base` advanced by `done` bytes; a null base (a call of length 0) stays null.
char* at(void* base, uint64_t done) { return base == nullptr ? nullptr : static_cast<char*>(base) + done; }

}  // namespace

// Waited calls loop over pieces on the calling thread. A read stops at the
// first short piece (the end of the file); a write goes on after a short
// piece with what is left, and stops when a piece moves nothing.
std::error_code gfapi_iopx::pread_helper(file_ptr file, req_ptr req, struct glfs_fd* handle) {
  const char* fn = "gfapi_iopx::pread_helper";
  if (!fops->glfs_pread) {
    logger.error(fn, "failed to find glfs_pread entry point");
    return generic_error(ENOSYS);
  }
  void* buf = iopx_req::get_buff_baseaddr(req);
  const uint64_t len = req->get_len();
  if (buf == nullptr && len != 0) {
    logger.error(fn, "no buffer to read %s into", path_of(*file));
    return generic_error(EINVAL);
  }
  const off_t offset = static_cast<off_t>(req->get_offset());
  uint64_t done = 0;
  do {
    uint64_t piece = next_piece(len, done);
    ssize_t result = fops->glfs_pread(handle, at(buf, done), piece, offset + static_cast<off_t>(done),
                                      static_cast<int>(req->get_flags()), nullptr);
    int e = errno;
    if (result < 0 || static_cast<uint64_t>(result) > piece) {
      if (result >= 0) e = EIO;  // more than asked for: nothing it says can be trusted
      req->set_ret(-1);
      logger.error(fn, "pread failed for file: %s error code: %d error desc: %s", path_of(*file), e, strerror(e));
      if (done != 0)
        logger.error(fn, "%llu bytes were read before the piece at offset %llu failed",
                     static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(offset + static_cast<off_t>(done)));
      return errno_code(e);
    }
    done += static_cast<uint64_t>(result);
    if (static_cast<uint64_t>(result) < piece) break;  // the end of the file
  } while (done < len);
  req->set_ret(static_cast<long>(done));
  logger.debug(fn, 1, "Successfully read %llu bytes from %s @ offset %ld", static_cast<unsigned long long>(done),
               path_of(*file), static_cast<long>(offset));
  return success;
}

std::error_code gfapi_iopx::pwrite_helper(file_ptr file, req_ptr req, struct glfs_fd* handle) {
  const char* fn = "gfapi_iopx::pwrite_helper";
  if (!fops->glfs_pwrite) {
    logger.error(fn, "failed to find glfs_pwrite entry point");
    return generic_error(ENOSYS);
  }
  void* buf = iopx_req::get_buff_baseaddr(req);
  const uint64_t len = req->get_len();
  if (buf == nullptr && len != 0) {
    logger.error(fn, "no buffer to write %s from", path_of(*file));
    return generic_error(EINVAL);
  }
  const off_t offset = static_cast<off_t>(req->get_offset());
  uint64_t done = 0;
  do {
    uint64_t piece = next_piece(len, done);
    ssize_t result = fops->glfs_pwrite(handle, at(buf, done), piece, offset + static_cast<off_t>(done),
                                       static_cast<int>(req->get_flags()), nullptr, nullptr);
    int e = errno;
    if (result < 0 || static_cast<uint64_t>(result) > piece) {
      if (result >= 0) e = EIO;
      req->set_ret(-1);
      logger.error(fn, "pwrite failed for file %s error code: %d error desc: %s", path_of(*file), e, strerror(e));
      if (done != 0)
        logger.error(fn, "%llu bytes were written before the piece at offset %llu failed",
                     static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(offset + static_cast<off_t>(done)));
      return errno_code(e);
    }
    done += static_cast<uint64_t>(result);
    if (result == 0 && piece != 0) break;  // nothing moved: report the short count
  } while (done < len);
  req->set_ret(static_cast<long>(done));
  logger.debug(fn, 1, "Successfully wrote %llu bytes to %s @ offset %ld", static_cast<unsigned long long>(done),
               path_of(*file), static_cast<long>(offset));
  return success;
}

std::error_code gfapi_iopx::submit_async(file_ptr file, req_ptr req, struct glfs_fd* handle, bool write) {
  const char* fn = write ? "gfapi_iopx::pwrite_async_helper" : "gfapi_iopx::pread_async_helper";
  if (write ? !fops->glfs_pwrite_async : !fops->glfs_pread_async) {
    logger.error(fn, "failed to find %s entry point", write ? "glfs_pwrite_async" : "glfs_pread_async");
    return generic_error(ENOSYS);
  }
  if (iopx_req::get_buff_baseaddr(req) == nullptr && req->get_len() != 0) {
    logger.error(fn, "no buffer to %s %s", write ? "write from" : "read into", path_of(*file));
    return generic_error(EINVAL);
  }
  int32_t id = static_cast<int32_t>(req_id_counter.fetch_add(1));
  unsigned long key = static_cast<unsigned long>(static_cast<long>(id));
  gfapi_iopx::io_progress* progress = new gfapi_iopx::io_progress{key, this, 0, 0};
  if (!req_obj_map.insert(key, req)) {
    delete progress;
    return generic_error(EBADSLT);
  }
  // From here the completion may run (and finish) on a library thread before
  // the call returns; the registry entry keeps the request alive for it.
  std::error_code ec = submit_piece(progress, req, handle);
  if (ec == ok) return success;
  req_obj_map.erase(key);
  delete progress;
  return ec;
}

std::error_code gfapi_iopx::submit_piece(void* context, const req_ptr& req, struct glfs_fd* handle) {
  gfapi_iopx::io_progress* progress = static_cast<gfapi_iopx::io_progress*>(context);
  const uint64_t done = progress->done;
  const uint64_t piece = next_piece(req->get_len(), done);
  progress->piece = piece;
  char* base = at(iopx_req::get_buff_baseaddr(req), done);
  const off_t offset = static_cast<off_t>(req->get_offset() + done);
  const int flags = static_cast<int>(req->get_flags());
  // Once submitted, the piece's completion may already have run and freed
  // `progress`: nothing below may touch it.
  int rc = req->get_ftype() == iopx_req::PWRITE_FOP
               ? fops->glfs_pwrite_async(handle, base, static_cast<int>(piece), offset, flags, gl_io_cbk, progress)
               : fops->glfs_pread_async(handle, base, piece, offset, flags, gl_io_cbk, progress);
  if (rc == 0) return success;
  return errno_code(errno);
}

std::error_code gfapi_iopx::pread_async_helper(file_ptr file, req_ptr req, struct glfs_fd* handle) {
  return submit_async(file, req, handle, false);
}

std::error_code gfapi_iopx::pwrite_async_helper(file_ptr file, req_ptr req, struct glfs_fd* handle) {
  return submit_async(file, req, handle, true);
}

// Runs on a client-library thread. Everything it holds (request, file, the
// caller's result, the parent and through them the tree) is handed to the
// library's release thread at the end, never dropped here: the last
// reference to a file or a tree would close handles or finalise the volume
// instance on this thread. A piece that leaves bytes to move submits the
// next one from here (a submission does not wait).
void gfapi_iopx::gl_io_cbk(struct glfs_fd* fd, ssize_t result, struct glfs_stat* /*prestat*/,
                           struct glfs_stat* /*poststat*/, void* context) {
  const char* fn = "gfapi_iopx::gl_io_cbk";
  moxfs_core::completion_scope scope;
  int e = errno;
  gfapi_iopx::io_progress* progress = static_cast<gfapi_iopx::io_progress*>(context);
  const unsigned long key = progress->key;

  moxfs_core::release_batch batch;
  req_ptr req;
  if (!req_obj_map.extract(key, req) || !req) {
    logger.error(fn, "Request object is NULL");
    delete progress;
    return;
  }

  const bool is_read = req->get_ftype() == iopx_req::PREAD_FOP;
  std::error_code ec = success;
  ssize_t total = -1;
  if (result < 0) {
    ec = errno_code(e);
  } else if (static_cast<uint64_t>(result) > progress->piece) {
    logger.error(fn, "the client library answered %ld bytes for a piece of %llu", static_cast<long>(result),
                 static_cast<unsigned long long>(progress->piece));
    ec = generic_error(EIO);
  } else {
    progress->done += static_cast<uint64_t>(result);
    const bool short_piece = static_cast<uint64_t>(result) < progress->piece;
    const bool more = progress->done < req->get_len() && result != 0 && !(is_read && short_piece);
    if (more) {
      ec = progress->node->submit_piece(progress, req, fd);
      if (ec == ok) {
        // The next piece's completion may finish the call on another thread
        // before this one returns: this reference must not be the last.
        batch.refs[0] = std::move(req);
        moxfs_core::release_later(batch);
        return;
      }
      logger.error(fn, "submitting the next piece failed after %llu bytes",
                   static_cast<unsigned long long>(progress->done));
    } else {
      total = static_cast<ssize_t>(progress->done);
    }
  }
  // Only this completion removes its id, so extract-then-erase is safe.
  req_obj_map.erase(key);
  gfapi_iopx* node = progress->node;
  delete progress;

  req->set_ret(total);
  req->set_ec(ec);
  file_ptr file = req->get_fptr();
  boost::shared_ptr<moxfs_aio_result> caller = req->get_asyncio_result();
  iopx_ptr parent = file ? node->get_parent() : iopx_ptr();
  if (!parent) {
    // The tree's links were reset while the call was in flight (or the
    // request lost its file): nobody above can be told, so the caller is.
    logger.error(fn, "Parent not found: the answer cannot be routed to the root; completing the caller with EIO");
    req->set_ec(generic_error(EIO));
    iopx_req::complete_unanswered(req, generic_error(EIO));
  } else {
    errno = ec.value();  // the per-type steps report the error through errno
    if (is_read)
      pread_async_cbk(file, req, total, parent);
    else if (req->get_ftype() == iopx_req::PWRITE_FOP)
      pwrite_async_cbk(file, req, total, parent);
    else
      iopx_req::complete_unanswered(req, generic_error(EIO));
  }
  moxfs_core::run_completion_end_hook();
  batch.refs[0] = std::move(caller);
  batch.refs[1] = std::move(req);
  batch.refs[2] = std::move(file);
  batch.refs[3] = std::move(parent);
  moxfs_core::release_later(batch);
}

std::error_code gfapi_iopx::pread_async_cbk(file_ptr file, req_ptr req, ssize_t result, iopx_ptr parent) {
  if (result < 0) return call_back(file, req, errno_code(errno), result, parent);
  logger.debug("gfapi_iopx::pread_async_cbk", 1, "Successfully read %ld bytes from %s @ offset %ld",
               static_cast<long>(result), path_of(*file), static_cast<long>(req->get_offset()));
  return call_back(file, req, success, result, parent);
}

std::error_code gfapi_iopx::pwrite_async_cbk(file_ptr file, req_ptr req, ssize_t result, iopx_ptr parent) {
  if (result < 0) {
    int e = errno;
    logger.error("gfapi_iopx::pwrite_async_cbk", "pwrite_async failed for file: %s error code: %d error desc: %s",
                 path_of(*file), e, strerror(e));
    return call_back(file, req, errno_code(e), result, parent);
  }
  logger.debug("gfapi_iopx::pwrite_async_cbk", 1, "Successfully wrote %ld bytes from %s @ offset %ld",
               static_cast<long>(result), path_of(*file), static_cast<long>(req->get_offset()));
  return call_back(file, req, success, result, parent);
}

}  // namespace gfapi_iopx
}  // namespace moxfs
