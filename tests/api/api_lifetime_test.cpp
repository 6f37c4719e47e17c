// Threads and lifetimes over the client-library test double: who lets go of
// a request's file and tree when a completion runs on a client-library
// thread, waited calls made from a completion callback, answers that cannot
// be routed because the tree's links were reset, and reads and writes longer
// than the client library takes in one call.
//
// The double completes asynchronous reads and writes on one thread of its
// own (its "worker"); it counts the handle closes and finalisations made on
// that thread, and the node's loader records the thread that unloads the
// client library. None may ever be the completion thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "double_tree.h"
#include "eventually.h"
#include "gfapi_double.h"
#include "gfapi_fops.h"
#include "gfapi_iopx.h"
#include "moxfs_api.h"
#include "release_thread.h"
#include "test_env.h"

namespace {

using moxfs::generic_error;
using moxfs::moxfs_api;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;
typedef moxfs_api::buff_ptr buff_ptr;
using std::chrono::milliseconds;

using moxfs_test::eventually;

// A caller's result with its own event.
struct caller_result {
  caller_result() : event(true), result(boost::make_shared<moxfs::moxfs_aio_result>(&event)) {}
  MoxEvent event;
  aio_ptr result;
};

// ---- the completion-end hook: a completion stalls until the test let go ----

std::atomic<bool> stall_completion{false};
std::atomic<bool> host_let_go{false};
void stall_until_host_let_go() {
  if (!stall_completion.load()) return;
  for (int i = 0; i < 5000 && !host_let_go.load(); ++i) std::this_thread::sleep_for(milliseconds(1));
}

// ---- host callbacks that run on the completion thread ----

std::atomic<int> slow_callbacks{0};
void slow_callback(aio_ptr) {
  std::this_thread::sleep_for(milliseconds(300));
  slow_callbacks.fetch_add(1);
}

class Lifetime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { moxfs_test::use_scratch_registry(0); }
  void SetUp() override {
    ctl.reset();
    stall_completion = false;
    host_let_go = false;
    moxfs::moxfs_core::set_completion_end_hook(stall_until_host_let_go);
    base_close_on_worker = ctl.get("close_on_worker");
    base_fini_on_worker = ctl.get("fini_on_worker");
    base_unloads_on_completion = moxfs::gfapi_fops::gfapi_fops::unloads_on_completion_threads.load();
    root = api.init(cfg());
    ASSERT_TRUE(root);
  }
  void TearDown() override {
    ctl.set("async_hold", 0);
    if (root) root->reset_links();
    root.reset();
    ASSERT_TRUE(moxfs::moxfs_core::wait_released(milliseconds(20000)));
    moxfs::moxfs_core::set_completion_end_hook(nullptr);
  }

  static moxfs::iopx_tree_cfg cfg() { return moxfs_test::double_tree_cfg(); }
  void wait_pending(long n) {
    ASSERT_TRUE(eventually([&] { return ctl.get("pending_async") == n; })) << "pending " << ctl.get("pending_async");
  }
  // Nothing the library let go of was let go of on the completion thread.
  void expect_nothing_released_on_completion_thread() {
    EXPECT_EQ(ctl.get("close_on_worker") - base_close_on_worker, 0) << "glfs_close on the completion thread";
    EXPECT_EQ(ctl.get("fini_on_worker") - base_fini_on_worker, 0) << "glfs_fini on the completion thread";
    EXPECT_EQ(moxfs::gfapi_fops::gfapi_fops::unloads_on_completion_threads.load() - base_unloads_on_completion, 0)
        << "the client library unloaded inside a completion";
  }
  // The tree this test built was finalised and its library unloaded, off the
  // completion thread.
  void expect_tree_finalised_off_completion_thread(long unloads_before) {
    EXPECT_TRUE(eventually([&] { return moxfs::gfapi_fops::gfapi_fops::unloads.load() > unloads_before; }))
        << "the tree was never finalised";
    EXPECT_EQ(ctl.get("instances"), 0);
    EXPECT_NE(moxfs::gfapi_fops::gfapi_fops::last_unload_tid.load(), ctl.get("worker_tid"));
    expect_nothing_released_on_completion_thread();
  }

  gfapi_double::control ctl;
  moxfs_api api;
  iopx_ptr root;
  long base_close_on_worker = 0;
  long base_fini_on_worker = 0;
  long base_unloads_on_completion = 0;
};

// ---- no teardown on the completion thread ----

