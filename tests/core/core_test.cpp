#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "moxfs_exception.h"
#include "moxfs_status.h"
#include "mtmap.h"
#include "spinlock.h"

namespace moxfs {
namespace moxfs_core {
// Builds the state of a lock whose pthread_spin_init failed, which a real
// pthread_spin_init on Linux never produces.
class spinlock_test_access {
 public:
  static void break_lock(spinlock& s, int err) {
    pthread_spin_destroy(&s.lock_word);
    s.initialized = false;
    s.init_error = err;
  }
};
}  // namespace moxfs_core
}  // namespace moxfs

using namespace moxfs;
using namespace moxfs::moxfs_core;

TEST(Status, ComparisonWithOk) {
  EXPECT_TRUE(success == ok);
  EXPECT_TRUE(std::error_code() == ok);  // value 0 in the system category
  EXPECT_FALSE(generic_error(22) == ok);
  EXPECT_EQ(generic_error(22).category(), std::generic_category());
  EXPECT_EQ(generic_error(22).value(), 22);
}

TEST(Exception, WhatIsStrerrorOfValue) {
  moxfs_exception e(generic_error(ENOMEM));
  EXPECT_STREQ(e.what(), strerror(ENOMEM));
  moxfs_exception s(std::error_code(EINVAL, std::system_category()));
  EXPECT_STREQ(s.what(), strerror(EINVAL));
}

TEST(Spinlock, LockUnlock) {
  spinlock s;
  EXPECT_TRUE(s.is_initialized());
  EXPECT_EQ(s.lock(), success);
  EXPECT_EQ(s.unlock(), success);
}

TEST(Spinlock, FailedInitAnswersEveryCallWithoutBlocking) {
  spinlock s;
  spinlock_test_access::break_lock(s, EAGAIN);
  EXPECT_EQ(s.lock(), generic_error(EAGAIN));
  EXPECT_EQ(s.lock(), generic_error(EAGAIN));  // would spin forever if it had locked
  EXPECT_EQ(s.unlock(), generic_error(EAGAIN));
  EXPECT_THROW({ spinlock_handle h(s); }, moxfs_exception);
}

TEST(Mtmap, InsertExtractEraseIncrement) {
  mtmap<std::string, unsigned long> m;
  EXPECT_TRUE(m.insert("a", 1));
  EXPECT_FALSE(m.insert("a", 2));
  unsigned long v = 99;
  EXPECT_TRUE(m.extract("a", v));
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(m.extract("a", v));  // the entry stays

  v = 99;
  EXPECT_FALSE(m.extract("absent", v));
  EXPECT_EQ(v, 99u);

  EXPECT_FALSE(m.atomic_increment("absent", 1));
  EXPECT_FALSE(m.extract("absent", v));
  EXPECT_TRUE(m.atomic_increment("a", 5));
  EXPECT_TRUE(m.extract("a", v));
  EXPECT_EQ(v, 6u);

  m.erase("absent");
  EXPECT_EQ(m.size(), 1u);
  m.erase("a");
  EXPECT_FALSE(m.extract("a", v));
}

TEST(Mtmap, TwoThreadStress) {
  mtmap<unsigned long, unsigned long> m;
  const unsigned long n = 200000;
  m.insert(0, 0);
  auto worker = [&](unsigned long base) {
    for (unsigned long i = 1; i <= n; ++i) {
      m.atomic_increment(0, 1);
      m.insert(base + i, i);
      unsigned long v = 0;
      EXPECT_TRUE(m.extract(base + i, v));
      EXPECT_EQ(v, i);
      if (i % 2) m.erase(base + i);
    }
  };
  std::thread a(worker, 0), b(worker, 10 * n);
  a.join();
  b.join();
  unsigned long count = 0;
  EXPECT_TRUE(m.extract(0, count));
  EXPECT_EQ(count, 2 * n);
  EXPECT_EQ(m.size(), 1 + n);  // the even keys of both threads stay
}

namespace {
// A value whose destruction reads the map it was in: a destructor run while
// the map's lock is held would spin on that lock for ever.
struct reads_map_when_destroyed {
  mtmap<int, std::shared_ptr<reads_map_when_destroyed>>* map = nullptr;
  size_t* seen = nullptr;
  ~reads_map_when_destroyed() {
    if (map) *seen = map->size();
  }
};
}  // namespace

TEST(Mtmap, ValuesAreReleasedOutsideTheLock) {
  typedef mtmap<int, std::shared_ptr<reads_map_when_destroyed>> map_type;
  // Each case drops the map's last reference to a value: erased, or refused
  // by insert because the key is taken.
  const struct {
    const char* name;
    void (*drop)(map_type&, std::shared_ptr<reads_map_when_destroyed>);
    size_t size_seen;
  } cases[] = {
      {"erase", [](map_type& m, std::shared_ptr<reads_map_when_destroyed> v) {
         m.insert(1, std::move(v));
         m.erase(1);
       }, 0},
      {"refused insert", [](map_type& m, std::shared_ptr<reads_map_when_destroyed> v) {
         m.insert(1, std::make_shared<reads_map_when_destroyed>());
         m.insert(1, std::move(v));
       }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    map_type m;
    size_t seen = 99;
    auto value = std::make_shared<reads_map_when_destroyed>();
    value->map = &m;
    value->seen = &seen;
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    std::thread t([&, value]() mutable {
      c.drop(m, std::move(value));
      finished.set_value();
    });
    value.reset();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "a value was destroyed while the map's lock was held";
      std::_Exit(1);  // the thread spins for ever; do not hang the run
    }
    t.join();
    EXPECT_EQ(seen, c.size_seen);
  }
}
