#include "moxfs_api.h"

#include <fcntl.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <climits>
#include <new>
#include <string>
#include <thread>

#include "malloc_intfx.h"
#include "release_thread.h"

namespace moxfs {

namespace rq = moxfs::iopx_req;

namespace {

// The result of a synchronous call together with the event it points at:
// one allocation, and the event lives exactly as long as the result.
struct internal_result {
  internal_result() : event(true), result(&event) {}
  MoxEvent event;
  moxfs_aio_result result;
};

// errno across one operation: the caller's value is put back when the
// operation returns, unless it fails in a form that reports through errno.
// So errno changes only on those failure paths, whatever the client library
// or the log did to it on the calling thread meanwhile.
class errno_guard {
 public:
  errno_guard() : saved(errno), reported(false) {}
  ~errno_guard() {
    if (!reported) errno = saved;
  }
  errno_guard(const errno_guard&) = delete;
  errno_guard& operator=(const errno_guard&) = delete;

  long fail_long(std::error_code ec) {
    report(ec);
    return -1;
  }
  moxfs_api::file_ptr fail_file(std::error_code ec) {
    report(ec);
    return moxfs_api::file_ptr();
  }
  dirent* fail_dirent(std::error_code ec) {
    report(ec);
    return nullptr;
  }

 private:
  void report(std::error_code ec) {
    errno = ec.value();
    reported = true;
  }
  int saved;
  bool reported;
};

// A byte range a file can have: no negative offset, and an end that fits
// the file offset type. The back end would take a negative offset as a huge
// one, and a write-behind cache acknowledges such a write before the brick
// refuses it.
bool valid_range(long offset, unsigned long len) {
  return offset >= 0 && len <= static_cast<unsigned long>(LONG_MAX - offset);
}

// An iovec that cannot carry the bytes it claims: none at all, or a null
// base with a length (the client library copies from it and crashes).
// {nullptr, 0} stays: it asks for a value's or a list's size.
bool no_buffer(const iovec* v) { return v == nullptr || (v->iov_base == nullptr && v->iov_len != 0); }

const std::error_code enomem = generic_error(ENOMEM);
const std::error_code einval = generic_error(EINVAL);

}  // namespace

moxfs_api::moxfs_api()
    : req_pool(new moxfs_mem::mempool<iopx_req::iopx_req>()),
      file_pool(new moxfs_mem::mempool<moxfs_file::moxfs_file>()),
      drain_limit(std::chrono::seconds(10)),
      release_limit(std::chrono::seconds(60)),
      thpool_enabled(false) {}

moxfs_api::~moxfs_api() {
  // A waited call returns once the root set its event, while the thread that
  // completed the request (a worker, a client library thread) is still
  // unwinding and lets go of the request (and the file it holds) after
  // that; posted requests may still sit in the worker pool's queue. Wait
  // until every request is back before the pools go.
  //
  // A destructor run inside a host's callback (the host called exit() there,
  // and this object is static) is on a thread that holds the callback's
  // request, and the requests of the callbacks it is nested in, until it
  // returns: it never will. Those are not waited for.
  const uint64_t held_here = moxfs_core::callbacks_running_here();
  const auto deadline = std::chrono::steady_clock::now() + drain_limit;
  uint64_t requests = req_pool->get_outstanding();
  while (requests > held_here && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    requests = req_pool->get_outstanding();
  }
  // A completion hands its request, file and tree to the release thread,
  // which lets go of the request first: with every request back, what is
  // left there is files and trees. Wait for those too, long enough for a
  // volume instance to finalise, so that neither the pools nor the
  // process's exit race a finalisation still running.
  if (!moxfs_core::wait_released(release_limit))
    logger.error("moxfs_api::~moxfs_api", -1, "the release thread is still busy after %lld ms",
                 static_cast<long long>(release_limit.count()));
  if (requests != 0) {
    // Whoever holds them may release them at any time: leave both pools
    // (requests hold files) allocated rather than let that write into freed
    // memory.
    if (requests <= held_here)
      logger.error("moxfs_api::~moxfs_api", -1,
                   "destroyed inside a completion callback (exit() there?): %llu requests are held by this "
                   "thread's callbacks; their pools are left allocated",
                   static_cast<unsigned long long>(requests));
    else
      logger.error("moxfs_api::~moxfs_api", -1,
                   "%llu requests still in flight after %lld ms; their pools are left allocated",
                   static_cast<unsigned long long>(requests), static_cast<long long>(drain_limit.count()));
    (void)req_pool.release();
    (void)file_pool.release();
    return;
  }
  uint64_t files = file_pool->get_outstanding();
  if (files != 0) {
    logger.error("moxfs_api::~moxfs_api", -1, "%llu file objects still held; their pool is left allocated",
                 static_cast<unsigned long long>(files));
    (void)file_pool.release();
  }
}

// ---- front door ----

moxfs_api::iopx_ptr moxfs_api::init(iopx_tree_cfg cfg) {
  iopx_ptr root = engine.mktree(cfg);
  if (!root) {
    logger.error("moxfs_api::init", -1, "Failed to initialize iopx tree");
    return root;
  }
  try {
    thpool = boost::make_shared<moxfs_thpool::moxfs_thpool>();
  } catch (const std::bad_alloc&) {
    thpool.reset();
  }
  if (!thpool) {
    logger.error("moxfs_api::init", -1, "Failed to allocate threadpool");
    thpool_enabled = false;
  } else {
    thpool->enable_thpool(0);
    // A pool that started no worker would leave posted requests queued for
    // ever: run them on the caller's thread instead.
    thpool_enabled = thpool->get_nworkers() > 0 && thpool->get_iosvc();
  }
  return root;
}

std::error_code moxfs_api::readiness(iopx_ptr root, std::string* reason) {
  if (!root) {
    if (reason) *reason = "no tree";
    return generic_error(EINVAL);
  }
  return root->readiness(reason);
}

moxfs_api::req_ptr moxfs_api::alloc_iopx_req() { return req_pool->make_shared(); }

moxfs_api::file_ptr moxfs_api::alloc_mox_file() { return file_pool->make_shared(); }

moxfs_api::buff_ptr moxfs_api::alloc_io_buffer(unsigned long size) {
  boost::shared_ptr<moxfs_mem::malloc_intfx> intfx = moxfs_mem::get_malloc_intfx();
  if (!intfx) return buff_ptr();
  return intfx->posix_memalign(static_cast<unsigned long>(intfx->get_page_size()), size);
}

moxfs_api::file_ptr moxfs_api::init_fp(iopx_ptr root, const char* path) {
  if (!root || path == nullptr) return file_ptr();
  try {
    file_ptr file = alloc_mox_file();
    if (!file) return file;
    iopx_tree_cfg cfg = root->get_iopx_tree_cfg();
    moxfs_loc::moxfs_loc loc(cfg.tree_type, cfg.volume_name, std::string(path));
    file->set_loc(loc);
    file->set_iopx(root);
    return file;
  } catch (const std::bad_alloc&) {
    return file_ptr();
  }
}

moxfs_api::aio_ptr moxfs_api::mark_request_as_async(req_ptr req, aio_ptr aio) {
  if (!req) return aio_ptr();
  if (!aio) {
    try {
      boost::shared_ptr<internal_result> holder = boost::make_shared<internal_result>();
      aio = aio_ptr(holder, &holder->result);
    } catch (...) {
      // std::bad_alloc, or MoxEvent's C-string exception when the host event
      // cannot be created.
      errno = ENOMEM;
      return aio_ptr();
    }
  }
  req->set_asyncio_result(aio);
  return aio;
}

std::error_code moxfs_api::submit_io(req_ptr req) {
  if (!req) return einval;
  file_ptr file = req->get_fptr();
  if (!file) return einval;
  iopx_ptr root = file->get_iopx();
  if (!root) return einval;
  return root->run_fop(file, req);
}

void moxfs_api::complete_unanswered(req_ptr req, std::error_code ec) { iopx_req::complete_unanswered(req, ec); }

// The body of a posted submission. Static: it may run after the API object
// that posted it is gone (its destructor waits for requests only so long),
// so it touches nothing of that object.
static void run_posted(moxfs_api::req_ptr req) {
  if (!req) return;
  moxfs_api::file_ptr file = req->get_fptr();
  moxfs_api::iopx_ptr root = file ? file->get_iopx() : moxfs_api::iopx_ptr();
  std::error_code submitted = root ? root->run_fop(file, req) : generic_error(EINVAL);
  if (submitted != ok) iopx_req::complete_unanswered(req, submitted);
}

std::error_code moxfs_api::perform_io(req_ptr req, bool wait) {
  if (!req) return einval;
  aio_ptr result = req->get_asyncio_result();
  // A waited call on a client-library thread (from a completion callback)
  // would wait for a completion that only this very thread could deliver.
  if (wait && moxfs_core::on_completion_thread()) return generic_error(EDEADLK);
  if (wait) {
    // Without a result the back end answers by return; without an event
    // there is nothing to wait on.
    if (!result) return submit_io(req);
    if (result->io_done == nullptr) return einval;
    std::error_code submitted = submit_io(req);
    // The root detaches the result when it completes the request. A refused
    // submission that left the result attached was never answered, and
    // nothing will ever set the event: report the refusal now.
    if (submitted != ok && req->get_asyncio_result()) return submitted;
    logger.error("moxfs_api::perform_io", -1, "Waiting for Async IO to complete");
    result->wait();
    logger.error("moxfs_api::perform_io", -1, "Async IO completed, ret = %d error = %d",
                 static_cast<int>(result->get_ret()), result->get_error().value());
    return result->get_error();
  }
  // Direct calls submit here, except on a client-library thread, which must
  // not run the client library's waited calls the submission may make.
  if (direct_calls.load() && !moxfs_core::on_completion_thread()) return submit_here(req);
  if (thpool_enabled) {
    boost::shared_ptr<boost::asio::io_service> iosvc = thpool->get_iosvc();
    iosvc->post([req]() { run_posted(req); });
    return success;
  }
  return submit_io(req);
}

// ---- the operation pattern ----

template <typename Prepare, typename Init>
std::error_code moxfs_api::execute(aio_ptr aio, aio_ptr& res, Prepare prepare, Init init) {
  try {
    req_ptr req = alloc_iopx_req();
    if (!req) return enomem;
    res = mark_request_as_async(req, aio);
    if (!res) return enomem;
    if (!prepare()) return enomem;
    init(req);
    return perform_io(req, !aio);
  } catch (const std::bad_alloc&) {
    return enomem;
  }
}

template <typename Init>
std::error_code moxfs_api::execute(aio_ptr aio, aio_ptr& res, Init init) {
  return execute(aio, res, [] { return true; }, init);
}

// ---- open-like ----

moxfs_api::file_ptr moxfs_api::open(iopx_ptr root, const char* path, int flags, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr) return eg.fail_file(einval);
  aio_ptr res;
  file_ptr file;
  std::error_code ec = execute(
      aio, res, [&] { return static_cast<bool>(file = init_fp(root, path)); },
      [&](req_ptr req) { rq::init_open_req(file, req, static_cast<unsigned long>(flags)); });
  if (ec != ok) return eg.fail_file(ec);
  return aio ? file_ptr() : file;
}