// The README's teardown while a slow host callback still runs on the
// completion thread: wait, close, drop the file, reset the links, drop the
// root. The completion then holds the last references to the tree.
TEST_F(Lifetime, TeardownWhileTheHostCallbackRunsHappensOffTheCompletionThread) {
  const long unloads = moxfs::gfapi_fops::gfapi_fops::unloads.load();
  file_ptr file = api.creat(root, "/a", O_RDWR, 0644);
  ASSERT_TRUE(file);
  buff_ptr buf = api.alloc_io_buffer(4096);
  memset(buf->get_base(), 'a', 4096);
  caller_result r;
  r.result->callback = slow_callback;
  slow_callbacks = 0;
  ASSERT_EQ(api.write(file, buf, 4096, 0, 0, r.result), 0);
  r.result->wait();  // set before the callback runs
  EXPECT_EQ(r.result->get_ret(), 4096);
  EXPECT_EQ(api.close(file), moxfs::success);
  file.reset();
  root->reset_links();
  root.reset();
  EXPECT_EQ(slow_callbacks.load(), 0) << "the teardown must overlap the callback";
  expect_tree_finalised_off_completion_thread(unloads);
  EXPECT_EQ(slow_callbacks.load(), 1);
}

// A waited write, then the file and the root dropped at once: the completion
// (stalled at its end until the host let go) holds the last references.
TEST_F(Lifetime, DropRightAfterAWaitedWriteFinalisesOffTheCompletionThread) {
  const long unloads = moxfs::gfapi_fops::gfapi_fops::unloads.load();
  file_ptr file = api.creat(root, "/b", O_RDWR, 0644);
  ASSERT_TRUE(file);
  buff_ptr buf = api.alloc_io_buffer(4096);
  memset(buf->get_base(), 'b', 4096);
  stall_completion = true;
  EXPECT_EQ(api.write(file, buf, 4096, 0, 0), 4096);
  file.reset();  // still open: its handle is closed by whoever lets go last
  root->reset_links();
  root.reset();
  host_let_go = true;
  expect_tree_finalised_off_completion_thread(unloads);
  EXPECT_EQ(ctl.get("open_fds"), 0);
}

// Fire and forget: the file dropped right after an asynchronous write was
// submitted. Its handle is closed when the completion lets go.
TEST_F(Lifetime, FileDroppedAfterSubmittingIsClosedOffTheCompletionThread) {
  ctl.set("async_hold", 1);
  file_ptr file = api.creat(root, "/c", O_RDWR, 0644);
  ASSERT_TRUE(file);
  ASSERT_EQ(ctl.get("open_fds"), 1);
  buff_ptr buf = api.alloc_io_buffer(4096);
  memset(buf->get_base(), 'c', 4096);
  caller_result r;
  ASSERT_EQ(api.write(file, buf, 4096, 0, 0, r.result), 0);
  file.reset();
  buf.reset();
  wait_pending(1);
  ctl.set("async_hold", 0);
  r.result->wait();
  EXPECT_EQ(r.result->get_error(), moxfs::success);
  EXPECT_TRUE(eventually([&] { return ctl.get("open_fds") == 0; })) << "the handle was never closed";
  expect_nothing_released_on_completion_thread();
  // The write itself landed.
  struct stat sb;
  EXPECT_EQ(api.stat(root, "/c", &sb), moxfs::success);
  EXPECT_EQ(sb.st_size, 4096);
}

// What a host's callback drops of its own: the last reference to a second
// tree, and another open file of this tree. Neither is torn down on the
// completion thread, and that thread's next completion does not wait for
// the teardown: it comes while the release thread is held up (by a
// reference whose release waits for the test), so nothing can have been
// torn down yet.
struct host_drops {
  iopx_ptr other_tree;
  file_ptr other_file;
  std::atomic<bool> entered{false};
  std::atomic<bool> dropped{false};
};
host_drops* dropping = nullptr;
void drop_in_callback(aio_ptr) {
  dropping->entered = true;
  dropping->other_tree->reset_links();
  dropping->other_tree.reset();
  dropping->other_file.reset();
  dropping->dropped = true;
}
std::atomic<int> next_completions{0};
void count_next(aio_ptr) { next_completions.fetch_add(1); }

std::atomic<bool> gate_open{false};
// Held by the release thread until the gate opens (at most a minute).
boost::shared_ptr<void> release_gate() {
  return boost::shared_ptr<int>(new int(0), [](int* p) {
    for (int i = 0; i < 60000 && !gate_open.load(); ++i) std::this_thread::sleep_for(milliseconds(1));
    delete p;
  });
}

