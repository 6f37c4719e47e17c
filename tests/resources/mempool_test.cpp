// The object pools: slot reuse, counts, no heap block once warmed up,
// constructor failures, weak pointers, teardown with objects still handed
// out, and two threads allocating and releasing at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mempool.h"

using moxfs::moxfs_mem::mempool;

// ---- heap accounting: every operator new of this binary is counted ----

// The replacements below pair malloc with free by design; GCC cannot see
// that once they are inlined into the library templates.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> heap_allocations{0};
}

void* operator new(std::size_t size) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// A pooled object that tracks its own life: each one has a serial number,
// a pattern derived from it, and a flag set only while it is alive.
struct probe {
  static std::atomic<int> live;
  static std::atomic<uint64_t> serials;
  static std::atomic<int> throw_next;  // 1: bad_alloc, 2: runtime_error
  static std::mutex events_lock;
  static std::vector<std::pair<char, uint64_t>> events;  // 'c'onstructed / 'd'estroyed, serial

  static constexpr uint32_t alive_mark = 0xA11FEu;

  probe() {
    int t = throw_next.exchange(0);
    if (t == 1) throw std::bad_alloc();
    if (t == 2) throw std::runtime_error("probe");
    serial = serials.fetch_add(1) + 1;
    pattern = serial * 0x9E3779B97F4A7C15ull;
    owner = 0;
    mark = alive_mark;
    live.fetch_add(1);
    record('c');
  }
  ~probe() {
    EXPECT_EQ(mark, alive_mark) << "destroyed twice or never constructed";
    EXPECT_EQ(pattern, serial * 0x9E3779B97F4A7C15ull) << "object overwritten while handed out";
    mark = 0;
    live.fetch_sub(1);
    record('d');
  }
  void record(char what) {
    std::lock_guard<std::mutex> g(events_lock);
    if (events.size() < 64) events.emplace_back(what, serial);
  }
  static void reset() {
    live = 0;
    throw_next = 0;
    std::lock_guard<std::mutex> g(events_lock);
    events.clear();
  }

  uint64_t serial;
  uint64_t pattern;
  uint64_t owner;  // written by the stress test's threads
  uint32_t mark;
};
std::atomic<int> probe::live{0};
std::atomic<uint64_t> probe::serials{0};
std::atomic<int> probe::throw_next{0};
std::mutex probe::events_lock;
std::vector<std::pair<char, uint64_t>> probe::events;

class MempoolTest : public ::testing::Test {
 protected:
  void SetUp() override { probe::reset(); }
  void TearDown() override { EXPECT_EQ(probe::live.load(), 0); }
};

}  // namespace

TEST_F(MempoolTest, ReturnedObjectIsDestroyedBeforeItsSlotIsReused) {
  mempool<probe> pool;
  boost::shared_ptr<probe> first = pool.make_shared();
  ASSERT_TRUE(first);
  probe* slot = first.get();
  uint64_t first_serial = first->serial;
  first.reset();
  boost::shared_ptr<probe> second = pool.make_shared();
  ASSERT_TRUE(second);
  EXPECT_EQ(second.get(), slot);
  EXPECT_NE(second->serial, first_serial);  // a fresh object, not the old one
  const std::vector<std::pair<char, uint64_t>> expected = {
      {'c', first_serial}, {'d', first_serial}, {'c', second->serial}};
  EXPECT_EQ(probe::events, expected);
}

TEST_F(MempoolTest, MostRecentlyReturnedSlotIsHandedOutFirst) {
  mempool<probe> pool(4);
  std::vector<boost::shared_ptr<probe>> held;
  for (int i = 0; i < 10; ++i) held.push_back(pool.make_shared());
  std::vector<probe*> slots;
  for (int i : {7, 2, 9, 0}) {  // out of order: the free list is not kept by address
    slots.push_back(held[static_cast<size_t>(i)].get());
    held[static_cast<size_t>(i)].reset();
  }
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
    boost::shared_ptr<probe> again = pool.make_shared();
    EXPECT_EQ(again.get(), *it);
    held.push_back(again);
  }
}

TEST_F(MempoolTest, HandedOutAndReturnedCounts) {
  struct count_case {
    int made;
    int released;
  };
  for (count_case c : {count_case{0, 0}, count_case{1, 0}, count_case{1, 1}, count_case{5, 3},
                       count_case{100, 100}, count_case{1000, 1}}) {
    SCOPED_TRACE(std::to_string(c.made) + " made, " + std::to_string(c.released) + " released");
    mempool<probe> pool;
    std::vector<boost::shared_ptr<probe>> held;
    for (int i = 0; i < c.made; ++i) held.push_back(pool.make_shared());
    for (int i = 0; i < c.released; ++i) held[static_cast<size_t>(i)].reset();
    EXPECT_EQ(pool.get_handed_out(), static_cast<uint64_t>(c.made));
    EXPECT_EQ(pool.get_returned(), static_cast<uint64_t>(c.released));
    EXPECT_EQ(probe::live.load(), c.made - c.released);
    held.clear();
    EXPECT_EQ(pool.get_returned(), static_cast<uint64_t>(c.made));
  }
}

// Once the pool has grown to the working set, neither objects nor their
// shared-pointer control blocks take memory from the heap.
TEST_F(MempoolTest, WarmedPoolTakesNoHeapBlock) {
  mempool<probe> pool(8);
  std::vector<boost::shared_ptr<probe>> held;
  held.reserve(1000);
  for (int i = 0; i < 1000; ++i) held.push_back(pool.make_shared());
  held.clear();

  uint64_t before = heap_allocations.load();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 1000; ++i) held.push_back(pool.make_shared());
    std::shuffle(held.begin(), held.end(), std::mt19937(static_cast<unsigned>(round)));
    held.clear();
  }
  EXPECT_EQ(heap_allocations.load(), before);
}