moxfs_api::file_ptr moxfs_api::creat(iopx_ptr root, const char* path, int flags, unsigned long mode, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr) return eg.fail_file(einval);
  aio_ptr res;
  file_ptr file;
  std::error_code ec = execute(
      aio, res, [&] { return static_cast<bool>(file = init_fp(root, path)); },
      [&](req_ptr req) { rq::init_creat_req(file, req, static_cast<unsigned long>(flags), mode); });
  if (ec != ok) return eg.fail_file(ec);
  return aio ? file_ptr() : file;
}

moxfs_api::file_ptr moxfs_api::opendir(iopx_ptr root, const char* path, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr) return eg.fail_file(einval);
  aio_ptr res;
  file_ptr file;
  std::error_code ec = execute(
      aio, res, [&] { return static_cast<bool>(file = init_fp(root, path)); },
      [&](req_ptr req) { rq::init_opendir_req(file, req); });
  if (ec != ok) return eg.fail_file(ec);
  return aio ? file_ptr() : file;
}

// ---- handle operations ----

long moxfs_api::read(file_ptr file, buff_ptr buf, unsigned long len, long offset, int flags, aio_ptr aio) {
  errno_guard eg;
  // A length past the end of the buffer would let the back end write beyond it.
  if (!file || !buf || buf->get_base() == nullptr || len > static_cast<unsigned long>(buf->get_size()) ||
      !valid_range(offset, len))
    return eg.fail_long(einval);
  if (!aio && direct_calls.load()) {
    long ret = -1;
    std::error_code ec = direct_io(false, file, buf, len, offset, flags, ret);
    return ec != ok ? eg.fail_long(ec) : ret;
  }
  aio_ptr res;
  std::error_code ec = execute(aio, res, [&](req_ptr req) {
    rq::init_read_req(file, req, static_cast<unsigned long>(offset), len, static_cast<unsigned long>(flags), buf);
  });
  if (ec != ok) return eg.fail_long(ec);
  return aio ? 0 : res->get_ret();
}

