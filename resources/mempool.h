// A pool of reusable objects of one type (requests, files), handed out by
// shared pointer and taken back when the last holder lets go.
//
// Contract:
// - make_shared() default-constructs a T in a free slot (the pool grows by a
//   block when none is free) and returns it with a deleter that gives the
//   object back to this pool. Once the pool has grown to its working set,
//   neither the object nor its shared-pointer control block takes memory from
//   the heap: both come from slots of this pool.
// - A returned object is destroyed before its slot is handed out again; the
//   slot most recently returned is the next one handed out.
// - Allocation and release cost O(1) whatever the number of objects handed
//   out or free: slots go back to the front of the free list instead of to
//   their address-ordered place (which boost::object_pool::destroy would walk
//   the free list to find). The lock is taken once per make_shared and once
//   per release.
// - The pool must outlive every object it handed out. When it is destroyed,
//   objects still handed out are destroyed with it (their holders are then
//   left with dangling pointers: release everything first).
//
// Threads: make_shared() and the release of objects may run on any threads at
// once; `lock` guards the slot store and both counts. No constructor or
// destructor of T runs under the lock, so T may take locks or call out.
#ifndef MOXFS_RESOURCES_MEMPOOL_H
#define MOXFS_RESOURCES_MEMPOOL_H

#include <boost/pool/object_pool.hpp>
#include <boost/pool/pool.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>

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
class mempool {
  static_assert(alignof(T) <= alignof(std::max_align_t), "pool slots are aligned for std::max_align_t only");

 public:
  using size_type = std::size_t;

  // `next_size`: objects in the first block the pool takes from the heap;
  // each further block doubles, up to `max_size` objects (0: no limit).
  explicit mempool(size_type next_size = 32, size_type max_size = 0) : slots(next_size, max_size) {}
  ~mempool() = default;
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

  // Objects handed out, and slots given back, since construction.
  uint64_t get_handed_out() const {
    std::lock_guard<std::mutex> hold(lock);
    return handed_out;
  }
  uint64_t get_returned() const {
    std::lock_guard<std::mutex> hold(lock);
    return returned;
  }

 private:
  // Room for boost's control block of a pointer with `releaser` and
  // `control_allocator` (48 bytes on x86-64).
  static constexpr size_type control_block_bytes = 64;

  // One object and the control block of the shared pointer that holds it:
  // both come and go together, so each make_shared and each release takes
  // the lock once.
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

  void give_slot(slot* s) {
    s->~slot();
    std::lock_guard<std::mutex> hold(lock);
    slots.give_slot(s);
    ++returned;
  }

  // Gives back the slot of a make_shared whose object could not be built.
  void abandon_slot(slot* s) {
    s->~slot();
    std::lock_guard<std::mutex> hold(lock);
    slots.give_slot(s);
    --handed_out;
  }

  // A sleeping mutex rather than a spin lock: uncontended it costs the same
  // one atomic operation, and a holder preempted on a busy machine does not
  // leave the other threads spinning.
  mutable std::mutex lock;  // guards everything below
  mempool_detail::unordered_object_pool<slot> slots;
  uint64_t handed_out = 0;
  uint64_t returned = 0;
};

template <typename T>
boost::shared_ptr<T> mempool<T>::make_shared() {
  void* raw;
  {
    std::lock_guard<std::mutex> hold(lock);
    raw = slots.take_slot();
    if (raw == nullptr) return boost::shared_ptr<T>();
    ++handed_out;
  }
  slot* s = ::new (raw) slot();
  try {
    ::new (static_cast<void*>(s->object)) T();
  } catch (const std::bad_alloc&) {
    abandon_slot(s);
    return boost::shared_ptr<T>();
  } catch (...) {
    abandon_slot(s);
    throw;
  }
  s->alive = true;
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
