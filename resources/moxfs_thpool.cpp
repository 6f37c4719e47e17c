/*
 * Starts worker threads that all run one io_service, and keeps them serving when posted work
 * throws. enable_thpool() builds in a fixed order: the service, then the work guard that keeps
 * run() from returning while the queue is empty, then the threads, which create_threads() starts
 * on that service. A failure in either of the first two steps ends the call with -1 before a
 * thread exists, while a thread that fails to start only lowers the count.
 */
#include "moxfs_thpool.h"

#include <pthread.h>

#include <exception>
#include <new>

namespace moxfs {
namespace moxfs_thpool {

namespace {
// Message ids of the pool's log lines.
constexpr unsigned long id_failure = static_cast<unsigned long>(-1);
constexpr unsigned long id_info = 0;
}  // namespace

void worker_thread(boost::shared_ptr<boost::asio::io_service> iosvc, unsigned int index) {
  // run() returns normally once the guard is gone and the queue is empty. A
  // handler's exception leaves run() early; the service stays usable, so log
  // it and serve on rather than letting it end the process.
  for (;;) {
    try {
      iosvc->run();
      return;
    } catch (const std::exception& e) {
      // The worker has no pointer to the pool, which may be gone while it still runs, so it logs
      // through an object of its own.
      moxfs_debug::moxfs_debug logger;
      logger.error("moxfs_thpool::worker_thread", id_failure, "Worker %u: posted work threw: %s", index, e.what());
    } catch (...) {
      moxfs_debug::moxfs_debug logger;
      logger.error("moxfs_thpool::worker_thread", id_failure, "Worker %u: posted work threw an unknown exception",
                   index);
    }
  }
}

moxfs_thpool::moxfs_thpool() : enabled(false), nthreads(0), nworkers(0) {}

moxfs_thpool::~moxfs_thpool() = default;

int moxfs_thpool::enable_thpool(unsigned int n, unsigned int* started) {
  const char* function = "moxfs_thpool::enable_thpool";
  if (started) *started = 0;
  // hardware_concurrency() may answer 0 when the number is unknown; then no thread is started and
  // the call still returns 0, with `*started` at 0.
  nthreads = (n != 0) ? n : boost::thread::hardware_concurrency();

  try {
    iosvc.reset(new boost::asio::io_service());
  } catch (const std::exception&) {
    iosvc.reset();
  }
  if (!iosvc) {
    logger.error(function, id_failure, "Failed to allocate io_service");
    return -1;
  }

  try {
    work_guard.reset(new boost::asio::io_service::work(*iosvc));
  } catch (const std::exception&) {
    work_guard.reset();
  }
  if (!work_guard) {
    logger.error(function, id_failure, "Failed to allocate worker");
    return -1;
  }

  nworkers = static_cast<uint32_t>(create_threads());
  logger.error(function, id_failure, "Number of threads requested : %u Number of threads actually allocated : %u",
               nthreads, nworkers);
  // With n = 1, nworkers is 1, so `enabled` stays false although the call succeeds and the worker
  // serves the queue.
  if (nworkers > 1) {
    enabled = true;
    logger.error(function, id_info, "Enabling threadpool");
  }
  if (started) *started = nworkers;
  return 0;
}

int moxfs_thpool::create_threads() {
  const char* function = "moxfs_thpool::create_threads";
  int count = 0;
  for (uint32_t i = 0; i < nthreads; ++i) {
    boost::thread* worker = nullptr;
    try {
      worker = threads.create_thread([svc = iosvc, i] { worker_thread(svc, i); });
    } catch (const std::exception&) {
      worker = nullptr;
    }
    if (!worker) {
      logger.error(function, id_failure, "Failed to create thread %u ", i);
      // A failed index is not tried again: with nthreads = 4 and a failure at i = 2, workers 0, 1
      // and 3 run and the count is 3.
      continue;
    }
    ++count;
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(worker->native_handle(), &policy, &param) == 0)
      logger.error(function, id_info, "Thread %u created with policy: %d priority: %d", i, policy,
                   param.sched_priority);
  }
  return count;
}

}  // namespace moxfs_thpool
}  // namespace moxfs
