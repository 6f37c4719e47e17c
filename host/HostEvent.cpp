// One-shot event on a mutex, a condition variable and a flag.
//
// set() notifies while it still holds the mutex. A waiter can only leave
// wait() after re-acquiring that mutex, i.e. after set() has released it, and
// by then set() no longer touches the condition variable or the flag. The
// only access left is the tail of the mutex unlock itself, which POSIX allows
// to overlap with the mutex's destruction. So a waiter may delete the event
// the moment wait() returns.
#include "HostEvent.h"

#include <chrono>

HostEvent::HostEvent(bool /*manual_reset*/) : signaled(false) {}

void HostEvent::set() {
  std::lock_guard<std::mutex> lock(mutex);
  signaled = true;
  cond.notify_all();  // under the lock: see the comment at the top
}

void HostEvent::wait() {
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait(lock, [this] { return signaled; });
}

bool HostEvent::wait_for(long milliseconds) {
  std::unique_lock<std::mutex> lock(mutex);
  if (milliseconds < 0) milliseconds = 0;
  return cond.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return signaled; });
}
