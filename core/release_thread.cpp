#include "release_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace moxfs {
namespace moxfs_core {

namespace {

thread_local unsigned completion_depth = 0;
std::atomic<void (*)()> completion_end_hook(nullptr);

// Process-wide and never destroyed: completions may hand over references
// while static objects are being destroyed at exit.
class releaser {
 public:
  void hand_over(release_batch& batch) {
    std::unique_lock<std::mutex> hold(lock);
    if (!started) start_locked();
    queue.emplace_back();
    for (std::size_t i = 0; i < release_batch::slots; ++i) queue.back().refs[i] = std::move(batch.refs[i]);
    // Only an idle thread needs waking; a busy one comes back for the queue.
    if (idle) wake.notify_one();
  }

  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    if (!started || std::this_thread::get_id() == worker_id) return true;
    return drained.wait_for(hold, limit, [this] { return (queue.empty() && !busy) || stopped; }) &&
           queue.empty() && !busy;
  }

  pid_t thread_id() {
    std::lock_guard<std::mutex> hold(lock);
    return tid;
  }

  // atexit: let the thread finish what it holds (bounded), then end it.
  void stop() {
    std::unique_lock<std::mutex> hold(lock);
    if (!started || stopping) return;
    stopping = true;
    wake.notify_one();
    bool ended = drained.wait_for(hold, exit_limit, [this] { return stopped; });
    hold.unlock();
    if (ended)
      worker.join();
    else
      worker.detach();  // still finalising after the limit: the process ends around it
  }

 private:
  void start_locked() {
    started = true;
    worker = std::thread([this] { run(); });
    worker_id = worker.get_id();
    std::atexit([] { instance().stop(); });
  }

  void run() {
    std::vector<release_batch> taken;
    std::unique_lock<std::mutex> hold(lock);
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    for (;;) {
      if (queue.empty()) {
        busy = false;
        drained.notify_all();
        if (stopping) break;
        idle = true;
        wake.wait(hold, [this] { return !queue.empty() || stopping; });
        idle = false;
        continue;
      }
      busy = true;
      taken.swap(queue);
      hold.unlock();
      // Drop outside the lock: a release may finalise a volume instance,
      // and completions keep handing over meanwhile.
      for (release_batch& b : taken)
        for (auto& ref : b.refs) ref.reset();
      taken.clear();
      hold.lock();
    }
    stopped = true;
    drained.notify_all();
  }

 public:
  static releaser& instance() {
    static releaser* r = new releaser();
    return *r;
  }

 private:
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable drained;
  std::vector<release_batch> queue;
  std::thread worker;
  std::thread::id worker_id;
  pid_t tid = 0;
  bool started = false;
  bool idle = false;
  bool busy = false;
  bool stopping = false;
  bool stopped = false;
};

}  // namespace

completion_scope::completion_scope() { ++completion_depth; }
completion_scope::~completion_scope() { --completion_depth; }

bool on_completion_thread() { return completion_depth != 0; }

void release_later(release_batch& batch) { releaser::instance().hand_over(batch); }

bool wait_released(std::chrono::milliseconds limit) { return releaser::instance().wait(limit); }

void set_completion_end_hook(void (*hook)()) { completion_end_hook.store(hook); }

void run_completion_end_hook() {
  if (void (*hook)() = completion_end_hook.load(std::memory_order_relaxed)) hook();
}

pid_t release_thread_id() { return releaser::instance().thread_id(); }

}  // namespace moxfs_core
}  // namespace moxfs
