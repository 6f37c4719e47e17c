// Test support: waits for a forked child with a guard against a hang (a
// child still running after `seconds` is killed), never as a measure of
// speed.
//
//   int status = 0;
//   ASSERT_TRUE(moxfs_test::wait_child(pid, 60, &status)) << "child hung; killed";
#ifndef MOXFS_TEST_SUPPORT_CHILD_WAIT_H
#define MOXFS_TEST_SUPPORT_CHILD_WAIT_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace moxfs_test {

// True when the child ended within `seconds` (its wait status in *status);
// false when it had to be killed (then *status is the killed child's).
inline bool wait_child(pid_t pid, int seconds, int* status) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (::waitpid(pid, status, WNOHANG) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return false;
}

}  // namespace moxfs_test

#endif