long moxfs_api::write(file_ptr file, buff_ptr buf, unsigned long len, long offset, int flags, aio_ptr aio) {
  errno_guard eg;
  if (!file || !buf || buf->get_base() == nullptr || len > static_cast<unsigned long>(buf->get_size()) ||
      !valid_range(offset, len))
    return eg.fail_long(einval);
  if (!aio && direct_calls.load()) {
    long ret = -1;
    std::error_code ec = direct_io(true, file, buf, len, offset, flags, ret);
    return ec != ok ? eg.fail_long(ec) : ret;
  }
  aio_ptr res;
  std::error_code ec = execute(aio, res, [&](req_ptr req) {
    rq::init_write_req(file, req, static_cast<unsigned long>(offset), len, static_cast<unsigned long>(flags), buf);
  });
  if (ec != ok) return eg.fail_long(ec);
  return aio ? 0 : res->get_ret();
}

std::error_code moxfs_api::close(file_ptr file, aio_ptr aio) {
  errno_guard eg;
  if (!file) return einval;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_close_req(file, req); });
}

std::error_code moxfs_api::fstat(file_ptr file, struct stat* st, aio_ptr aio) {
  errno_guard eg;
  if (!file || st == nullptr) return einval;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_fstat_req(file, req, st); });
}

std::error_code moxfs_api::fsetxattr(file_ptr file, const char* name, iovec* value, unsigned long flags,
                                     aio_ptr aio) {
  errno_guard eg;
  if (!file || name == nullptr || no_buffer(value)) return einval;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) {
    std::string attr(name);
    rq::init_fsetxattr_req(file, req, attr, value, flags);
  });
}

