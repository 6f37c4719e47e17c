// The profiling node over a stub back end: routing, both timing paths,
// completion at the root, the report lines.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iopx_reqpx.h"
#include "moxfs_file.h"
#include "perf_iopx.h"
#include "perf_test_access.h"
#include "stub_node.h"
#include "test_env.h"

namespace {

using moxfs::generic_error;
using moxfs::success;
using moxfs::iopx_req::fop_type;
using access = moxfs::perf_iopx::perf_iopx_test_access;
namespace rq = moxfs::iopx_req;
using moxfs_test::stub_node;

// Sends requests into a profiling node whose child is a stub with a scripted code, return value
// and answer mode, then checks the stub's call list, the node's counters and the caller's result.
// A request without a result attached runs synchronously and hands back the child's code. One with
// a result gets an id and a start record; the answer uses both up, adds the sample and completes
// the result. The report tests set counters directly, call profile() and read the new lines back
// from the log.
typedef boost::shared_ptr<moxfs::moxfs_file::moxfs_file> file_ptr;
typedef boost::shared_ptr<rq::iopx_req> req_ptr;
typedef boost::shared_ptr<moxfs::moxfs_aio_result> aio_ptr;

// Results whose callback ran, counted by the plain-function callback.
std::atomic<int> callbacks_run{0};
// Runs on whichever thread completes the result, hence the atomic counter.
void count_callback(aio_ptr) { callbacks_run.fetch_add(1); }

class PerfNode : public ::testing::Test, protected moxfs_test::perf_over_stub {
 protected:
  static void SetUpTestSuite() { moxfs_test::use_scratch_registry(0); }

  // The counter is a global that outlives the fixture objects, so callbacks of an earlier test
  // would otherwise be counted here.
  void SetUp() override { callbacks_run = 0; }

