// Volume instance lifecycle, shared checks, handle records and answering of
// the GlusterFS node.
#include "gfapi_iopx.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <unistd.h>

#include <boost/variant/get.hpp>

#include <boost/make_shared.hpp>

#include "HostSleep.h"
#include "gfapi_internal.h"
#include "moxfs_utils.h"
#include "release_thread.h"

namespace moxfs {
namespace gfapi_iopx {

gfapi_iopx::req_map gfapi_iopx::req_obj_map;
moxfs_debug::moxfs_debug gfapi_iopx::logger;
std::atomic<uint64_t> gfapi_iopx::req_id_counter(0);
std::atomic<uint64_t> gfapi_iopx::handles_kept(0);
std::atomic<uint64_t> gfapi_iopx::handles_dropped(0);

namespace {

constexpr const char* daemon_socket = "/var/run/glusterd.socket";
constexpr const char* daemon_transport = "unix";
constexpr const char* server_transport = "tcp";
constexpr const char* client_log_name = "/gfapi-iopx.log";
constexpr int client_log_level = 7;  // INFO in the client library's numbering
constexpr int init_attempts = 3;
// The md-cache translator of any volume's client graph ("<volume>-md-cache").
constexpr const char* md_cache_xlators = "*-md-cache";
constexpr unsigned long retry_pause_ms = 1000;

bool is_regular_file(const std::string& path) {
  struct stat64 sb;
  return !path.empty() && ::stat64(path.c_str(), &sb) == 0 && (sb.st_mode & S_IFMT) == S_IFREG;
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

}  // namespace

using namespace detail;

// ---------------------------------------------------------------------------
// Lifecycle

gfapi_iopx::gfapi_iopx(std::string name, std::string volume, std::string host, std::string transport,
                       std::string volfile)
    : moxfs_iopx(std::move(name)),
      volname(std::move(volume)),
      volfile_server_host(std::move(host)),
      volfile_server_transport(std::move(transport)),
      volfile_path(std::move(volfile)),
      volfile_server_port(0),
      owner(getpid()),
      gfapi(new gfapi_fops::gfapi_fops(gfapilib)),
      fops(gfapi->get_fops()),
      fs(nullptr),
      ready(false),
      glfs_logfile(),
      glfs_loglevel(0) {}

gfapi_iopx::gfapi_iopx(std::string name, std::string volume)
    : gfapi_iopx(std::move(name), std::move(volume), daemon_socket, daemon_transport, std::string()) {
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
      set_not_ready(generic_error(ENOSYS), "the client library has no glfs_set_volfile_server");
      return;
    }
    if (fops->glfs_set_volfile_server(fs, volfile_server_transport.c_str(), volfile_server_host.c_str(),
                                      volfile_server_port) != 0) {
      const int e = errno;
      logger.error(fn, "failed to connect to glusterd through unix domain socket");
      set_not_ready(errno_code(e), "the client library refused the daemon's socket " + volfile_server_host + ": " +
                                       strerror(e != 0 ? e : EIO));
      return;
    }
  }
  finish_init();
}

gfapi_iopx::gfapi_iopx(std::string name, std::string volume, std::string volfile)
    : gfapi_iopx(std::move(name), std::move(volume), daemon_socket, daemon_transport, std::move(volfile)) {
  const char* fn = "gfapi_iopx::gfapi_iopx";
  if (!create_instance()) return;

  if (!is_regular_file(volfile_path)) {
    logger.error(fn, "path to volfile is empty. Cannot initiate volume");
    set_not_ready(generic_error(ENOENT), volfile_path.empty() ? std::string("no volume file was named")
                                                              : "volume file " + volfile_path +
                                                                    " is missing or not a regular file");
    return;
  }
  if (fops->glfs_set_volfile) {
    if (fops->glfs_set_volfile(fs, volfile_path.c_str()) != 0) {
      const int e = errno;
      logger.error(fn, "failed to connect to glusterd using volfile @ %s", volfile_path.c_str());
      set_not_ready(errno_code(e), "the client library refused volume file " + volfile_path + ": " +
                                       strerror(e != 0 ? e : EIO));
    } else {
      logger.error(fn, "connected to glusterd using volfile @ %s", volfile_path.c_str());
    }
  }
  // No fallback to the daemon: after a failed glfs_set_volfile the
  // initialisation below fails and says so.
  finish_init();
}

gfapi_iopx::gfapi_iopx(std::string name, std::string volume, const std::vector<std::string>& server_list)
    : gfapi_iopx(std::move(name), std::move(volume), std::string(), server_transport, std::string()) {
  const char* fn = "gfapi_iopx::gfapi_iopx";
  // The strings first: a list with a mistake in it is the host's to fix,
  // whatever the network says.
  for (const std::string& text : server_list) {
    volfile_server server;
    std::string bad;
    if (parse_volfile_server(text, server, bad)) {
      logger.error(fn, "%s", bad.c_str());
      set_not_ready(generic_error(EINVAL), bad);
      return;
    }
    servers.push_back(server);
  }
  if (servers.empty()) {
    logger.error(fn, "no volume-file server was named");
    set_not_ready(generic_error(EINVAL), "no volume-file server was named");
    return;
  }
  // Before any volume instance exists: one that was never initialised
  // would still cost a glfs_fini.
  std::string why;
  std::vector<volfile_server> answering;
  std::error_code ec = probe_volfile_servers(servers, probe_budget, answering, why);
  if (ec) {
    logger.error(fn, "%s", why.c_str());
    set_not_ready(ec, why);
    return;
  }
  if (!why.empty()) {
    logger.error(fn, "%s", why.c_str());
    ready_note = why;
  }
  servers = answering;
  if (!create_instance()) return;
  if (!fops->glfs_set_volfile_server) {
    logger.error(fn, "failed to find glfs_set_volfile_server entry point");
    set_not_ready(generic_error(ENOSYS), "the client library has no glfs_set_volfile_server");
    return;
  }
  // In order: the first call names the server asked first, each later one
  // is appended to the client library's list of backup servers.
  for (const volfile_server& server : servers) {
    if (fops->glfs_set_volfile_server(fs, volfile_server_transport.c_str(), server.host.c_str(), server.port) != 0) {
      const int e = errno;
      logger.error(fn, "failed to add volume-file server %s:%d", server.host.c_str(), server.port);
      set_not_ready(errno_code(e), "the client library refused volume-file server '" + server.text +
                                       "': " + strerror(e != 0 ? e : EIO));
      return;
    }
  }
  volfile_server_host = servers.front().host;
  volfile_server_port = servers.front().port;
  finish_init();
}

bool gfapi_iopx::create_instance() {
  if (ignore_sigpipe_left_at_default())
    logger.debug("gfapi_iopx::gfapi_iopx", 1,
                 "SIGPIPE is now ignored: its default action would end the process when a brick's connection breaks");
  errno = 0;
  if (fops->glfs_new) fs = fops->glfs_new(volname.c_str());
  if (fs == nullptr) {
    const int e = errno;
    logger.error("gfapi_iopx::gfapi_iopx", "failed to allocate glfs_t instance gl_new fop @ %#lx ",
                 address_of(fops->glfs_new));
    if (!gfapi->is_loaded())
      set_not_ready(generic_error(ELIBACC), std::string("the GlusterFS client library (") + gfapilib +
                                                ") could not be loaded (see the log)");
    else if (!fops->glfs_new)
      set_not_ready(generic_error(ENOSYS), "the client library has no glfs_new");
    else
      set_not_ready(errno_code(e != 0 ? e : ENOMEM), "the client library could not make a volume instance for '" +
                                                        volname + "': " + strerror(e != 0 ? e : ENOMEM));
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
    set_not_ready(generic_error(ENOSYS), "the client library has no glfs_set_logging");
    return;
  }
  errno = 0;
  if (fops->glfs_set_logging(fs, glfs_logfile.c_str(), glfs_loglevel) != 0) {
    const int e = errno;
    logger.error(fn, "failed to initialize logging");
    set_not_ready(errno_code(e), "the client library cannot log to " + glfs_logfile + ": " + strerror(e != 0 ? e : EIO));
    return;
  }
  if (!keep_no_attributes_in_client_cache(fn)) return;
  if (!fops->glfs_init) {
    logger.error(fn, "failed to find glfs_init entry point");
    set_not_ready(generic_error(ENOSYS), "the client library has no glfs_init");
    return;
  }
  int last_errno = 0;
  for (int attempt = 0; attempt < init_attempts; ++attempt) {
    errno = 0;
    if (fops->glfs_init(fs) == 0) {
      ready = true;
      break;
    }
    last_errno = errno;
    // ENOENT is the daemon's own answer that it does not know the volume:
    // asking again gets the same answer. No pause after the last attempt.
    if (last_errno == ENOENT || attempt + 1 == init_attempts) break;
    HostSleep(retry_pause_ms, __FILE__, __LINE__);
  }
  if (!ready) {
    logger.error(fn, "failed to initialize glfs_t");
    note_init_failure(last_errno);
    return;
  }
  logger.debug(fn, 1, "Successfully initialized glfs instance");
}

// GlusterFS's default client stack acknowledges a write before the brick has
// it (write-behind) and keeps attributes in md-cache above it. A reply to an
// operation that does not wait for those writes (a read of another region,
// an fsetxattr) carries the brick's older attributes, md-cache keeps them,
// and the next fstat or stat (answered by md-cache, never reaching
// write-behind, which would order it after the writes) gives the size from
// before acknowledged writes. With a cache timeout of 0 md-cache answers
// nothing from its cache: every stat goes down to write-behind, which waits
// for the writes it holds. Only this process's volume instance changes; the
// volume's options and other clients are untouched. Cost: a stat of an
// unchanged file is a round trip to the brick instead of a cache hit (the
// shared test volume already runs that way, with stat-prefetch off).
// Directory listings with attributes still bring them in the same call.
bool gfapi_iopx::keep_no_attributes_in_client_cache(const char* fn) {
  if (!fops->glfs_set_xlator_option) {
    logger.error(fn, "failed to find glfs_set_xlator_option entry point");
    set_not_ready(generic_error(ENOSYS), "the client library has no glfs_set_xlator_option");
    return false;
  }
  errno = 0;
  if (fops->glfs_set_xlator_option(fs, md_cache_xlators, "md-cache-timeout", "0") != 0) {
    const int e = errno;
    logger.error(fn, "cannot set md-cache-timeout of %s to 0", md_cache_xlators);
    set_not_ready(errno_code(e), std::string("the client library refused md-cache-timeout 0: ") +
                                     strerror(e != 0 ? e : EIO));
    return false;
  }
  return true;
}

void gfapi_iopx::set_not_ready(std::error_code code, std::string reason) {
  if (not_ready_code) return;  // the first cause is the one to tell
  not_ready_code = code ? code : generic_error(EIO);
  not_ready_reason = std::move(reason);
}

void gfapi_iopx::note_init_failure(int e) {
  const std::string vol = "'" + volname + "'";
  const std::string detail = " (details in " + glfs_logfile + ")";
  if (!volfile_path.empty()) {
    set_not_ready(errno_code(e), "the client library could not start volume " + vol + " from volume file " +
                                     volfile_path + ": " + strerror(e != 0 ? e : EIO) + detail);
  } else if (!servers.empty()) {
    if (e == ENOENT)
      set_not_ready(errno_code(e), "the volume-file servers do not know volume " + vol);
    else
      set_not_ready(errno_code(e), "no volume-file server gave the volume file of " + vol + ": " +
                                       strerror(e != 0 ? e : EIO) + detail);
  } else if (e == ENOENT) {
    set_not_ready(errno_code(e), "the local glusterd does not know volume " + vol);
  } else {
    // The client library says ENOTCONN whatever kept it from the daemon;
    // the socket itself tells a daemon that is not there from one that
    // does not listen.
    const std::string socket_failure = unix_socket_failure(volfile_server_host);
    if (!socket_failure.empty())
      set_not_ready(errno_code(e), "the local glusterd's socket " + volfile_server_host + " cannot be opened: " +
                                       socket_failure + " (is glusterd running on this machine?)");
    else
      set_not_ready(errno_code(e), "the local glusterd did not give the volume file of " + vol + ": " +
                                       strerror(e != 0 ? e : EIO) + detail);
  }
}

bool gfapi_iopx::forked_away() const { return getpid() != owner; }

std::error_code gfapi_iopx::readiness(std::string* reason) const {
  if (forked_away()) {
    if (reason)
      *reason = "the volume instance belongs to process " + std::to_string(owner) +
                ": a child forked from it cannot use it (build a tree of its own)";
    return generic_error(EIO);
  }
  if (ready) {
    if (reason && !ready_note.empty()) *reason = ready_note;
    return success;
  }
  if (reason) *reason = not_ready_reason.empty() ? std::string("the volume instance is not initialised") : not_ready_reason;
  return not_ready_code ? not_ready_code : generic_error(EIO);
}

namespace {

// The end of a volume instance: glfs_fini, then the client library's
// unloading (its loader's destructor). Run by whoever destroys this object.
struct instance_teardown {
  instance_teardown(std::unique_ptr<gfapi_fops::gfapi_fops> lib, struct glfs* instance)
      : library(std::move(lib)), fs(instance) {}
  ~instance_teardown() {
    if (fs == nullptr) return;
    moxfs_debug::moxfs_debug logger;
    gfapi_fops::gfapi_fops_table* fops = library->get_fops();
    if (!fops->glfs_fini)
      logger.error("gfapi_iopx::~gfapi_iopx", "failed to find glfs_fini entry point");
    else if (fops->glfs_fini(fs) != 0)
      logger.error("gfapi_iopx::~gfapi_iopx", "cleanup failed for glfs instance");
    // Members go in reverse order: the library closes after the call above.
  }
  std::unique_ptr<gfapi_fops::gfapi_fops> library;
  struct glfs* fs;
};

}  // namespace

gfapi_iopx::~gfapi_iopx() {
  // Every open handle holds a reference; its file may still be closed from
  // another thread while this waits.
  while (get_refcount() != 0) HostSleep(retry_pause_ms, __FILE__, __LINE__);
  if (forked_away()) {
    // A forked child's copy: the instance's threads are the parent's, and
    // finalising it here would wait for them for ever. Left as it is.
    (void)gfapi.release();
    fs = nullptr;
    return;
  }
  // The instance and the library outlive this node in `teardown`. On a
  // client-library thread (a host's callback dropped the last reference to
  // this tree, or a completion did) glfs_fini and dlclose must not run here:
  // the release thread destroys it instead. Without memory for that, or off
  // such a thread, it ends here.
  std::unique_ptr<instance_teardown> teardown(new (std::nothrow) instance_teardown(std::move(gfapi), fs));
  if (!teardown) {
    // No memory even for this: the loader still owns the library.
    logger.error("gfapi_iopx::~gfapi_iopx", "no memory to finalise the glfs instance; it is left as it is");
    return;
  }
  fs = nullptr;
  if (moxfs_core::on_completion_thread()) {
    try {
      moxfs_core::release_batch batch;
      // A shared pointer that cannot be made deletes what it was given.
      batch.refs[0] = boost::shared_ptr<instance_teardown>(teardown.release());
      moxfs_core::release_later(batch);
    } catch (...) {
      // The shared pointer could not be made (it then destroyed the
      // teardown itself) or the hand-off failed and dropped it here: either
      // way the instance was finalised on this thread, the lesser evil than
      // never.
    }
  }
}

// ---------------------------------------------------------------------------
// Shared checks and handle records

std::error_code gfapi_iopx::check_ready(const char* fn) {
  if (forked_away()) {
    logger.error(fn, "the glfs instance belongs to process %d: a child forked from it cannot use it",
                 static_cast<int>(owner));
    return generic_error(EIO);
  }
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
  handles_kept.fetch_add(1);
}

void gfapi_iopx::drop_handle(moxfs_file::moxfs_file& file, struct glfs_fd* handle) {
  file.erase_file_info(name);
  {
    // Before put(): the client library may hand the same address to the
    // next handle it opens, which must not count as a directory.
    std::lock_guard<std::mutex> hold(dir_lock);
    dir_handles.erase(handle);
  }
  handles_dropped.fetch_add(1);
  // Last: once the count reaches 0 a destructor waiting in another thread
  // may finish, so nothing may touch this node's members after put().
  put();
}

// ---------------------------------------------------------------------------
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
  if (req && req->get_asyncio() && req->get_asyncio_result()) {
    // reset_links() ran while this request was on its way: its answer
    // cannot reach the root, which would have completed the caller.
    logger.error("gfapi_iopx::answer_parent", "the answer cannot be routed to the root: completing the caller with EIO");
    const std::error_code cancelled = generic_error(EIO);
    iopx_req::complete_unanswered(req, cancelled);
    return cancelled;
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
    case iopx_req::LSTAT_FOP:
      return p->lstat_cbk(file, req, code);
    case iopx_req::READLINK_FOP:
      return p->readlink_cbk(file, req, code);
    case iopx_req::SYMLINK_FOP:
      return p->symlink_cbk(file, req, code);
    case iopx_req::FSYNC_FOP:
      return p->fsync_cbk(file, req, code);
    case iopx_req::FDATASYNC_FOP:
      return p->fdatasync_cbk(file, req, code);
    case iopx_req::READDIRPLUS_FOP:
      return p->readdirplus_cbk(file, req, code);
    case iopx_req::READDIR_BATCH_FOP:
      return p->readdir_batch_cbk(file, req, code);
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