long moxfs_api::fgetxattr(file_ptr file, const char* name, iovec* value, aio_ptr aio) {
  errno_guard eg;
  if (!file || name == nullptr || no_buffer(value)) return eg.fail_long(einval);
  aio_ptr res;
  std::error_code ec = execute(aio, res, [&](req_ptr req) {
    std::string attr(name);
    rq::init_fgetxattr_req(file, req, attr, value);
  });
  if (ec != ok) return eg.fail_long(ec);
  return aio ? 0 : res->get_ret();
}

long moxfs_api::readdirplus(file_ptr dir, moxfs_direntplus* out, aio_ptr aio) {
  errno_guard eg;
  if (!dir || out == nullptr) return eg.fail_long(einval);
  aio_ptr res;
  std::error_code ec = execute(aio, res, [&](req_ptr req) { rq::init_readdirplus_req(dir, req, out); });
  if (ec != ok) return eg.fail_long(ec);
  return aio ? 0 : res->get_ret();
}

long moxfs_api::readdir_batch(file_ptr dir, moxfs_direntplus* entries, unsigned long n, bool with_stat,
                              aio_ptr aio) {
  errno_guard eg;
  if (!dir || entries == nullptr || n == 0) return eg.fail_long(einval);
  aio_ptr res;
  std::error_code ec = execute(aio, res, [&](req_ptr req) {
    rq::init_readdir_batch_req(dir, req, entries, n, with_stat ? static_cast<unsigned long>(READDIR_BATCH_STAT) : 0ul);
  });
  if (ec != ok) return eg.fail_long(ec);
  return aio ? 0 : res->get_ret();
}