  // A caller's result with its own event and the counting callback.
  struct caller_result {
    // The result keeps the address of the event, so the event is declared first and thus built
    // first. A caller_result has to stay in scope until its request is answered, which is why
    // tests with a pending answer wait() before leaving the block.
    caller_result() : event(true), result(boost::make_shared<moxfs::moxfs_aio_result>(&event)) {
      result->callback = count_callback;
    }
    MoxEvent event;
    aio_ptr result;
  };
};

// ---- routing and accounting ----

struct route_case {
  fop_type type;
  const char* child_method;
};

// List a type once only: the routing test runs all rows against one node and expects each type's
// sample counter to stand at exactly 1 after its row.
const route_case routes[] = {
    {rq::OPEN_FOP, "open"},           {rq::CLOSE_FOP, "close"},           {rq::PREAD_FOP, "pread"},
    {rq::PWRITE_FOP, "pwrite"},       {rq::FSTAT_FOP, "fstat"},           {rq::STAT_FOP, "stat"},
    {rq::FTRUNCATE_FOP, "ftruncate"}, {rq::TRUNCATE_FOP, "truncate"},     {rq::FSETXATTR_FOP, "fsetxattr"},
    {rq::SETXATTR_FOP, "setxattr"},   {rq::FGETXATTR_FOP, "fgetxattr"},   {rq::GETXATTR_FOP, "getxattr"},
    {rq::REMOVEXATTR_FOP, "removexattr"}, {rq::FREMOVEXATTR_FOP, "fremovexattr"}, {rq::LSEEK_FOP, "lseek"},
    {rq::MKDIR_FOP, "mkdir"},         {rq::OPENDIR_FOP, "opendir"},       {rq::READDIR_FOP, "readdir"},
    {rq::CLOSEDIR_FOP, "closedir"},   {rq::UNLINK_FOP, "unlink"},         {rq::RMDIR_FOP, "rmdir"},
    {rq::RENAME_FOP, "rename"},       {rq::LINK_FOP, "link"},             {rq::STATVFS_FOP, "statvfs"},
    {rq::FLISTXATTR_FOP, "flistxattr"}, {rq::LISTXATTR_FOP, "listxattr"},
    {rq::LSTAT_FOP, "lstat"},         {rq::READLINK_FOP, "readlink"},     {rq::SYMLINK_FOP, "symlink"},
    {rq::FSYNC_FOP, "fsync"},         {rq::FDATASYNC_FOP, "fdatasync"},
};

TEST_F(PerfNode, FreshNodeHasEveryCounterAtZeroAndFirstIdOne) {
  std::vector<unsigned long> all = access::all(*node);
  // 66 is 31 routed types plus dup, 32 operations with a sample and an elapsed counter each, which
  // makes 64, plus the byte totals of pread and pwrite. A new measured operation raises it by two.
  EXPECT_EQ(all.size(), 66u);
  for (unsigned long v : all) EXPECT_EQ(v, 0u);
  EXPECT_EQ(access::next_id(*node), 1u);
  EXPECT_EQ(access::in_flight(*node), 0u);
}

TEST_F(PerfNode, EveryTypeIsWoundToTheMatchingChildMethodAndCountedUnderItsOwnCounters) {
  for (const route_case& c : routes) {
    SCOPED_TRACE(c.child_method);
    std::vector<unsigned long> before = access::all(*node);
    size_t calls_before = stub->call_count();
    // Entered through the node's open whatever the type: the request decides.
    EXPECT_EQ(node->open(file, request(c.type)), success);
    std::vector<std::string> calls = stub->calls();
    ASSERT_EQ(calls.size(), calls_before + 1);
    EXPECT_EQ(calls.back(), c.child_method);
    EXPECT_EQ(access::samples(*node, c.type).load(), 1u);
    // Exactly one sample counter moved (removexattr and fremovexattr stand
    // in the opposite order in the node: each keeps its own).
    std::vector<unsigned long> after = access::all(*node);
    int moved_samples = 0;
    // Elapsed counters are left out of the sum because a stub call can take less than a
    // microsecond and leave them unchanged, so whether they move is down to chance.
    for (size_t i = 0; i < after.size(); ++i) moved_samples += after[i] != before[i] && access::is_sample(i);
    EXPECT_EQ(moved_samples, 1);
  }
}

TEST_F(PerfNode, TypesWithoutRouteAreRefusedWithoutReachingTheChildOnBothPaths) {
  for (int t : {0, 17, 18, 20, 120, 127}) {
    SCOPED_TRACE(t);
    for (bool async : {false, true}) {
      caller_result cr;
      // A null result selects the synchronous path, so each type is tried once without and once
      // with a result.
      req_ptr req = request(static_cast<fop_type>(t), async ? cr.result : aio_ptr());
      std::vector<unsigned long> before = access::all(*node);
      EXPECT_EQ(node->pread(file, req), generic_error(EBADSLT));
      // A refused request must not show up as a sample, or the report would average in operations
      // that never reached the child.
      EXPECT_EQ(access::all(*node), before);
      EXPECT_EQ(access::in_flight(*node), 0u);
      unsigned long id = 0;
      EXPECT_FALSE(req->get_id("perf", id));
    }
  }
  EXPECT_EQ(stub->call_count(), 0u);
  // The refusal is told by the return code alone. A caller that waited on its result after EBADSLT
  // would wait for a completion that does not come.
  EXPECT_EQ(callbacks_run.load(), 0);
}

TEST_F(PerfNode, BytesAreCountedOnlyForPositiveResultsOfReadsAndWrites) {
  struct {
    fop_type type;
    std::error_code code;
    long ret;
    // Running totals of the one node shared by all rows, not amounts per row: the first read
    // brings 100 and later rows must leave it there. Moving or inserting a row changes the numbers
    // of those after it.
    unsigned long read_bytes, written_bytes;
  } cases[] = {
      {rq::PREAD_FOP, success, 100, 100, 0},
      {rq::PREAD_FOP, success, 0, 100, 0},                 // end of file: no bytes
      {rq::PREAD_FOP, generic_error(EIO), -1, 100, 0},     // failed: sample, no bytes
      {rq::PWRITE_FOP, success, 4096, 100, 4096},
      {rq::PWRITE_FOP, generic_error(ENOSPC), -1, 100, 4096},
      {rq::FGETXATTR_FOP, success, 50, 100, 4096},         // not a transfer
  };
  unsigned long reads = 0;
  for (auto& c : cases) {
    stub->code = c.code;
    stub->ret = c.ret;
    EXPECT_EQ(node->run_fop(file, request(c.type)), c.code);
    EXPECT_EQ(access::pread_bytes(*node).load(), c.read_bytes);
    EXPECT_EQ(access::pwrite_bytes(*node).load(), c.written_bytes);
    // Adds 1 for a pread row and 0 for others, which gives 3 here. All three reads count as
    // samples, though just one of them moved bytes.
    reads += c.type == rq::PREAD_FOP;
  }
  // A failing synchronous operation is still measured.
  EXPECT_EQ(access::samples(*node, rq::PREAD_FOP).load(), reads);
  EXPECT_EQ(access::samples(*node, rq::PWRITE_FOP).load(), 2u);
}

TEST_F(PerfNode, SynchronousRequestsPassTheChildCodeUnchangedAndLeaveNoIdOrRecord) {
  stub->code = generic_error(ENOENT);
  req_ptr req = request(rq::STAT_FOP);
  EXPECT_EQ(node->stat(file, req), generic_error(ENOENT));
  // Ids start at 1, so 0 can stand for a request that reached the child without one.
  EXPECT_EQ(stub->last_parent_id(), 0u);
  EXPECT_EQ(access::in_flight(*node), 0u);
  EXPECT_EQ(access::next_id(*node), 1u);  // ids are for asynchronous requests only
}

// ---- asynchronous path ----

TEST_F(PerfNode, AsynchronousRequestsGetConsecutiveIdsWhetherTheySucceedOrNot) {
  for (unsigned long expected = 1; expected <= 4; ++expected) {
    // Odd rounds succeed and even ones fail with EIO, so ids 2 and 4 belong to failed requests and
    // the sequence still has no gap.
    stub->code = expected % 2 ? success : generic_error(EIO);
    caller_result cr;
    // Expected to be success in the failing rounds too: on this path the return value says that
    // the request was handed on, and EIO goes to the result.
    EXPECT_EQ(node->fstat(file, request(rq::FSTAT_FOP, cr.result)), success);
    EXPECT_EQ(stub->last_parent_id(), expected);
  }
  EXPECT_EQ(access::next_id(*node), 5u);
}

TEST_F(PerfNode, ImmediateAnswerIsCountedAndCompletedBeforeTheMethodReturns) {
  stub->code = generic_error(EIO);
  stub->ret = -1;
  caller_result cr;
  req_ptr req = request(rq::PREAD_FOP, cr.result);
  // success: the request was handed on; the failure is in the result.
  EXPECT_EQ(node->pread(file, req), success);
  EXPECT_EQ(cr.result->get_error(), generic_error(EIO));
  EXPECT_EQ(cr.result->get_ret(), -1);
  EXPECT_EQ(callbacks_run.load(), 1);
  cr.result->wait();  // already set: returns at once
  EXPECT_EQ(access::samples(*node, rq::PREAD_FOP).load(), 1u);
  EXPECT_EQ(access::pread_bytes(*node).load(), 0u);
  // Detached, and nothing left behind in the node or the request.
  EXPECT_FALSE(req->get_asyncio());
  // Once detached, the request no longer refers to the caller's result, so a caller may keep the
  // request without holding the result through it.
  EXPECT_FALSE(req->get_asyncio_result());
  EXPECT_EQ(access::in_flight(*node), 0u);
  unsigned long id = 0;
  EXPECT_FALSE(req->get_id("perf", id));
}

TEST_F(PerfNode, SuccessfulOpenAndOpendirHandTheirFileToTheResultFailedOnesDoNot) {
  for (fop_type t : {rq::OPEN_FOP, rq::OPENDIR_FOP}) {
    for (bool fails : {false, true}) {
      stub->code = fails ? generic_error(ENOENT) : success;
      caller_result cr;
      EXPECT_EQ(node->run_fop(file, request(t, cr.result)), success);
      // Compares pointers: the result must hold the very file object that was passed in, and a
      // null one after ENOENT.
      EXPECT_EQ(cr.result->get_pfile(), fails ? file_ptr() : file) << t << " fails=" << fails;
    }
  }
}

TEST_F(PerfNode, LaterAnswerOnAnotherThreadIsTimedUntilItArrives) {
  stub->mode = stub_node::answer_later;
  stub->ret = 8192;
  caller_result cr;
  req_ptr req = request(rq::PWRITE_FOP, cr.result);
  EXPECT_EQ(node->pwrite(file, req), success);
  // Both checks come before the completing thread exists, so they see the request while it is
  // surely unanswered: one start record, no sample yet.
  EXPECT_EQ(access::in_flight(*node), 1u);
  EXPECT_EQ(access::samples(*node, rq::PWRITE_FOP).load(), 0u);
  std::thread completer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stub->answer_pending();
  });
  cr.result->wait();
  // The wait can return while answer_pending is still finishing on the other thread. The join ends
  // that work before the counters and the start records are read.
  completer.join();
  EXPECT_EQ(cr.result->get_ret(), 8192);
  EXPECT_EQ(access::samples(*node, rq::PWRITE_FOP).load(), 1u);
  // The 20 ms sleep begins after the start was recorded, so at least 20000 microseconds must have
  // been measured. There is no upper bound, because the scheduler may delay the thread for longer.
  EXPECT_GE(access::elapsed(*node, rq::PWRITE_FOP).load(), 20000u);
  EXPECT_EQ(access::pwrite_bytes(*node).load(), 8192u);
  EXPECT_EQ(access::in_flight(*node), 0u);
}

