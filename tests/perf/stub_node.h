// A stand-in back end for tests of the nodes above it: records every call it
// gets and answers the way a test tells it to, like the GlusterFS node would
// (asynchronous requests through the parent's callback, synchronous ones by
// return).
#ifndef MOXFS_TESTS_PERF_STUB_NODE_H
#define MOXFS_TESTS_PERF_STUB_NODE_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "iopx_reqpx.h"
#include "moxfs_file.h"
#include "moxfs_iopx.h"
#include "moxfs_status.h"
#include "perf_iopx.h"

namespace moxfs_test {

class stub_node : public moxfs::moxfs_iopx::moxfs_iopx {
 public:
  enum answer_mode {
    answer_now,     // store ret and code; answer through the parent when asynchronous
    refuse,         // return `code` without answering anybody
    answer_later,   // keep the request; answer_pending() answers it
  };

  explicit stub_node(std::string name = "stub") : moxfs_iopx(std::move(name)) {}

  // What the next requests get.
  answer_mode mode = answer_now;
  std::error_code code = moxfs::success;
  long ret = 0;          // stored with set_ret before answering

  // Names of the methods called, in order.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(lock);
    return called;
  }
  size_t call_count() {
    std::lock_guard<std::mutex> hold(lock);
    return called.size();
  }
  // The id the parent had recorded in the last request, or 0.
  unsigned long last_parent_id() { return parent_id.load(); }
  int profile_calls() { return profiled.load(); }

  // Answers every request kept in answer_later mode, through the parent's
  // callback; returns how many.
  size_t answer_pending() {
    std::vector<std::pair<file_ptr, req_ptr>> batch;
    {
      std::lock_guard<std::mutex> hold(lock);
      batch.swap(pending);
    }
    for (auto& p : batch) {
      p.second->set_ret(ret);
      p.second->set_ec(code);
      (void)parent_cbk(p.first, p.second, code);
    }
    return batch.size();
  }
  size_t pending_count() {
    std::lock_guard<std::mutex> hold(lock);
    return pending.size();
  }

#define MOXFS_STUB_FOP(op) \
  std::error_code op(file_ptr file, req_ptr req) override { return handle(#op, file, req); }
  MOXFS_STUB_FOP(open)
  MOXFS_STUB_FOP(close)
  MOXFS_STUB_FOP(pread)
  MOXFS_STUB_FOP(pwrite)
  MOXFS_STUB_FOP(fstat)
  MOXFS_STUB_FOP(stat)
  MOXFS_STUB_FOP(ftruncate)
  MOXFS_STUB_FOP(truncate)
  MOXFS_STUB_FOP(fsetxattr)
  MOXFS_STUB_FOP(setxattr)
  MOXFS_STUB_FOP(fgetxattr)
  MOXFS_STUB_FOP(getxattr)
  MOXFS_STUB_FOP(fremovexattr)
  MOXFS_STUB_FOP(removexattr)
  MOXFS_STUB_FOP(lseek)
  MOXFS_STUB_FOP(flistxattr)
  MOXFS_STUB_FOP(listxattr)
  MOXFS_STUB_FOP(mkdir)
  MOXFS_STUB_FOP(opendir)
  MOXFS_STUB_FOP(readdir)
  MOXFS_STUB_FOP(closedir)
  MOXFS_STUB_FOP(unlink)
  MOXFS_STUB_FOP(rmdir)
  MOXFS_STUB_FOP(rename)
  MOXFS_STUB_FOP(link)
  MOXFS_STUB_FOP(statvfs)
  MOXFS_STUB_FOP(lstat)
  MOXFS_STUB_FOP(readlink)
  MOXFS_STUB_FOP(symlink)
  MOXFS_STUB_FOP(fsync)
  MOXFS_STUB_FOP(fdatasync)
#undef MOXFS_STUB_FOP

  std::error_code close(moxfs::moxfs_file::moxfs_file&) override {
    record("close(file&)");
    return code;
  }
  std::error_code dup(file_ptr, file_ptr) override {
    record("dup");
    return code;
  }
  void profile() override { profiled.fetch_add(1); }

 private:
  void record(const char* op) {
    std::lock_guard<std::mutex> hold(lock);
    called.emplace_back(op);
  }

  std::error_code handle(const char* op, file_ptr file, req_ptr req) {
    record(op);
    unsigned long id = 0;
    iopx_ptr p = get_parent();
    parent_id.store(p && req->get_id(p->get_name(), id) ? id : 0);
    switch (mode) {
      case refuse:
        return code;
      case answer_later:
        if (req->get_asyncio() && p) {
          std::lock_guard<std::mutex> hold(lock);
          pending.emplace_back(file, req);
          return moxfs::success;
        }
        break;
      case answer_now:
        break;
    }
    req->set_ret(ret);
    if (req->get_asyncio() && p) {
      req->set_ec(code);
      return parent_cbk(file, req, code);
    }
    return code;
  }

  std::mutex lock;  // guards called and pending
  std::vector<std::string> called;
  std::vector<std::pair<file_ptr, req_ptr>> pending;
  std::atomic<unsigned long> parent_id{0};
  std::atomic<int> profiled{0};
};

// The profiling node over a stub back end ("gfapi"), one file, and requests
// for that file: the fixture of the profiling node's tests. Built per test;
// the destructor breaks the parent/child links.
struct perf_over_stub {
  typedef boost::shared_ptr<moxfs::moxfs_file::moxfs_file> file_ptr;
  typedef boost::shared_ptr<moxfs::iopx_req::iopx_req> req_ptr;
  typedef boost::shared_ptr<moxfs::moxfs_aio_result> aio_ptr;

  perf_over_stub() { build(); }
  ~perf_over_stub() { node->reset_links(); }

  // A fresh node, stub and file (a test may start over within one case
  // after node->reset_links()).
  void build() {
    node = boost::make_shared<moxfs::perf_iopx::perf_iopx>("perf");
    stub = boost::make_shared<stub_node>("gfapi");
    file = boost::make_shared<moxfs::moxfs_file::moxfs_file>();
    node->add_child(stub);
    stub->set_parent(node);
  }

  // A request of `type` for the file (set directly: some types have no
  // initialiser), answered to `result` when given.
  req_ptr request(int type, aio_ptr result = aio_ptr()) const {
    req_ptr req = boost::make_shared<moxfs::iopx_req::iopx_req>();
    if (result) req->set_asyncio_result(result);
    req->set_fptr(file);
    req->set_ftype(static_cast<moxfs::iopx_req::fop_type>(type));
    return req;
  }

  boost::shared_ptr<moxfs::perf_iopx::perf_iopx> node;
  boost::shared_ptr<stub_node> stub;
  file_ptr file;
};

}  // namespace moxfs_test

#endif
