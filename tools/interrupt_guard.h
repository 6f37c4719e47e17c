// SIGINT, SIGTERM and SIGHUP (a terminal that went away) for the whole run.
//
// main() calls watch_signals() before any other thread exists: the three
// signals are then blocked in every thread (the library's and the client
// library's threads inherit the mask) and one watcher thread takes them
// with sigwait, so no signal ever interrupts a system call or runs a
// handler in the middle of the library.
//
// What a signal does:
//  - while an interrupt_guard is alive (put, get, cp, sum and their
//    recursive forms: long transfers), the first signal only raises the
//    flag the transfer polls between blocks: it stops issuing requests,
//    waits for those in flight, removes its temporary file and exits with
//    128 + the signal's number (130, 143, 129);
//  - a second signal, or any signal while no guard is alive (a request
//    that never completes, a shell waiting for its next line), ends the run
//    at once: the local temporary files registered below are removed, the
//    run's log directory is cleaned up (run_log::end) and the process exits
//    with 128 + that signal's number. Requests still in flight are
//    abandoned; the volume's side keeps at most a hidden temporary file
//    (`moxfs tidy` removes it).
#ifndef MOXFS_TOOLS_INTERRUPT_GUARD_H
#define MOXFS_TOOLS_INTERRUPT_GUARD_H

#include <functional>
#include <string>

namespace moxfs {
namespace cli {

class interrupt_guard {
 public:
  interrupt_guard();
  ~interrupt_guard();
  interrupt_guard(const interrupt_guard&) = delete;
  interrupt_guard& operator=(const interrupt_guard&) = delete;

  // Blocks the three signals in the calling thread (so in every thread it
  // starts later) and starts the watcher. `end_now(status)` runs on the
  // watcher thread when the run must end at once; it must not return
  // (it exits the process). Call once, from main, before any thread starts.
  static void watch_signals(std::function<void(int status)> end_now);

  // True once a signal arrived.
  static bool interrupted();
  // The first signal that arrived; 0 when none did.
  static int signal_number();

  // A local file to unlink if the run ends at once (a transfer's temporary
  // file); forget it once it is renamed or removed. Any thread.
  static void remove_if_ended(const std::string& path);
  static void forget(const std::string& path);
};

}  // namespace cli
}  // namespace moxfs

#endif