TEST_F(PerfNode, ManyThreadsCountEveryRequestOnceAndCompleteEachResultOnce) {
  stub->ret = 10;
  // 8 threads of 500 make 4000 requests and, at 10 bytes each, 40000 bytes. Each thread sends
  // every second request asynchronously, which makes 2000 callbacks and ids 1 to 2000, so the next
  // id is 2001.
  const int threads = 8, per_thread = 500;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        caller_result cr;
        bool async = (i + t) % 2 == 0;
        req_ptr req = request(rq::PREAD_FOP, async ? cr.result : aio_ptr());
        EXPECT_EQ(node->pread(file, req), success);
        // Keeps the event alive until its request is complete, as cr is destroyed at the end of
        // this round.
        if (async) cr.result->wait();
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(access::samples(*node, rq::PREAD_FOP).load(), unsigned(threads * per_thread));
  EXPECT_EQ(access::pread_bytes(*node).load(), unsigned(threads * per_thread * 10));
  EXPECT_EQ(callbacks_run.load(), threads * per_thread / 2);
  EXPECT_EQ(access::next_id(*node), unsigned(threads * per_thread / 2 + 1));
  EXPECT_EQ(access::in_flight(*node), 0u);
}

// ---- unwinding edge cases ----

TEST_F(PerfNode, AnswerForARequestWithoutThisNodesIdStillCompletesItAtTheRoot) {
  caller_result cr;
  req_ptr req = request(rq::UNLINK_FOP, cr.result);
  // The callback is entered by hand with no child call before it, so the code is put into the
  // request as well as passed as an argument. Both are EACCES, so the test does not tell which of
  // them reaches the result.
  req->set_ec(generic_error(EACCES));
  EXPECT_EQ(node->unlink_cbk(file, req, generic_error(EACCES)), generic_error(EACCES));
  EXPECT_EQ(callbacks_run.load(), 1);
  EXPECT_EQ(cr.result->get_error(), generic_error(EACCES));
  EXPECT_FALSE(req->get_asyncio_result());
  EXPECT_EQ(access::samples(*node, rq::UNLINK_FOP).load(), 0u);  // nothing measured
}

