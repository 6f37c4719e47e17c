// A GlusterFS node that cannot reach its volume: the tree is still built,
// the node is not ready, and every operation, synchronous or asynchronous,
// answers EIO without touching the client library (so nothing can hang),
// each asynchronous result exactly once; teardown completes.
//
// The volume is named by MOXFS_FAULT_VOLUME (default "moxfs_fault_none", a
// volume the local daemon does not know). scripts/fault-volumes.sh runs the
// same binary again in a mount namespace where the daemon's socket is
// hidden, which is what a host sees when glusterd is not running, without
// stopping the daemon every other test uses; there it names the shared test
// volume, and first runs the disabled control test below outside the
// namespace (--gtest_also_run_disabled_tests) to show that this binary does
// connect to that volume when the daemon can be reached.
//
// A host must learn that the volume is out of reach within
// not_ready_bound_s of starting the tree (that bound is asserted: it is
// what keeps a host from hanging, not a speed goal); the other durations
// are printed.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callback_count.h"
#include "moxfs_api.h"
#include "test_env.h"

namespace {

using moxfs::generic_error;
using moxfs::moxfs_api;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;
typedef std::chrono::steady_clock clock_type;

// From the start of init to the first not-ready answer, and for each
// operation's synchronous and asynchronous answers together.
constexpr double not_ready_bound_s = 5.0;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Exactly-once callbacks: the shared book (tests/support/callback_count.h).
using caller_result = moxfs_test::counted_result;
int callbacks_of(const aio_ptr& r) { return moxfs_test::callback_counts::of(r); }
void forget(const aio_ptr& r) { moxfs_test::callback_counts::forget(r); }

class Unreachable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moxfs_test::use_scratch_registry(0);
    const char* v = std::getenv("MOXFS_FAULT_VOLUME");
    volume = v && *v ? v : "moxfs_fault_none";
    api = new moxfs_api();
    moxfs::iopx_tree_cfg cfg;
    cfg.tree_type = "glusterfs";
    cfg.volume_name = volume;
    auto t = clock_type::now();
    root = api->init(cfg);
    init_seconds = seconds_since(t);
    if (root) first_status = api->stat(root, "/", &first_st);
    first_answer_seconds = seconds_since(t);
    std::printf("unreachable: init of volume %s took %.2f s; first answer (stat /: %s) after %.2f s\n",
                volume.c_str(), init_seconds, first_status.message().c_str(), first_answer_seconds);
  }
  static void TearDownTestSuite() {
    auto t = clock_type::now();
    if (root) {
      root->reset_links();
      root.reset();
    }
    delete api;
    api = nullptr;
    std::printf("unreachable: teardown took %.2f s\n", seconds_since(t));
  }

  static inline std::string volume;
  static inline moxfs_api* api = nullptr;
  static inline iopx_ptr root;
  static inline double init_seconds = 0;
  // stat("/") right after init, and the time from the start of init to its
  // answer.
  static inline std::error_code first_status;
  static inline struct stat first_st {};
  static inline double first_answer_seconds = 0;
};

// Not run by CTest: scripts/fault-volumes.sh runs it outside the namespace,
// naming the volume it then hides, as the positive control of the
// no-daemon case (without it, a namespace that hid nothing and a volume
// that never existed would pass the same).
TEST_F(Unreachable, DISABLED_ControlTheVolumeAnswersWhenTheDaemonIsReachable) {
  ASSERT_TRUE(root);
  EXPECT_EQ(first_status, moxfs::success) << "volume " << volume << " did not answer outside the namespace";
  EXPECT_TRUE(S_ISDIR(first_st.st_mode));
  file_ptr d = api->opendir(root, "/");
  ASSERT_TRUE(d) << "opendir / on volume " << volume;
  EXPECT_EQ(api->closedir(d), moxfs::success);
  std::printf("unreachable: control: volume %s answers (init %.2f s)\n", volume.c_str(), init_seconds);
}

