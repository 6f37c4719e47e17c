// A pool of reusable objects of one type (requests, files), handed out by
// shared pointer and taken back when the last holder lets go.
//
// Contract:
// - make_shared() default-constructs a T in a free slot (the pool grows by a
//   block when none is free) and returns it with a deleter that gives the
//   object back to this pool. Once the pool has grown to its working set,
//   neither the object nor its shared-pointer control block takes memory from
//   the heap: both come from slots of this pool.
// - A returned object is destroyed before its slot is handed out again. On
//   one thread, the slot that thread most recently returned is the next one
//   it is handed (slots returned on one thread and allocated on another reach
//   the other thread through the pool's shared free list).
// - Allocation and release cost O(1) whatever the number of objects handed
//   out or free. Each thread keeps a bounded cache of free slots per pool
//   (mempool_cache.h): a release pushes the slot there and an allocation
//   pops from there, without a lock. A cache that runs empty takes a batch of
//   slots from the shared free list, one that runs full gives the older half
//   back, each under the pool's lock. Slots go back to the front of the
//   shared list instead of to their address-ordered place (which
//   boost::object_pool::destroy would walk the free list to find).
// - get_handed_out() and get_returned() are exact once every make_shared and
//   every release they should count happens before the call (e.g. the
//   threads that released were joined); while objects move on other threads
//   they are a recent value.
// - The pool must outlive every object it handed out, and every release
//   must happen before its destructor starts. When it is destroyed, it takes
//   back the free slots cached by every thread, and objects still handed out
//   are destroyed with it (their holders are then left with dangling
//   pointers: release everything first).
//
// Threads: make_shared() and the release of objects may run on any threads at
// once; a thread's caches are its own, `lock` guards the shared free list and
// the pool's own counts, and mempool_cache's registry lock guards the list of
// caches. No constructor or destructor of T runs under a lock, so T may take
// locks or call out (also into this pool).
#ifndef MOXFS_RESOURCES_MEMPOOL_H
#define MOXFS_RESOURCES_MEMPOOL_H

#include <boost/pool/object_pool.hpp>
#include <boost/pool/pool.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "mempool_cache.h"

namespace moxfs {
namespace moxfs_mem {

namespace mempool_detail {

// boost::object_pool whose slots are given back in O(1).
//
// object_pool keeps its free list sorted by address so that its destructor
// can tell free slots from live ones in one pass; its destroy() pays for that
// with a walk of the free list. Here slots go back unordered to the head of
// the list, and the order is restored once, when the pool is destroyed,
// before object_pool's destructor makes its pass.
template <typename T>
class unordered_object_pool : public boost::object_pool<T, boost::default_user_allocator_new_delete> {
  using base = boost::object_pool<T, boost::default_user_allocator_new_delete>;

 public:
  using size_type = typename base::size_type;

  unordered_object_pool(size_type next_size, size_type max_size) : base(next_size, max_size) {}
  ~unordered_object_pool() { sort_free_list(); }

  // Raw memory for one T, or null when the heap gives no block. The head of
  // the free list when it is not empty (O(1)); otherwise a new block.
  T* take_slot() { return (base::malloc)(); }
  // Gives back a slot from take_slot() whose object is already destroyed.
  void give_slot(T* slot) { (this->store().free)(slot); }
  // Whether take_slot() can answer without taking a new block.
  bool has_free_slot() const { return this->first != nullptr; }

 private:
  // Sorts the free list by address (in-place merge sort, no allocation).
  void sort_free_list() {
    void* head = this->first;
    size_type length = 0;
    for (void* p = head; p != nullptr; p = base::nextof(p)) ++length;
    for (size_type width = 1; width < length; width *= 2) {
      void* merged = nullptr;
      void** tail = &merged;
      void* rest = head;
      while (rest != nullptr) {
        void* left = rest;
        void* right = split_after(left, width);
        rest = split_after(right, width);
        while (left != nullptr && right != nullptr) {
          void** from = std::less<void*>()(right, left) ? &right : &left;
          *tail = *from;
          tail = &base::nextof(*from);
          *from = base::nextof(*from);
        }
        *tail = (left != nullptr) ? left : right;
        while (*tail != nullptr) tail = &base::nextof(*tail);
      }
      head = merged;
    }
    this->first = head;
  }

  // Cuts the list after `count` nodes and returns the remainder.
  static void* split_after(void* node, size_type count) {
    for (size_type i = 1; node != nullptr && i < count; ++i) node = base::nextof(node);
    if (node == nullptr) return nullptr;
    void* rest = base::nextof(node);
    base::nextof(node) = nullptr;
    return rest;
  }
};

}  // namespace mempool_detail

template <typename T>
class mempool : private mempool_cache::depot {
  static_assert(alignof(T) <= alignof(std::max_align_t), "pool slots are aligned for std::max_align_t only");

