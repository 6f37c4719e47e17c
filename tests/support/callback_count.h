// Test support: counts the callbacks every asynchronous result receives, so
// that a test can prove each call completed exactly once (not zero times,
// not twice), and a caller's result with its own event and that callback.
//
//   moxfs_test::counted_result cr;            // registered with count 0
//   api.read(f, buf, n, 0, 0, cr.result);
//   cr.done();                                // event set, callback (bounded) run
//   EXPECT_EQ(moxfs_test::callback_counts::of(cr.result), 1);
//   moxfs_test::callback_counts::forget(cr.result);   // its address may come back
//
// The callback runs on whatever thread completes the call (a client-library
// completion thread, a pool worker, the host): the book is behind a mutex.
// Header-only; needs the moxfs library.
#ifndef MOXFS_TEST_SUPPORT_CALLBACK_COUNT_H
#define MOXFS_TEST_SUPPORT_CALLBACK_COUNT_H

#include <boost/make_shared.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "moxfs_api.h"

namespace moxfs_test {

class callback_counts {
 public:
  typedef moxfs::moxfs_api::aio_ptr aio_ptr;

  // The callback to set in a result.
  static void count(aio_ptr r) {
    std::lock_guard<std::mutex> hold(lock());
    ++book()[r.get()];
  }
  // Starts `r` at 0 (an earlier result may have lived at this address).
  static void expect(const aio_ptr& r) {
    std::lock_guard<std::mutex> hold(lock());
    book()[r.get()] = 0;
  }
  static int of(const aio_ptr& r) {
    std::lock_guard<std::mutex> hold(lock());
    auto it = book().find(r.get());
    return it == book().end() ? 0 : it->second;
  }
  // Forgets a result whose count was checked.
  static void forget(const aio_ptr& r) {
    std::lock_guard<std::mutex> hold(lock());
    book().erase(r.get());
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::map<const moxfs::moxfs_aio_result*, int>& book() {  // guarded by lock()
    static std::map<const moxfs::moxfs_aio_result*, int> b;
    return b;
  }
};

// A caller's result with its own event and the counting callback. The
// callback runs after the event is set, so wait() does not yet promise it.
struct counted_result {
  counted_result() : event(true), result(boost::make_shared<moxfs::moxfs_aio_result>(&event)) {
    result->callback = callback_counts::count;
    callback_counts::expect(result);
  }
  // Waits for the event, then (bounded, 10 s) for the callback.
  const moxfs::moxfs_api::aio_ptr& done() {
    result->wait();
    for (int i = 0; i < 10000 && callback_counts::of(result) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return result;
  }
  MoxEvent event;
  moxfs::moxfs_api::aio_ptr result;
};

}  // namespace moxfs_test

#endif