TEST_F(Lifetime, WhatAHostDropsInsideACallbackIsTornDownOffTheCompletionThread) {
  file_ptr reading = api.creat(root, "/e", O_RDWR, 0644);
  ASSERT_TRUE(reading);
  buff_ptr buf = api.alloc_io_buffer(4096);
  memset(buf->get_base(), 'e', 4096);
  ASSERT_EQ(api.write(reading, buf, 4096, 0, 0), 4096);
  moxfs_api second;
  host_drops d;
  d.other_file = api.open(root, "/e", O_RDONLY);
  ASSERT_TRUE(d.other_file);
  d.other_tree = second.init(cfg());
  ASSERT_TRUE(d.other_tree);
  ASSERT_EQ(ctl.get("open_fds"), 2);
  ASSERT_EQ(ctl.get("instances"), 2);
  dropping = &d;

  gate_open = false;
  moxfs::moxfs_core::release_batch gate;
  gate.refs[0] = release_gate();
  moxfs::moxfs_core::release_later(gate);
  caller_result dropper;
  dropper.result->callback = drop_in_callback;
  ASSERT_EQ(api.read(reading, buf, 4096, 0, 0, dropper.result), 0);
  ASSERT_TRUE(eventually([&] { return d.entered.load(); })) << "the callback never ran";
  next_completions = 0;
  caller_result next;
  next.result->callback = count_next;
  ASSERT_EQ(api.read(reading, buf, 4096, 0, 0, next.result), 0);
  // A guard against a hang, not a measure of speed.
  EXPECT_TRUE(eventually([] { return next_completions.load() == 1; }, milliseconds(30000)))
      << "the completion thread waited for the teardown";
  EXPECT_TRUE(d.dropped.load());
  EXPECT_EQ(ctl.get("open_fds"), 2) << "the other file was closed before the release thread got to it";
  EXPECT_EQ(ctl.get("instances"), 2) << "the second tree was finalised before the release thread got to it";
  gate_open = true;
  EXPECT_TRUE(eventually([&] { return ctl.get("open_fds") == 1 && ctl.get("instances") == 1; }))
      << "open handles " << ctl.get("open_fds") << ", instances " << ctl.get("instances");
  expect_nothing_released_on_completion_thread();
  EXPECT_EQ(api.close(reading), moxfs::success);
}

// ---- waited calls from a completion callback ----

struct nested_call {
  const char* name;
  std::function<int(moxfs_api&, iopx_ptr, file_ptr)> call;  // errno after the call, 0 on success
};

moxfs_api* nested_api = nullptr;
iopx_ptr nested_root;
file_ptr nested_file;
const nested_call* nested = nullptr;
std::atomic<int> nested_errno{-1};
std::atomic<bool> nested_done{false};
void call_from_callback(aio_ptr) {
  nested_errno = nested->call(*nested_api, nested_root, nested_file);
  nested_done = true;
}

TEST_F(Lifetime, WaitedCallsFromACompletionCallbackAreRefusedWithEdeadlk) {
  file_ptr file = api.creat(root, "/d", O_RDWR, 0644);
  ASSERT_TRUE(file);
  buff_ptr buf = api.alloc_io_buffer(4096);
  memset(buf->get_base(), 'd', 4096);
  ASSERT_EQ(api.write(file, buf, 4096, 0, 0), 4096);
  const std::vector<nested_call> rows = {
      {"read",
       [](moxfs_api& a, iopx_ptr, file_ptr f) {
         buff_ptr b = a.alloc_io_buffer(4096);
         return a.read(f, b, 4096, 0, 0) < 0 ? errno : 0;
       }},
      {"write",
       [](moxfs_api& a, iopx_ptr, file_ptr f) {
         buff_ptr b = a.alloc_io_buffer(4096);
         return a.write(f, b, 4096, 0, 0) < 0 ? errno : 0;
       }},
      {"stat",
       [](moxfs_api& a, iopx_ptr r, file_ptr) {
         struct stat sb;
         return a.stat(r, "/d", &sb).value();
       }},
      {"open", [](moxfs_api& a, iopx_ptr r, file_ptr) { return a.open(r, "/d", O_RDONLY) ? 0 : errno; }},
  };
  for (const nested_call& row : rows) {
    SCOPED_TRACE(row.name);
    nested_api = &api;
    nested_root = root;
    nested_file = file;
    nested = &row;
    nested_errno = -1;
    nested_done = false;
    caller_result r;
    r.result->callback = call_from_callback;
    ASSERT_EQ(api.read(file, buf, 4096, 0, 0, r.result), 0);
    // A hang here is the fault: a waited call that can never be answered.
    ASSERT_TRUE(eventually([] { return nested_done.load(); }, milliseconds(5000))) << row.name << " never returned";
    EXPECT_EQ(nested_errno.load(), EDEADLK);
  }
  nested_root.reset();
  nested_file.reset();
  // Off the completion thread the same calls are fine.
  for (const nested_call& row : rows) EXPECT_EQ(row.call(api, root, file), 0) << row.name;
}

// ---- answers that cannot be routed ----

std::atomic<int> counted_callbacks{0};
std::atomic<int> cancelled_callbacks{0};
void count_outcome(aio_ptr r) {
  counted_callbacks.fetch_add(1);
  if (r->get_error() == generic_error(EIO)) cancelled_callbacks.fetch_add(1);
}