long moxfs_api::flistxattr(file_ptr file, iovec* list, aio_ptr aio) {
  errno_guard eg;
  if (!file || no_buffer(list)) return eg.fail_long(einval);
  aio_ptr res;
  std::error_code ec = execute(aio, res, [&](req_ptr req) { rq::init_flistxattr_req(file, req, list); });
  if (ec != ok) return eg.fail_long(ec);
  return aio ? 0 : res->get_ret();
}

std::error_code moxfs_api::fremovexattr(file_ptr file, const char* name, aio_ptr aio) {
  errno_guard eg;
  if (!file || name == nullptr) return einval;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) {
    std::string attr(name);
    rq::init_fremovexattr_req(file, req, attr);
  });
}

std::error_code moxfs_api::ftruncate(file_ptr file, unsigned long length, aio_ptr aio) {
  errno_guard eg;
  if (!file) return einval;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_ftruncate_req(file, req, length); });
}

dirent* moxfs_api::readdir(file_ptr file, aio_ptr aio) {
  errno_guard eg;
  if (!file) return eg.fail_dirent(einval);
  aio_ptr res;
  std::error_code ec = execute(aio, res, [&](req_ptr req) { rq::init_readdir_req(file, req); });
  if (ec != ok) return eg.fail_dirent(ec);
  if (aio) return nullptr;
  // A back end that answered without storing an entry has none to give.
  if (res->get_ftype() != rq::READDIR_FOP || res->get_dtype() != rq::DIR_DATA) return nullptr;
  return res->get_dirent();
}

std::error_code moxfs_api::closedir(file_ptr file, aio_ptr aio) {
  errno_guard eg;
  if (!file) return einval;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_closedir_req(file, req); });
}

// ---- path operations: the path's file object first ----

std::error_code moxfs_api::stat(iopx_ptr root, const char* path, struct stat* st, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr || st == nullptr) return einval;
  file_ptr file = init_fp(root, path);
  if (!file) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_stat_req(file, req, st); });
}

std::error_code moxfs_api::unlink(iopx_ptr root, const char* path, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr) return einval;
  file_ptr file = init_fp(root, path);
  if (!file) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_unlink_req(file, req); });
}

std::error_code moxfs_api::rmdir(iopx_ptr root, const char* path, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr) return einval;
  file_ptr file = init_fp(root, path);
  if (!file) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_rmdir_req(file, req); });
}

std::error_code moxfs_api::mkdir(iopx_ptr root, const char* path, unsigned int mode, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr) return einval;
  file_ptr file = init_fp(root, path);
  if (!file) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_mkdir_req(file, req, mode); });
}

std::error_code moxfs_api::rename(iopx_ptr root, const char* from, const char* to, aio_ptr aio) {
  errno_guard eg;
  if (!root || from == nullptr || to == nullptr) return einval;
  file_ptr src = init_fp(root, from);
  if (!src) return enomem;
  file_ptr dst = init_fp(root, to);
  if (!dst) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_rename_req(src, dst, req); });
}

std::error_code moxfs_api::link(iopx_ptr root, const char* from, const char* to, aio_ptr aio) {
  errno_guard eg;
  if (!root || from == nullptr || to == nullptr) return einval;
  file_ptr src = init_fp(root, from);
  if (!src) return enomem;
  file_ptr dst = init_fp(root, to);
  if (!dst) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_link_req(src, dst, req); });
}

