// The worker pool that runs asynchronous requests: a fixed set of threads
// all serving one Boost.Asio io_service.
//
// Lifecycle: constructed (no service, no worker) -> enable_thpool() (service,
// work guard and workers exist) -> destroyed. Destroying the pool neither
// stops the service nor joins the workers: the thread group detaches them and
// the work guard goes, so each worker finishes the handlers already queued
// and ends. Every worker holds its own reference to the service, which thus
// outlives the pool until the last worker has ended.
//
// Threads: enable_thpool() is called once, before any work is posted; the
// members are written only there and read without a lock afterwards.
#ifndef MOXFS_RESOURCES_MOXFS_THPOOL_H
#define MOXFS_RESOURCES_MOXFS_THPOOL_H

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>

#include "moxfs_debug.h"

namespace moxfs {
namespace moxfs_thpool {

// Body of every worker: runs the service until run() returns (no work guard
// and nothing queued). A handler that throws is logged and the worker goes
// on serving. `index` is the worker's number, for diagnostics only.
void worker_thread(boost::shared_ptr<boost::asio::io_service> iosvc, unsigned int index);

class moxfs_thpool {
 public:
  moxfs_thpool();
  ~moxfs_thpool();
  moxfs_thpool(const moxfs_thpool&) = delete;
  moxfs_thpool& operator=(const moxfs_thpool&) = delete;

  // Creates the service and its work guard and starts `n` workers (0: one per
  // hardware thread as Boost.Thread reports it).
  //
  // Returns 0, or -1 when the service or the work guard could not be made
  // (then no worker is started). A worker that cannot be started is logged
  // and skipped, so 0 does not mean that any worker runs: the number of
  // workers actually started is stored into `*started` when `started` is not
  // null (0 on failure), and is also what get_nworkers() answers afterwards.
  // A caller that posts work must run it itself when that number is 0, since
  // nothing would ever take it from the queue.
  int enable_thpool(unsigned int n, unsigned int* started = nullptr);

  // Starts `nthreads` workers on `iosvc`; returns how many were started.
  // Called by enable_thpool().
  int create_threads();

  // The service the workers run; empty before enable_thpool().
  boost::shared_ptr<boost::asio::io_service> get_iosvc() const { return iosvc; }

  // Workers started by enable_thpool() (0 before it).
  unsigned int get_nworkers() const { return nworkers; }
  // True once two or more workers were started.
  bool is_enabled() const { return enabled; }

 private:
  // Destruction runs bottom-up: logger, thread group (detaches the workers),
  // work guard, service.
  bool enabled;
  boost::shared_ptr<boost::asio::io_service> iosvc;
  boost::shared_ptr<boost::asio::io_service::work> work_guard;
  boost::thread_group threads;
  uint32_t nthreads;  // workers asked for
  uint32_t nworkers;  // workers started
  moxfs_debug::moxfs_debug logger;
};

}  // namespace moxfs_thpool
}  // namespace moxfs

#endif