TEST_F(Lifetime, ResetLinksDuringAHeldWaitedReadCompletesItWithAnError) {
  file_ptr file = api.creat(root, "/e", O_RDWR, 0644);
  ASSERT_TRUE(file);
  buff_ptr buf = api.alloc_io_buffer(4096);
  ctl.set("async_hold", 1);
  static std::atomic<long> got;
  static std::atomic<int> err;
  got = -2;
  err = 0;
  moxfs_api* a = &api;
  std::thread reader([a, file, buf] {
    long n = a->read(file, buf, 4096, 0, 0);
    err = errno;
    got = n;
  });
  wait_pending(1);
  root->reset_links();
  ctl.set("async_hold", 0);
  if (!eventually([&] { return got.load() != -2; }, milliseconds(5000))) {
    reader.detach();  // it waits for ever: that is the fault
    FAIL() << "the waited read never returned";
  }
  reader.join();
  EXPECT_EQ(got.load(), -1);
  EXPECT_EQ(err.load(), EIO);
}

TEST_F(Lifetime, ResetLinksDuringAHeldAsynchronousReadCompletesItOnceWithAnError) {
  file_ptr file = api.creat(root, "/f", O_RDWR, 0644);
  ASSERT_TRUE(file);
  buff_ptr buf = api.alloc_io_buffer(4096);
  ctl.set("async_hold", 1);
  counted_callbacks = 0;
  cancelled_callbacks = 0;
  caller_result r;
  r.result->callback = count_outcome;
  ASSERT_EQ(api.read(file, buf, 4096, 0, 0, r.result), 0);
  wait_pending(1);
  root->reset_links();
  ctl.set("async_hold", 0);
  ASSERT_TRUE(eventually([] { return counted_callbacks.load() == 1; }, milliseconds(5000)));
  r.result->wait();
  EXPECT_EQ(r.result->get_error(), generic_error(EIO));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(counted_callbacks.load(), 1) << "completed more than once";
  EXPECT_EQ(cancelled_callbacks.load(), 1);
}

TEST_F(Lifetime, ResetLinksDuringAStatOnAWorkerCompletesItWithAnError) {
  ASSERT_TRUE(api.is_thpool_enabled());
  ASSERT_TRUE(api.creat(root, "/g", O_RDWR, 0644));
  ctl.set("stat_delay_ms", 300);
  static struct stat sb;
  // Its event must outlive a stat that never completes (the fault).
  caller_result& r = *new caller_result;
  counted_callbacks = 0;
  cancelled_callbacks = 0;
  r.result->callback = count_outcome;
  ASSERT_EQ(api.stat(root, "/g", &sb, r.result), moxfs::success);
  ASSERT_TRUE(eventually([&] {
    for (const std::string& c : ctl.calls())
      if (c == "glfs_stat(/g)") return true;
    return false;
  }));
  root->reset_links();
  // A hang here is the fault: the answer dropped for want of a parent.
  bool completed = eventually([] { return counted_callbacks.load() == 1; }, milliseconds(5000));
  ASSERT_TRUE(completed) << "the stat never completed";
  EXPECT_EQ(r.result->get_error(), generic_error(EIO));
  EXPECT_EQ(cancelled_callbacks.load(), 1);
  delete &r;
}

// Completions racing reset_links: each completes exactly once, with its
// data or with EIO (and ThreadSanitizer sees the parent link read
// and cleared on different threads).
TEST_F(Lifetime, ResetLinksRacingTenThousandCompletionsCompletesEachOnce) {
  file_ptr file = api.creat(root, "/h", O_RDWR, 0644);
  ASSERT_TRUE(file);
  buff_ptr buf = api.alloc_io_buffer(64);
  memset(buf->get_base(), 'h', 64);
  ASSERT_EQ(api.write(file, buf, 64, 0, 0), 64);
  counted_callbacks = 0;
  cancelled_callbacks = 0;
  constexpr int n = 10000;
  std::vector<caller_result> results(n);
  std::thread resetter([&] {
    eventually([] { return counted_callbacks.load() > n / 3; });
    root->reset_links();
  });
  for (int i = 0; i < n; ++i) {
    results[i].result->callback = count_outcome;
    ASSERT_EQ(api.read(file, buf, 64, 0, 0, results[i].result), 0);
  }
  resetter.join();
  ASSERT_TRUE(eventually([] { return counted_callbacks.load() >= n; }, milliseconds(60000)))
      << counted_callbacks.load() << " of " << n << " completed";
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(counted_callbacks.load(), n);
  EXPECT_GT(cancelled_callbacks.load(), 0);
  int other_errors = 0;
  for (caller_result& r : results) {
    std::error_code e = r.result->get_error();
    if (e && e != generic_error(EIO)) ++other_errors;
  }
  EXPECT_EQ(other_errors, 0);
}

}  // namespace
