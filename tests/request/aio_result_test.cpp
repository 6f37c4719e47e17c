// The asynchronous result and its event.
#include <boost/make_shared.hpp>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "iopx_reqpx.h"

using moxfs::generic_error;
using moxfs::moxfs_aio_result;
using namespace moxfs::iopx_req;

namespace {

std::atomic<int> callback_calls{0};
// The setter test only stores this function and compares its address when reading it back.
void count_callback(boost::shared_ptr<moxfs_aio_result>) { ++callback_calls; }

}  // namespace

TEST(AioResult, NewResult) {
  MoxEvent ev(true);
  moxfs_aio_result r(&ev);
  EXPECT_EQ(r.get_error().value(), 0);
  EXPECT_EQ(r.get_error(), std::error_code());
  // Index 0 is the variant's first alternative, the stat pointer. The reference form of boost::get
  // on the next line would throw if another one were held.
  EXPECT_EQ(r.get_data().which(), 0);
  EXPECT_EQ(boost::get<struct stat*>(r.get_data()), nullptr);
  EXPECT_EQ(r.get_callback(), nullptr);
  EXPECT_EQ(r.io_done, &ev);
  EXPECT_FALSE(r.get_pfile());
}

TEST(AioResult, PfileAfterBuffpKeepsDataKind) {
  char bytes[8];
  moxfs_aio_result r(nullptr);
  // The buffer is built over the local array. r is declared after the array and so destroyed
  // first, which keeps the bytes alive as long as the buffer.
  r.set_buffp(buff_ptr(new moxfs::moxfs_mem::buff(bytes, 8, 0, nullptr), [](moxfs::moxfs_mem::buff* b) {
    b->clear();
    delete b;
  }));
  auto f = boost::make_shared<moxfs::moxfs_file::moxfs_file>();
  r.set_pfile(f);
  EXPECT_EQ(r.get_dtype(), BUFF_DATA);
  // Pins the numeric value as well as the name, so renumbering the data kinds fails here.
  EXPECT_EQ(r.get_dtype(), 2);
  EXPECT_EQ(r.get_pfile(), f);
}

TEST(AioResult, SettersStoreTheirValues) {
  moxfs_aio_result r(nullptr);
  r.set_fop(FSTAT_FOP);
  r.set_ret(12);
  r.set_error(generic_error(ENOENT));
  struct stat st {};
  r.set_stat(&st);
  EXPECT_EQ(r.get_ftype(), FSTAT_FOP);
  EXPECT_EQ(r.get_ret(), 12);
  EXPECT_EQ(r.get_error(), generic_error(ENOENT));
  EXPECT_EQ(r.get_dtype(), STAT_DATA);
  iovec iov{};
  // The data slot holds one kind at a time: storing an iovec replaces the stat pointer and moves
  // the kind with it.
  r.set_iovec(&iov);
  EXPECT_EQ(r.get_dtype(), IOVEC_DATA);
  EXPECT_EQ(boost::get<iovec*>(r.get_data()), &iov);
  r.callback = count_callback;
  EXPECT_EQ(r.get_callback(), &count_callback);
}

TEST(AioResult, IoDoneTwiceAndWithoutEvent) {
  MoxEvent ev(true);
  moxfs_aio_result r(&ev);
  r.set_io_done();
  r.set_io_done();
  r.wait();  // returns: set before the wait
  r.wait();  // one-shot stays set

  moxfs_aio_result none(nullptr);
  none.set_io_done();  // nothing to set, no crash
  SUCCEED();
}

TEST(AioResult, WaiterWakesWhenAnotherThreadSets) {
  MoxEvent ev(true);
  auto r = boost::make_shared<moxfs_aio_result>(&ev);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    r->wait();
    woke = true;
  });
  // The return value is stored before the event is set, so a woken waiter finds the result
  // complete. The waiter may reach wait() before or after this; both orders must end.
  r->set_ret(5);
  r->set_io_done();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(r->get_ret(), 5);
}

TEST(AioResult, CopySharesTheEvent) {
  MoxEvent ev(true);
  moxfs_aio_result source(&ev);
  source.set_fop(PREAD_FOP);
  // The copy holds the same event pointer, not an event of its own. ev is declared first and so
  // outlives both results.
  moxfs_aio_result copy(source);
  EXPECT_EQ(copy.io_done, &ev);
  EXPECT_EQ(copy.get_ftype(), PREAD_FOP);
  std::thread waiter([&] { source.wait(); });
  copy.set_io_done();
  waiter.join();  // the waiter on the source woke up
}

TEST(AioResult, DirentOfReaddir) {
  dirent de{};
  moxfs_aio_result r(nullptr);
  r.set_fop(READDIR_FOP);
  r.set_dirent(&de);
  EXPECT_EQ(r.get_dirent(), &de);
  // A null entry still counts as directory data, so the end of a directory can be read back. Never
  // calling set_dirent is a different state and aborts, as a death test below shows.
  r.set_dirent(nullptr);  // end of the directory
  EXPECT_EQ(r.get_dirent(), nullptr);
}

// The checks stay active in release builds and name this library's header.
TEST(AioResultDeathTest, DirentOfAnotherOperationAborts) {
  // No entry is set either, yet the expected message names the operation, so that check has to
  // come first.
  moxfs_aio_result r(nullptr);
  r.set_fop(PREAD_FOP);
  EXPECT_DEATH(r.get_dirent(), "iopx_reqpx\\.h.*ftype == moxfs::iopx_req::READDIR_FOP");
}

TEST(AioResultDeathTest, DirentWithoutEntryAborts) {
  moxfs_aio_result r(nullptr);
  // The operation is right but no entry was stored, so the check on the data kind must stop the
  // call.
  r.set_fop(READDIR_FOP);
  EXPECT_DEATH(r.get_dirent(), "iopx_reqpx\\.h.*dtype == moxfs::iopx_req::DIR_DATA");
}

TEST(AioResultDeathTest, WaitWithoutEventAborts) {
  // Unlike set_io_done(), which does nothing without an event, wait() insists on one.
  moxfs_aio_result r(nullptr);
  EXPECT_DEATH(r.wait(), "iopx_reqpx\\.h.*io_done");
}

TEST(MoxEventTest, SetThenWait) {
  MoxEvent ev(true);
  // Set and wait run on one thread, so the test finishes only if the event remembers an earlier
  // set.
  ev.set();
  ev.wait();
  SUCCEED();
}
