// Test support for the GlusterFS node: a parent node that records every
// callback it receives, a two-node tree around a gfapi_iopx, and request
// builders.
#ifndef MOXFS_TESTS_GFAPI_TEST_UTIL_H
#define MOXFS_TESTS_GFAPI_TEST_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfapi_iopx.h"
#include "iopx_reqpx.h"
#include "moxfs_file.h"
#include "moxfs_iopx.h"
#include "test_env.h"

namespace gfapi_test {

using moxfs::gfapi_iopx::gfapi_iopx;
namespace rq = moxfs::iopx_req;
typedef boost::shared_ptr<moxfs::moxfs_file::moxfs_file> file_ptr;
typedef boost::shared_ptr<rq::iopx_req> req_ptr;
typedef boost::shared_ptr<moxfs::moxfs_iopx::moxfs_iopx> iopx_ptr;

inline long gettid_now() { return static_cast<long>(syscall(SYS_gettid)); }

inline std::string thread_name() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// One callback as the parent saw it, with the request's state at that moment.
struct cb_record {
  std::string cbk;  // "open_cbk", "pread_cbk", ...
  std::error_code code;
  long tid;                 // kernel thread id of the calling thread
  std::string thread;       // its name
  long req_ret;             // req->get_ret() when the callback ran
  std::error_code req_ec;   // req->get_ec() when the callback ran
  file_ptr file;
  req_ptr req;
};

// A parent node that records every answer and returns `answer` from each
// callback (so a test can see that the child passes the parent's result on).
class recording_parent : public moxfs::moxfs_iopx::moxfs_iopx {
 public:
  explicit recording_parent(std::string name = "recorder") : moxfs_iopx(std::move(name)) {}

#define GFAPI_TEST_RECORD(op)                                                         \
  std::error_code op##_cbk(file_ptr f, req_ptr r, std::error_code ec) override { \
    return note(#op "_cbk", f, r, ec);                                                \
  }
  GFAPI_TEST_RECORD(open)
  GFAPI_TEST_RECORD(close)
  GFAPI_TEST_RECORD(pread)
  GFAPI_TEST_RECORD(pwrite)
  GFAPI_TEST_RECORD(fstat)
  GFAPI_TEST_RECORD(stat)
  GFAPI_TEST_RECORD(ftruncate)
  GFAPI_TEST_RECORD(truncate)
  GFAPI_TEST_RECORD(fsetxattr)
  GFAPI_TEST_RECORD(setxattr)
  GFAPI_TEST_RECORD(fgetxattr)
  GFAPI_TEST_RECORD(getxattr)
  GFAPI_TEST_RECORD(fremovexattr)
  GFAPI_TEST_RECORD(removexattr)
  GFAPI_TEST_RECORD(lseek)
  GFAPI_TEST_RECORD(flistxattr)
  GFAPI_TEST_RECORD(listxattr)
  GFAPI_TEST_RECORD(mkdir)
  GFAPI_TEST_RECORD(opendir)
  GFAPI_TEST_RECORD(readdir)
  GFAPI_TEST_RECORD(closedir)
  GFAPI_TEST_RECORD(unlink)
  GFAPI_TEST_RECORD(rmdir)
  GFAPI_TEST_RECORD(rename)
  GFAPI_TEST_RECORD(link)
  GFAPI_TEST_RECORD(statvfs)
  GFAPI_TEST_RECORD(lstat)
  GFAPI_TEST_RECORD(readlink)
  GFAPI_TEST_RECORD(symlink)
  GFAPI_TEST_RECORD(fsync)
  GFAPI_TEST_RECORD(fdatasync)
#undef GFAPI_TEST_RECORD

  // Waits (at most `seconds`) until `n` callbacks have arrived since the
  // last clear(); returns what arrived.
  std::vector<cb_record> wait_for(size_t n, int seconds = 60) {
    std::unique_lock<std::mutex> lk(mutex);
    cond.wait_for(lk, std::chrono::seconds(seconds), [&] { return records.size() >= n; });
    return records;
  }
  std::vector<cb_record> seen() {
    std::lock_guard<std::mutex> g(mutex);
    return records;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex);
    records.clear();
  }
  // Lets go of the children: files that still hold this node as their root
  // no longer keep the back end alive.
  void drop_children() { children.clear(); }

  std::error_code answer = moxfs::generic_error(EALREADY);  // returned by every callback

 private:
  std::error_code note(const char* cbk, file_ptr f, req_ptr r, std::error_code ec) {
    cb_record rec{cbk, ec, gettid_now(), thread_name(), r ? r->get_ret() : 0,
                  r ? r->get_ec() : std::error_code(), f, r};
    {
      std::lock_guard<std::mutex> g(mutex);
      records.push_back(rec);
    }
    cond.notify_all();
    return answer;
  }

  std::mutex mutex;
  std::condition_variable cond;
  std::vector<cb_record> records;  // guarded by mutex
};

// recorder -> node, the node's first (only) child. Files made by file() have
// the recorder as root, as in the engine's tree, so a completion finds the
// node by its name along the first children.
struct tree {
  boost::shared_ptr<recording_parent> parent;
  boost::shared_ptr<gfapi_iopx> node;

  tree() = default;
  explicit tree(boost::shared_ptr<gfapi_iopx> n) { attach(std::move(n)); }
  void attach(boost::shared_ptr<gfapi_iopx> n) {
    node = std::move(n);
    parent = boost::make_shared<recording_parent>();
    parent->add_child(node);
    node->set_parent(parent);
  }
  // Breaks the parent/child cycle and drops the recorded files and requests
  // (which hold the parent as their root). The node is destroyed when its
  // last holder lets go: files made by file() still reach it through the
  // parent's child list, so their destructors can close their handles.
  void release() {
    if (parent) {
      parent->clear();
      parent->reset_links();
    }
    parent.reset();
    node.reset();
  }

  file_ptr file(const std::string& path) const {
    auto f = boost::make_shared<moxfs::moxfs_file::moxfs_file>(moxfs::moxfs_loc::moxfs_loc("", "", path));
    if (parent) f->set_iopx(parent);
    return f;
  }
};

inline req_ptr request(bool async = false) {
  auto r = boost::make_shared<rq::iopx_req>();
  r->set_asyncio(async);
  return r;
}

// Log lines written since `mark` (a length of the log text taken earlier).
inline std::string log_since(size_t mark) {
  std::string all = moxfs_test::scratch_registry::log_text();
  return mark <= all.size() ? all.substr(mark) : all;
}
inline size_t log_mark() { return moxfs_test::scratch_registry::log_text().size(); }

// The process-wide scratch registry, and the node logger re-read so that
// debug-level-1 messages are written too.
inline void use_scratch_logging() {
  moxfs_test::use_scratch_registry(1);
  gfapi_iopx::logger = moxfs::moxfs_debug::moxfs_debug();
}

}  // namespace gfapi_test

#endif