TEST_F(PerfNode, AnswerWhoseIdHasNoStartRecordDeliversNothing) {
  caller_result cr;
  req_ptr req = request(rq::MKDIR_FOP, cr.result);
  // This node has not handed out 77 and holds no start for it. Unlike an answer with no id at all,
  // which completes the result, an id without a record is taken off the request and the answer
  // goes no further.
  ASSERT_TRUE(req->set_id("perf", 77));
  EXPECT_EQ(node->mkdir_cbk(file, req, success), success);
  EXPECT_EQ(callbacks_run.load(), 0);
  EXPECT_TRUE(req->get_asyncio_result());  // still attached: not completed
  unsigned long id = 0;
  EXPECT_FALSE(req->get_id("perf", id));
  EXPECT_EQ(access::samples(*node, rq::MKDIR_FOP).load(), 0u);
}

TEST_F(PerfNode, AnswerForARequestWithoutResultCompletesNothingAndDoesNotCrash) {
  req_ptr req = request(rq::PREAD_FOP);  // no result attached
  EXPECT_EQ(node->pread_cbk(file, req, generic_error(EIO)), generic_error(EIO));
  req_ptr req2 = request(rq::OPEN_FOP);
  // Plants a start record and the matching id by hand. A request without a result would normally
  // go the synchronous way and have neither, so this is how the answer path gets to meet a
  // measured request with nothing to complete.
  ASSERT_TRUE(access::record_start(*node, 500));
  ASSERT_TRUE(req2->set_id("perf", 500));
  EXPECT_EQ(node->open_cbk(file, req2, success), success);
  EXPECT_EQ(access::samples(*node, rq::OPEN_FOP).load(), 1u);  // measured, nothing to complete
  EXPECT_EQ(access::in_flight(*node), 0u);
  EXPECT_EQ(callbacks_run.load(), 0);
}

