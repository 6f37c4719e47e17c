#include "HostSleep.h"

#include <chrono>
#include <thread>

// The duration is in milliseconds; `file` and `line` are only for tracing.
void HostSleep(unsigned long milliseconds, const char* /*file*/, int /*line*/) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
