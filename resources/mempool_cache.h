// Per-thread caches of free slots in front of the object pools (mempool).
//
// Each thread keeps, for each of up to `caches_per_thread` pools it touches,
// a bounded stack of that pool's free slots. A thread that releases an
// object pushes its slot there and a thread that allocates pops from there,
// so the common path (a thread releasing and re-allocating) takes no lock.
// The pool's lock is taken once per `batch` slots when a cache runs empty or
// full, and when a cache is set up or taken down.
//
// Ownership of slots: a slot in a cache stays memory of its pool. Every
// cache is linked into its pool's list while both live, and is handed back
// whole to the pool (its slots into the pool's shared free list, its counts
// into the pool's own) when either goes first:
// - the thread exits: its exit guard gives every cache back to its pool;
// - the pool is destroyed: it takes back the caches of every thread and
//   marks them orphaned; their owners later reuse them for other pools.
// Caches are told apart by a pool id that no other pool in the process ever
// gets, so a pool built at the address of a destroyed one finds none of the
// old pool's caches.
//
// Threads and locks:
// - `registry_lock()` (one per process) guards every cache's `owner`, `prev`
//   and `next` and every pool's list of caches. Taken when a thread sets up
//   a cache, when a thread exits, when a pool is destroyed, and when a pool's
//   counts are read.
// - A pool's own lock guards its shared free list and its own counts. It is
//   taken after registry_lock() when both are held.
// - A cache's `ids` entry, `count` and `slots` are used by its owning thread
//   only, without a lock, except that absorb() reads and clears them under
//   registry_lock(); that happens at the owner's exit, or at the pool's
//   destruction, which every call on the pool happens before (the pool must
//   outlive what it handed out).
// - `handed_out` and `returned` are written by the owning thread only, as a
//   plain load and a release store (no read-modify-write: the thread is
//   their only writer), and read by any thread under registry_lock() with
//   acquire.
#ifndef MOXFS_RESOURCES_MEMPOOL_CACHE_H
#define MOXFS_RESOURCES_MEMPOOL_CACHE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace moxfs {
namespace moxfs_mem {

class mempool_cache {
 public:
  // Slots one cache holds at most; when it is full, `batch` of them (the
  // least recently returned) go back to the pool's shared list.
  static constexpr std::size_t capacity = 64;
  // Slots taken from the shared list when a cache runs empty, and given back
  // when it runs full.
  static constexpr std::size_t batch = 32;
  // Pools one thread caches for at once; a thread that uses more pools at
  // once takes the pool's lock for each further pool's objects.
  static constexpr std::size_t caches_per_thread = 8;

  class depot;

  // One thread's cache of one pool's free slots.
  struct entry {
    std::size_t count;           // slots[0, count) are free slots; owning thread
    void* slots[capacity];       // owning thread; the last is the next handed out
    std::atomic<uint64_t> handed_out;  // objects handed out through this cache
    std::atomic<uint64_t> returned;    // slots given back into this cache
    depot* owner;                // pool of the slots, null when unused or orphaned; registry_lock()
    entry* prev;                 // neighbours in owner's list; registry_lock()
    entry* next;
  };

  // The pool's side: mempool<T> implements it.
  class depot {
   public:
    depot(const depot&) = delete;
    depot& operator=(const depot&) = delete;

    // Takes every slot of `cache` into the shared free list and adds its
    // counts to the pool's own, leaving the cache empty with zero counts.
    // Called under registry_lock(); takes the pool's own lock.
    void absorb(entry& cache) { absorb_fn(*this, cache); }

