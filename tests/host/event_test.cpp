// The one-shot event: orderings of set and wait, timeouts, and destruction by
// the waiter right after wait() returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HostEvent.h"
#include "HostSleep.h"

TEST(HostEvent, SetBeforeWait) {
  HostEvent event(true);
  event.set();
  event.wait();
  EXPECT_TRUE(event.wait_for(0));
}

TEST(HostEvent, SetAfterWaitWakesWaiter) {
  HostEvent event(true);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    event.wait();
    woke = true;
  });
  HostSleep(20, __FILE__, __LINE__);
  EXPECT_FALSE(woke.load());
  event.set();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(HostEvent, SetTwiceIsHarmless) {
  HostEvent event(false);
  event.set();
  event.set();
  event.wait();
  event.wait();
}

TEST(HostEvent, WaitForTimesOutWhenNotSet) {
  HostEvent event(true);
  EXPECT_FALSE(event.wait_for(10));
  EXPECT_FALSE(event.wait_for(0));
  EXPECT_FALSE(event.wait_for(-5));
  event.set();
  EXPECT_TRUE(event.wait_for(10));
}

TEST(HostEvent, WaitForWokenBySetter) {
  HostEvent event(true);
  std::thread setter([&] { event.set(); });
  EXPECT_TRUE(event.wait_for(60000));
  setter.join();
}

TEST(HostEvent, WaiterMayDeleteRightAfterWait) {
  // The setter runs on another thread; the waiter frees the event the
  // instant wait() returns. Under AddressSanitizer a set() that touched the
  // event after waking the waiter shows up as a use after free.
  for (int i = 0; i < 20000; ++i) {
    auto* event = new HostEvent(true);
    std::thread setter([event] { event->set(); });
    event->wait();
    delete event;
    setter.join();
  }
}

TEST(HostSleep, SleepsAtLeastTheDuration) {
  const auto start = std::chrono::steady_clock::now();
  HostSleep(50, __FILE__, __LINE__);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}