TEST_F(Unreachable, TheTreeIsBuiltAndEveryOperationAnswersEio) {
  ASSERT_TRUE(root) << "the tree is built whether or not the node connected";
  const std::error_code eio = generic_error(EIO);
  EXPECT_EQ(first_status, eio) << "stat / right after init";
  EXPECT_LE(first_answer_seconds, not_ready_bound_s) << "from init to the first not-ready answer";
  file_ptr never_opened = api->init_fp(root, "/f");
  ASSERT_TRUE(never_opened);
  moxfs_api::buff_ptr buf = api->alloc_io_buffer(4096);
  ASSERT_TRUE(buf);
  char xbuf[64] = "v";
  iovec v{xbuf, 1};
  struct stat st;

  // Each entry runs one operation (with `aio` null: synchronously) and
  // returns its code.
  typedef std::function<std::error_code(aio_ptr)> op_fn;
  auto from_errno = [](bool failed) { return failed ? generic_error(errno) : moxfs::success; };
  const std::vector<std::pair<const char*, op_fn>> ops = {
      {"open", [&](aio_ptr a) { errno = 0; file_ptr f = api->open(root, "/f", O_RDONLY, a); return a ? (errno ? generic_error(errno) : moxfs::success) : from_errno(!f); }},
      {"creat", [&](aio_ptr a) { errno = 0; file_ptr f = api->creat(root, "/f", O_RDWR, 0644, a); return a ? (errno ? generic_error(errno) : moxfs::success) : from_errno(!f); }},
      {"opendir", [&](aio_ptr a) { errno = 0; file_ptr f = api->opendir(root, "/", a); return a ? (errno ? generic_error(errno) : moxfs::success) : from_errno(!f); }},
      {"read", [&](aio_ptr a) { return from_errno(api->read(never_opened, buf, 4096, 0, 0, a) < 0); }},
      {"write", [&](aio_ptr a) { return from_errno(api->write(never_opened, buf, 4096, 0, 0, a) < 0); }},
      {"fstat", [&](aio_ptr a) { return api->fstat(never_opened, &st, a); }},
      {"ftruncate", [&](aio_ptr a) { return api->ftruncate(never_opened, 0, a); }},
      {"fsetxattr", [&](aio_ptr a) { return api->fsetxattr(never_opened, "user.a", &v, 0, a); }},
      {"fgetxattr", [&](aio_ptr a) { return from_errno(api->fgetxattr(never_opened, "user.a", &v, a) < 0); }},
      {"flistxattr", [&](aio_ptr a) { return from_errno(api->flistxattr(never_opened, &v, a) < 0); }},
      {"fremovexattr", [&](aio_ptr a) { return api->fremovexattr(never_opened, "user.a", a); }},
      {"readdir", [&](aio_ptr a) { errno = 0; dirent* e = api->readdir(never_opened, a); return a ? from_errno(errno != 0) : from_errno(!e); }},
      {"closedir", [&](aio_ptr a) { return api->closedir(never_opened, a); }},
      {"close", [&](aio_ptr a) { return api->close(never_opened, a); }},
      {"stat", [&](aio_ptr a) { return api->stat(root, "/", &st, a); }},
      {"mkdir", [&](aio_ptr a) { return api->mkdir(root, "/d", 0755, a); }},
      {"unlink", [&](aio_ptr a) { return api->unlink(root, "/f", a); }},
      {"rmdir", [&](aio_ptr a) { return api->rmdir(root, "/d", a); }},
      {"rename", [&](aio_ptr a) { return api->rename(root, "/f", "/g", a); }},
      {"link", [&](aio_ptr a) { return api->link(root, "/f", "/g", a); }},
      {"setxattr", [&](aio_ptr a) { return api->setxattr(root, "/", "user.a", &v, 0, a); }},
      {"getxattr", [&](aio_ptr a) { return from_errno(api->getxattr(root, "/", "user.a", &v, a) < 0); }},
      {"listxattr", [&](aio_ptr a) { return from_errno(api->listxattr(root, "/", &v, a) < 0); }},
      {"removexattr", [&](aio_ptr a) { return api->removexattr(root, "/", "user.a", a); }},
  };

  double slowest = 0;
  const char* slowest_name = "";
  for (const auto& op : ops) {
    SCOPED_TRACE(op.first);
    auto t = clock_type::now();
    EXPECT_EQ(op.second(aio_ptr()), eio);
    caller_result cr;
    std::error_code handed = op.second(cr.result);
    ASSERT_EQ(handed, moxfs::success) << "the asynchronous call was refused before it was handed on";
    cr.result->wait();
    EXPECT_EQ(cr.result->get_error(), eio);
    for (int i = 0; i < 5000 && callbacks_of(cr.result) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(callbacks_of(cr.result), 1);
    forget(cr.result);
    double took = seconds_since(t);
    EXPECT_LE(took, not_ready_bound_s) << "synchronous and asynchronous answers together";
    if (took > slowest) {
      slowest = took;
      slowest_name = op.first;
    }
  }
  std::printf("unreachable: %zu operations, each synchronous and asynchronous, answered EIO; slowest pair %s %.4f s\n",
              ops.size(), slowest_name, slowest);
  EXPECT_EQ(root->get_refcount(), 0u);
  for (const iopx_ptr& c : root->get_children()) EXPECT_EQ(c->get_refcount(), 0u);
}

}  // namespace