 public:
  using size_type = std::size_t;

  // `next_size`: objects in the first block the pool takes from the heap;
  // each further block doubles, up to `max_size` objects (0: no limit).
  explicit mempool(size_type next_size = 32, size_type max_size = 0)
      : depot(&mempool::absorb), id(mempool_cache::next_pool_id()), slots(next_size, max_size) {}
  // Takes back every thread's cached slots, then destroys the objects still
  // handed out (see the contract) and frees the blocks.
  ~mempool() { take_back_caches(); }
  mempool(const mempool&) = delete;
  mempool& operator=(const mempool&) = delete;

  // A new default-constructed T, or an empty pointer when no memory could be
  // had (also when T's constructor throws std::bad_alloc). Other exceptions
  // of T's constructor propagate; the slot is given back first.
  boost::shared_ptr<T> make_shared();

  // The deleter of make_shared's pointers: destroys the object. Its slot
  // comes back to the pool (and counts as returned) when the pointer's
  // bookkeeping goes, at once unless weak pointers to the object remain.
  // Not for direct use.
  void destroy(T* object);

  // Objects handed out, and slots given back, since construction: the
  // pool's own counts plus those of every thread's cache.
  uint64_t get_handed_out() const {
    return sum_counts([](const mempool_cache::entry& e) { return e.handed_out.load(std::memory_order_acquire); },
                      &mempool::handed_out);
  }
  uint64_t get_returned() const {
    return sum_counts([](const mempool_cache::entry& e) { return e.returned.load(std::memory_order_acquire); },
                      &mempool::returned);
  }
  // Objects handed out and not yet back. The returns are read first: every
  // return counted there was handed out before, so the difference never
  // wraps below zero while objects move on other threads.
  uint64_t get_outstanding() const {
    uint64_t back = get_returned();
    return get_handed_out() - back;
  }

 private:
  // Room for boost's control block of a pointer with `releaser` and
  // `control_allocator` (48 bytes on x86-64).
  static constexpr size_type control_block_bytes = 64;

  // One object and the control block of the shared pointer that holds it:
  // both come and go together.
  struct slot {
    alignas(T) unsigned char object[sizeof(T)];  // first: a T* converts to its slot*
    bool alive = false;                          // a T lives in `object`
    alignas(std::max_align_t) unsigned char control[control_block_bytes];

    T* get() { return reinterpret_cast<T*>(object); }
    // Runs for slots still handed out when the pool goes (see the contract).
    ~slot() {
      if (alive) get()->~T();
    }
  };

  struct releaser {
    mempool* pool;
    void operator()(T* object) const { pool->destroy(object); }
  };

  // Allocator of the control block: hands out the slot's control area and,
  // when the control block goes, gives the whole slot back.
  template <typename U>
  struct control_allocator {
    using value_type = U;
    mempool* pool;
    slot* home;

    control_allocator(mempool* p, slot* s) : pool(p), home(s) {}
    template <typename V>
    control_allocator(const control_allocator<V>& other) : pool(other.pool), home(other.home) {}

    U* allocate(std::size_t n) {
      static_assert(sizeof(U) <= control_block_bytes, "control block larger than its room in the slot");
      static_assert(alignof(U) <= alignof(std::max_align_t), "control block over-aligned");
      if (n != 1) throw std::bad_alloc();
      return reinterpret_cast<U*>(home->control);
    }
    void deallocate(U*, std::size_t) { pool->give_slot(home); }

    template <typename V>
    bool operator==(const control_allocator<V>& other) const {
      return pool == other.pool;
    }
    template <typename V>
    bool operator!=(const control_allocator<V>& other) const {
      return pool != other.pool;
    }
  };

  // The calling thread's cache of this pool, set up on first use; null when
  // the thread has none to spare (then the shared list is used directly).
  mempool_cache::entry* cache() {
    mempool_cache::entry* c = mempool_cache::find(id);
    return c != nullptr ? c : mempool_cache::enroll(this, id);
  }

  // A free slot (raw memory) for the calling thread, or null when the heap
  // gives no block. `c`: the thread's cache, or null.
  void* take_slot(mempool_cache::entry* c) {
    if (c == nullptr) return take_shared_slot();
    if (c->count == 0) refill(*c);
    return c->count != 0 ? c->slots[--c->count] : nullptr;
  }
  [[gnu::noinline]] void* take_shared_slot() {
    std::lock_guard<std::mutex> hold(lock);
    return slots.take_slot();
  }