TEST_F(MempoolTest, ConstructorFailureLeavesNoTrace) {
  mempool<probe> pool;
  boost::shared_ptr<probe> kept = pool.make_shared();

  probe::throw_next = 1;  // std::bad_alloc: an empty pointer
  EXPECT_FALSE(pool.make_shared());
  probe::throw_next = 2;  // anything else propagates
  EXPECT_THROW(pool.make_shared(), std::runtime_error);

  EXPECT_EQ(pool.get_handed_out(), 1u);
  EXPECT_EQ(pool.get_returned(), 0u);
  // The slots given back are handed out again.
  uint64_t before = heap_allocations.load();
  boost::shared_ptr<probe> next = pool.make_shared();
  ASSERT_TRUE(next);
  EXPECT_EQ(heap_allocations.load(), before);
}

// A weak pointer keeps the shared pointer's bookkeeping, not the object: the
// object is destroyed when the last shared holder goes, and its slot comes
// back (and counts as returned) when the weak pointer goes too.
TEST_F(MempoolTest, WeakPointerOutlivesTheObject) {
  mempool<probe> pool;
  boost::shared_ptr<probe> strong = pool.make_shared();
  probe* slot = strong.get();
  boost::weak_ptr<probe> weak = strong;
  strong.reset();
  EXPECT_EQ(probe::live.load(), 0);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(pool.get_returned(), 0u);
  boost::shared_ptr<probe> other = pool.make_shared();  // must not take the slot still in use
  EXPECT_NE(other.get(), slot);
  boost::weak_ptr<probe> other_weak = other;
  weak.reset();
  EXPECT_EQ(pool.get_returned(), 1u);
  EXPECT_FALSE(other_weak.expired());
  EXPECT_EQ(other_weak.lock().get(), other.get());
  boost::shared_ptr<probe> again = pool.make_shared();
  EXPECT_EQ(again.get(), slot);
}

// Objects still handed out when the pool goes are destroyed with it, each
// exactly once, after releases in random order across several blocks.
TEST_F(MempoolTest, TeardownDestroysWhatIsStillHandedOutExactlyOnce) {
  constexpr size_t total = 777;
  // Holders that are never destroyed: their objects and control blocks
  // belong to the pool, which frees them.
  union forgotten {
    forgotten() {}
    ~forgotten() {}
    boost::shared_ptr<probe> held[total];
  } keep;
  size_t kept = 0;
  {
    mempool<probe> pool(5);
    std::vector<boost::shared_ptr<probe>> made;
    for (size_t i = 0; i < total; ++i) made.push_back(pool.make_shared());
    std::shuffle(made.begin(), made.end(), std::mt19937(7));
    for (size_t i = 0; i < total; i += 3) new (&keep.held[kept++]) boost::shared_ptr<probe>(std::move(made[i]));
    made.clear();  // two thirds returned, in shuffled order
    EXPECT_EQ(probe::live.load(), static_cast<int>(kept));
    for (size_t i = 0; i < total / 5; ++i) {  // some returned slots handed out again
      new (&keep.held[kept++]) boost::shared_ptr<probe>(pool.make_shared());
      pool.make_shared();  // and given back at once
    }
    EXPECT_EQ(probe::live.load(), static_cast<int>(kept));
    EXPECT_EQ(pool.get_handed_out() - pool.get_returned(), kept);
  }
  EXPECT_EQ(probe::live.load(), 0);  // every object destroyed, each once (probe checks "once")
}

// Two threads allocating and releasing on one pool, including objects made
// on one thread and released on the other (as requests made on a host thread
// and dropped on a worker).
TEST_F(MempoolTest, TwoThreadStress) {
  mempool<probe> pool(16);
  constexpr int rounds = 200000;
  std::mutex queue_lock;
  std::deque<boost::shared_ptr<probe>> passed;  // from thread 0 to thread 1

  constexpr uint64_t in_queue = 3;

  // Each object handed out must be fresh, and keeps what its holder wrote
  // until the holder lets go: a slot handed to both threads at once shows
  // up as an owner overwritten by the other thread's constructor.
  auto work = [&](uint64_t me) {
    std::mt19937 rng(static_cast<unsigned>(me));
    std::vector<boost::shared_ptr<probe>> mine;
    for (int i = 0; i < rounds; ++i) {
      boost::shared_ptr<probe> p = pool.make_shared();
      ASSERT_TRUE(p);
      ASSERT_EQ(p->owner, 0u);
      ASSERT_EQ(p->mark, probe::alive_mark);
      if (me == 1 && i % 4 == 0) {
        p->owner = in_queue;
        std::lock_guard<std::mutex> g(queue_lock);
        passed.push_back(std::move(p));
      } else if (mine.size() < 64) {
        p->owner = me;
        mine.push_back(std::move(p));
      }
      if (me == 2 && i % 3 == 0) {  // released here, made on the other thread
        boost::shared_ptr<probe> from_other;
        {
          std::lock_guard<std::mutex> g(queue_lock);
          if (!passed.empty()) {
            from_other = std::move(passed.front());
            passed.pop_front();
          }
        }
        if (from_other) {
          EXPECT_EQ(from_other->owner, in_queue);
        }
      }
      if (!mine.empty() && rng() % 2) {
        size_t at = rng() % mine.size();
        EXPECT_EQ(mine[at]->owner, me);
        mine[at] = std::move(mine.back());
        mine.pop_back();
      }
    }
    for (auto& q : mine) EXPECT_EQ(q->owner, me);
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  passed.clear();
  EXPECT_EQ(pool.get_handed_out(), 2u * rounds);
  EXPECT_EQ(pool.get_returned(), 2u * rounds);
}