TEST_F(PerfNode, RequestAlreadyCarryingAnIdIsRefusedAndLeavesNoStartRecord) {
  caller_result cr;
  req_ptr req = request(rq::PREAD_FOP, cr.result);
  // The id is in place under the node's name before the node sees the request, so the node cannot
  // store its own. It has to drop the start record again, or that record would stay in flight with
  // no answer to remove it.
  ASSERT_TRUE(req->set_id("perf", 999));
  EXPECT_EQ(node->pread(file, req), generic_error(EBADSLT));
  EXPECT_EQ(stub->call_count(), 0u);
  EXPECT_EQ(access::in_flight(*node), 0u);
  unsigned long id = 0;
  EXPECT_TRUE(req->get_id("perf", id));
  EXPECT_EQ(id, 999u);  // the caller's id stays
}

TEST_F(PerfNode, ChildRefusingWithoutAnswerLeavesNeitherRecordNorId) {
  // The stub returns an error and sends no answer, so no callback will clean up: the node has to
  // remove the record and the id itself. The error then comes back as the return value, unlike EIO
  // delivered through an answer, where the method returns success.
  stub->mode = stub_node::refuse;
  stub->code = generic_error(EIO);
  caller_result cr;
  req_ptr req = request(rq::PWRITE_FOP, cr.result);
  EXPECT_EQ(node->pwrite(file, req), generic_error(EIO));
  EXPECT_EQ(access::in_flight(*node), 0u);
  unsigned long id = 0;
  EXPECT_FALSE(req->get_id("perf", id));
  EXPECT_EQ(callbacks_run.load(), 0);
}

TEST_F(PerfNode, ElapsedTimeOfABackwardClockStepCountsZero) {
  auto now = std::chrono::system_clock::now();
  // The start lies an hour ahead, so the difference is negative. Stored unsigned without a clamp,
  // it would turn into a huge time and spoil the sum for good.
  EXPECT_EQ(access::elapsed_since(now + std::chrono::hours(1)), 0u);
  EXPECT_GE(access::elapsed_since(now - std::chrono::milliseconds(5)), 5000u);
}

// A record in `f` under `owner`'s name, as a back end stores its handle.
void give_handle(moxfs::moxfs_file::moxfs_file& f, const std::string& owner) {
  moxfs::moxfs_file::file_info info;
  // A made-up address that just has to be non-null. It must not be dereferenced, so such a file
  // object may only go to stub nodes.
  info.set_glfd(reinterpret_cast<glfs_fd*>(0x1000));
  f.set_file_info(owner, info);
}

TEST_F(PerfNode, CloseOfAFileObjectAndDupAreTimedWhateverTheChildAnswers) {
  moxfs::moxfs_file::moxfs_file f;
  // Without a record of the child's name the destruction would count nothing, and the close sample
  // expected below would be missing.
  give_handle(f, "gfapi");
  stub->code = generic_error(EIO);
  EXPECT_EQ(node->close(f), generic_error(EIO));
  stub->code = success;
  EXPECT_EQ(node->dup(file, boost::make_shared<moxfs::moxfs_file::moxfs_file>()), success);
  EXPECT_EQ(access::samples(*node, rq::CLOSE_FOP).load(), 1u);
  EXPECT_EQ(access::dup_samples(*node).load(), 1u);
  EXPECT_EQ(stub->calls(), (std::vector<std::string>{"close(file&)", "dup"}));
}

