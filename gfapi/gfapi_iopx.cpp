// Volume instance lifecycle, operations and completion of the GlusterFS node.
#include "gfapi_iopx.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <boost/variant/get.hpp>

#include "HostSleep.h"
#include "moxfs_utils.h"

namespace moxfs {
namespace gfapi_iopx {

gfapi_iopx::req_map gfapi_iopx::req_obj_map;
moxfs_debug::moxfs_debug gfapi_iopx::logger;
std::atomic<uint64_t> gfapi_iopx::req_id_counter(0);

namespace {

constexpr const char* daemon_socket = "/var/run/glusterd.socket";
constexpr const char* daemon_transport = "unix";
constexpr const char* client_log_name = "/gfapi-iopx.log";
constexpr int client_log_level = 7;  // INFO in the client library's numbering
constexpr int init_attempts = 3;
constexpr unsigned long retry_pause_ms = 1000;

// The code for errno `e` after a failed client-library call. A call that
// failed without setting errno still fails: EIO.
std::error_code errno_code(int e) { return generic_error(e != 0 ? e : EIO); }

bool is_regular_file(const std::string& path) {
  struct stat64 sb;
  return !path.empty() && ::stat64(path.c_str(), &sb) == 0 && (sb.st_mode & S_IFMT) == S_IFREG;
}

const char* path_of(moxfs_file::moxfs_file& file) { return file.get_loc().get_pathstr().c_str(); }

// ENAMETOOLONG for a path no system call would take (PATH_MAX bytes or
// more, with its terminating NUL). The client library passes such a path on
// to the brick, and a long enough one (a megabyte) ends the brick process,
// taking the volume away from every client.
std::error_code check_path(const char* fn, moxfs_file::moxfs_file& file) {
  const std::string& path = file.get_loc().get_pathstr();
  if (path.size() < PATH_MAX) return success;
  gfapi_iopx::logger.error(fn, "path of %zu bytes is too long", path.size());
  return generic_error(ENAMETOOLONG);
}

// The client library writes to its connections with writev, which raises
// SIGPIPE once a brick's end of a connection is gone (a brick process that
// died or was stopped), on whichever thread writes: the host's, a worker's
// or one of the client library's. SIGPIPE's default action ends the process,
// so a host that never touched the signal would die with any brick. Left at
// its default, it is ignored from the first volume instance on (the write
// then fails with EPIPE and the client library reconnects, as it does for
// every other broken connection); a handler or a choice of the host's own is
// kept. True when this call changed the disposition.
bool ignore_sigpipe_left_at_default() {
  struct sigaction current;
  if (::sigaction(SIGPIPE, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

template <typename F>
unsigned long address_of(F entry) {
  return reinterpret_cast<unsigned long>(reinterpret_cast<void*>(entry));
}

// The statvfs buffer a request carries, or null.
struct statvfs* statvfs_buffer(const iopx_req::req_ptr& req) {
  struct statvfs* const* p = boost::get<struct statvfs*>(&req->get_data().get_value());
  return p ? *p : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

gfapi_iopx::gfapi_iopx(std::string name, std::string volume)
    : moxfs_iopx(std::move(name)),
      volname(std::move(volume)),
      volfile_server_host(daemon_socket),
      volfile_server_transport(daemon_transport),
      volfile_path(),
      volfile_server_port(0),
      gfapi(gfapilib),
      fops(gfapi.get_fops()),
      fs(nullptr),
      ready(false),
      glfs_logfile(),
      glfs_loglevel(0) {
  const char* fn = "gfapi_iopx::gfapi_iopx";
  if (!create_instance()) return;

  bool connected = false;
  std::string path = "/var/lib/glusterd/vols/" + volname + "/trusted-" + volname + ".gfapi.vol";
  if (is_regular_file(path) && fops->glfs_set_volfile) {
    if (fops->glfs_set_volfile(fs, path.c_str()) != 0) {
      logger.error(fn, "failed to connect to glusterd using volfile @ %s", path.c_str());
    } else {
      logger.error(fn, "connected to glusterd using volfile @ %s", path.c_str());
      connected = true;
    }
  }
  if (!connected) {
    if (!fops->glfs_set_volfile_server) {
      logger.error(fn, "failed to find glfs_set_volfile_server entry point");
      return;
    }
    if (fops->glfs_set_volfile_server(fs, volfile_server_transport.c_str(), volfile_server_host.c_str(),
                                      volfile_server_port) != 0) {
      logger.error(fn, "failed to connect to glusterd through unix domain socket");
      return;
    }
  }
  finish_init();
}

gfapi_iopx::gfapi_iopx(std::string name, std::string volume, std::string volfile)
    : moxfs_iopx(std::move(name)),
      volname(std::move(volume)),
      volfile_server_host(daemon_socket),
      volfile_server_transport(daemon_transport),
      volfile_path(std::move(volfile)),
      volfile_server_port(0),
      gfapi(gfapilib),
      fops(gfapi.get_fops()),
      fs(nullptr),
      ready(false),
      glfs_logfile(),
      glfs_loglevel(0) {
  const char* fn = "gfapi_iopx::gfapi_iopx";
  if (!create_instance()) return;

  if (!is_regular_file(volfile_path)) {
    logger.error(fn, "path to volfile is empty. Cannot initiate volume");
    return;
  }
  if (fops->glfs_set_volfile) {
    if (fops->glfs_set_volfile(fs, volfile_path.c_str()) != 0)
      logger.error(fn, "failed to connect to glusterd using volfile @ %s", volfile_path.c_str());
    else
      logger.error(fn, "connected to glusterd using volfile @ %s", volfile_path.c_str());
  }
  // No fallback to the daemon: after a failed glfs_set_volfile the
  // initialisation below fails and says so.
  finish_init();
}

bool gfapi_iopx::create_instance() {
  if (ignore_sigpipe_left_at_default())
    logger.debug("gfapi_iopx::gfapi_iopx", 1,
                 "SIGPIPE is now ignored: its default action would end the process when a brick's connection breaks");
  if (fops->glfs_new) fs = fops->glfs_new(volname.c_str());
  if (fs == nullptr) {
    logger.error("gfapi_iopx::gfapi_iopx", "failed to allocate glfs_t instance gl_new fop @ %#lx ",
                 address_of(fops->glfs_new));
    return false;
  }
  return true;
}

void gfapi_iopx::finish_init() {
  const char* fn = "gfapi_iopx::gfapi_iopx";
  std::string dir;
  moxfs_utils::moxfs_utils::get_log_dir(dir);
  glfs_logfile = dir + client_log_name;
  glfs_loglevel = client_log_level;

  if (!fops->glfs_set_logging) {
    logger.error(fn, "failed to find glfs_set_logging entry");
    return;
  }
  if (fops->glfs_set_logging(fs, glfs_logfile.c_str(), glfs_loglevel) != 0) {
    logger.error(fn, "failed to initialize logging");
    return;
  }
  if (!fops->glfs_init) {
    logger.error(fn, "failed to find glfs_init entry point");
    return;
  }
  for (int attempt = 0; attempt < init_attempts; ++attempt) {
    if (fops->glfs_init(fs) == 0) {
      ready = true;
      break;
    }
    HostSleep(retry_pause_ms, __FILE__, __LINE__);
  }
  if (!ready) {
    logger.error(fn, "failed to initialize glfs_t");
    return;
  }
  logger.debug(fn, 1, "Successfully initialized glfs instance");
}

gfapi_iopx::~gfapi_iopx() {
  const char* fn = "gfapi_iopx::~gfapi_iopx";
  // Every open handle holds a reference; its file may still be closed from
  // another thread while this waits.
  while (get_refcount() != 0) HostSleep(retry_pause_ms, __FILE__, __LINE__);
  if (fs != nullptr) {
    if (!fops->glfs_fini) {
      logger.error(fn, "failed to find glfs_fini entry point");
    } else if (fops->glfs_fini(fs) != 0) {
      logger.error(fn, "cleanup failed for glfs instance");
    } else {
      fs = nullptr;
    }
  }
  // Members go in reverse order: the library (gfapi) closes after the last
  // call above.
}

// ---------------------------------------------------------------------------
// Shared checks and handle records

std::error_code gfapi_iopx::check_ready(const char* fn) {
  if (ready) return success;
  logger.error(fn, "glfs instance is not ready");
  return generic_error(EIO);
}

std::error_code gfapi_iopx::check_entry(const char* fn, bool present, const char* entry) {
  if (present) return success;
  logger.error(fn, "failed to find %s entry point", entry);
  return generic_error(ENOSYS);
}

std::error_code gfapi_iopx::find_handle(const char* fn, moxfs_file::moxfs_file& file, struct glfs_fd*& handle,
                                        const char* what, bool log_missing) {
  moxfs_file::file_info info;
  if (!file.get_file_info(name, info)) {
    if (log_missing) logger.error(fn, "fd info invalid in %s iopx for %s %s", name.c_str(), what, path_of(file));
    return generic_error(ENOENT);
  }
  // A record of another kind holds no handle of ours: treated as damaged.
  glfs_fd* const* h = boost::get<glfs_fd*>(&info.get_fd());
  handle = h ? *h : nullptr;
  if (handle == nullptr) {
    logger.error(fn, "fd invalid in %s iopx for file %s", name.c_str(), path_of(file));
    return generic_error(ENXIO);
  }
  return success;
}

std::error_code gfapi_iopx::check_no_handle(const char* fn, moxfs_file::moxfs_file& file) {
  moxfs_file::file_info info;
  if (!file.get_file_info(name, info)) return success;
  logger.error(fn, "file %s is already open in %s iopx", path_of(file), name.c_str());
  return generic_error(EBUSY);
}

void gfapi_iopx::keep_handle(moxfs_file::moxfs_file& file, struct glfs_fd* handle, bool directory) {
  get();
  if (directory) {
    std::lock_guard<std::mutex> hold(dir_lock);
    dir_handles.insert(handle);
  }
  moxfs_file::file_info info;
  info.set_glfd(handle);
  file.set_file_info(name, info);
}

void gfapi_iopx::drop_handle(moxfs_file::moxfs_file& file, struct glfs_fd* handle) {
  file.erase_file_info(name);
  {
    // Before put(): the client library may hand the same address to the
    // next handle it opens, which must not count as a directory.
    std::lock_guard<std::mutex> hold(dir_lock);
    dir_handles.erase(handle);
  }
  // Last: once the count reaches 0 a destructor waiting in another thread
  // may finish, so nothing may touch this node's members after put().
  put();
}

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

// ---------------------------------------------------------------------------
// Open, close, directories, dup

std::error_code gfapi_iopx::open(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::open";
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_open != nullptr, "glfs_open");
  if (ec == ok) ec = check_entry(fn, fops->glfs_creat != nullptr, "glfs_creat");
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);
  if (ec == ok) ec = check_no_handle(fn, *file);
  if (ec == ok) ec = check_path(fn, *file);
  if (ec != ok) return call_back(file, req, ec);

  const char* path = path_of(*file);
  unsigned long flags = req->get_flags();
  glfs_fd* handle = (flags & O_CREAT)
                        ? fops->glfs_creat(fs, path, static_cast<int>(flags), static_cast<mode_t>(req->get_mode()))
                        : fops->glfs_open(fs, path, static_cast<int>(flags));
  if (handle == nullptr) {
    int e = errno;
    logger.error(fn, "failed to open file: %s flags: %#lxerror code:%d error desc: %s", path, flags, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  keep_handle(*file, handle);
  logger.debug(fn, 1, "Successfully opened file: %s", path);

  // The handle stays open and recorded whatever the size lookup gives.
  ec = check_entry(fn, fops->glfs_fstat != nullptr, "glfs_fstat");
  if (ec != ok) return call_back(file, req, ec);
  struct stat sb;
  if (fops->glfs_fstat(handle, &sb) < 0) {
    int e = errno;
    logger.error(fn, "fstat failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  file->set_file_size(static_cast<unsigned long>(sb.st_size));
  logger.debug(fn, 1, "Extracted size of the file: %s as %lu", path, static_cast<unsigned long>(sb.st_size));
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::close_file(const char* fn, moxfs_file::moxfs_file& file) {
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_close != nullptr, "glfs_close");
  if (ec != ok) return ec;
  glfs_fd* handle = nullptr;
  ec = find_handle(fn, file, handle, "file", false);
  if (ec == generic_error(ENOENT)) {
    logger.debug(fn, 1, "file must have been closed already as fd info is invalid in %s iopx for file %s",
                 name.c_str(), path_of(file));
    return success;
  }
  if (ec != ok) return ec;
  // The handle is gone whatever the call answers. Its failure still goes to
  // the caller: with write-behind it is where a write that was acknowledged
  // but could not be stored is reported, often the only place.
  int rc = fops->glfs_close(handle);
  int e = errno;
  drop_handle(file, handle);
  if (rc < 0) {
    logger.error(fn, "close failed for file: %s error code: %d error desc: %s", path_of(file), e, strerror(e));
    return errno_code(e);
  }
  logger.debug(fn, 1, "Successfully closed file: %s", path_of(file));
  return success;
}

std::error_code gfapi_iopx::close(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::close";
  iopx_ptr p = get_parent();  // read while the handle's reference still holds this node
  return answer_parent(p, file, req, file ? close_file(fn, *file) : generic_error(EINVAL));
}

std::error_code gfapi_iopx::close(moxfs_file::moxfs_file& file) { return close_file("gfapi_iopx::close", file); }

std::error_code gfapi_iopx::opendir(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::opendir";
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_opendir != nullptr, "glfs_opendir");
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);
  if (ec == ok) ec = check_no_handle(fn, *file);
  if (ec == ok) ec = check_path(fn, *file);
  if (ec != ok) return call_back(file, req, ec);

  const char* path = path_of(*file);
  glfs_fd* handle = fops->glfs_opendir(fs, path);
  if (handle == nullptr) {
    int e = errno;
    logger.error(fn, "opendir failed for dirname: %s  error code: %d  error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  keep_handle(*file, handle, true);
  logger.debug(fn, 1, "Successfully opened directory: %s", path);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::readdir(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::readdir";
  glfs_fd* handle = nullptr;
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_readdir != nullptr, "glfs_readdir");
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);
  if (ec == ok) ec = find_handle(fn, *file, handle, "directory");
  if (ec != ok) {
    if (req) req->set_dirent(nullptr);
    return call_back(file, req, ec);
  }
  // The library returns null both at the end and on failure; only errno
  // tells them apart, so it must not hold a stale value.
  errno = 0;
  struct dirent* entry = fops->glfs_readdir(handle);
  int e = errno;
  req->set_dirent(entry);
  if (entry != nullptr) return call_back(file, req, success);
  if (e == 0) {
    logger.debug(fn, 1, "end of directory: %s", path_of(*file));
    return call_back(file, req, success);
  }
  logger.error(fn, "readdir failed for dirname: %s  error code: %d  error desc: %s", path_of(*file), e,
               strerror(e));
  return call_back(file, req, generic_error(e));
}

std::error_code gfapi_iopx::closedir(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::closedir";
  iopx_ptr p = get_parent();  // read while the handle's reference still holds this node
  glfs_fd* handle = nullptr;
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_closedir != nullptr, "glfs_closedir");
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);
  if (ec == ok) {
    ec = find_handle(fn, *file, handle, "file", false);
    if (ec == generic_error(ENOENT)) {
      logger.debug(fn, 1, "Directory must have been closed already as fd info is invalid in %s iopx for file %s",
                   name.c_str(), path_of(*file));
      return call_back(file, req, success);
    }
  }
  if (ec != ok) return call_back(file, req, ec);
  if (fops->glfs_closedir(handle) < 0) {
    int e = errno;
    logger.error(fn, "closedir failed for dirname: %s  error code: %d  error desc: %s", path_of(*file), e,
                 strerror(e));
    return call_back(file, req, errno_code(e));  // record and reference stay
  }
  logger.debug(fn, 1, "Successfully closed directory: %s", path_of(*file));
  drop_handle(*file, handle);  // this node may be gone from here on
  return answer_parent(p, file, req, success);
}

std::error_code gfapi_iopx::dup(file_ptr src, file_ptr dst) {
  const char* fn = "gfapi_iopx::dup";
  glfs_fd* handle = nullptr;
  std::error_code ec = check_ready(fn);
  if (ec == ok) ec = check_entry(fn, fops->glfs_dup != nullptr, "glfs_dup");
  if (ec == ok && (!src || !dst)) ec = generic_error(EINVAL);
  if (ec == ok) ec = find_handle(fn, *src, handle);
  if (ec == ok) ec = check_no_handle(fn, *dst);
  if (ec != ok) return ec;
  glfs_fd* copy = fops->glfs_dup(handle);
  if (copy == nullptr) {
    int e = errno;
    logger.error(fn, "failed to dup file handle for %s error %s ", path_of(*dst), strerror(e));
    return errno_code(e);
  }
  keep_handle(*dst, copy, is_directory_handle(handle));
  logger.debug(fn, 1, "Successfully duped file %s", path_of(*dst));
  dst->set_file_size(src->get_file_size());
  return success;
}

// ---------------------------------------------------------------------------
// Attributes, truncation, seeking

// Common steps of a handle operation: readiness, the entry point, the handle.
#define MOXFS_HANDLE_OP_START(fn, entry, on_fail)                                 \
  glfs_fd* handle = nullptr;                                                     \
  std::error_code ec = check_ready(fn);                                          \
  if (ec == ok) ec = check_entry(fn, fops->entry != nullptr, #entry);            \
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);                             \
  if (ec == ok) ec = find_handle(fn, *file, handle);                             \
  if (ec != ok) return on_fail;                                                  \
  const char* path = path_of(*file)

// Common steps of a path operation: readiness and the entry point.
#define MOXFS_PATH_OP_START(fn, entry, on_fail)                        \
  std::error_code ec = check_ready(fn);                               \
  if (ec == ok) ec = check_entry(fn, fops->entry != nullptr, #entry); \
  if (ec == ok && (!file || !req)) ec = generic_error(EINVAL);                  \
  if (ec == ok) ec = check_path(fn, *file);                           \
  if (ec != ok) return on_fail;                                       \
  const char* path = path_of(*file)

std::error_code gfapi_iopx::fstat(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::fstat";
  MOXFS_HANDLE_OP_START(fn, glfs_fstat, call_back(file, req, ec));
  struct stat* buf = static_cast<struct stat*>(iopx_req::get_stat_baseaddr(req));
  if (buf == nullptr) {
    logger.error(fn, "no stat buffer for file: %s", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  if (fops->glfs_fstat(handle, buf) < 0) {
    int e = errno;
    logger.error(fn, "fstat failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::stat(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::stat";
  MOXFS_PATH_OP_START(fn, glfs_stat, call_back(file, req, ec));
  struct stat* buf = static_cast<struct stat*>(iopx_req::get_stat_baseaddr(req));
  if (buf == nullptr) {
    logger.error(fn, "no stat buffer for file: %s", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  if (fops->glfs_stat(fs, path, buf) < 0) {
    int e = errno;
    logger.error(fn, "stat failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::ftruncate(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::ftruncate";
  MOXFS_HANDLE_OP_START(fn, glfs_ftruncate, call_back(file, req, ec));
  if (fops->glfs_ftruncate(handle, static_cast<off_t>(req->get_len()), nullptr, nullptr) < 0) {
    int e = errno;
    logger.error(fn, "ftruncate failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::truncate(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::truncate";
  MOXFS_PATH_OP_START(fn, glfs_truncate, call_back(file, req, ec));
  if (fops->glfs_truncate(fs, path, static_cast<off_t>(req->get_len())) < 0) {
    int e = errno;
    logger.error(fn, "ftruncate failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::fsetxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::fsetxattr";
  MOXFS_HANDLE_OP_START(fn, glfs_fsetxattr, call_back(file, req, ec));
  const std::string& attr = req->get_desc();
  if (fops->glfs_fsetxattr(handle, attr.c_str(), iopx_req::get_xtattr_baseaddr(req), req->get_len(),
                           static_cast<int>(req->get_flags())) < 0) {
    int e = errno;
    if (e == EEXIST) return call_back(file, req, success);  // already there counts as set
    logger.error(fn, "fsetxattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::setxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::setxattr";
  MOXFS_PATH_OP_START(fn, glfs_setxattr, call_back(file, req, ec));
  const std::string& attr = req->get_desc();
  if (fops->glfs_setxattr(fs, path, attr.c_str(), iopx_req::get_xtattr_baseaddr(req), req->get_len(),
                          static_cast<int>(req->get_flags())) < 0) {
    int e = errno;
    logger.error(fn, "setxattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::fgetxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::fgetxattr";
  MOXFS_HANDLE_OP_START(fn, glfs_fgetxattr, call_back(file, req, ec, -1));
  const std::string& attr = req->get_desc();
  ssize_t n = fops->glfs_fgetxattr(handle, attr.c_str(), iopx_req::get_xtattr_baseaddr(req), req->get_len());
  if (n < 0) {
    int e = errno;
    logger.error(fn, "fgetxattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e), -1);
  }
  req->set_ret(n);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::getxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::getxattr";
  MOXFS_PATH_OP_START(fn, glfs_getxattr, call_back(file, req, ec, -1));
  const std::string& attr = req->get_desc();
  ssize_t n = fops->glfs_getxattr(fs, path, attr.c_str(), iopx_req::get_xtattr_baseaddr(req), req->get_len());
  if (n < 0) {
    int e = errno;
    logger.error(fn, "getxattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e), -1);
  }
  req->set_ret(n);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::fremovexattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::fremovexattr";
  MOXFS_HANDLE_OP_START(fn, glfs_fremovexattr, call_back(file, req, ec));
  const std::string& attr = req->get_desc();
  if (fops->glfs_fremovexattr(handle, attr.c_str()) < 0) {
    int e = errno;
    logger.error(fn, "fremovexattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::removexattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::removexattr";
  MOXFS_PATH_OP_START(fn, glfs_removexattr, call_back(file, req, ec));
  const std::string& attr = req->get_desc();
  if (fops->glfs_removexattr(fs, path, attr.c_str()) < 0) {
    int e = errno;
    logger.error(fn, "removexattr failed for file: %s attribute: %s error code: %d error desc: %s", path,
                 attr.c_str(), e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::flistxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::flistxattr";
  MOXFS_HANDLE_OP_START(fn, glfs_flistxattr, call_back(file, req, ec, -1));
  ssize_t n = fops->glfs_flistxattr(handle, iopx_req::get_xtattr_baseaddr(req), req->get_len());
  if (n < 0) {
    int e = errno;
    logger.error(fn, "flistxattr failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e), -1);
  }
  req->set_ret(n);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::listxattr(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::listxattr";
  MOXFS_PATH_OP_START(fn, glfs_listxattr, call_back(file, req, ec, -1));
  ssize_t n = fops->glfs_listxattr(fs, path, iopx_req::get_xtattr_baseaddr(req), req->get_len());
  if (n < 0) {
    int e = errno;
    logger.error(fn, "listxattr failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e), -1);
  }
  req->set_ret(n);
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::lseek(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::lseek";
  MOXFS_HANDLE_OP_START(fn, glfs_lseek, call_back(file, req, ec));
  int whence = static_cast<int>(req->get_flags());
  off_t pos = fops->glfs_lseek(handle, static_cast<off_t>(req->get_offset()), whence);
  if (pos < 0) {
    int e = errno;
    logger.error(fn, "lseek failed for file: %s  offset: %lu whence: %d error code: %d error desc: %s", path,
                 req->get_offset(), whence, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  req->set_ret(pos);
  return call_back(file, req, success);
}

// ---------------------------------------------------------------------------
// Namespace

std::error_code gfapi_iopx::mkdir(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::mkdir";
  MOXFS_PATH_OP_START(fn, glfs_mkdir, call_back(file, req, ec));
  mode_t mode = static_cast<mode_t>(req->get_mode());
  if (fops->glfs_mkdir(fs, path, mode) < 0) {
    int e = errno;
    logger.error(fn, "mkdir failed for file: %s  mode: %#x error code: %d  error desc: %s", path,
                 static_cast<unsigned>(mode), e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::unlink(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::unlink";
  MOXFS_PATH_OP_START(fn, glfs_unlink, call_back(file, req, ec));
  if (fops->glfs_unlink(fs, path) < 0) {
    int e = errno;
    logger.error(fn, "unlink failed for filename: %s  error code: %d  error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::rmdir(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::rmdir";
  MOXFS_PATH_OP_START(fn, glfs_rmdir, call_back(file, req, ec));
  if (fops->glfs_rmdir(fs, path) < 0) {
    int e = errno;
    logger.error(fn, "rmdir failed for dirname: %s  error code: %d  error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::rename(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::rename";
  MOXFS_PATH_OP_START(fn, glfs_rename, call_back(file, req, ec));
  file_ptr dest = req->get_dest_fptr();
  if (!dest) {
    logger.error(fn, "no destination to rename %s to", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  ec = check_path(fn, *dest);
  if (ec != ok) return call_back(file, req, ec);
  const char* to = path_of(*dest);
  if (fops->glfs_rename(fs, path, to) < 0) {
    int e = errno;
    logger.error(fn, "rename from source: %s to destination: %s failed with error code: %d  error desc: %s", path,
                 to, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::link(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::link";
  MOXFS_PATH_OP_START(fn, glfs_link, call_back(file, req, ec));
  file_ptr dest = req->get_dest_fptr();
  if (!dest) {
    logger.error(fn, "no destination to link %s to", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  ec = check_path(fn, *dest);
  if (ec != ok) return call_back(file, req, ec);
  const char* to = path_of(*dest);
  if (fops->glfs_link(fs, path, to) < 0) {
    int e = errno;
    logger.error(fn,
                 "link operation from source: %s to destination: %s failed with error code: %d  error desc: %s",
                 path, to, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

std::error_code gfapi_iopx::statvfs(file_ptr file, req_ptr req) {
  const char* fn = "gfapi_iopx::statvfs";
  MOXFS_PATH_OP_START(fn, glfs_statvfs, call_back(file, req, ec));
  struct statvfs* buf = statvfs_buffer(req);
  if (buf == nullptr) {
    logger.error(fn, "no statvfs buffer for file: %s", path);
    return call_back(file, req, generic_error(EINVAL));
  }
  if (fops->glfs_statvfs(fs, path, buf) < 0) {
    int e = errno;
    logger.error(fn, "statvfs failed for file: %s error code: %d error desc: %s", path, e, strerror(e));
    return call_back(file, req, errno_code(e));
  }
  return call_back(file, req, success);
}

#undef MOXFS_HANDLE_OP_START
#undef MOXFS_PATH_OP_START

// ---------------------------------------------------------------------------
// Answering

std::error_code gfapi_iopx::call_back(file_ptr file, req_ptr req, std::error_code code) {
  return answer_parent(get_parent(), file, req, code);
}

std::error_code gfapi_iopx::answer_parent(iopx_ptr parent, file_ptr file, req_ptr req, std::error_code code) {
  if (req && req->get_asyncio() && parent) {
    req->set_ec(code);
    return parent_fop_cbk(parent, file, req, code);
  }
  return code;
}

std::error_code gfapi_iopx::call_back(file_ptr file, req_ptr req, std::error_code code, int64_t result) {
  iopx_ptr p = get_parent();
  if (req && req->get_asyncio() && p) req->set_ret(result);
  return answer_parent(p, file, req, code);
}

std::error_code gfapi_iopx::call_back(file_ptr file, req_ptr req, std::error_code code, int64_t result,
                                      iopx_ptr parent) {
  if (req && req->get_asyncio() && parent) {
    req->set_ret(result);
    req->set_ec(code);
    return call_back_fop(file, req, code, parent);
  }
  return code;
}

std::error_code gfapi_iopx::call_back_fop(file_ptr file, req_ptr req, std::error_code code) {
  return parent_fop_cbk(get_parent(), file, req, code);
}

std::error_code gfapi_iopx::parent_fop_cbk(iopx_ptr p, file_ptr file, req_ptr req, std::error_code code) {
  // `p` is held for the duration of the callback.
  if (!p || !req) return generic_error(EBADSLT);
  switch (req->get_ftype()) {
    case iopx_req::OPEN_FOP:
      return p->open_cbk(file, req, code);
    case iopx_req::CLOSE_FOP:
      return p->close_cbk(file, req, code);
    case iopx_req::PREAD_FOP:
      return p->pread_cbk(file, req, code);
    case iopx_req::PWRITE_FOP:
      return p->pwrite_cbk(file, req, code);
    case iopx_req::FSTAT_FOP:
      return p->fstat_cbk(file, req, code);
    case iopx_req::STAT_FOP:
      return p->stat_cbk(file, req, code);
    case iopx_req::FTRUNCATE_FOP:
      return p->ftruncate_cbk(file, req, code);
    case iopx_req::TRUNCATE_FOP:
      return p->truncate_cbk(file, req, code);
    case iopx_req::FSETXATTR_FOP:
      return p->fsetxattr_cbk(file, req, code);
    case iopx_req::SETXATTR_FOP:
      return p->setxattr_cbk(file, req, code);
    case iopx_req::FGETXATTR_FOP:
      return p->fgetxattr_cbk(file, req, code);
    case iopx_req::GETXATTR_FOP:
      return p->getxattr_cbk(file, req, code);
    case iopx_req::REMOVEXATTR_FOP:
      return p->removexattr_cbk(file, req, code);
    case iopx_req::FREMOVEXATTR_FOP:
      return p->fremovexattr_cbk(file, req, code);
    case iopx_req::LSEEK_FOP:
      return p->lseek_cbk(file, req, code);
    case iopx_req::MKDIR_FOP:
      return p->mkdir_cbk(file, req, code);
    case iopx_req::OPENDIR_FOP:
      return p->opendir_cbk(file, req, code);
    case iopx_req::READDIR_FOP:
      return p->readdir_cbk(file, req, code);
    case iopx_req::CLOSEDIR_FOP:
      return p->closedir_cbk(file, req, code);
    case iopx_req::UNLINK_FOP:
      return p->unlink_cbk(file, req, code);
    case iopx_req::RMDIR_FOP:
      return p->rmdir_cbk(file, req, code);
    case iopx_req::RENAME_FOP:
      return p->rename_cbk(file, req, code);
    case iopx_req::LINK_FOP:
      return p->link_cbk(file, req, code);
    case iopx_req::STATVFS_FOP:
      return p->statvfs_cbk(file, req, code);
    case iopx_req::FLISTXATTR_FOP:
      return p->flistxattr_cbk(file, req, code);
    case iopx_req::LISTXATTR_FOP:
      return p->listxattr_cbk(file, req, code);
    default:
      return generic_error(EBADSLT);
  }
}

std::error_code gfapi_iopx::call_back_fop(file_ptr file, req_ptr req, std::error_code code, iopx_ptr parent) {
  if (!parent || !req) return generic_error(EBADSLT);
  switch (req->get_ftype()) {
    case iopx_req::PREAD_FOP:
      return parent->pread_cbk(file, req, code);
    case iopx_req::PWRITE_FOP:
      return parent->pwrite_cbk(file, req, code);
    default:
      return generic_error(EBADSLT);
  }
}

}  // namespace gfapi_iopx
}  // namespace moxfs
