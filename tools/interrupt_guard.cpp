#include "interrupt_guard.h"

#include <csignal>

namespace moxfs {
namespace cli {

namespace {
volatile std::sig_atomic_t signalled = 0;
extern "C" void note_signal(int sig) {
  if (signalled == 0) signalled = sig;
}
}  // namespace

interrupt_guard::interrupt_guard() {
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // local reads and writes go on; the flag is polled
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  sigaction(SIGHUP, &sa, &old_hup);
}

interrupt_guard::~interrupt_guard() {
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
}

bool interrupt_guard::interrupted() { return signalled != 0; }

int interrupt_guard::signal_number() { return static_cast<int>(signalled); }

}  // namespace cli
}  // namespace moxfs
