// A one-shot event: wait() returns once set() has been called, also when
// set() came first. Setting twice is harmless.
//
// The waiter may destroy the event as soon as wait() returns: set() does not
// touch the object after the point where it can wake the waiter.
#ifndef MOXFS_HOST_HOSTEVENT_H
#define MOXFS_HOST_HOSTEVENT_H

#include <condition_variable>
#include <mutex>

class HostEvent {
 public:
  // `manual_reset` is accepted for the host's calling convention: the event
  // is one-shot either way.
  explicit HostEvent(bool manual_reset);
  HostEvent(const HostEvent&) = delete;
  HostEvent& operator=(const HostEvent&) = delete;

  void set();
  void wait();
  // Waits at most `milliseconds`; true when the event was set.
  bool wait_for(long milliseconds);

 private:
  std::mutex mutex;
  std::condition_variable cond;
  bool signaled;  // guarded by mutex
};

#endif