// The destruction of a file object (close(moxfs_file&)) counts as a close
// only when a node below still holds a handle of it, and then once: as a
// closedir when the handle came from an opendir through this node (or a dup
// of one). The child is asked to drop its state in every case.
TEST_F(PerfNode, DestroyedFileObjectCountsOnlyWhenANodeBelowStillHoldsItsHandle) {
  // One leaf serves all rows. It is hung below each row's new stub, which makes it a grandchild of
  // the node and tests that the search for a handle goes deeper than the direct child.
  auto leaf = boost::make_shared<stub_node>("leaf");
  struct destroy_case {
    const char* name;
    // Prepares the file object (its records, what went through the node).
    std::function<void(file_ptr)> before;
    // Expected growth during the final close(*f) alone, without what the row's preparation added.
    unsigned long close, closedir;
  };
  const destroy_case cases[] = {
      {"no record: a path operation's file object", [](file_ptr) {}, 0, 0},
      {"record of a node elsewhere", [](file_ptr f) { give_handle(*f, "elsewhere"); }, 0, 0},
      {"record of this node's own name", [](file_ptr f) { give_handle(*f, "perf"); }, 0, 0},
      {"record of the child", [](file_ptr f) { give_handle(*f, "gfapi"); }, 1, 0},
      {"record of a grandchild", [](file_ptr f) { give_handle(*f, "leaf"); }, 1, 0},
      {"records of child and grandchild: still one close",
       [](file_ptr f) {
         give_handle(*f, "gfapi");
         give_handle(*f, "leaf");
       },
       1, 0},
      {"failed open, no record",
       [this](file_ptr f) {
         stub->code = generic_error(ENOENT);
         node->run_fop(f, request(rq::OPEN_FOP));
         // Put back because the loop expects close(*f) to return success, and the stub would
         // otherwise still answer ENOENT.
         stub->code = success;
       },
       0, 0},
      {"open, record",
       [this](file_ptr f) {
         node->run_fop(f, request(rq::OPEN_FOP));
         // Written by hand in place of the record that a real back end would leave after a
         // successful open.
         give_handle(*f, "gfapi");
       },
       1, 0},
      {"opendir, record",
       [this](file_ptr f) {
         node->run_fop(f, request(rq::OPENDIR_FOP));
         give_handle(*f, "gfapi");
       },
       0, 1},
      {"asynchronous opendir, record",
       [this](file_ptr f) {
         caller_result cr;
         // No wait is needed: the stub of the new build answers at once, so the result is complete
         // before run_fop returns and cr goes out of scope.
         node->run_fop(f, request(rq::OPENDIR_FOP, cr.result));
         give_handle(*f, "gfapi");
       },
       0, 1},
      {"opendir, closedir that fails: the record stays",
       [this](file_ptr f) {
         node->run_fop(f, request(rq::OPENDIR_FOP));
         give_handle(*f, "gfapi");
         stub->code = generic_error(EIO);
         // This closedir is itself a sample, but it falls before the baseline is read. The one
         // closedir expected is the destruction, so a failed closedir must leave the object marked
         // as a directory.
         node->run_fop(f, request(rq::CLOSEDIR_FOP));
         stub->code = success;
       },
       0, 1},
      {"opendir, closedir, then a record of another open",
       [this](file_ptr f) {
         node->run_fop(f, request(rq::OPENDIR_FOP));
         // A closedir that succeeds has to clear the directory mark. Otherwise the handle stored
         // next, which came from no opendir, would be counted as a closedir.
         node->run_fop(f, request(rq::CLOSEDIR_FOP));
         give_handle(*f, "gfapi");
       },
       1, 0},
      {"dup of a directory, record",
       [this](file_ptr f) {
         node->run_fop(file, request(rq::OPENDIR_FOP));
         // The opendir went through the fixture's file and not through f, so f can be known as a
         // directory only if dup carries the mark across.
         node->dup(file, f);
         give_handle(*f, "gfapi");
       },
       0, 1},
      {"dup of a file, record",
       [this](file_ptr f) {
         node->run_fop(file, request(rq::OPEN_FOP));
         node->dup(file, f);
         give_handle(*f, "gfapi");
       },
       1, 0},
  };
  for (const destroy_case& c : cases) {
    SCOPED_TRACE(c.name);
    node->reset_links();  // a fresh node and stub per row
    // The row functions capture this, so they work on the node and stub built here and not on the
    // ones just replaced.
    build();
    stub->add_child(leaf);
    file_ptr f = boost::make_shared<moxfs::moxfs_file::moxfs_file>();
    c.before(f);
    // Read after the preparation, whose own opens and closedirs are counted too.
    const unsigned long close_before = access::samples(*node, rq::CLOSE_FOP).load();
    const unsigned long closedir_before = access::samples(*node, rq::CLOSEDIR_FOP).load();
    const size_t calls_before = stub->call_count();
    EXPECT_EQ(node->close(*f), success);
    EXPECT_EQ(stub->call_count(), calls_before + 1);
    EXPECT_EQ(stub->calls().back(), "close(file&)");
    EXPECT_EQ(access::samples(*node, rq::CLOSE_FOP).load() - close_before, c.close);
    EXPECT_EQ(access::samples(*node, rq::CLOSEDIR_FOP).load() - closedir_before, c.closedir);
  }
}

