/*
 * Carries pthread return codes up to the scoped holder, where a failed acquisition becomes an
 * exception; construction decides once whether the lock is usable, and lock, unlock and
 * destruction check that flag before touching the lock word.
 */
#include "spinlock.h"

#include "moxfs_exception.h"
#include "moxfs_status.h"

namespace moxfs {
namespace moxfs_core {

spinlock::spinlock() : initialized(false), init_error(0) {
  int rc = pthread_spin_init(&lock_word, PTHREAD_PROCESS_PRIVATE);
  if (rc == 0)
    initialized = true;
  else
    init_error = rc;
}

spinlock::~spinlock() {
  if (initialized) pthread_spin_destroy(&lock_word);
}

std::error_code spinlock::lock() {
  if (!initialized) return generic_error(init_error);
  int rc = pthread_spin_lock(&lock_word);
  if (rc == 0) return success;
  init_error = rc;
  return generic_error(rc);
}

std::error_code spinlock::unlock() {
  if (!initialized) return generic_error(init_error);
  int rc = pthread_spin_unlock(&lock_word);
  if (rc == 0) return success;
  init_error = rc;
  return generic_error(rc);
}

spinlock_handle::spinlock_handle(spinlock& s) : slock(&s) {
  std::error_code ec = slock->lock();
  // Throwing here leaves the holder unconstructed, so its destructor never runs and a lock that
  // was not taken is not unlocked.
  if (ec != ok) throw moxfs_exception(ec);
}

spinlock_handle::~spinlock_handle() { (void)slock->unlock(); }

}  // namespace moxfs_core
}  // namespace moxfs