  // Puts a slot whose object is gone back into `c`, or into the shared list
  // when `c` is null.
  void put_slot(mempool_cache::entry* c, slot* s) {
    if (c == nullptr) return put_shared_slot(s);
    if (c->count == mempool_cache::capacity) spill(*c);
    c->slots[c->count++] = s;
  }
  [[gnu::noinline]] void put_shared_slot(slot* s) {
    std::lock_guard<std::mutex> hold(lock);
    slots.give_slot(s);
  }
  // Adds 1 to a count of the pool's own (objects that went without a cache).
  [[gnu::noinline]] void count_shared(uint64_t& n) {
    std::lock_guard<std::mutex> hold(lock);
    ++n;
  }

  // Moves up to a batch of slots from the shared list into the empty cache
  // `c`, taking a new block only when the shared list is empty.
  [[gnu::noinline]] void refill(mempool_cache::entry& c) {
    std::lock_guard<std::mutex> hold(lock);
    while (c.count < mempool_cache::batch) {
      if (c.count != 0 && !slots.has_free_slot()) break;
      void* raw = slots.take_slot();
      if (raw == nullptr) break;
      c.slots[c.count++] = raw;
    }
  }

  // Gives the older half of the full cache `c` to the shared list.
  [[gnu::noinline]] void spill(mempool_cache::entry& c) {
    {
      std::lock_guard<std::mutex> hold(lock);
      for (size_type i = 0; i < mempool_cache::batch; ++i) slots.give_slot(static_cast<slot*>(c.slots[i]));
    }
    c.count -= mempool_cache::batch;
    std::memmove(c.slots, c.slots + mempool_cache::batch, c.count * sizeof(void*));
  }

  // See mempool_cache::depot::absorb.
  static void absorb(depot& pool, mempool_cache::entry& c) { static_cast<mempool&>(pool).absorb(c); }
  void absorb(mempool_cache::entry& c) {
    std::lock_guard<std::mutex> hold(lock);
    for (size_type i = 0; i < c.count; ++i) slots.give_slot(static_cast<slot*>(c.slots[i]));
    c.count = 0;
    handed_out += c.handed_out.load(std::memory_order_relaxed);
    returned += c.returned.load(std::memory_order_relaxed);
    c.handed_out.store(0, std::memory_order_relaxed);
    c.returned.store(0, std::memory_order_relaxed);
  }

  // Gives back the slot of an object whose control block is gone.
  void give_slot(slot* s) {
    s->~slot();
    mempool_cache::entry* c = cache();
    put_slot(c, s);
    if (c != nullptr) mempool_cache::bump(c->returned);
    else count_shared(returned);
  }

  // The pool's own count (the member `own`) plus `cache_count` of every
  // cache. Under the registry lock no cache is absorbed (and counted twice)
  // or set up meanwhile.
  template <typename CacheCount>
  uint64_t sum_counts(CacheCount cache_count, uint64_t mempool::*own) const {
    std::lock_guard<std::mutex> registry(mempool_cache::registry_lock());
    uint64_t total = 0;
    for_each_cache([&](const mempool_cache::entry& e) { total += cache_count(e); });
    std::lock_guard<std::mutex> hold(lock);
    return total + this->*own;
  }

  const uint64_t id;  // this pool's key in the threads' caches

  // A sleeping mutex rather than a spin lock: uncontended it costs the same
  // one atomic operation, and a holder preempted on a busy machine does not
  // leave the other threads spinning.
  mutable std::mutex lock;  // guards everything below
  mempool_detail::unordered_object_pool<slot> slots;
  // Objects handed out, and slots given back, without a cache, and the
  // counts of the caches absorbed so far.
  uint64_t handed_out = 0;
  uint64_t returned = 0;
};

template <typename T>
boost::shared_ptr<T> mempool<T>::make_shared() {
  mempool_cache::entry* c = cache();
  void* raw = take_slot(c);
  if (raw == nullptr) return boost::shared_ptr<T>();
  // Default-initialised: only `alive` is set; the object's and the control
  // block's room are left as they are (value-initialisation would zero the
  // whole slot on every allocation).
  slot* s = ::new (raw) slot;
  try {
    ::new (static_cast<void*>(s->object)) T();
  } catch (const std::bad_alloc&) {
    s->~slot();
    put_slot(c, s);
    return boost::shared_ptr<T>();
  } catch (...) {
    s->~slot();
    put_slot(c, s);
    throw;
  }
  s->alive = true;
  if (c != nullptr) mempool_cache::bump(c->handed_out);
  else count_shared(handed_out);
  // Cannot throw: the allocator hands out the slot's own control area.
  return boost::shared_ptr<T>(s->get(), releaser{this}, control_allocator<T>(this, s));
}

template <typename T>
void mempool<T>::destroy(T* object) {
  object->~T();
  reinterpret_cast<slot*>(object)->alive = false;
}

}  // namespace moxfs_mem
}  // namespace moxfs

#endif
