// The process's allocator interface: hands out blocks from the allocator
// library's table (the C library for a null entry), each wrapped in a `buff`
// handle that gives the block back when its last holder lets go, and keeps
// byte counts of what it handed out and got back.
//
// Sizes are recorded as 32-bit signed values: a request for more than
// INT_MAX bytes (or a calloc whose count times size overflows) is refused
// with an empty pointer and counts nothing.
//
// Threads: allocation and release run on any thread without a lock of their
// own (one call into the allocator and one atomic addition). Every handle
// holds a plain pointer to its interface. The process-wide interface
// (get_malloc_intfx) is never destroyed, so its handles may be let go at any
// time, during the process's exit included (a host's static object, a
// request completing while the process ends); an interface a caller
// constructs itself must outlive its handles.
#ifndef MOXFS_RESOURCES_MALLOC_INTFX_H
#define MOXFS_RESOURCES_MALLOC_INTFX_H

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "buff.h"
#include "malloc_fops.h"
#include "spinlock.h"

namespace moxfs {

// Allocator library the process-wide interface opens, read once when
// get_malloc_intfx() first creates it (by the loader's search when it has no
// slash, or a path). Set it before the first buffer allocation.
extern std::string libmalloc;
// Guards the creation of the process-wide interface; once made, the
// interface is handed out without it.
extern moxfs_core::spinlock mem_lock;

namespace moxfs_mem {

class malloc_intfx {
 public:
  explicit malloc_intfx(std::string libname);
  ~malloc_intfx();
  malloc_intfx(const malloc_intfx&) = delete;
  malloc_intfx& operator=(const malloc_intfx&) = delete;

  // Each returns the new block's handle, or an empty pointer when no block
  // was obtained (nothing counted). posix_memalign and aligned_alloc record
  // their alignment in the handle; malloc and calloc record 0. calloc
  // records count * size bytes. An alignment that is not a power of two (for
  // posix_memalign also one that is not a multiple of sizeof(void*)) is
  // refused with an empty pointer.
  boost::shared_ptr<buff> malloc(unsigned long size);
  boost::shared_ptr<buff> calloc(unsigned long count, unsigned long size);
  boost::shared_ptr<buff> posix_memalign(unsigned long alignment, unsigned long size);
  boost::shared_ptr<buff> aligned_alloc(unsigned long alignment, unsigned long size);

  // Gives a handle's block back to the allocator that gave it, detaches it
  // from the handle and counts its size as released. Called by the handle's
  // destructor; a handle without a block is left alone.
  void free(buff* b);

  // " memory allocation summary:  allocated memory: <n> released memory: <m>"
  void getstats(std::string& out);
  // Byte counts behind getstats().
  uint64_t get_allocated() const { return allocated.load(); }
  uint64_t get_released() const { return released.load(); }

  long get_page_size();

  // The resolved table (all null when the C library serves everything).
  const malloc_fops_table* get_table() const { return table; }

 private:
  boost::shared_ptr<buff> wrap(void* block, unsigned long size, unsigned long align);

  malloc_fops fops;
  malloc_fops_table* table;  // inside fops; written only while fops is built
  std::atomic<uint64_t> allocated;
  std::atomic<uint64_t> released;
};

// The process's allocator interface, created on first use from `libmalloc`
// whether or not that library could be opened. It is never destroyed and the
// allocator library it opened is never closed: buffers from it may be given
// back after the process's static objects are gone, and a call during exit
// still answers. Empty only when it could not be created for want of memory
// (a later call tries again). Any thread; after the creation, no lock.
boost::shared_ptr<malloc_intfx> get_malloc_intfx();

}  // namespace moxfs_mem
}  // namespace moxfs

#endif
