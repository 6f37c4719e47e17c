// The engine and the API front door over the client-library test double
// (found as libgfapi.so on LD_LIBRARY_PATH): tree building, request
// execution in its three modes, argument checks and the return shapes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfapi_double.h"
#include "malloc_intfx.h"
#include "api_test_access.h"
#include "moxfs_api.h"
#include "moxfs_engine.h"
#include "test_env.h"

namespace {

using moxfs::generic_error;
using moxfs::moxfs_api;
using moxfs::success;
namespace rq = moxfs::iopx_req;
using access = moxfs::moxfs_api_test_access;

typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;

// One counter serves every test in the program, so Double::SetUp sets it back to zero and a test
// that starts callbacks waits for them before it ends. It is atomic because a callback can run on
// a completion thread while the test thread reads it.
std::atomic<int> callbacks_run{0};
void count_callback(aio_ptr) { callbacks_run.fetch_add(1); }
// Callbacks run after the event is set: wait (bounded) until `n` have run.
int callbacks_after_wait(int n) {
  // At most 5000 sleeps of 1 ms, so a callback that never comes costs some five seconds instead of
  // a hang. The caller gets the count itself, not a yes or no, so its comparison fails on too few
  // callbacks as well as on too many already run.
  for (int i = 0; i < 5000 && callbacks_run.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return callbacks_run.load();
}

// A caller's result with its own event and the counting callback.
struct caller_result {
  caller_result() : event(true), result(boost::make_shared<moxfs::moxfs_aio_result>(&event)) {
    result->callback = count_callback;
  }
  // Declared before result because result is built with the address of this event, and members are
  // initialised in declaration order. The address is a plain pointer: a test that has handed the
  // result to an accepted call must wait on it before this struct leaves scope.
  MoxEvent event;
  aio_ptr result;
};

class Double : public ::testing::Test {
 protected:
  // GoogleTest runs this once per suite, not per test. DoubleApi inherits it, so it runs again
  // before the tests of that suite.
  static void SetUpTestSuite() { moxfs_test::use_scratch_registry(0); }
  void SetUp() override {
    ctl.reset();
    callbacks_run = 0;
  }

  static moxfs::iopx_tree_cfg cfg(const std::string& type, const std::string& volfile = "") {
    moxfs::iopx_tree_cfg c;
    c.tree_type = type;
    c.volume_name = "unitvol";
    c.volfile_path = volfile;
    return c;
  }
  // The double records each call as text with its arguments, and a match is on the start of that
  // text. The opening bracket in a prefix therefore matters: "glfs_set_volfile(" does not match a
  // recorded "glfs_set_volfile_server(unix,...)", while "glfs_set_volfile" would match both.
  static bool called(const std::vector<std::string>& calls, const std::string& prefix) {
    for (const std::string& c : calls)
      if (c.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  // Parent and child nodes refer to each other, so the links are cut before the last outside
  // reference goes. The pointer is taken by reference and ends up null in the caller; a null root
  // is accepted, which lets TearDown run after a failed init.
  static void drop(iopx_ptr& root) {
    if (root) root->reset_links();
    root.reset();
  }

  gfapi_double::control ctl;
};

// ---- engine ----

TEST_F(Double, EngineBuildsNothingForAnyOtherTreeType) {
  moxfs::moxfs_engine::moxfs_engine engine;
  // Near misses of "glusterfs": other letter case, a trailing space, a leading space. They pin
  // down that the type is compared exactly, without trimming or case folding.
  for (const char* type : {"GlusterFS", "glusterfs ", " glusterfs", "", "san"}) {
    moxfs::iopx_tree_cfg c = cfg(type);
    EXPECT_FALSE(engine.mktree(c)) << '"' << type << '"';
  }
  EXPECT_TRUE(ctl.calls().empty());  // no node was even built
}

TEST_F(Double, EngineBuildsPerfOverGfapiConnectingThroughTheDaemonWithoutVolfile) {
  moxfs::moxfs_engine::moxfs_engine engine;
  moxfs::iopx_tree_cfg c = cfg("glusterfs");
  iopx_ptr root = engine.mktree(c);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->get_name(), "perf");
  EXPECT_FALSE(root->get_parent());
  ASSERT_EQ(root->get_children().size(), 1u);
  iopx_ptr child = root->get_first_child();
  EXPECT_EQ(child->get_name(), "gfapi");
  EXPECT_EQ(child->get_parent(), root);
  EXPECT_TRUE(child->get_children().empty());
  // Neither node keeps the configuration.
  EXPECT_TRUE(root->get_iopx_tree_cfg().tree_type.empty());
  EXPECT_TRUE(child->get_iopx_tree_cfg().volume_name.empty());
  std::vector<std::string> calls = ctl.calls();
  // The volume name comes from cfg(), so these expectations and that helper must change together.
  EXPECT_TRUE(called(calls, "glfs_new(unitvol)"));
  EXPECT_TRUE(called(calls, "glfs_set_volfile_server(unix,/var/run/glusterd.socket,0)"));
  EXPECT_FALSE(called(calls, "glfs_set_volfile("));
  EXPECT_EQ(ctl.get("instances"), 1);
  // This local pointer also holds the gfapi node. It has to go before the root does, or the node
  // would outlive the tree and the instance count below would not reach 0.
  child.reset();
  drop(root);
  EXPECT_EQ(ctl.get("instances"), 0);  // releasing the root finalises the volume
}

TEST_F(Double, EngineHandsAVolfilePathToTheGlusterNode) {
  std::string volfile = moxfs_test::use_scratch_registry().dir() + "/unit.vol";
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the engine is given its path.
  std::ofstream(volfile) << "volume unitvol\nend-volume\n";
  moxfs::moxfs_engine::moxfs_engine engine;
  moxfs::iopx_tree_cfg c = cfg("glusterfs", volfile);
  iopx_ptr root = engine.mktree(c);
  ASSERT_TRUE(root);
  std::vector<std::string> calls = ctl.calls();
  EXPECT_TRUE(called(calls, "glfs_set_volfile(" + volfile + ")"));
  EXPECT_FALSE(called(calls, "glfs_set_volfile_server"));
  drop(root);
}

// Two builds from one configuration must share nothing: different roots, different children and
// two volume instances. Dropping both trees leaves the engine running; only stop() changes that.
TEST_F(Double, EveryBuildIsAnIndependentTree) {
  moxfs::moxfs_engine::moxfs_engine engine;
  moxfs::iopx_tree_cfg c = cfg("glusterfs");
  iopx_ptr a = engine.mktree(c), b = engine.mktree(c);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_NE(a->get_first_child(), b->get_first_child());
  EXPECT_EQ(ctl.get("instances"), 2);
  drop(a);
  drop(b);
  EXPECT_TRUE(engine.is_running());
  engine.stop();
  EXPECT_FALSE(engine.is_running());
}

// ---- front door ----

TEST_F(Double, InitWithAnotherTreeTypeLogsAndReturnsNullWithoutAPool) {
  moxfs_api api;
  EXPECT_FALSE(api.init(cfg("nfs")));
  EXPECT_FALSE(api.is_thpool_enabled());
  // The message is looked for anywhere in the log text, so whatever the logger puts around it does
  // not matter. The id is -1 because no tree came into being.
  std::string log = moxfs_test::scratch_registry::log_text();
  EXPECT_NE(log.find("moxfs_api::init id=-1 Failed to initialize iopx tree"), std::string::npos);
}

TEST_F(Double, InitReturnsTheRootAndStartsThePool) {
  moxfs_api api;
  iopx_ptr root = api.init(cfg("glusterfs"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->get_name(), "perf");
  EXPECT_TRUE(api.is_thpool_enabled());
  drop(root);
}

TEST_F(Double, IoBuffersArePageAlignedAndCountedBackWhenReleased) {
  moxfs_api api;
  auto intfx = moxfs::moxfs_mem::get_malloc_intfx();
  ASSERT_TRUE(intfx);
  // The allocator's counters are running totals, so the test notes where they stand and compares
  // differences. Expecting absolute values would make it depend on what ran earlier.
  uint64_t allocated = intfx->get_allocated(), released = intfx->get_released();
  {
    // The braces end the buffer's life before the counters are read again; with the buffer still
    // held, the released total would not yet have grown by 4096.
    moxfs_api::buff_ptr b = api.alloc_io_buffer(4096);
    ASSERT_TRUE(b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->get_base()) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
    EXPECT_EQ(b->get_size(), 4096);
  }
  EXPECT_EQ(intfx->get_allocated() - allocated, 4096u);
  EXPECT_EQ(intfx->get_released() - released, 4096u);
}

// Three cases: the caller's result is handed back as it is, a null result is replaced by a new one
// that has an event to wait on, and a null request gives null even when a good result comes with
// it.
TEST_F(Double, MarkRequestAsAsyncUsesTheCallersResultOrMakesOneWithItsOwnEvent) {
  moxfs_api api;
  caller_result cr;
  moxfs_api::req_ptr req = api.alloc_iopx_req();
  EXPECT_EQ(api.mark_request_as_async(req, cr.result), cr.result);
  EXPECT_TRUE(req->get_asyncio());
  moxfs_api::req_ptr req2 = api.alloc_iopx_req();
  aio_ptr internal = api.mark_request_as_async(req2, aio_ptr());
  ASSERT_TRUE(internal);
  EXPECT_NE(internal->io_done, nullptr);
  EXPECT_TRUE(req2->get_asyncio());
  EXPECT_EQ(req2->get_asyncio_result(), internal);
  EXPECT_FALSE(api.mark_request_as_async(moxfs_api::req_ptr(), cr.result));
}

// The request gets one step further each time: no file, then a file without a tree, then a file
// with a tree but a request no init function has given a type. Each stage answers EINVAL, as does
// a null request.
TEST_F(Double, SubmittingARequestWithoutTypeFileOrTreeIsEinval) {
  moxfs_api api;
  iopx_ptr root = api.init(cfg("glusterfs"));
  moxfs_api::req_ptr req = api.alloc_iopx_req();
  EXPECT_EQ(api.submit_io(req), generic_error(EINVAL));  // no file
  req->set_fptr(api.alloc_mox_file());
  EXPECT_EQ(api.submit_io(req), generic_error(EINVAL));  // file without tree
  req->set_fptr(api.init_fp(root, "/x"));
  EXPECT_EQ(api.submit_io(req), generic_error(EINVAL));  // never initialised
  EXPECT_EQ(api.submit_io(moxfs_api::req_ptr()), generic_error(EINVAL));
  drop(root);
}

TEST_F(Double, WaitedRequestThatNoNodeAnswersReturnsTheSubmissionErrorAtOnce) {
  moxfs_api api;
  iopx_ptr root = api.init(cfg("glusterfs"));
  // A type no node serves: dispatch refuses it and nothing answers.
  moxfs_api::req_ptr req = api.alloc_iopx_req();
  // The null result makes the API supply its own, which has an event, so the wait asked for in
  // perform_io is possible. The EINVAL expected below thus comes from the refused dispatch and not
  // from a missing event, which is the second case of this test.
  ASSERT_TRUE(api.mark_request_as_async(req, aio_ptr()));
  iovec iov{nullptr, 0};
  rq::init_getuuid_req(api.init_fp(root, "/u"), req, &iov);
  EXPECT_EQ(api.perform_io(req, true), generic_error(EINVAL));
  // A caller's result without an event cannot be waited on.
  moxfs_api::req_ptr req2 = api.alloc_iopx_req();
  auto no_event = boost::make_shared<moxfs::moxfs_aio_result>(nullptr);
  api.mark_request_as_async(req2, no_event);
  rq::init_stat_req(api.init_fp(root, "/"), req2, nullptr);
  EXPECT_EQ(api.perform_io(req2, true), generic_error(EINVAL));
  // The stat request is well formed and would have been served, so the missing call shows that the
  // result without an event was refused before anything was submitted.
  EXPECT_FALSE(called(ctl.calls(), "glfs_stat"));
  drop(root);
}

// With a pool, perform_io only reports that the request was handed on, so it returns success even
// though the tree will refuse it. The refusal arrives in the result and its callback still runs
// once. The next test shows the same request without a pool.
TEST_F(Double, PostedRequestRefusedByTheTreeCompletesTheCallersResultWithTheError) {
  moxfs_api api;
  iopx_ptr root = api.init(cfg("glusterfs"));
  caller_result cr;
  moxfs_api::req_ptr req = api.alloc_iopx_req();
  api.mark_request_as_async(req, cr.result);
  iovec iov{nullptr, 0};
  rq::init_getuuid_req(api.init_fp(root, "/u"), req, &iov);
  EXPECT_EQ(api.perform_io(req, false), success);  // handed on
  cr.result->wait();
  EXPECT_EQ(cr.result->get_error(), generic_error(EINVAL));
  EXPECT_EQ(callbacks_after_wait(1), 1);
  drop(root);
}

TEST_F(Double, WithoutAPoolAsynchronousCallsRunOnTheCallersThreadAndReturnTheSubmissionCode) {
  // Two API objects are needed: this one builds the tree, the other one stays without init and so
  // without a pool, and runs its requests against the first one's tree.
  moxfs_api builder;
  iopx_ptr root = builder.init(cfg("glusterfs"));
  moxfs_api api;  // never initialised: no pool
  ASSERT_FALSE(api.is_thpool_enabled());
  caller_result cr;
  moxfs_api::req_ptr req = api.alloc_iopx_req();
  api.mark_request_as_async(req, cr.result);
  iovec iov{nullptr, 0};
  rq::init_getuuid_req(api.init_fp(root, "/u"), req, &iov);
  EXPECT_EQ(api.perform_io(req, false), generic_error(EINVAL));
  EXPECT_EQ(callbacks_run.load(), 0);  // the code was the answer

  // A served request completes before the call returns.
  caller_result cr2;
  EXPECT_EQ(api.mkdir(root, "/nopool", 0755, cr2.result), success);
  // Read directly, without callbacks_after_wait: with no pool the callback has already run on this
  // thread when mkdir returns. The refused request before it added nothing, so the count is 1.
  EXPECT_EQ(callbacks_run.load(), 1);
  EXPECT_EQ(cr2.result->get_error(), success);
  drop(root);
}

// ---- operations ----

class DoubleApi : public Double {
 protected:
  // The base SetUp comes first because it resets the double; the tree must be built on the
  // double's fresh state. A failed assertion here is fatal, so GoogleTest skips the test body but
  // still runs TearDown.
  void SetUp() override {
    Double::SetUp();
    root = api.init(cfg("glusterfs"));
    ASSERT_TRUE(root);
  }
  // Runs after each DoubleApi test, so a request or file object that is not given back fails the
  // very test that lost it. The tree goes first, then the pools are checked.
  void TearDown() override {
    drop(root);
    // The last reference to a request can drop on the completion thread just
    // after the caller woke up: give it a bounded moment.
    for (int i = 0; i < 5000 && (access::requests_out(api) != 0 || access::files_out(api) != 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(access::requests_out(api), 0u);
    EXPECT_EQ(access::files_out(api), 0u);
  }
  // Declared before root so that it is destroyed after it: a tree reference still held here is
  // gone before the API object is.
  moxfs_api api;
  iopx_ptr root;
};

TEST_F(DoubleApi, NullArgumentsAreEinvalInEachFailureFormAndReachNothing) {
  file_ptr file = api.creat(root, "/f", O_RDWR, 0644);
  ASSERT_TRUE(file);
  // Forgets the creat above, so that the empty call list checked at the end speaks only of the
  // refused calls.
  ctl.clear_calls();
  moxfs_api::buff_ptr buf = api.alloc_io_buffer(64);
  iovec iov{buf->get_base(), 64};
  struct stat st;
  caller_result cr;

  // Each call is made in both modes and must fail the same way in both: a bad argument is answered
  // by the call itself and never through the result. That is why one result can serve all the
  // calls, and why waiting on it would be wrong.
  for (aio_ptr aio : {aio_ptr(), cr.result}) {
    errno = 0;
    EXPECT_FALSE(api.open(root, nullptr, O_RDONLY, aio));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(api.opendir(iopx_ptr(), "/", aio));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(api.read(file_ptr(), buf, 64, 0, 0, aio), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(api.write(file, moxfs_api::buff_ptr(), 64, 0, 0, aio), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(api.read(file, buf, 65, 0, 0, aio), -1);  // longer than the buffer
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(api.write(file, buf, 64, -4096, 0, aio), -1);  // negative offset
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // With a length of 64, offset plus length would exceed LONG_MAX by 54. The check must refuse
    // this without relying on a sum that has overflowed.
    EXPECT_EQ(api.read(file, buf, 64, LONG_MAX - 10, 0, aio), -1);  // end past the largest offset
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(api.getxattr(root, "/f", nullptr, &iov, aio), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(api.fgetxattr(file, "user.a", nullptr, aio), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(api.readdir(file_ptr(), aio), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Status operations return the code and leave errno alone.
    errno = 0;
    EXPECT_EQ(api.stat(root, nullptr, &st, aio), generic_error(EINVAL));
    EXPECT_EQ(api.fstat(file, nullptr, aio), generic_error(EINVAL));
    EXPECT_EQ(api.fsetxattr(file, nullptr, &iov, 0, aio), generic_error(EINVAL));
    EXPECT_EQ(api.setxattr(root, "/f", nullptr, &iov, 0, aio), generic_error(EINVAL));
    EXPECT_EQ(api.removexattr(root, nullptr, "user.a", aio), generic_error(EINVAL));
    EXPECT_EQ(api.fremovexattr(file, nullptr, aio), generic_error(EINVAL));
    EXPECT_EQ(api.rename(root, "/f", nullptr, aio), generic_error(EINVAL));
    EXPECT_EQ(api.link(root, nullptr, "/g", aio), generic_error(EINVAL));
    EXPECT_EQ(api.mkdir(root, nullptr, 0755, aio), generic_error(EINVAL));
    EXPECT_EQ(api.close(file_ptr(), aio), generic_error(EINVAL));
    // errno was zeroed once before the whole group of status calls, so this one check covers all
    // of them.
    EXPECT_EQ(errno, 0);
  }
  EXPECT_TRUE(ctl.calls().empty());
  EXPECT_EQ(callbacks_run.load(), 0);
  EXPECT_EQ(api.close(file), success);
}

// statvfs answers through the tree (api_added_ops_unit_test).
TEST_F(DoubleApi, TruncateIsNotSupportedAndNeverReachesTheTree) {
  ctl.clear_calls();
  caller_result cr;
  EXPECT_EQ(api.truncate(root, "/f", 10), generic_error(EOPNOTSUPP));
  EXPECT_EQ(api.truncate(root, "/f", 10, cr.result), generic_error(EOPNOTSUPP));
  // Null tree, null path and negative length still give EOPNOTSUPP and not EINVAL: the refusal
  // comes before any look at the arguments.
  EXPECT_EQ(api.truncate(iopx_ptr(), nullptr, -1), generic_error(EOPNOTSUPP));
  EXPECT_TRUE(ctl.calls().empty());
  EXPECT_EQ(callbacks_run.load(), 0);
  EXPECT_EQ(access::requests_out(api), 0u);
}

TEST_F(DoubleApi, SynchronousShapes) {
  errno = 4242;  // success paths leave errno alone
  file_ptr file = api.creat(root, "/shape", O_RDWR, 0644);
  ASSERT_TRUE(file);
  moxfs_api::buff_ptr buf = api.alloc_io_buffer(4096);
  std::memset(buf->get_base(), 'x', 100);
  EXPECT_EQ(api.write(file, buf, 100, 0, 0), 100);
  EXPECT_EQ(api.read(file, buf, 4096, 0, 0), 100);  // what is left, not what was asked
  // Offset 100 is exactly the end of the 100-byte file. That is an ordinary read of 0 bytes, not a
  // failure with -1.
  EXPECT_EQ(api.read(file, buf, 4096, 100, 0), 0);
  struct stat st;
  EXPECT_EQ(api.fstat(file, &st), success);
  EXPECT_EQ(st.st_size, 100);
  EXPECT_EQ(errno, 4242);
  EXPECT_EQ(api.close(file), success);

  EXPECT_FALSE(api.open(root, "/missing", O_RDONLY));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(api.stat(root, "/missing", &st), generic_error(ENOENT));
}

// In this mode the return value only says that the call was handed on: null from creat and open, 0
// from write, success from close. The outcome, the byte count and the new file are read from the
// result, and only after wait().
TEST_F(DoubleApi, AsynchronousShapes) {
  caller_result copen;
  EXPECT_FALSE(api.creat(root, "/ashape", O_RDWR, 0644, copen.result));
  copen.result->wait();
  ASSERT_EQ(copen.result->get_error(), success);
  file_ptr file = copen.result->get_pfile();
  ASSERT_TRUE(file);

  moxfs_api::buff_ptr buf = api.alloc_io_buffer(4096);
  std::memset(buf->get_base(), 'y', 4096);
  caller_result cw;
  EXPECT_EQ(api.write(file, buf, 4096, 0, 0, cw.result), 0);
  cw.result->wait();
  EXPECT_EQ(cw.result->get_ret(), 4096);

  caller_result cfail;
  EXPECT_FALSE(api.open(root, "/absent", O_RDONLY, cfail.result));
  cfail.result->wait();
  EXPECT_EQ(cfail.result->get_error(), generic_error(ENOENT));
  EXPECT_FALSE(cfail.result->get_pfile());

  caller_result cclose;
  EXPECT_EQ(api.close(file, cclose.result), success);
  cclose.result->wait();
  EXPECT_EQ(cclose.result->get_error(), success);
  // Four results were issued: creat, write, the failing open and close. A failed operation calls
  // back just like a successful one.
  EXPECT_EQ(callbacks_after_wait(4), 4);
}


TEST_F(DoubleApi, ManyThreadsMixingModesCompleteEveryResultOnceAndReturnEveryObject) {
  const int threads = 8, per_thread = 300;
  std::atomic<int> failures{0}, async_issued{0};
  auto worker = [&](int t) {
    std::string path = "/mt" + std::to_string(t);
    file_ptr file = api.creat(root, path.c_str(), O_RDWR, 0644);
    if (!file) {
      failures.fetch_add(1);
      return;
    }
    moxfs_api::buff_ptr buf = api.alloc_io_buffer(4096);
    std::memset(buf->get_base(), 'a' + t, 4096);
    for (int i = 0; i < per_thread; ++i) {
      // Alternates the mode, with neighbouring threads in opposite modes at the same step. Since 2
      // and 3 have no common factor, each operation below is made in both modes: in thread 0 the
      // write is asynchronous at i = 0 and synchronous at i = 3.
      bool async = (i + t) % 2 == 0;
      struct stat st;
      caller_result c;
      aio_ptr aio = async ? c.result : aio_ptr();
      long r = 0;
      switch (i % 3) {
        case 0: r = api.write(file, buf, 4096, i * 4096L, 0, aio); break;
        // Reads at offset 0 can expect a full 4096 bytes because step 0 wrote that block, and each
        // asynchronous step is waited for before the next begins.
        case 1: r = api.read(file, buf, 4096, 0, 0, aio); break;
        // fstat returns a code, not a count. It is mapped to what the other two return on success,
        // 0 when asynchronous and 4096 when synchronous, so that one check below fits all three.
        case 2: r = api.fstat(file, &st, aio) == success ? (async ? 0 : 4096) : -1; break;
      }
      if (async) {
        async_issued.fetch_add(1);
        // buf, st and the event inside c are used until the request completes, and st and c die
        // with this iteration, so the wait cannot be moved out of the loop.
        c.result->wait();
        if (r != 0 || c.result->get_error() != success) failures.fetch_add(1);
      } else if (r != 4096) {
        failures.fetch_add(1);
      }
    }
    if (api.close(file) != success) failures.fetch_add(1);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(callbacks_after_wait(async_issued.load()), async_issued.load());
}

// ---- lifetime ----

// A request released by another thread while the api is being destroyed:
// the destructor waits for it (the thread completing a waited request lets
// go of it after the caller woke up, and the host then may destroy the api).
TEST(ApiLifetime, DestructorWaitsForRequestsStillBeingLetGoOf) {
  // Held by pointer so that the test chooses the moment of destruction, while the other thread
  // still holds the request.
  auto api = std::make_unique<moxfs_api>();
  moxfs_api::req_ptr req = api->alloc_iopx_req();
  ASSERT_TRUE(req);
  req->set_fptr(api->alloc_mox_file());  // a request holds its file: both come back
  std::atomic<bool> released{false};
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    req.reset();
    released.store(true);
  });
  api.reset();
  EXPECT_TRUE(released.load());
  late.join();
}

// A request that never comes back within the limit (a client library that
// never completes it) leaves the pools allocated, and its release later,
// after the api is gone, writes into live memory (the sanitizer builds would
// report it otherwise). So does a file object the host kept.
TEST(ApiLifetime, ObjectsStillOutWhenTheApiGoesAreReleasedIntoPoolsLeftAlive) {
  struct case_t {
    const char* name;
    bool keep_request;
  };
  for (const case_t& c : {case_t{"request never released", true}, case_t{"file kept by the host", false}}) {
    SCOPED_TRACE(c.name);
    auto api = std::make_unique<moxfs_api>();
    // Shortens the destructor's wait for objects still out, which this test always runs to its
    // end, to 100 ms.
    access::set_drain_limit(*api, std::chrono::milliseconds(100));
    // The pool addresses must be fetched now, since the API object is gone by the time they are
    // needed.
    auto* requests = access::req_pool(*api);
    auto* files = access::file_pool(*api);
    file_ptr file = api->alloc_mox_file();
    moxfs_api::req_ptr req = c.keep_request ? api->alloc_iopx_req() : moxfs_api::req_ptr();
    if (req) {
      req->set_fptr(file);
      // From here the request is what keeps the file out, so in this case both pools have one
      // object missing when the API goes.
      file.reset();
    }
    auto start = std::chrono::steady_clock::now();
    api.reset();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(5));  // bounded, not for ever
    req.reset();
    file.reset();
    if (c.keep_request) {
      EXPECT_EQ(requests->get_handed_out(), requests->get_returned());
      // A pool with an object still out is left behind by the destructor, so the test has to
      // delete it once everything is back. In the file case no request was taken, so the request
      // pool is not touched here.
      delete requests;
    }
    EXPECT_EQ(files->get_handed_out(), files->get_returned());
    delete files;
  }
}

}  // namespace
