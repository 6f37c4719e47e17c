#include "release_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace moxfs {
namespace moxfs_core {

namespace {

thread_local unsigned completion_depth = 0;
thread_local unsigned callback_depth = 0;

// How long the release thread collects hand-offs before it drops them, and
// the queue length that ends the nap early. A wake-up costs ~17 µs of CPU on
// this class of machine: 1 ms naps still cost ~5 µs per read at 3 000 reads
// a second, 4 ms about 1 µs; what a nap holds back is a few hundred
// requests at most.
constexpr std::chrono::milliseconds nap(4);
constexpr std::size_t wake_at = 1024;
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
    // Only a sleeping thread needs waking; a busy one comes back for the
    // queue, and a napping one collects it when its nap ends (sooner when
    // the queue grows long).
    if (state == sleeping || (state == napping && queue.size() >= wake_at)) wake.notify_one();
  }

  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    if (!started || std::this_thread::get_id() == worker_id) return true;
    // A waiter cuts the nap short: it should not wait for the timer.
    ++hurry;
    if (state == napping) wake.notify_one();
    bool done = drained.wait_for(hold, limit, [this] { return (queue.empty() && !busy) || stopped; }) &&
                queue.empty() && !busy;
    --hurry;
    return done;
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
    std::thread* t = worker;
    hold.unlock();
    if (ended)
      t->join();
    else
      t->detach();  // still finalising after the limit: the process ends around it
  }

 private:
  void start_locked() {
    started = true;
    worker = new std::thread([this] { run(); });
    worker_id = worker->get_id();
    std::atexit([] { instance().stop(); });
  }

  // fork(): the forking thread holds the mutex across the fork, so that the
  // child never inherits it held by a thread it does not have, nor a queue
  // half written.
  void before_fork() { lock.lock(); }
  void after_fork_in_parent() { lock.unlock(); }
  // The child has only the forking thread. Nothing of the old state may be
  // destroyed here: the thread object is joinable (destroying it ends the
  // process), the condition variables may count waiters that do not exist,
  // and the queued references belong to the parent's trees (dropping one
  // would call into a client library whose threads are gone). All are left
  // behind as they are and the state starts afresh; the next hand-off starts
  // a release thread of the child's own.
  void after_fork_in_child() {
    new (&lock) std::mutex();
    new (&wake) std::condition_variable();
    new (&drained) std::condition_variable();
    if (!queue.empty()) {
      auto* left = new (std::nothrow) std::vector<release_batch>();
      if (left) left->swap(queue);
      // Without memory for the swap the references stay queued and are
      // dropped by the child's release thread: the lesser evil than losing
      // the child's state.
    }
    worker = nullptr;
    worker_id = std::thread::id();
    tid = 0;
    state = running;
    hurry = 0;
    started = busy = stopping = stopped = false;
  }

  // After each round of drops the thread naps for `nap` before it takes the
  // next round, and completions meanwhile hand over without waking it. A
  // wake-up per completion (futex wake on the completing thread, a context
  // switch, futex wait here) cost more CPU than all the drops together; with
  // the nap it is one per round. The queue is taken at once when the thread
  // sleeps (the first hand-off after a quiet spell wakes it), when a waiter
  // waits for the drain, at exit, and when the queue reaches wake_at.
  void run() {
    std::vector<release_batch> taken;
    std::unique_lock<std::mutex> hold(lock);
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    bool nap_next = false;
    for (;;) {
      if (!queue.empty() && (!nap_next || stopping || hurry > 0)) {
        busy = true;
        taken.swap(queue);
        hold.unlock();
        // Drop outside the lock: a release may finalise a volume instance,
        // and completions keep handing over meanwhile.
        for (release_batch& b : taken)
          for (auto& ref : b.refs) ref.reset();
        taken.clear();
        hold.lock();
        nap_next = true;
        continue;
      }
      if (queue.empty()) {
        busy = false;
        drained.notify_all();
        if (stopping) break;
      }
      if (nap_next) {
        state = napping;
        wake.wait_for(hold, nap, [this] { return stopping || hurry > 0 || queue.size() >= wake_at; });
        state = running;
        nap_next = false;
        continue;
      }
      state = sleeping;
      wake.wait(hold, [this] { return !queue.empty() || stopping; });
      state = running;
    }
    stopped = true;
    drained.notify_all();
  }

 public:
  static releaser& instance() {
    static releaser* r = make();
    return *r;
  }

 private:
  static releaser* make() {
    releaser* r = new releaser();
    pthread_atfork([] { instance().before_fork(); }, [] { instance().after_fork_in_parent(); },
                   [] { instance().after_fork_in_child(); });
    return r;
  }

 private:
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable drained;
  std::vector<release_batch> queue;
  std::thread* worker = nullptr;  // never deleted: it may be a parent's, seen from a child
  std::thread::id worker_id;
  pid_t tid = 0;
  enum { running, napping, sleeping } state = running;
  unsigned hurry = 0;  // threads in wait()
  bool started = false;
  bool busy = false;
  bool stopping = false;
  bool stopped = false;
};

}  // namespace

completion_scope::completion_scope() { ++completion_depth; }
completion_scope::~completion_scope() { --completion_depth; }

bool on_completion_thread() { return completion_depth != 0; }

callback_scope::callback_scope() { ++callback_depth; }
callback_scope::~callback_scope() { --callback_depth; }

unsigned callbacks_running_here() { return callback_depth; }

void release_later(release_batch& batch) { releaser::instance().hand_over(batch); }

bool wait_released(std::chrono::milliseconds limit) { return releaser::instance().wait(limit); }

void set_completion_end_hook(void (*hook)()) { completion_end_hook.store(hook); }

void run_completion_end_hook() {
  if (void (*hook)() = completion_end_hook.load(std::memory_order_relaxed)) hook();
}

pid_t release_thread_id() { return releaser::instance().thread_id(); }

}  // namespace moxfs_core
}  // namespace moxfs