   protected:
    // `absorb`: the pool's absorb (a plain function: the pools are not
    // polymorphic).
    explicit depot(void (*absorb)(depot&, entry&)) : absorb_fn(absorb) {}
    // Takes back every thread's cache of this pool and orphans it. The pool
    // calls it first thing in its destructor.
    void take_back_caches() {
      std::lock_guard<std::mutex> hold(registry_lock());
      while (entry* e = caches) {
        absorb(*e);
        caches = e->next;
        e->owner = nullptr;
        e->prev = e->next = nullptr;
      }
    }
    // Calls `visit` on every cache of this pool. The caller holds
    // registry_lock().
    template <typename Visit>
    void for_each_cache(Visit visit) const {
      for (const entry* e = caches; e != nullptr; e = e->next) visit(*e);
    }
    ~depot() = default;

   private:
    friend class mempool_cache;
    void (*const absorb_fn)(depot&, entry&);
    entry* caches = nullptr;  // this pool's caches, all threads; registry_lock()
  };

  // A process-wide id for a new pool: never 0, never given twice.
  static uint64_t next_pool_id() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // The calling thread's cache of the pool `id`, or null when it has none.
  static entry* find(uint64_t id) {
    thread_table& t = table;
    for (std::size_t i = 0; i < caches_per_thread; ++i)
      if (t.ids[i] == id) return &t.entries[i];
    return nullptr;
  }

  // Sets up the calling thread's cache of `pool` (whose id is `id`), or
  // returns null when the thread has no cache left (it already caches for
  // `caches_per_thread` live pools) or is exiting.
  [[gnu::noinline]] static entry* enroll(depot* pool, uint64_t id) {
    thread_table& t = table;
    if (t.state == exited) return nullptr;
    if (t.state == fresh) {
      arm_exit_guard();
      t.state = armed;
    }
    std::lock_guard<std::mutex> hold(registry_lock());
    for (std::size_t i = 0; i < caches_per_thread; ++i) {
      entry& e = t.entries[i];
      if (e.owner != nullptr) continue;
      // Unused, or orphaned by its pool's destruction (which emptied it).
      t.ids[i] = id;
      e.count = 0;
      e.handed_out.store(0, std::memory_order_relaxed);
      e.returned.store(0, std::memory_order_relaxed);
      e.owner = pool;
      e.prev = nullptr;
      e.next = pool->caches;
      if (pool->caches != nullptr) pool->caches->prev = &e;
      pool->caches = &e;
      return &e;
    }
    return nullptr;
  }

  // Adds 1 to a count only the calling thread writes. A release store (a
  // plain store on x86-64): a thread that reads the new count with acquire
  // also sees what the owner did to the cache before, so one that waits for
  // every object to come back may then destroy the pool.
  static void bump(std::atomic<uint64_t>& n) {
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  static std::mutex& registry_lock() {
    static std::mutex lock;
    return lock;
  }

 private:
  enum thread_state : unsigned char { fresh = 0, armed = 1, exited = 2 };

  // Zero-initialised, trivially destructible: reaching it costs no guard.
  struct thread_table {
    uint64_t ids[caches_per_thread];  // pool id of each entry, 0 when never used
    thread_state state;
    entry entries[caches_per_thread];
  };

  // Gives every cache of the exiting thread back to its pool.
  struct exit_guard {
    exit_guard() = default;
    exit_guard(const exit_guard&) = delete;
    exit_guard& operator=(const exit_guard&) = delete;
    ~exit_guard() {
      thread_table& t = table;
      t.state = exited;  // slots released later on this thread bypass the caches
      std::lock_guard<std::mutex> hold(registry_lock());
      for (std::size_t i = 0; i < caches_per_thread; ++i) {
        entry& e = t.entries[i];
        if (e.owner == nullptr) continue;
        depot* pool = e.owner;
        pool->absorb(e);
        if (e.prev != nullptr) e.prev->next = e.next;
        else pool->caches = e.next;
        if (e.next != nullptr) e.next->prev = e.prev;
        e.owner = nullptr;
        e.prev = e.next = nullptr;
        t.ids[i] = 0;
      }
    }
  };

  static void arm_exit_guard() {
    static thread_local exit_guard guard;
    (void)guard;
  }

  static inline thread_local thread_table table;
};

}  // namespace moxfs_mem
}  // namespace moxfs

#endif
