#include "interrupt_guard.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace moxfs {
namespace cli {

namespace {

std::atomic<int> first_signal{0};
std::atomic<int> guards_alive{0};

// The temporary files to remove when the run ends at once. Never destroyed:
// the watcher may read it while the main thread runs static destructors.
std::mutex temps_mutex;
std::set<std::string>& temps() {
  static std::set<std::string>* s = new std::set<std::string>;
  return *s;
}

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The watcher thread: the only place the three signals are ever taken.
void watch(std::function<void(int)> end_now) {
  const sigset_t set = watched_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    int none = 0;
    const bool first = first_signal.compare_exchange_strong(none, sig);
    if (first && guards_alive.load() > 0) continue;  // the transfer stops on its own
    {
      std::lock_guard<std::mutex> lock(temps_mutex);
      for (const std::string& path : temps()) ::unlink(path.c_str());
      temps().clear();
    }
    end_now(128 + sig);
  }
}

}  // namespace

interrupt_guard::interrupt_guard() { guards_alive.fetch_add(1); }

interrupt_guard::~interrupt_guard() { guards_alive.fetch_sub(1); }

void interrupt_guard::watch_signals(std::function<void(int status)> end_now) {
  const sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(watch, std::move(end_now)).detach();
}

bool interrupt_guard::interrupted() { return first_signal.load() != 0; }

int interrupt_guard::signal_number() { return first_signal.load(); }

void interrupt_guard::remove_if_ended(const std::string& path) {
  std::lock_guard<std::mutex> lock(temps_mutex);
  temps().insert(path);
}

void interrupt_guard::forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(temps_mutex);
  temps().erase(path);
}

}  // namespace cli
}  // namespace moxfs
