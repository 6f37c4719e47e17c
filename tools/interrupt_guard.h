// While alive, turns SIGINT, SIGTERM and SIGHUP (a terminal that went away)
// into a flag that long transfers poll between blocks, so an interrupted put
// or get stops issuing requests, waits for the ones in flight, removes its
// temporary file and exits with 128 + the signal's number (130, 143, 129)
// instead of dying with a half-written file and buffers still in the
// library's hands. The previous dispositions come back on destruction.
//
// One guard at a time (the program runs one command).
#ifndef MOXFS_TOOLS_INTERRUPT_GUARD_H
#define MOXFS_TOOLS_INTERRUPT_GUARD_H

#include <signal.h>

namespace moxfs {
namespace cli {

class interrupt_guard {
 public:
  interrupt_guard();
  ~interrupt_guard();
  interrupt_guard(const interrupt_guard&) = delete;
  interrupt_guard& operator=(const interrupt_guard&) = delete;

  // True once a signal arrived while a guard was alive.
  static bool interrupted();
  // The first signal that arrived; 0 when none did.
  static int signal_number();

 private:
  struct sigaction old_int;
  struct sigaction old_term;
  struct sigaction old_hup;
};

}  // namespace cli
}  // namespace moxfs

#endif
