// The object pools: slot reuse, counts, no heap block once warmed up,
// constructor failures, weak pointers, teardown with objects still handed
// out, threads allocating and releasing at once, and the per-thread slot
// caches: release on another thread than the allocating one, threads exiting
// while the pool lives, a pool destroyed while other threads still cache its
// slots, and more pools than a thread caches for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/weak_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mempool.h"

using moxfs::moxfs_mem::mempool;
using moxfs::moxfs_mem::mempool_cache;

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

// On one thread, the slot most recently returned is handed out first.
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

namespace {

// A one-shot signal between two threads.
class latch {
 public:
  void open() {
    std::lock_guard<std::mutex> g(m);
    opened = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [this] { return opened; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
};

}  // namespace

// Objects made on one thread and released on others (requests made on a
// host thread and dropped on workers): the slots find their way back to the
// allocating thread through the shared list, so the pool stays bounded, and
// the counts are exact once the threads are joined.
TEST_F(MempoolTest, ReleaseOnOtherThreadsComesBackToTheAllocatingThread) {
  mempool<probe> pool(16);
  constexpr int objects = 100000;
  constexpr size_t in_flight = 48;  // at most this many queued at once
  constexpr int releasers = 2;
  std::mutex queue_lock;
  std::condition_variable queue_changed;
  std::deque<boost::shared_ptr<probe>> queue;
  bool done = false;

  auto release_from_queue = [&] {
    for (;;) {
      boost::shared_ptr<probe> p;
      {
        std::unique_lock<std::mutex> g(queue_lock);
        queue_changed.wait(g, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        p = std::move(queue.front());
        queue.pop_front();
        queue_changed.notify_all();
      }
      EXPECT_EQ(p->owner, 1u);
      EXPECT_EQ(p->mark, probe::alive_mark);
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < releasers; ++i) workers.emplace_back(release_from_queue);

  std::set<probe*> slots_seen;
  for (int i = 0; i < objects; ++i) {
    boost::shared_ptr<probe> p = pool.make_shared();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->owner, 0u);
    p->owner = 1;
    slots_seen.insert(p.get());
    std::unique_lock<std::mutex> g(queue_lock);
    queue_changed.wait(g, [&] { return queue.size() < in_flight; });
    queue.push_back(std::move(p));
    queue_changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(queue_lock);
    done = true;
    queue_changed.notify_all();
  }
  for (auto& w : workers) w.join();

  EXPECT_EQ(pool.get_handed_out(), static_cast<uint64_t>(objects));
  EXPECT_EQ(pool.get_returned(), static_cast<uint64_t>(objects));
  // Queued objects, plus a full cache on every thread, plus the batches
  // moving through the shared list: far below the objects made.
  const size_t bound = in_flight + (releasers + 1) * mempool_cache::capacity + 2 * mempool_cache::batch;
  EXPECT_LE(slots_seen.size(), 2 * bound);
}

// Threads that exit while the pool lives give their cached slots back: the
// pool hands them out again without growing, and counts every one of them.
TEST_F(MempoolTest, ThreadExitGivesCachedSlotsBack) {
  mempool<probe> pool(8);
  constexpr int threads = 6;
  constexpr int per_thread = 40;  // fewer than a cache holds: all stay cached
  std::mutex m;
  std::condition_variable all_made;
  int made = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<boost::shared_ptr<probe>> held;
      for (int i = 0; i < per_thread; ++i) held.push_back(pool.make_shared());
      for (auto& p : held) EXPECT_TRUE(p);
      // All threads hold their objects at once, so the pool has grown to
      // hold them all.
      std::unique_lock<std::mutex> g(m);
      ++made;
      all_made.notify_all();
      all_made.wait(g, [&] { return made == threads; });
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(pool.get_handed_out(), static_cast<uint64_t>(threads * per_thread));
  EXPECT_EQ(pool.get_returned(), static_cast<uint64_t>(threads * per_thread));

  // Every slot the exited threads cached is free again here.
  std::vector<boost::shared_ptr<probe>> again;
  again.reserve(threads * per_thread);
  uint64_t before = heap_allocations.load();
  for (int i = 0; i < threads * per_thread; ++i) {
    again.push_back(pool.make_shared());
    ASSERT_TRUE(again.back());
  }
  EXPECT_EQ(heap_allocations.load(), before);
  again.clear();
  EXPECT_EQ(pool.get_handed_out() - pool.get_returned(), 0u);
}

// An object released by a thread-local holder after the thread's caches
// went back to their pools goes straight to the pool's shared list.
TEST_F(MempoolTest, ReleaseDuringThreadExitAfterTheCachesWentBack) {
  mempool<probe> pool;
  std::thread([&pool] {
    // Built before the thread's first pool call, so destroyed after the
    // thread has given its caches back.
    static thread_local boost::shared_ptr<probe> late;
    late = pool.make_shared();
    ASSERT_TRUE(late);
    boost::shared_ptr<probe> cached = pool.make_shared();
  }).join();
  EXPECT_EQ(pool.get_handed_out(), 2u);
  EXPECT_EQ(pool.get_returned(), 2u);
  EXPECT_EQ(probe::live.load(), 0);
}

// A pool destroyed while another (still running) thread caches its free
// slots: the pool takes them back (no leak, nothing touched after it is
// gone), and a new pool built at the same address is not mistaken for it by
// that thread's caches.
TEST_F(MempoolTest, PoolDestroyedWhileAnotherThreadCachesItsSlots) {
  alignas(mempool<probe>) unsigned char room[sizeof(mempool<probe>)];
  auto* first = ::new (static_cast<void*>(room)) mempool<probe>(8);
  latch released, first_gone, second_used;
  std::thread other([&] {
    std::vector<boost::shared_ptr<probe>> held;
    for (int i = 0; i < 50; ++i) held.push_back(first->make_shared());
    held.clear();  // the slots stay in this thread's cache of `first`
    released.open();
    first_gone.wait();
    // `room` now holds a new pool: this thread's old cache must not serve it.
    auto* second = reinterpret_cast<mempool<probe>*>(room);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 50; ++i) {
        held.push_back(second->make_shared());
        if (!held.back()) {
          ADD_FAILURE() << "no object";
          held.pop_back();
          continue;
        }
        EXPECT_EQ(held.back()->mark, probe::alive_mark);
        EXPECT_EQ(held.back()->owner, 0u);
        held.back()->owner = 2;
      }
      held.clear();
    }
    second_used.open();
  });
  released.wait();
  EXPECT_EQ(first->get_handed_out(), 50u);
  EXPECT_EQ(first->get_returned(), 50u);
  first->~mempool();
  auto* second = ::new (static_cast<void*>(room)) mempool<probe>(8);
  first_gone.open();
  second_used.wait();
  other.join();  // its exit gives its cache of `second` back
  EXPECT_EQ(second->get_handed_out(), 150u);
  EXPECT_EQ(second->get_returned(), 150u);
  // The second pool's slots, taken back from the exited thread, serve this one.
  boost::shared_ptr<probe> here = second->make_shared();
  ASSERT_TRUE(here);
  here.reset();
  EXPECT_EQ(second->get_handed_out() - second->get_returned(), 0u);
  second->~mempool();
  EXPECT_EQ(probe::live.load(), 0);
}

// One thread using more pools at once than it keeps caches for: the pools
// beyond its caches work through their shared lists, each pool's counts stay
// its own, and caches freed by destroyed pools serve new ones.
TEST_F(MempoolTest, MorePoolsThanOneThreadCaches) {
  constexpr size_t pools = mempool_cache::caches_per_thread + 4;
  std::vector<std::unique_ptr<mempool<probe>>> all;
  for (size_t i = 0; i < pools; ++i) all.push_back(std::make_unique<mempool<probe>>(4));
  for (int round = 0; round < 3; ++round) {
    std::vector<boost::shared_ptr<probe>> held;
    for (size_t i = 0; i < pools; ++i)
      for (size_t k = 0; k <= i; ++k) {
        held.push_back(all[i]->make_shared());
        ASSERT_TRUE(held.back());
      }
    std::shuffle(held.begin(), held.end(), std::mt19937(static_cast<unsigned>(round)));
  }
  for (size_t i = 0; i < pools; ++i) {
    SCOPED_TRACE("pool " + std::to_string(i));
    EXPECT_EQ(all[i]->get_handed_out(), 3 * (i + 1));
    EXPECT_EQ(all[i]->get_returned(), 3 * (i + 1));
  }
  // A slot reused on a pool beyond the thread's caches is the one just freed.
  boost::shared_ptr<probe> a = all.back()->make_shared();
  probe* slot = a.get();
  a.reset();
  EXPECT_EQ(all.back()->make_shared().get(), slot);

  all.clear();
  for (size_t i = 0; i < pools; ++i) all.push_back(std::make_unique<mempool<probe>>(4));
  for (size_t i = 0; i < pools; ++i) {
    boost::shared_ptr<probe> p = all[i]->make_shared();
    ASSERT_TRUE(p);
    p.reset();
    EXPECT_EQ(all[i]->get_handed_out(), 1u);
    EXPECT_EQ(all[i]->get_returned(), 1u);
  }
}

// Several threads allocating and releasing on shared pools and passing
// objects among themselves while others read the counts, and pools made
// and destroyed meanwhile; at the end every count is exact.
TEST_F(MempoolTest, ManyThreadsManyPoolsCountsExact) {
  constexpr int threads = 4;
  constexpr int rounds = 20000;
  mempool<probe> shared_a(8), shared_b(8);
  std::mutex swap_lock;
  std::vector<boost::shared_ptr<probe>> swap_area(8);
  std::atomic<bool> stop_reading{false};
  std::atomic<uint64_t> sink{0};
  std::thread reader([&] {  // counts read while they move: only their races matter here
    while (!stop_reading.load()) sink += shared_a.get_handed_out() + shared_b.get_returned();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 11));
      std::vector<boost::shared_ptr<probe>> mine;
      mempool<probe> own(4);  // a pool of this thread, gone before it exits
      for (int i = 0; i < rounds; ++i) {
        mempool<probe>& pool = (rng() % 2) ? shared_a : shared_b;
        boost::shared_ptr<probe> p = pool.make_shared();
        ASSERT_TRUE(p);
        ASSERT_EQ(p->owner, 0u);
        p->owner = static_cast<uint64_t>(t + 1);
        if (i % 5 == 0) {  // hand it to whichever thread takes the swap spot next
          std::lock_guard<std::mutex> g(swap_lock);
          std::swap(swap_area[rng() % swap_area.size()], p);
        } else if (mine.size() < 100) {
          mine.push_back(std::move(p));
        }
        if (!mine.empty() && rng() % 2) {
          mine[rng() % mine.size()] = std::move(mine.back());
          mine.pop_back();
        }
        if (i % 7 == 0) own.make_shared();
      }
      mine.clear();
      EXPECT_EQ(own.get_handed_out(), own.get_returned());
    });
  }
  for (auto& w : workers) w.join();
  swap_area.clear();
  stop_reading = true;
  reader.join();
  EXPECT_EQ(shared_a.get_handed_out() + shared_b.get_handed_out(), static_cast<uint64_t>(threads) * rounds);
  EXPECT_EQ(shared_a.get_handed_out(), shared_a.get_returned());
  EXPECT_EQ(shared_b.get_handed_out(), shared_b.get_returned());
}
