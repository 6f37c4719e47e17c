// The release thread: references handed over from a completion are dropped
// on the library's own thread, in rounds, and never left behind when nobody
// waits for them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "child_wait.h"
#include "release_thread.h"

namespace {

using namespace moxfs::moxfs_core;
using clk = std::chrono::steady_clock;

pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Counts drops and remembers the last thread that dropped one.
struct drops {
  std::atomic<int> count{0};
  std::atomic<pid_t> where{0};
};

boost::shared_ptr<void> tracked(drops& d) {
  return boost::shared_ptr<int>(new int(0), [&d](int* p) {
    delete p;
    d.where.store(this_tid());
    d.count.fetch_add(1);
  });
}

// Polls until `want` drops were seen, at most 10 s; nobody calls
// wait_released, so only the release thread's own rounds can get there.
bool dropped_unprompted(const drops& d, int want) {
  const clk::time_point end = clk::now() + std::chrono::seconds(10);
  while (d.count.load() < want && clk::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return d.count.load() == want;
}

TEST(ReleaseThread, DropsOnItsOwnThreadWithoutAnyoneWaiting) {
  // A first round wakes the sleeping thread; the next hand-offs land while
  // it naps after that round, and must be taken when the nap ends.
  for (int round = 1; round <= 3; ++round) {
    drops d;
    release_batch b;
    b.refs[0] = tracked(d);
    b.refs[5] = tracked(d);
    release_later(b);
    for (const auto& ref : b.refs) EXPECT_FALSE(ref) << "the batch still holds a reference after the hand-off";
    ASSERT_TRUE(dropped_unprompted(d, 2)) << "round " << round << ": " << d.count.load() << " of 2 dropped in 10 s";
    EXPECT_NE(d.where.load(), this_tid());
    EXPECT_EQ(d.where.load(), release_thread_id());
  }
}

TEST(ReleaseThread, ManyHandOffsFromSeveralThreadsAreAllDropped) {
  drops d;
  constexpr int threads = 3, per_thread = 4000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&d, t] {
      completion_scope scope;
      for (int i = 0; i < per_thread; ++i) {
        release_batch b;
        b.refs[static_cast<std::size_t>(i) % release_batch::slots] = tracked(d);
        release_later(b);
        if (i % (500 + 100 * t) == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_TRUE(dropped_unprompted(d, threads * per_thread)) << d.count.load() << " dropped";
  EXPECT_EQ(d.where.load(), release_thread_id());
}

TEST(ReleaseThread, WaitReleasedReturnsOnlyWhenEverythingHandedOverIsDropped) {
  for (int round = 0; round < 50; ++round) {
    drops d;
    for (int i = 0; i < 20; ++i) {
      release_batch b;
      b.refs[0] = tracked(d);
      release_later(b);
    }
    ASSERT_TRUE(wait_released(std::chrono::seconds(10)));
    ASSERT_EQ(d.count.load(), 20) << "round " << round << ": wait_released answered before the drops";
  }
}

// fork() while other threads keep handing over: the child, which has only
// the forking thread, hands over and waits for the drop as any process
// does. Each child ends with 0 when its reference was dropped by a release
// thread of its own and wait_released said so; 1 when not; a child stuck
// (on a mutex the fork left held, or waiting for a thread it does not
// have) is ended by the guard and fails the test. Not in the sanitizer
// builds: a child forked while other threads run cannot start a thread of
// its own under their runtimes (their thread registry may be left locked by
// a parent's thread; seen under AddressSanitizer as a child whose new
// thread never ran), which says nothing of the release thread; the plain
// build runs it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ReleaseThread, AChildForkedDuringHandOffsGetsAReleaseThreadOfItsOwn) {
  drops parent;
  struct traffic_threads {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    ~traffic_threads() {
      stop = true;
      for (auto& th : threads) th.join();
      // The drops still queued refer to this test's counters.
      (void)wait_released(std::chrono::seconds(20));
    }
  } traffic;
  std::atomic<bool>& stop = traffic.stop;
  for (int t = 0; t < 2; ++t)
    traffic.threads.emplace_back([&] {
      completion_scope scope;
      for (unsigned i = 0; !stop.load(); ++i) {
        release_batch b;
        b.refs[0] = tracked(parent);
        release_later(b);
        if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  ASSERT_TRUE(dropped_unprompted(parent, 1) || parent.count.load() > 1);
  for (int child = 0; child < 20; ++child) {
    const pid_t pid = fork();
    if (pid == 0) {
      drops mine;
      release_batch b;
      b.refs[0] = tracked(mine);
      release_later(b);
      const bool released = wait_released(std::chrono::seconds(20));
      const bool own = mine.count.load() == 1 && mine.where.load() != this_tid() &&
                       mine.where.load() == release_thread_id();
      _exit(released && own ? 0 : 1);
    }
    ASSERT_GT(pid, 0) << "fork failed";
    // A guard against a hang, not a measure of speed.
    int status = 0;
    if (!moxfs_test::wait_child(pid, 60, &status)) FAIL() << "child " << child << " hung";
    ASSERT_TRUE(WIFEXITED(status)) << "child " << child << " ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "child " << child << ": its hand-off was not dropped by a thread of its own";
  }
  stop = true;
  for (auto& th : traffic.threads) th.join();
  traffic.threads.clear();
  EXPECT_TRUE(wait_released(std::chrono::seconds(20)));
}
#endif

}  // namespace
