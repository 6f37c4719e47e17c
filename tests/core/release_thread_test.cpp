// The release thread: references handed over from a completion are dropped
// on the library's own thread, in rounds, and never left behind when nobody
// waits for them.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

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

}  // namespace
