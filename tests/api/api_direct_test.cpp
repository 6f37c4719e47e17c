// Direct calls (calls at the client library's cost) and the profile as data,
// over the client-library test double: which entry points a call reaches,
// where its completion runs, and that every promise of the default mode
// holds (one completion per result, EDEADLK on a client-library thread,
// every request back in its pool, chains of calls issued from callbacks
// that never nest on a thread's stack).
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
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "double_tree.h"
#include "gfapi_double.h"
#include "api_test_access.h"
#include "moxfs_api.h"
#include "release_thread.h"
#include "eventually.h"
#include "test_env.h"

namespace {

using moxfs::moxfs_api;
using access = moxfs::moxfs_api_test_access;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;
typedef moxfs_api::buff_ptr buff_ptr;
using std::chrono::milliseconds;

long tid() { return static_cast<long>(::syscall(SYS_gettid)); }

using moxfs_test::eventually;

// A caller's result that records each completion: how many, on which thread.
struct counted_result;
std::mutex counted_lock;
std::map<const moxfs::moxfs_aio_result*, counted_result*> counted_by_result;
void count_completion(aio_ptr r);

struct counted_result {
  counted_result() : event(true), result(boost::make_shared<moxfs::moxfs_aio_result>(&event)) {
    result->callback = count_completion;
    std::lock_guard<std::mutex> hold(counted_lock);
    counted_by_result[result.get()] = this;
  }
  ~counted_result() {
    std::lock_guard<std::mutex> hold(counted_lock);
    counted_by_result.erase(result.get());
  }
  MoxEvent event;
  aio_ptr result;
  std::atomic<int> completions{0};
  std::atomic<long> thread{0};
  std::atomic<int> error{-1};
};

void count_completion(aio_ptr r) {
  counted_result* c = nullptr;
  {
    std::lock_guard<std::mutex> hold(counted_lock);
    auto it = counted_by_result.find(r.get());
    if (it != counted_by_result.end()) c = it->second;
  }
  if (!c) return;
  c->thread.store(tid());
  c->error.store(r->get_error().value());
  c->completions.fetch_add(1);
}

class Direct : public moxfs_test::double_tree_test {
 protected:
  void SetUp() override {
    double_tree_test::SetUp();
    if (HasFatalFailure()) return;
    api.set_direct_calls(true);
  }
  void TearDown() override {
    ctl.set("async_hold", 0);
    // Every request back in its pool once the completions let go.
    EXPECT_TRUE(eventually([&] { return access::requests_out(api) == 0; })) << access::requests_out(api);
    let_go();
    ASSERT_TRUE(moxfs::moxfs_core::wait_released(milliseconds(20000)));
  }
  std::vector<std::string> calls() { return ctl.calls(); }
  size_t count(const std::vector<std::string>& log, const std::string& line) {
    size_t n = 0;
    for (const auto& l : log) n += l == line;
    return n;
  }
};

TEST_F(Direct, OffByDefault) {
  moxfs_api fresh;
  EXPECT_FALSE(fresh.get_direct_calls());
}

TEST_F(Direct, WaitedReadsAndWritesUseTheSynchronousEntryPointsInPieces) {
  file_ptr f = api.creat(root, "/big", O_RDWR, 0644);
  ASSERT_TRUE(f);
  const unsigned long piece = 128ul << 20, len = piece + 4096;
  buff_ptr buf = api.alloc_io_buffer(len);
  ASSERT_TRUE(buf);
  for (unsigned long i = 0; i < len; i += 4096) std::memset(static_cast<char*>(buf->get_base()) + i, 'a' + (i / 4096) % 26, 4096);
  ctl.clear_calls();
  ASSERT_EQ(api.write(f, buf, len, 0, 0), static_cast<long>(len));
  buff_ptr back = api.alloc_io_buffer(len);
  ASSERT_EQ(api.read(f, back, len, 0, 0), static_cast<long>(len));
  EXPECT_EQ(std::memcmp(buf->get_base(), back->get_base(), len), 0);
  std::vector<std::string> log = calls();
  EXPECT_EQ(count(log, "glfs_pwrite(134217728)"), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(count(log, "glfs_pwrite(4096)"), 1u);
  EXPECT_EQ(count(log, "glfs_pread(134217728)"), 1u);
  EXPECT_EQ(count(log, "glfs_pread(4096)"), 1u);
  for (const auto& l : log) EXPECT_EQ(l.find("_async"), std::string::npos) << l;

  // Failures keep their form: -1 and errno.
  ctl.set("pwrite_errno", ENOSPC);
  errno = 0;
  EXPECT_EQ(api.write(f, buf, 4096, 0, 0), -1);
  EXPECT_EQ(errno, ENOSPC);
  ctl.set("pwrite_errno", 0);

  // Off again: the waited calls go through the asynchronous entry points.
  api.set_direct_calls(false);
  ctl.clear_calls();
  ASSERT_EQ(api.read(f, back, 4096, 0, 0), 4096);
  log = calls();
  EXPECT_EQ(count(log, "glfs_pread_async(4096)"), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(api.close(f), moxfs::success);
}

TEST_F(Direct, AsynchronousCallsRunOnTheCallingThreadAndCompleteOnce) {
  file_ptr f = api.creat(root, "/a", O_RDWR, 0644);
  ASSERT_TRUE(f);
  buff_ptr buf = api.alloc_io_buffer(4096);
  std::memset(buf->get_base(), 'x', 4096);
  ASSERT_EQ(api.write(f, buf, 4096, 0, 0), 4096);

  // A metadata call is served by the client library's waited call on this
  // thread: completed, callback included, before the call returns.
  struct stat sb;
  counted_result s;
  ASSERT_EQ(api.stat(root, "/a", &sb, s.result), moxfs::success);
  EXPECT_EQ(s.completions.load(), 1);
  EXPECT_EQ(s.thread.load(), tid());
  EXPECT_EQ(sb.st_size, 4096);

  // A read is submitted here and completed on the client library's thread.
  ctl.set("async_hold", 1);
  counted_result r;
  ASSERT_EQ(api.read(f, buf, 4096, 0, 0, r.result), 0);
  EXPECT_EQ(ctl.get("pending_async"), 1) << "submitted before the call returned";
  EXPECT_EQ(r.completions.load(), 0);
  ctl.set("async_hold", 0);
  ASSERT_TRUE(eventually([&] { return r.completions.load() == 1; }));
  EXPECT_EQ(r.thread.load(), ctl.get("worker_tid"));
  EXPECT_EQ(r.result->get_ret(), 4096);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(r.completions.load(), 1);

  // Off: the same stat is posted to a worker.
  api.set_direct_calls(false);
  counted_result p;
  ASSERT_EQ(api.stat(root, "/a", &sb, p.result), moxfs::success);
  ASSERT_TRUE(eventually([&] { return p.completions.load() == 1; }));
  EXPECT_NE(p.thread.load(), tid());
  EXPECT_EQ(api.close(f), moxfs::success);
}

TEST_F(Direct, RefusedSubmissionCompletesTheResultOnceWithItsError) {
  file_ptr f = api.creat(root, "/r", O_RDWR, 0644);
  ASSERT_TRUE(f);
  buff_ptr buf = api.alloc_io_buffer(4096);
  ctl.set("pread_async_errno", EAGAIN);
  counted_result r;
  EXPECT_EQ(api.read(f, buf, 4096, 0, 0, r.result), 0);
  ASSERT_TRUE(eventually([&] { return r.completions.load() == 1; }));
  EXPECT_EQ(r.error.load(), EAGAIN);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(r.completions.load(), 1);
  ctl.set("pread_async_errno", 0);
  EXPECT_EQ(api.close(f), moxfs::success);
}

TEST_F(Direct, RequestRefusedWithoutAnyAnswerCompletesTheResultOnceWithItsError) {
  // With its links reset, the root can route nothing and answers nobody: the
  // call itself must complete the caller's result.
  root->reset_links();
  struct stat sb;
  counted_result r;
  EXPECT_EQ(api.stat(root, "/x", &sb, r.result), moxfs::success);
  EXPECT_EQ(r.completions.load(), 1);
  EXPECT_NE(r.error.load(), 0);
  EXPECT_EQ(r.thread.load(), tid());
}

// Calls from a completion callback on the client library's thread.
struct nested_state {
  moxfs_api* api = nullptr;
  iopx_ptr root;
  file_ptr file;
  struct stat sb;
  std::atomic<int> waited_read_errno{-1};
  std::atomic<int> waited_write_errno{-1};
  std::atomic<bool> done{false};
};
nested_state* nested = nullptr;
counted_result* nested_inner = nullptr;

void call_from_callback(aio_ptr) {
  buff_ptr b = nested->api->alloc_io_buffer(4096);
  nested->waited_read_errno = nested->api->read(nested->file, b, 4096, 0, 0) < 0 ? errno : 0;
  nested->waited_write_errno = nested->api->write(nested->file, b, 4096, 0, 0) < 0 ? errno : 0;
  // Posted, not run here: the stat is a waited client-library call.
  (void)nested->api->stat(nested->root, "/n", &nested->sb, nested_inner->result);
  nested->done = true;
}

TEST_F(Direct, WaitedCallsOnAClientLibraryThreadAreStillRefusedAndAsyncOnesArePosted) {
  file_ptr f = api.creat(root, "/n", O_RDWR, 0644);
  ASSERT_TRUE(f);
  buff_ptr buf = api.alloc_io_buffer(4096);
  ASSERT_EQ(api.write(f, buf, 4096, 0, 0), 4096);
  nested_state state;
  state.api = &api;
  state.root = root;
  state.file = f;
  nested = &state;
  counted_result inner;
  nested_inner = &inner;
  MoxEvent outer_event(true);
  aio_ptr outer = boost::make_shared<moxfs::moxfs_aio_result>(&outer_event);
  outer->callback = call_from_callback;
  ASSERT_EQ(api.read(f, buf, 4096, 0, 0, outer), 0);
  // A hang here is the fault: a waited call that can never be answered.
  ASSERT_TRUE(eventually([&] { return state.done.load(); }, milliseconds(5000))) << "the nested calls hung";
  EXPECT_EQ(state.waited_read_errno.load(), EDEADLK);
  EXPECT_EQ(state.waited_write_errno.load(), EDEADLK);
  ASSERT_TRUE(eventually([&] { return inner.completions.load() == 1; }));
  EXPECT_EQ(inner.error.load(), 0);
  EXPECT_NE(inner.thread.load(), ctl.get("worker_tid"));
  state.root.reset();
  state.file.reset();
  EXPECT_EQ(api.close(f), moxfs::success);
}

// A chain of asynchronous calls, each issued from the previous one's
// callback: how deep the callbacks nest on one thread's stack.
struct chain_state {
  moxfs_api* api = nullptr;
  iopx_ptr root;
  file_ptr file;
  buff_ptr buf;
  bool read = false;
  long left = 0;  // links still to issue; touched by one callback at a time
  struct stat sb;
  MoxEvent event{true};
  std::atomic<int> deepest{0};
  std::atomic<int> failed{0};  // the first link that failed, as its errno
  std::atomic<bool> done{false};
};
chain_state* chain = nullptr;
thread_local int chain_depth = 0;

void next_link(aio_ptr prev);

// Issues one link; false when the call itself failed.
bool issue_link() {
  aio_ptr r = boost::make_shared<moxfs::moxfs_aio_result>(&chain->event);
  r->callback = next_link;
  if (chain->read) return chain->api->read(chain->file, chain->buf, 4096, 0, 0, r) == 0;
  return chain->api->stat(chain->root, "/chain", &chain->sb, r) == moxfs::success;
}

void next_link(aio_ptr prev) {
  ++chain_depth;
  int seen = chain->deepest.load();
  while (chain_depth > seen && !chain->deepest.compare_exchange_weak(seen, chain_depth)) {
  }
  if (prev->get_error().value() != 0) {
    chain->failed = prev->get_error().value();
    chain->done = true;
  } else if (--chain->left == 0) {
    chain->done = true;
  } else if (!issue_link()) {
    chain->failed = errno;
    chain->done = true;
  }
  --chain_depth;
}

TEST_F(Direct, CallsChainedFromCallbacksNeverNestDeeperThanTwo) {
  struct row {
    const char* what;
    bool read;
    bool direct;
    bool inline_completion;  // the double completes a read on the submitting thread
  };
  const row rows[] = {
      {"stat", false, false, false},       {"stat, direct", false, true, false},
      {"read", true, false, false},        {"read, direct", true, true, false},
      {"read, completed inline", true, false, true}, {"read, direct, completed inline", true, true, true},
  };
  file_ptr f = api.creat(root, "/chain", O_RDWR, 0644);
  ASSERT_TRUE(f);
  buff_ptr buf = api.alloc_io_buffer(4096);
  ASSERT_EQ(api.write(f, buf, 4096, 0, 0), 4096);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    api.set_direct_calls(r.direct);
    ctl.set("async_inline", r.inline_completion ? 1 : 0);
    chain_state state;
    state.api = &api;
    state.root = root;
    state.file = f;
    state.buf = buf;
    state.read = r.read;
    state.left = 100000;
    chain = &state;
    ASSERT_TRUE(issue_link());
    // A guard against a hang, not a measure of speed.
    ASSERT_TRUE(eventually([&] { return state.done.load(); }, milliseconds(300000))) << state.left << " links left";
    EXPECT_EQ(state.failed.load(), 0);
    EXPECT_EQ(state.left, 0);
    EXPECT_LE(state.deepest.load(), 2) << "callbacks nested on one thread";
    EXPECT_GE(state.deepest.load(), 1);
    // The last link's call may still be returning on its thread.
    ASSERT_TRUE(eventually([&] { return access::requests_out(api) == 0; }));
    chain = nullptr;
  }
  ctl.set("async_inline", 0);
  EXPECT_EQ(api.close(f), moxfs::success);
}

TEST_F(Direct, ProfileAsJsonCountsTheWorkloadAndReportGivesTheSameOperations) {
  api.set_direct_calls(false);
  file_ptr f = api.creat(root, "/p", O_RDWR, 0644);
  ASSERT_TRUE(f);
  buff_ptr buf = api.alloc_io_buffer(8192);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(api.write(f, buf, 8192, 0, 0), 8192);
  api.set_direct_calls(true);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(api.read(f, buf, 4096, 0, 0), 4096);
  ASSERT_EQ(api.close(f), moxfs::success);

  std::string text = api.profile_json(root);
  ASSERT_FALSE(text.empty());
  nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc.at("schema_version"), 1);
  ASSERT_EQ(doc.at("nodes").size(), 1u);
  const nlohmann::json& node = doc["nodes"][0];
  EXPECT_EQ(node.at("node"), "perf");
  EXPECT_GE(node.at("seconds_since_built").get<double>(), 0.0);
  const nlohmann::json& ops = node.at("operations");
  ASSERT_TRUE(ops.contains("pwrite")) << text;
  EXPECT_EQ(ops["pwrite"].at("samples"), 5);
  EXPECT_EQ(ops["pwrite"].at("bytes"), 5 * 8192);
  EXPECT_EQ(ops["pread"].at("samples"), 3);
  EXPECT_EQ(ops["pread"].at("bytes"), 3 * 4096);
  EXPECT_EQ(ops["pread"].at("fop_type"), 3);
  const nlohmann::json& lat = ops["pwrite"].at("latency_us");
  EXPECT_LE(lat.at("p50").get<double>(), lat.at("p90").get<double>());
  EXPECT_LE(lat.at("p90").get<double>(), lat.at("p99").get<double>());
  EXPECT_LE(lat.at("p99").get<double>(), lat.at("max").get<double>());
  EXPECT_GT(lat.at("max").get<double>(), 0.0);
  EXPECT_TRUE(ops.contains("open"));  // creat counts as open
  EXPECT_TRUE(ops.contains("close"));
  EXPECT_FALSE(ops.contains("stat"));  // never ran

  std::vector<std::string> lines{"stale"};
  ASSERT_EQ(api.profile_report(root, lines), moxfs::success);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("open samples: 1 ", 0), 0u) << lines.front();
  EXPECT_EQ(lines.back().rfind("pwrite latency p50: ", 0), 0u) << lines.back();

  errno = 0;
  EXPECT_EQ(api.profile_json(iopx_ptr()), "");
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(api.profile_report(iopx_ptr(), lines), moxfs::generic_error(EINVAL));
}

}  // namespace