TEST(PerfNodeAlone, NodeWithoutChildRefusesEverythingWithoutCrashing) {
  // A plain TEST does not run the fixture's suite set-up, so the scratch registry has to be chosen
  // here before the node is built.
  moxfs_test::use_scratch_registry(0);
  auto node = boost::make_shared<moxfs::perf_iopx::perf_iopx>("perf");
  auto file = boost::make_shared<moxfs::moxfs_file::moxfs_file>();
  req_ptr req = boost::make_shared<rq::iopx_req>();
  req->set_ftype(rq::PREAD_FOP);
  EXPECT_EQ(node->pread(file, req), generic_error(EBADSLT));
  moxfs::moxfs_file::moxfs_file f;
  EXPECT_EQ(node->close(f), generic_error(EBADSLT));
  EXPECT_EQ(node->dup(file, file), generic_error(EBADSLT));
  node->profile();
}

// ---- the report ----

// The report lines written since `from` (byte offset in the log), each as
// "<function>|<message>".
std::vector<std::string> report_lines(size_t from) {
  // The offset must be a log size taken earlier from the same log, since substr throws when it
  // lies past the end.
  std::string text = moxfs_test::scratch_registry::log_text().substr(from);
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    for (const char* fn : {"perf_iopx::log_avg_time", "perf_iopx::log_throughput"}) {
      std::string key = std::string(fn) + " id=0 ";
      size_t at = line.find(key);
      // Cuts off all up to and including "id=0 ", so that whatever the log puts before the
      // function name does not enter the comparison.
      if (at != std::string::npos) out.push_back(std::string(fn) + "|" + line.substr(at + key.size()));
    }
  }
  return out;
}

TEST_F(PerfNode, ReportOfANodeWithoutTrafficIsEmptyButAsksTheChild) {
  size_t from = moxfs_test::scratch_registry::log_text().size();
  node->profile();
  EXPECT_TRUE(report_lines(from).empty());
  EXPECT_EQ(stub->profile_calls(), 1);
}

TEST_F(PerfNode, ReportLinesFollowTheFixedOrderAndFormat) {
  // Setting counters directly gives exact averages, which measured times could not: 10
  // microseconds over 4 samples must print as 2.500.
  access::samples(*node, rq::OPEN_FOP) = 4;
  access::elapsed(*node, rq::OPEN_FOP) = 10;
  access::samples(*node, rq::PREAD_FOP) = 2;
  access::elapsed(*node, rq::PREAD_FOP) = 250;
  // 500 bytes in 250 microseconds are 2 bytes per microsecond, and times 0.95367 that prints as
  // 1.907.
  access::pread_bytes(*node) = 500;
  access::samples(*node, rq::PWRITE_FOP) = 3;  // failed writes: time, no bytes
  access::elapsed(*node, rq::PWRITE_FOP) = 30;
  access::samples(*node, rq::REMOVEXATTR_FOP) = 1;
  access::elapsed(*node, rq::REMOVEXATTR_FOP) = 7;
  access::samples(*node, rq::FREMOVEXATTR_FOP) = 2;
  access::elapsed(*node, rq::FREMOVEXATTR_FOP) = 1;
  access::dup_samples(*node) = 1;
  // Zero time with one sample still has to give a line: the sample count decides whether an
  // operation is reported, not its time.
  access::dup_elapsed(*node) = 0;
  access::samples(*node, rq::LISTXATTR_FOP) = 3;
  access::elapsed(*node, rq::LISTXATTR_FOP) = 10;

  // The vectors are compared whole, so an extra line, a missing one or a changed order fails. Note
  // that fremovexattr comes before removexattr and that a pwrite with no bytes still gets its
  // throughput line.
  const std::vector<std::string> expected = {
      "perf_iopx::log_avg_time|open samples: 4 elapsed time: 10 microsec average time: 2.500 microsec",
      "perf_iopx::log_avg_time|pread samples: 2 elapsed time: 250 microsec average time: 125.000 microsec",
      "perf_iopx::log_avg_time|pwrite samples: 3 elapsed time: 30 microsec average time: 10.000 microsec",
      "perf_iopx::log_avg_time|fremovexattr samples: 2 elapsed time: 1 microsec average time: 0.500 microsec",
      "perf_iopx::log_avg_time|removexattr samples: 1 elapsed time: 7 microsec average time: 7.000 microsec",
      "perf_iopx::log_avg_time|dup samples: 1 elapsed time: 0 microsec average time: 0.000 microsec",
      "perf_iopx::log_avg_time|listxattr samples: 3 elapsed time: 10 microsec average time: 3.333 microsec",
      "perf_iopx::log_throughput|pread total bytes: 500 elapsed time: 250 throughput: 1.907 MB/Sec",
      "perf_iopx::log_throughput|pwrite total bytes: 0 elapsed time: 30 throughput: 0.000 MB/Sec",
  };
  size_t from = moxfs_test::scratch_registry::log_text().size();
  node->profile();
  EXPECT_EQ(report_lines(from), expected);
  EXPECT_EQ(stub->profile_calls(), 1);

  // Reading never resets: a second report without traffic is the same.
  from = moxfs_test::scratch_registry::log_text().size();
  node->profile();
  EXPECT_EQ(report_lines(from), expected);
}

