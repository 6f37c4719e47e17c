// Data path of the GlusterFS node: reads and writes, waited and asynchronous,
// and their completion on client-library threads.
#include "gfapi_iopx.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "gfapi_internal.h"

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

std::error_code gfapi_iopx::pread_helper(file_ptr file, req_ptr req, struct glfs_fd* handle) {
  const char* fn = "gfapi_iopx::pread_helper";
  if (!fops->glfs_pread) {
    logger.error(fn, "failed to find glfs_pread entry point");
    return generic_error(ENOSYS);
  }
  void* buf = iopx_req::get_buff_baseaddr(req);
  if (buf == nullptr && req->get_len() != 0) {
    logger.error(fn, "no buffer to read %s into", path_of(*file));
    return generic_error(EINVAL);
  }
  ssize_t result = fops->glfs_pread(handle, buf, req->get_len(), static_cast<off_t>(req->get_offset()),
                                    static_cast<int>(req->get_flags()), nullptr);
  int e = errno;
  req->set_ret(result);
  if (result >= 0) {
    logger.debug(fn, 1, "Successfully read %ld bytes from %s @ offset %ld", static_cast<long>(result),
                 path_of(*file), static_cast<long>(req->get_offset()));
    return success;
  }
  logger.error(fn, "pread failed for file: %s error code: %d error desc: %s", path_of(*file), e, strerror(e));
  return errno_code(e);
}

std::error_code gfapi_iopx::pwrite_helper(file_ptr file, req_ptr req, struct glfs_fd* handle) {
  const char* fn = "gfapi_iopx::pwrite_helper";
  if (!fops->glfs_pwrite) {
    logger.error(fn, "failed to find glfs_pwrite entry point");
    return generic_error(ENOSYS);
  }
  void* buf = iopx_req::get_buff_baseaddr(req);
  if (buf == nullptr && req->get_len() != 0) {
    logger.error(fn, "no buffer to write %s from", path_of(*file));
    return generic_error(EINVAL);
  }
  ssize_t result = fops->glfs_pwrite(handle, buf, req->get_len(), static_cast<off_t>(req->get_offset()),
                                     static_cast<int>(req->get_flags()), nullptr, nullptr);
  int e = errno;
  req->set_ret(result);
  if (result >= 0) {
    logger.debug(fn, 1, "Successfully wrote %ld bytes to %s @ offset %ld", static_cast<long>(result),
                 path_of(*file), static_cast<long>(req->get_offset()));
    return success;
  }
  logger.error(fn, "pwrite failed for file %s error code: %d error desc: %s", path_of(*file), e, strerror(e));
  return errno_code(e);
}

std::error_code gfapi_iopx::pread_async_helper(file_ptr file, req_ptr req, struct glfs_fd* handle) {
  const char* fn = "gfapi_iopx::pread_async_helper";
  if (!fops->glfs_pread_async) {
    logger.error(fn, "failed to find glfs_pread_async entry point");
    return generic_error(ENOSYS);
  }
  void* buf = iopx_req::get_buff_baseaddr(req);
  if (buf == nullptr && req->get_len() != 0) {
    logger.error(fn, "no buffer to read %s into", path_of(*file));
    return generic_error(EINVAL);
  }
  int32_t id = static_cast<int32_t>(req_id_counter.fetch_add(1));
  unsigned long key = static_cast<unsigned long>(static_cast<long>(id));
  int32_t* context = new int32_t(id);
  if (!req_obj_map.insert(key, req)) {
    delete context;
    return generic_error(EBADSLT);
  }
  // From here the completion may run (and finish) on a library thread before
  // the call returns; the registry entry keeps the request alive for it.
  int rc = fops->glfs_pread_async(handle, buf, req->get_len(), static_cast<off_t>(req->get_offset()),
                                  static_cast<int>(req->get_flags()), gl_io_cbk, context);
  if (rc == 0) return success;
  int e = errno;
  req_obj_map.erase(key);
  delete context;
  return errno_code(e);
}

std::error_code gfapi_iopx::pwrite_async_helper(file_ptr file, req_ptr req, struct glfs_fd* handle) {
  const char* fn = "gfapi_iopx::pwrite_async_helper";
  if (!fops->glfs_pwrite_async) {
    logger.error(fn, "failed to find glfs_pwrite_async entry point");
    return generic_error(ENOSYS);
  }
  void* buf = iopx_req::get_buff_baseaddr(req);
  if (buf == nullptr && req->get_len() != 0) {
    logger.error(fn, "no buffer to write %s from", path_of(*file));
    return generic_error(EINVAL);
  }
  int32_t id = static_cast<int32_t>(req_id_counter.fetch_add(1));
  unsigned long key = static_cast<unsigned long>(static_cast<long>(id));
  int32_t* context = new int32_t(id);
  if (!req_obj_map.insert(key, req)) {
    delete context;
    return generic_error(EBADSLT);
  }
  int rc = fops->glfs_pwrite_async(handle, buf, static_cast<int>(req->get_len()),
                                   static_cast<off_t>(req->get_offset()), static_cast<int>(req->get_flags()),
                                   gl_io_cbk, context);
  if (rc == 0) return success;
  int e = errno;
  req_obj_map.erase(key);
  delete context;
  return errno_code(e);
}

void gfapi_iopx::gl_io_cbk(struct glfs_fd* /*fd*/, ssize_t result, struct glfs_stat* /*prestat*/,
                           struct glfs_stat* /*poststat*/, void* context) {
  const char* fn = "gfapi_iopx::gl_io_cbk";
  int e = errno;
  int32_t* cell = static_cast<int32_t*>(context);
  unsigned long key = static_cast<unsigned long>(static_cast<long>(*cell));
  delete cell;

  req_ptr req;
  if (!req_obj_map.extract(key, req) || !req) {
    logger.error(fn, "Request object is NULL");
    return;
  }
  // Only this completion removes its id, so extract-then-erase is safe.
  req_obj_map.erase(key);

  req->set_ret(result);
  req->set_ec(result < 0 ? errno_code(e) : success);

  file_ptr file = req->get_fptr();
  if (!file) return;

  // The GlusterFS node is found by name along the first children from the
  // file's root: no node pointer travels with the completion.
  iopx_ptr node = file->get_iopx();
  while (node && node->get_name() != "gfapi") node = node->get_first_child();
  if (!node) {
    logger.error(fn, "no gfapi node in the tree of file %s", path_of(*file));
    req->set_ec(generic_error(EIO));
    return;
  }
  iopx_ptr parent = node->get_parent();
  if (!parent) {
    logger.error(fn, "Parent not found");
    req->set_ec(generic_error(EIO));
    return;
  }
  errno = e;  // the per-type steps report the library's errno
  switch (req->get_ftype()) {
    case iopx_req::PREAD_FOP:
      pread_async_cbk(file, req, result, parent);
      break;
    case iopx_req::PWRITE_FOP:
      pwrite_async_cbk(file, req, result, parent);
      break;
    default:
      logger.error(fn, "Invalid FOP type");
      req->set_ec(generic_error(EIO));
      break;
  }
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
