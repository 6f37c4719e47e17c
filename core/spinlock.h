// A process-private POSIX spin lock and its scoped holder.
//
// The lock never throws from its own calls: a failed pthread_spin_* call is
// kept in init_error and returned as a generic error code. A lock whose
// initialisation failed stays unusable and answers every lock()/unlock()
// with that error without blocking. Not recursive.
#ifndef MOXFS_CORE_SPINLOCK_H
#define MOXFS_CORE_SPINLOCK_H

#include <pthread.h>

#include <cstdint>
#include <system_error>

namespace moxfs {
namespace moxfs_core {

class spinlock {
 public:
  spinlock();
  ~spinlock();
  spinlock(const spinlock&) = delete;
  spinlock& operator=(const spinlock&) = delete;

  std::error_code lock();
  std::error_code unlock();

  bool is_initialized() const { return initialized; }

 private:
  friend class spinlock_test_access;  // lets tests build a lock whose init failed

  pthread_spinlock_t lock_word;
  bool initialized;
  int32_t init_error;  // last failed spin-lock call's errno; 0 is never stored
};

// Holds a spinlock for its scope. Throws moxfs_exception when lock() fails;
// unlock failures in the destructor are ignored.
class spinlock_handle {
 public:
  explicit spinlock_handle(spinlock& s);
  ~spinlock_handle();
  spinlock_handle(const spinlock_handle&) = delete;
  spinlock_handle& operator=(const spinlock_handle&) = delete;

 private:
  spinlock* slock;
};

}  // namespace moxfs_core
}  // namespace moxfs

#endif