TEST_F(PerfNode, AddedOperationsReportOnTheirOwnLinesAfterTheThroughputLines) {
  access::samples(*node, rq::STAT_FOP) = 1;
  access::elapsed(*node, rq::STAT_FOP) = 5;
  access::samples(*node, rq::PREAD_FOP) = 1;
  access::elapsed(*node, rq::PREAD_FOP) = 4;
  access::pread_bytes(*node) = 8;
  access::samples(*node, rq::PWRITE_FOP) = 1;
  access::elapsed(*node, rq::PWRITE_FOP) = 2;
  access::samples(*node, rq::LSTAT_FOP) = 2;
  access::elapsed(*node, rq::LSTAT_FOP) = 3;
  access::samples(*node, rq::SYMLINK_FOP) = 4;
  access::elapsed(*node, rq::SYMLINK_FOP) = 10;
  access::samples(*node, rq::FSYNC_FOP) = 1;
  access::elapsed(*node, rq::FSYNC_FOP) = 9;
  access::samples(*node, rq::FDATASYNC_FOP) = 2;
  access::elapsed(*node, rq::FDATASYNC_FOP) = 1;
  // readlink without samples: no line, the next one follows.
  const std::vector<std::string> expected = {
      "perf_iopx::log_avg_time|pread samples: 1 elapsed time: 4 microsec average time: 4.000 microsec",
      "perf_iopx::log_avg_time|pwrite samples: 1 elapsed time: 2 microsec average time: 2.000 microsec",
      "perf_iopx::log_avg_time|stat samples: 1 elapsed time: 5 microsec average time: 5.000 microsec",
      "perf_iopx::log_throughput|pread total bytes: 8 elapsed time: 4 throughput: 1.907 MB/Sec",
      "perf_iopx::log_throughput|pwrite total bytes: 0 elapsed time: 2 throughput: 0.000 MB/Sec",
      "perf_iopx::log_avg_time|lstat samples: 2 elapsed time: 3 microsec average time: 1.500 microsec",
      "perf_iopx::log_avg_time|symlink samples: 4 elapsed time: 10 microsec average time: 2.500 microsec",
      "perf_iopx::log_avg_time|fsync samples: 1 elapsed time: 9 microsec average time: 9.000 microsec",
      "perf_iopx::log_avg_time|fdatasync samples: 2 elapsed time: 1 microsec average time: 0.500 microsec",
  };
  size_t from = moxfs_test::scratch_registry::log_text().size();
  node->profile();
  EXPECT_EQ(report_lines(from), expected);

  // A late sample for readlink must add its line in the fixed place between lstat and symlink, not
  // at the end.
  access::samples(*node, rq::READLINK_FOP) = 1;
  access::elapsed(*node, rq::READLINK_FOP) = 2;
  from = moxfs_test::scratch_registry::log_text().size();
  node->profile();
  std::vector<std::string> lines = report_lines(from);
  // Guards the index below. Three averages take 0 to 2, two throughputs 3 and 4 and lstat 5, so
  // readlink must be at 6.
  ASSERT_EQ(lines.size(), expected.size() + 1);
  EXPECT_EQ(lines[6], "perf_iopx::log_avg_time|readlink samples: 1 elapsed time: 2 microsec average time: 2.000 microsec");
}

TEST_F(PerfNode, ThroughputUsesTheFiveDigitFactor) {
  // 10^9 bytes in 1000 microseconds: 10^6 bytes/us times 0.95367 (the exact
  // 2^20/10^6 ratio would print 953674.316).
  access::samples(*node, rq::PWRITE_FOP) = 1;
  access::elapsed(*node, rq::PWRITE_FOP) = 1000;
  access::pwrite_bytes(*node) = 1000000000;
  size_t from = moxfs_test::scratch_registry::log_text().size();
  node->profile();
  std::vector<std::string> lines = report_lines(from);
  // One average line and one throughput line, both for pwrite. With no pread samples, pread gets
  // neither, so the throughput is at index 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "perf_iopx::log_throughput|pwrite total bytes: 1000000000 elapsed time: 1000 throughput: 953670.000 MB/Sec");
}

}  // namespace
