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
//   the free list to find).
// - The pool must outlive every object it handed out. When it is destroyed,
//   objects still handed out are destroyed with it (their holders are then
//   left with dangling pointers: release everything first).
//
// Threads: make_shared() and the release of objects may run on any threads at
// once; `lock` guards both slot stores and both counts. No constructor or
// destructor of T runs under the lock, so T may take locks or call out.
#ifndef MOXFS_RESOURCES_MEMPOOL_H
#define MOXFS_RESOURCES_MEMPOOL_H

#include <boost/pool/object_pool.hpp>
#include <boost/pool/pool.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>

#include "spinlock.h"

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
  explicit mempool(size_type next_size = 32, size_type max_size = 0)
      : objects(next_size, max_size), control_blocks(control_block_bytes, next_size, max_size) {}
  ~mempool() = default;
  mempool(const mempool&) = delete;
  mempool& operator=(const mempool&) = delete;

  // A new default-constructed T, or an empty pointer when no memory could be
  // had (also when T's constructor throws std::bad_alloc). Other exceptions
  // of T's constructor propagate; the slot is given back first.
  boost::shared_ptr<T> make_shared();

  // Destroys an object this pool handed out and takes its slot back. The
  // deleter of make_shared's pointers calls it; do not call it on an object
  // still held by a shared pointer.
  void destroy(T* object);

  // Objects handed out and given back since construction.
  uint64_t get_handed_out() const {
    moxfs_core::spinlock_handle hold(lock);
    return handed_out;
  }
  uint64_t get_returned() const {
    moxfs_core::spinlock_handle hold(lock);
    return returned;
  }

 private:
  // Room for boost's control block of a pointer with `releaser` and
  // `control_allocator` (about 40 bytes on x86-64).
  static constexpr size_type control_block_bytes = 64;

  struct releaser {
    mempool* pool;
    void operator()(T* object) const { pool->destroy(object); }
  };

  // Allocator of the control block: hands out the chunk make_shared reserved
  // under the lock, and gives the chunk back when the control block goes
  // (which may be after the object, while weak pointers remain).
  template <typename U>
  struct control_allocator {
    using value_type = U;
    mempool* pool;
    void* reserved;

    control_allocator(mempool* p, void* r) : pool(p), reserved(r) {}
    template <typename V>
    control_allocator(const control_allocator<V>& other) : pool(other.pool), reserved(other.reserved) {}

    U* allocate(std::size_t n) {
      static_assert(sizeof(U) <= control_block_bytes, "control block larger than its pool chunk");
      static_assert(alignof(U) <= alignof(std::max_align_t), "control block over-aligned");
      if (n != 1 || reserved == nullptr) throw std::bad_alloc();
      void* chunk = reserved;
      reserved = nullptr;
      return static_cast<U*>(chunk);
    }
    void deallocate(U* chunk, std::size_t) { pool->give_control_block(chunk); }

    template <typename V>
    bool operator==(const control_allocator<V>& other) const {
      return pool == other.pool;
    }
    template <typename V>
    bool operator!=(const control_allocator<V>& other) const {
      return pool != other.pool;
    }
  };

  void give_control_block(void* chunk) {
    moxfs_core::spinlock_handle hold(lock);
    (control_blocks.free)(chunk);
  }

  // Gives back both slots of a make_shared whose object could not be built.
  void undo_reservation(T* slot, void* chunk) {
    moxfs_core::spinlock_handle hold(lock);
    objects.give_slot(slot);
    (control_blocks.free)(chunk);
    --handed_out;
  }

  mutable moxfs_core::spinlock lock;  // guards everything below
  mempool_detail::unordered_object_pool<T> objects;
  boost::pool<boost::default_user_allocator_new_delete> control_blocks;
  uint64_t handed_out = 0;
  uint64_t returned = 0;
};

template <typename T>
boost::shared_ptr<T> mempool<T>::make_shared() {
  T* slot;
  void* chunk;
  {
    moxfs_core::spinlock_handle hold(lock);
    slot = objects.take_slot();
    if (slot == nullptr) return boost::shared_ptr<T>();
    chunk = (control_blocks.malloc)();
    if (chunk == nullptr) {
      objects.give_slot(slot);
      return boost::shared_ptr<T>();
    }
    ++handed_out;
  }
  T* object;
  try {
    object = ::new (static_cast<void*>(slot)) T();
  } catch (const std::bad_alloc&) {
    undo_reservation(slot, chunk);
    return boost::shared_ptr<T>();
  } catch (...) {
    undo_reservation(slot, chunk);
    throw;
  }
  // Cannot throw: the allocator hands out the reserved chunk.
  return boost::shared_ptr<T>(object, releaser{this}, control_allocator<T>(this, chunk));
}

template <typename T>
void mempool<T>::destroy(T* object) {
  object->~T();
  moxfs_core::spinlock_handle hold(lock);
  objects.give_slot(object);
  ++returned;
}

}  // namespace moxfs_mem
}  // namespace moxfs

#endif
