// The handle of one allocator block, always held by shared pointer: the
// block goes back to the allocator interface that gave it when the last
// holder lets go (the handle's destructor gives it back unless it was
// detached with clear()). Only malloc_intfx creates handles; the interface
// must outlive them (the process-wide one always does: it is never
// destroyed).
//
// Threads: a handle is written only by its creator and by the thread that
// destroys it; readers share it through the shared pointer.
#ifndef MOXFS_RESOURCES_BUFF_H
#define MOXFS_RESOURCES_BUFF_H

namespace moxfs {
namespace moxfs_mem {

class malloc_intfx;

class buff {
 public:
  buff(void* base, int size, int align, malloc_intfx* owner);
  // Gives the block back through owner->free() when it is still attached.
  ~buff();
  buff(const buff&) = delete;
  buff& operator=(const buff&) = delete;

  void* get_base() const { return base; }
  int get_size() const { return size; }
  int get_align() const { return align; }
  // Detaches the block: it is no longer this handle's to give back.
  buff& clear() {
    base = nullptr;
    return *this;
  }

 private:
  void* base;  // null once given back or detached
  int size;
  int align;  // 0 for plain and zeroed blocks
  malloc_intfx* owner;
};

}  // namespace moxfs_mem
}  // namespace moxfs

#endif
