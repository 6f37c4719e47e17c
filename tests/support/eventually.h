// Polling for a condition another thread makes true (a completion on a
// client-library thread, a release on the release thread): never a blind
// sleep, and a bounded wait so that a hang shows as a failure.
#ifndef MOXFS_TESTS_SUPPORT_EVENTUALLY_H
#define MOXFS_TESTS_SUPPORT_EVENTUALLY_H

#include <chrono>
#include <functional>
#include <thread>

namespace moxfs_test {

// Polls `done` every millisecond for up to `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace moxfs_test

#endif
