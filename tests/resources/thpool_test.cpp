// The worker pool: worker counts, its messages, posted work, and what
// happens to queued work when the pool goes.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "moxfs_thpool.h"
#include "test_env.h"

using moxfs::moxfs_thpool::moxfs_thpool;

namespace {

// Guards against a hang only: a broken pool fails the test instead of
// blocking the run until CTest's timeout.
constexpr std::chrono::seconds hang_guard(120);

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Each test logs into its own scratch directory.
class ThpoolTest : public ::testing::Test {
 protected:
  ThpoolTest() : registry(1) {}
  moxfs_test::scratch_registry registry;
};

}  // namespace

TEST_F(ThpoolTest, NothingRunsBeforeEnable) {
  moxfs_thpool pool;
  EXPECT_FALSE(pool.get_iosvc());
  EXPECT_EQ(pool.get_nworkers(), 0u);
  EXPECT_FALSE(pool.is_enabled());
}

TEST_F(ThpoolTest, WorkerCountsAndMessages) {
  const unsigned hardware = boost::thread::hardware_concurrency();
  struct count_case {
    unsigned asked;
    unsigned expected;
  };
  const count_case cases[] = {{0, hardware}, {1, 1}, {2, 2}};
  for (const count_case& c : cases) {
    SCOPED_TRACE("asked " + std::to_string(c.asked));
    moxfs_test::scratch_registry own_log(1);
    {
      moxfs_thpool pool;
      unsigned started = 12345;
      EXPECT_EQ(pool.enable_thpool(c.asked, &started), 0);
      EXPECT_EQ(started, c.expected);
      EXPECT_EQ(pool.get_nworkers(), c.expected);
      EXPECT_EQ(pool.is_enabled(), c.expected >= 2);  // one worker does not enable the pool
      EXPECT_TRUE(pool.get_iosvc());
    }
    std::string text = own_log.log_text();
    for (unsigned i = 0; i < c.expected; ++i)
      EXPECT_EQ(count_of(text, "moxfs_thpool::create_threads id=0 Thread " + std::to_string(i) +
                                   " created with policy: "),
                1u)
          << text;
    EXPECT_EQ(count_of(text, " created with policy: "), c.expected) << text;
    EXPECT_EQ(count_of(text, " priority: "), c.expected) << text;
    const std::string counts = "moxfs_thpool::enable_thpool id=-1 Number of threads requested : " +
                               std::to_string(c.expected) +
                               " Number of threads actually allocated : " + std::to_string(c.expected) + "\n";
    EXPECT_EQ(count_of(text, counts), 1u) << text;
    EXPECT_EQ(count_of(text, "moxfs_thpool::enable_thpool id=0 Enabling threadpool\n"), c.expected >= 2 ? 1u : 0u)
        << text;
    // The count line comes after the last worker's line.
    if (c.expected > 0) {
      EXPECT_LT(text.find("Thread " + std::to_string(c.expected - 1) + " created"), text.find(counts));
    }
    EXPECT_EQ(text.find("Failed"), std::string::npos) << text;
  }
}

TEST_F(ThpoolTest, TheOutputParameterIsOptional) {
  moxfs_thpool pool;
  EXPECT_EQ(pool.enable_thpool(2), 0);
  EXPECT_EQ(pool.get_nworkers(), 2u);
}

TEST_F(ThpoolTest, PostedWorkRunsOnTheWorkers) {
  moxfs_thpool pool;
  ASSERT_EQ(pool.enable_thpool(2), 0);
  constexpr int tasks = 1000;
  std::atomic<int> done{0};
  std::promise<void> all_done;
  const boost::thread::id caller = boost::this_thread::get_id();
  std::atomic<int> on_caller{0};
  for (int i = 0; i < tasks; ++i)
    pool.get_iosvc()->post([&] {
      if (boost::this_thread::get_id() == caller) on_caller++;
      if (++done == tasks) all_done.set_value();
    });
  ASSERT_EQ(all_done.get_future().wait_for(hang_guard), std::future_status::ready);
  EXPECT_EQ(on_caller.load(), 0);
}

// Two handlers that each wait for the other can only both finish when two
// workers run them at the same time.
TEST_F(ThpoolTest, TwoWorkersRunHandlersConcurrently) {
  moxfs_thpool pool;
  ASSERT_EQ(pool.enable_thpool(2), 0);
  std::promise<void> a_started, b_started, both_done;
  std::shared_future<void> a = a_started.get_future().share(), b = b_started.get_future().share();
  std::atomic<int> finished{0};
  pool.get_iosvc()->post([&] {
    a_started.set_value();
    if (b.wait_for(hang_guard) == std::future_status::ready && ++finished == 2) both_done.set_value();
  });
  pool.get_iosvc()->post([&] {
    b_started.set_value();
    if (a.wait_for(hang_guard) == std::future_status::ready && ++finished == 2) both_done.set_value();
  });
  EXPECT_EQ(both_done.get_future().wait_for(hang_guard), std::future_status::ready);
}

// Destroying the pool neither stops nor joins the workers: what was queued
// still runs, then the workers end.
TEST_F(ThpoolTest, QueuedWorkRunsAfterThePoolIsDestroyed) {
  std::promise<void> release_first;
  std::shared_future<void> gate = release_first.get_future().share();
  constexpr int queued = 50;
  std::atomic<int> ran{0};
  std::promise<void> all_ran;
  boost::weak_ptr<boost::asio::io_service> service;
  {
    moxfs_thpool pool;
    ASSERT_EQ(pool.enable_thpool(1), 0);
    service = pool.get_iosvc();
    pool.get_iosvc()->post([gate] { gate.wait_for(hang_guard); });
    for (int i = 0; i < queued; ++i)
      pool.get_iosvc()->post([&] {
        if (++ran == queued) all_ran.set_value();
      });
  }
  EXPECT_EQ(ran.load(), 0);
  release_first.set_value();
  ASSERT_EQ(all_ran.get_future().wait_for(hang_guard), std::future_status::ready);
  // The worker held the last reference to the service and lets it go as it ends.
  for (int i = 0; i < 1200 && !service.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(service.expired());
}

// A handler that throws is logged; its worker goes on serving the queue.
TEST_F(ThpoolTest, ThrowingHandlerDoesNotEndItsWorker) {
  moxfs_thpool pool;
  ASSERT_EQ(pool.enable_thpool(1), 0);
  std::promise<void> after;
  pool.get_iosvc()->post([] { throw std::runtime_error("bad request"); });
  pool.get_iosvc()->post([&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(hang_guard), std::future_status::ready);
  EXPECT_NE(registry.log_text().find("moxfs_thpool::worker_thread id=-1 Worker 0: posted work threw: bad request"),
            std::string::npos)
      << registry.log_text();
}
