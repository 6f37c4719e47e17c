// How a process that uses the library ends, on the real test volume:
// exit() called inside a completion callback by a host whose API object is
// static ends the process with the status it was given, without the API's
// destructor waiting for the request the exiting thread itself holds (each
// row in a helper process, api_exit_row); a child forked while requests are
// in flight is refused the parent's tree at once, and ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <atomic>
#include <boost/make_shared.hpp>
#include <thread>
#include <vector>

#include "child_wait.h"
#include "moxfs_api.h"
#include "test_env.h"

namespace {

namespace bp = boost::process;

TEST(ExitFromCallback, ProcessEndsWithTheStatusGiven) {
  struct row {
    const char* op;  // the call whose callback exits
    int status;
  };
  const row rows[] = {{"read", 7}, {"stat", 9}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.op);
    bp::child child(bp::exe = MOXFS_EXIT_ROW_PATH,
                    bp::args = {moxfs_test::use_scratch_registry().ini_path(), r.op, std::to_string(r.status)},
                    bp::std_in < bp::null);
    // A guard against a hang (the helper's drain limit is an hour), not a
    // measure of speed.
    const auto start = std::chrono::steady_clock::now();
    while (child.running() && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (child.running()) {
      child.terminate();
      ADD_FAILURE() << "the helper still ran 120 s after its callback called exit(); killed";
      continue;
    }
    child.wait();
    const int status = child.native_exit_code();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status))
                                   << ")";
    EXPECT_EQ(WEXITSTATUS(status), r.status) << "3: no tree or file, 4: the callback never ran";
  }
}

// A child forked while the parent's tree has requests in flight: the
// parent's tree refuses it at once (EIO, readiness says why) instead of
// waiting for client-library threads the child does not have, its files
// close, and a tree the child builds of its own answers. Status 0 when all
// of that held; 1 when the parent's tree was not refused, 2 when the
// child's own tree failed; a child stuck is ended by the guard and fails
// the test.
TEST(ForkDuringTraffic, ChildIsRefusedTheParentsTreeAndEnds) {
  moxfs_test::use_scratch_registry(0);
  auto* api = new moxfs::moxfs_api;  // left to the process's end: a volume instance takes ~10 s to finalise
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = "moxfstest";
  moxfs::moxfs_api::iopx_ptr root = api->init(cfg);
  ASSERT_TRUE(root && api->readiness(root) == moxfs::success) << "the test volume is not reachable";
  const std::string dir = "/api_exit_test-fork-" + std::to_string(getpid());
  ASSERT_EQ(api->mkdir(root, dir.c_str(), 0755), moxfs::success);
  const std::string path = dir + "/f";
  moxfs::moxfs_api::file_ptr file = api->creat(root, path.c_str(), O_RDWR, 0644);
  ASSERT_TRUE(file);
  moxfs::moxfs_api::buff_ptr buf = api->alloc_io_buffer(4096);
  ASSERT_EQ(api->write(file, buf, 4096, 0, 0), 4096);

  struct traffic_thread {
    std::atomic<bool> stop{false};
    std::thread t;
    ~traffic_thread() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } traffic;
  std::atomic<long> answered{0};
  traffic.t = std::thread([&] {
    moxfs::moxfs_api::buff_ptr b = api->alloc_io_buffer(4096);
    while (!traffic.stop.load()) {
      MoxEvent ev(true);
      auto r = boost::make_shared<moxfs::moxfs_aio_result>(&ev);
      if (api->read(file, b, 4096, 0, 0, r) == 0) r->wait();
      struct stat sb;
      (void)api->stat(root, path.c_str(), &sb);
      answered.fetch_add(1);
    }
  });
  while (answered.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  for (int child = 0; child < 5; ++child) {
    const pid_t pid = fork();
    if (pid == 0) {
      struct stat sb;
      std::string why;
      bool ok = api->stat(root, path.c_str(), &sb) == moxfs::generic_error(EIO);
      ok = ok && api->read(file, buf, 4096, 0, 0) == -1 && errno == EIO;
      ok = ok && api->readiness(root, &why) == moxfs::generic_error(EIO) &&
           why.find("forked") != std::string::npos;
      ok = ok && api->close(file) == moxfs::generic_error(EIO);
      if (!ok) _exit(1);
      // A tree of the child's own works. Left to _exit: finalising it
      // takes about ten seconds and proves nothing here.
      auto* own = new moxfs::moxfs_api;
      moxfs::moxfs_api::iopx_ptr own_root = own->init(cfg);
      ok = own_root && own->readiness(own_root) == moxfs::success &&
           own->stat(own_root, path.c_str(), &sb) == moxfs::success && sb.st_size == 4096;
      _exit(ok ? 0 : 2);
    }
    ASSERT_GT(pid, 0) << "fork failed";
    // A guard against a hang, not a measure of speed.
    int status = 0;
    if (!moxfs_test::wait_child(pid, 60, &status)) FAIL() << "child " << child << " still ran after 60 s; killed";
    ASSERT_TRUE(WIFEXITED(status)) << "child " << child << " ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << child
                                      << (WEXITSTATUS(status) == 1 ? ": not refused the parent's tree"
                                                                   : ": a tree of its own did not work");
  }
  traffic.stop = true;
  traffic.t.join();
  // The parent's tree is untouched by its children.
  struct stat sb;
  EXPECT_EQ(api->stat(root, path.c_str(), &sb), moxfs::success);
  EXPECT_EQ(api->close(file), moxfs::success);
  file.reset();
  EXPECT_EQ(api->unlink(root, path.c_str()), moxfs::success);
  EXPECT_EQ(api->rmdir(root, dir.c_str()), moxfs::success);
}

}  // namespace