std::error_code moxfs_api::setxattr(iopx_ptr root, const char* path, const char* name, iovec* value,
                                    unsigned long flags, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr || name == nullptr || no_buffer(value)) return einval;
  file_ptr file = init_fp(root, path);
  if (!file) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) {
    std::string attr(name);
    rq::init_setxattr_req(file, req, attr, value, flags);
  });
}

long moxfs_api::getxattr(iopx_ptr root, const char* path, const char* name, iovec* value, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr || name == nullptr || no_buffer(value)) return eg.fail_long(einval);
  file_ptr file = init_fp(root, path);
  if (!file) return eg.fail_long(enomem);
  aio_ptr res;
  std::error_code ec = execute(aio, res, [&](req_ptr req) {
    std::string attr(name);
    rq::init_getxattr_req(file, req, attr, value);
  });
  if (ec != ok) return eg.fail_long(ec);
  return aio ? 0 : res->get_ret();
}

long moxfs_api::listxattr(iopx_ptr root, const char* path, iovec* list, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr || no_buffer(list)) return eg.fail_long(einval);
  file_ptr file = init_fp(root, path);
  if (!file) return eg.fail_long(enomem);
  aio_ptr res;
  std::error_code ec = execute(aio, res, [&](req_ptr req) { rq::init_listxattr_req(file, req, list); });
  if (ec != ok) return eg.fail_long(ec);
  return aio ? 0 : res->get_ret();
}

std::error_code moxfs_api::removexattr(iopx_ptr root, const char* path, const char* name, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr || name == nullptr) return einval;
  file_ptr file = init_fp(root, path);
  if (!file) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) {
    std::string attr(name);
    rq::init_removexattr_req(file, req, attr);
  });
}

// ---- added handle operations ----

std::error_code moxfs_api::fsync(file_ptr file, aio_ptr aio) {
  errno_guard eg;
  if (!file) return einval;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_fsync_req(file, req); });
}

std::error_code moxfs_api::fdatasync(file_ptr file, aio_ptr aio) {
  errno_guard eg;
  if (!file) return einval;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_fdatasync_req(file, req); });
}

// ---- added path operations ----

std::error_code moxfs_api::statvfs(iopx_ptr root, const char* path, struct statvfs* st, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr || st == nullptr) return einval;
  file_ptr file = init_fp(root, path);
  if (!file) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_statvfs_req(file, req, st); });
}

std::error_code moxfs_api::lstat(iopx_ptr root, const char* path, struct stat* st, aio_ptr aio) {
  errno_guard eg;
  if (!root || path == nullptr || st == nullptr) return einval;
  file_ptr file = init_fp(root, path);
  if (!file) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_lstat_req(file, req, st); });
}

long moxfs_api::readlink(iopx_ptr root, const char* path, iovec* buf, aio_ptr aio) {
  errno_guard eg;
  // readlink(2) takes no buffer of 0 bytes either.
  if (!root || path == nullptr || no_buffer(buf) || buf->iov_len == 0) return eg.fail_long(einval);
  file_ptr file = init_fp(root, path);
  if (!file) return eg.fail_long(enomem);
  aio_ptr res;
  std::error_code ec = execute(aio, res, [&](req_ptr req) { rq::init_readlink_req(file, req, buf); });
  if (ec != ok) return eg.fail_long(ec);
  return aio ? 0 : res->get_ret();
}

std::error_code moxfs_api::symlink(iopx_ptr root, const char* target, const char* linkpath, aio_ptr aio) {
  errno_guard eg;
  if (!root || target == nullptr || linkpath == nullptr) return einval;
  file_ptr file = init_fp(root, linkpath);
  if (!file) return enomem;
  aio_ptr res;
  return execute(aio, res, [&](req_ptr req) { rq::init_symlink_req(file, req, std::string(target)); });
}

// ---- not supported ----

std::error_code moxfs_api::truncate(iopx_ptr, const char*, long, aio_ptr) { return generic_error(EOPNOTSUPP); }


}  // namespace moxfs
