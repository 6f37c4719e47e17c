// The GlusterFS node over the client-library test double (found as
// "libgfapi.so" on this test's library path): what a real volume cannot do
// on demand — failing initialisation, ENOSPC, refused submissions, held
// completions — and the exact sequence of client-library calls.
#include <dlfcn.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "gfapi_double.h"
#include "gfapi_fops.h"
#include "gfapi_test_util.h"
#include "release_thread.h"

using namespace gfapi_test;
using moxfs::generic_error;
using moxfs::success;

namespace {

// Drives the node against a scripted client library: a test sets a switch on the shared control
// object, sends requests through the node, then compares the returned code, the recorded library
// calls, the log written since the test began and what the recording parent saw. The control is
// one heap object per process that is not deleted, so switches and recorded calls carry over
// unless reset() runs, as SetUp does before each test. A test that holds completions must set
// async_hold back to 0 before it waits for them, and switches meant for the constructor must be
// set before the node is made.
gfapi_double::control& dbl() {
  static gfapi_double::control* c = new gfapi_double::control();
  return *c;
}

// Expected glfs_set_logging calls are built from this directory plus /gfapi-iopx.log, so no fixed
// path is written into the tests.
std::string log_dir() { return moxfs_test::use_scratch_registry().log_dir(); }
// The record expected when the node is given no volume file. In the table rows that hold it, it
// comes straight after glfs_new and before glfs_set_logging.
const char* socket_call = "glfs_set_volfile_server(unix,/var/run/glusterd.socket,0)";

class DoubleTest : public ::testing::Test {
 protected:
  // The order matters: logging goes to the scratch directory first, and the mark is taken last, so
  // log() does not return text from earlier tests. The reset drops switches a previous test left
  // on, such as new_fail.
  void SetUp() override {
    use_scratch_logging();
    dbl().reset();
    mark = log_mark();
  }
  // A ready node on the double, in a tree with a recording parent.
  tree ready_tree(const char* volume = "dblvol") {
    tree t(boost::make_shared<gfapi_iopx>("gfapi", volume));
    // Drops the calls made by the constructor (glfs_new up to glfs_init), so a test's call list
    // begins with its own first operation.
    dbl().clear_calls();
    return t;
  }
  // Returns all text since SetUp, so a search proves that a message was written at some point in
  // this test, not which step wrote it.
  std::string log() { return log_since(mark); }

  size_t mark = 0;
};

// ---- entry-point table ----

TEST_F(DoubleTest, TableResolvesEveryEntryAtTheLevel6VersionsAndDumpsThemInOrder) {
  moxfs::gfapi_fops::gfapi_fops f(moxfs::gfapi_iopx::gfapilib);
  ASSERT_TRUE(f.is_loaded());
  // The first 42 entries, then lstat, readlink, symlink, fsync, fdatasync,
  // readdirplus_r, set_xlator_option.
  constexpr size_t n = sizeof(moxfs::gfapi_fops::gfapi_fops_table) / sizeof(void*);
  // 42 + 7 = 49. Adding or removing a table member stops the build here, a reminder that the list
  // of entries in the comment above has to follow.
  static_assert(n == 49, "49 entries");
  void* entries[n];
  // Copying the struct into an array of plain pointers lets one loop check each member and name a
  // missing one by its position, counted from 1. It relies on the table holding nothing but
  // pointer-sized members, as does the division that gives n.
  std::memcpy(entries, f.get_fops(), sizeof entries);
  for (size_t i = 0; i < n; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i + 1;

  // RTLD_NOLOAD gives a handle only when the library is already in the process, so the addresses
  // below are compared with the loaded copy and a second one is never brought in. The handle still
  // counts as a reference, hence the dlclose.
  void* self = dlopen("libgfapi.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(self, nullptr);
  // dlvsym asks for one named symbol version. An entry bound to another version of the same
  // function would have a different address and fail here, though a plain null check would accept
  // it.
  EXPECT_EQ(reinterpret_cast<void*>(f.get_fops()->glfs_pread), dlvsym(self, "glfs_pread", "GFAPI_6.0"));
  EXPECT_EQ(reinterpret_cast<void*>(f.get_fops()->glfs_ftruncate), dlvsym(self, "glfs_ftruncate", "GFAPI_6.0"));
  // Looked up without a version, unlike its neighbours: the table must hold whatever the library
  // offers by default under this name.
  EXPECT_EQ(reinterpret_cast<void*>(f.get_fops()->glfs_link), dlsym(self, "glfs_link"));
  EXPECT_EQ(reinterpret_cast<void*>(f.get_fops()->glfs_fsync), dlvsym(self, "glfs_fsync", "GFAPI_6.0"));
  EXPECT_EQ(reinterpret_cast<void*>(f.get_fops()->glfs_fdatasync), dlvsym(self, "glfs_fdatasync", "GFAPI_6.0"));
  dlclose(self);

  std::string text = log();
  EXPECT_EQ(text.find("failed to find"), std::string::npos);
  // The searches below start from this heading, so a mention of the same function earlier in the
  // log cannot stand in for its line in the dump.
  size_t head = text.find("Dumping all the symbols from libgfapi.so");
  ASSERT_NE(head, std::string::npos);
  // Reads side by side, ahead of the writes.
  size_t pread = text.find("glfs_pread:", head), pread_async = text.find("glfs_pread_async:", head),
         pwrite = text.find("glfs_pwrite:", head), pwrite_async = text.find("glfs_pwrite_async:", head);
  // The three comparisons chain into one order: pread, pread_async, pwrite, pwrite_async. The
  // colon in the search strings matters, since without it "glfs_pread" would also match the start
  // of "glfs_pread_async".
  EXPECT_LT(pread, pread_async);
  EXPECT_LT(pread_async, pwrite);
  EXPECT_LT(pwrite, pwrite_async);
  EXPECT_NE(text.find("glfs_flistxattr:"), std::string::npos);
  EXPECT_NE(text.find("0x", text.find("glfs_link:")), std::string::npos);
}

// ---- constructors: the exact calls made ----

struct ctor_case {
  // Becomes part of the test's name through the lambda at the end of the table, so it must be
  // unique and hold only letters, digits and underscores, as googletest demands.
  const char* label;
  int volfile;  // 0: two-argument; 1: three-argument, regular file; 2: missing path; 3: a directory
  // The switch set on the double before the node is built; null leaves the library working
  // normally.
  const char* sw;
  // For most switches 1 simply turns the failure on. For init_failures it is the number of
  // glfs_init calls that fail: with 2 the third succeeds.
  long value;
  std::vector<std::string> calls;  // "<log>" stands for the client log file, "<vf>" for the volume file
  // Whether the finished node serves requests. A constructor that fails still leaves a node that
  // can be called, and that node answers EIO.
  bool ready;
  const char* message;  // expected in the log; null for none
};

// Joins the fixture to the table, so SetUp's reset and log mark are done afresh for each row and
// one row's switch cannot reach the next.
class ConstructorCalls : public DoubleTest, public ::testing::WithParamInterface<ctor_case> {};

// Builds one node per row and compares the complete call list, order included, so an extra call
// fails as surely as a missing one. The list has to be read before the stat that probes readiness,
// because that stat would add a call of its own on a working node.
TEST_P(ConstructorCalls, MakeExactlyTheseClientLibraryCalls) {
  const ctor_case& c = GetParam();
  std::string vf = moxfs_test::use_scratch_registry().dir() + "/vol.vol";
  { std::ofstream(vf) << "volume x\nend-volume\n"; }
  // A volfile of 0 also falls through to the directory here, but its value goes unused: the
  // two-argument constructor is picked below.
  std::string arg = c.volfile == 1 ? vf
                    : c.volfile == 2 ? moxfs_test::use_scratch_registry().dir() + "/no-such.vol"
                                     : moxfs_test::use_scratch_registry().dir();
  // Has to come before the node is made, since the constructor itself makes the calls under test.
  if (c.sw) dbl().set(c.sw, c.value);
  {
    tree t(c.volfile == 0 ? boost::make_shared<gfapi_iopx>("gfapi", "dblvol")
                          : boost::make_shared<gfapi_iopx>("gfapi", "dblvol", arg));
    std::vector<std::string> want;
    for (std::string s : c.calls) {
      size_t p;
      // The 5 and 4 passed to replace are the lengths of "<log>" and "<vf>". With a scratch log
      // directory D, "glfs_set_logging(<log>,7)" turns into
      // "glfs_set_logging(D/gfapi-iopx.log,7)". Only the first marker of each kind in a string is
      // replaced.
      if ((p = s.find("<log>")) != std::string::npos) s.replace(p, 5, log_dir() + "/gfapi-iopx.log");
      if ((p = s.find("<vf>")) != std::string::npos) s.replace(p, 4, vf);
      want.push_back(s);
    }
    EXPECT_EQ(dbl().calls(), want);

    // Readiness shows in the answer to any operation.
    auto f = t.file("/");
    struct stat sb;
    auto r = request();
    rq::init_stat_req(f, r, &sb);
    // The root is asked for because it exists on a working volume, so any failure here comes from
    // the node's state and not from a missing path.
    EXPECT_EQ(t.node->stat(f, r), c.ready ? success : generic_error(EIO));
    if (c.message) {
      EXPECT_NE(log().find(c.message), std::string::npos) << log();
    }
    t.release();
  }
}

// Rows that end in an unusable node show how far the constructor gets: after the failing step no
// later call is made. Only glfs_init is repeated, up to three times in all: init_failures 2 gives
// three calls and a ready node, while 5 also gives three calls and leaves it unready. A missing
// path or a directory ends the work right after glfs_new, with neither glfs_set_volfile nor the
// socket call.
INSTANTIATE_TEST_SUITE_P(
    Double, ConstructorCalls,
    ::testing::Values(
        ctor_case{"socket", 0, nullptr, 0,
                  {"glfs_new(dblvol)", socket_call, "glfs_set_logging(<log>,7)",
                   "glfs_set_xlator_option(*-md-cache,md-cache-timeout,0)", "glfs_init"}, true, nullptr},
        ctor_case{"volfile", 1, nullptr, 0,
                  {"glfs_new(dblvol)", "glfs_set_volfile(<vf>)", "glfs_set_logging(<log>,7)",
                   "glfs_set_xlator_option(*-md-cache,md-cache-timeout,0)", "glfs_init"},
                  true, "connected to glusterd using volfile @ "},
        ctor_case{"volfile_missing", 2, nullptr, 0, {"glfs_new(dblvol)"}, false,
                  "path to volfile is empty. Cannot initiate volume"},
        ctor_case{"volfile_is_directory", 3, nullptr, 0, {"glfs_new(dblvol)"}, false,
                  "path to volfile is empty. Cannot initiate volume"},
        ctor_case{"new_fails", 0, "new_fail", 1, {"glfs_new(dblvol)"}, false,
                  "failed to allocate glfs_t instance gl_new fop @ 0x"},
        ctor_case{"logging_fails", 0, "set_logging_fail", 1,
                  {"glfs_new(dblvol)", socket_call, "glfs_set_logging(<log>,7)"}, false,
                  "failed to initialize logging"},
        ctor_case{"md_cache_option_refused", 0, "set_xlator_option_fail", 1,
                  {"glfs_new(dblvol)", socket_call, "glfs_set_logging(<log>,7)",
                   "glfs_set_xlator_option(*-md-cache,md-cache-timeout,0)"},
                  false, "cannot set md-cache-timeout"},
        ctor_case{"init_fails_twice", 0, "init_failures", 2,
                  {"glfs_new(dblvol)", socket_call, "glfs_set_logging(<log>,7)",
                   "glfs_set_xlator_option(*-md-cache,md-cache-timeout,0)", "glfs_init", "glfs_init",
                   "glfs_init"},
                  true, "Successfully initialized glfs instance"},
        ctor_case{"init_never_succeeds", 0, "init_failures", 5,
                  {"glfs_new(dblvol)", socket_call, "glfs_set_logging(<log>,7)",
                   "glfs_set_xlator_option(*-md-cache,md-cache-timeout,0)", "glfs_init", "glfs_init",
                   "glfs_init"},
                  false, "failed to initialize glfs_t"}),
    [](const ::testing::TestParamInfo<ctor_case>& i) { return std::string(i.param.label); });

// Unlike a path that does not exist, a file the library rejects does not stop the constructor:
// logging, the md-cache option and three glfs_init attempts still follow. That socket_call is
// absent from the expected list is the check that the daemon is not tried instead.
TEST_F(DoubleTest, VolumeFileRejectedStillInitialisesAndFailsWithoutFallingBackToTheDaemon) {
  std::string vf = moxfs_test::use_scratch_registry().dir() + "/bad.vol";
  { std::ofstream(vf) << "garbage\n"; }
  dbl().set("set_volfile_fail", 1);
  dbl().set("init_failures", 3);  // what the real library does after a rejected volume file
  tree t(boost::make_shared<gfapi_iopx>("gfapi", "dblvol", vf));
  std::vector<std::string> want = {"glfs_new(dblvol)", "glfs_set_volfile(" + vf + ")",
                                   "glfs_set_logging(" + log_dir() + "/gfapi-iopx.log,7)",
                                   "glfs_set_xlator_option(*-md-cache,md-cache-timeout,0)", "glfs_init", "glfs_init",
                                   "glfs_init"};
  EXPECT_EQ(dbl().calls(), want);
  // Both messages are wanted: the first names the rejected file, which is the cause, and the
  // second reports the failed initialisation that follows from it.
  EXPECT_NE(log().find("failed to connect to glusterd using volfile @ " + vf), std::string::npos);
  EXPECT_NE(log().find("failed to initialize glfs_t"), std::string::npos);
  t.release();
}

// Takes three nodes in turn: one that works, one whose glfs_new failed and so has nothing to
// finalise, and one whose glfs_fini reports a failure.
TEST_F(DoubleTest, DestructorFinalisesOnceAndOnlyWhatWasCreated) {
  {
    tree t = ready_tree();
    t.release();
  }
  // ready_tree cleared the creation calls, so this one entry is all the library heard from a node
  // that did no work. The instance count going back to 0 confirms it from the library's side.
  EXPECT_EQ(dbl().calls(), std::vector<std::string>{"glfs_fini"});
  EXPECT_EQ(dbl().get("instances"), 0);

  // Also zeroes the call list, so the next comparison does not see the glfs_fini of the first
  // node.
  dbl().reset();
  dbl().set("new_fail", 1);
  { tree t(boost::make_shared<gfapi_iopx>("gfapi", "dblvol")); t.release(); }
  EXPECT_EQ(dbl().calls(), std::vector<std::string>{"glfs_new(dblvol)"});  // no glfs_fini

  dbl().reset();
  dbl().set("fini_fail", 1);
  { tree t = ready_tree(); t.release(); }
  // A destructor has no result to return, so the log is where this failure can be seen.
  EXPECT_NE(log().find("cleanup failed for glfs instance"), std::string::npos);
}

// Does nothing when run. Its address is what counts: the test checks that the same pointer is
// still installed after a node was created.
void host_sigpipe_handler(int) {}
// The three-argument form, which sigaction uses when SA_SIGINFO is set. It makes sure a handler
// installed this way is also recognised as the host's own.
void host_sigpipe_action(int, siginfo_t*, void*) {}

// The client library raises SIGPIPE on whatever thread writes to a brick
// whose process died; left at its default action that ends the host.
TEST_F(DoubleTest, CreatingANodeIgnoresSigpipeOnlyWhereItWouldEndTheProcess) {
  // The action for a signal belongs to the whole process, so what the loop installs would stay for
  // later tests unless the saved one is put back at the end.
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &saved), 0);
  struct row {
    const char* what;
    void (*handler)(int);
    // When this is not null it is installed and handler is ignored. The choice cannot be made on
    // handler, because SIG_DFL is itself a null pointer on Linux.
    void (*action)(int, siginfo_t*, void*);
    bool ignored_after;
  };
  const row rows[] = {
      {"default action", SIG_DFL, nullptr, true},
      {"already ignored", SIG_IGN, nullptr, true},
      {"host's handler", host_sigpipe_handler, nullptr, false},
      {"host's siginfo action", nullptr, host_sigpipe_action, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    struct sigaction before;
    memset(&before, 0, sizeof before);
    sigemptyset(&before.sa_mask);
    if (r.action) {
      before.sa_flags = SA_SIGINFO;
      before.sa_sigaction = r.action;
    } else {
      before.sa_handler = r.handler;
    }
    ASSERT_EQ(sigaction(SIGPIPE, &before, nullptr), 0);
    { tree t = ready_tree(); t.release(); }
    struct sigaction after;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
    if (r.ignored_after) {
      // The flag is checked before the pointer because sa_handler and sa_sigaction may share
      // storage: without SA_SIGINFO only sa_handler has a meaning.
      EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
      EXPECT_EQ(after.sa_handler, SIG_IGN);
      // A write to a connection whose other end is gone now fails instead
      // of ending this process.
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      // With the only read end closed, the next write hits a broken pipe, which raises SIGPIPE and
      // gives EPIPE if the signal is ignored.
      close(fds[0]);
      EXPECT_EQ(write(fds[1], "x", 1), -1);
      EXPECT_EQ(errno, EPIPE);
      close(fds[1]);
    } else if (r.action) {
      EXPECT_NE(after.sa_flags & SA_SIGINFO, 0);
      EXPECT_EQ(after.sa_sigaction, r.action);
    } else {
      // SA_SIGINFO was not set for this row, so the plain handler pointer is the one to compare.
      EXPECT_EQ(after.sa_handler, r.handler);
    }
  }
  sigaction(SIGPIPE, &saved, nullptr);
}

// ---- data path ----

TEST_F(DoubleTest, SynchronousWriteFailingWithEnospcAnswersEnospcWithItsMessage) {
  tree t = ready_tree();
  auto f = t.file("/full.bin");
  auto r = request();
  rq::init_creat_req(f, r, O_RDWR, 0644);
  ASSERT_EQ(t.node->open(f, r), success);

  // Set after the open, so the file exists and has a handle and only the write meets the full
  // volume. The switch stays on and serves the asynchronous write further down too.
  dbl().set("pwrite_errno", ENOSPC);
  char data[512] = {1};
  auto w = request();
  rq::init_write_req(f, w, 0, sizeof data, 0, static_cast<void*>(data));
  EXPECT_EQ(t.node->pwrite(f, w), generic_error(ENOSPC));
  EXPECT_LT(w->get_ret(), 0);
  EXPECT_NE(log().find("pwrite failed for file /full.bin error code: 28 error desc: No space left on device"),
            std::string::npos);
  EXPECT_NE(log().find("pwrite request failed"), std::string::npos);
  EXPECT_TRUE(t.parent->seen().empty());  // synchronous: nothing goes to the parent

  // The asynchronous form reports the same through the parent.
  auto aw = request(true);
  rq::init_write_req(f, aw, 0, sizeof data, 0, static_cast<void*>(data));
  // Success here means only that the write was accepted. Its outcome comes later through
  // pwrite_cbk, so the test has to wait for the parent before it looks at the code.
  EXPECT_EQ(t.node->pwrite(f, aw), success);
  auto recs = t.parent->wait_for(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].cbk, "pwrite_cbk");
  EXPECT_EQ(recs[0].code, generic_error(ENOSPC));
  // The request carries -1 as its byte count by the time the parent is called, next to the code
  // passed as an argument.
  EXPECT_EQ(recs[0].req_ret, -1);
  EXPECT_NE(log().find("pwrite_async failed for file: /full.bin error code: 28"), std::string::npos);
  t.release();
}

// When the library refuses the submission, no completion will come for it. The node therefore has
// to take the request back out of the registry and call the parent itself before pread returns,
// which is why the records are read below without waiting.
TEST_F(DoubleTest, RefusedAsynchronousSubmissionLeavesNoRegistryEntryAndAnswersAtOnce) {
  tree t = ready_tree();
  auto f = t.file("/r.bin");
  auto o = request();
  rq::init_creat_req(f, o, O_RDWR, 0644);
  ASSERT_EQ(t.node->open(f, o), success);

  // req_obj_map is shared by all nodes in the process, so the test compares sizes before and after
  // and does not expect it to be empty.
  size_t before = gfapi_iopx::req_obj_map.size();
  dbl().set("pread_async_errno", EAGAIN);
  char buf[64];
  auto r = request(true);
  rq::init_read_req(f, r, 0, sizeof buf, 0, static_cast<void*>(buf));
  EXPECT_EQ(t.node->pread(f, r), t.parent->answer);  // the parent's result is passed on
  EXPECT_EQ(gfapi_iopx::req_obj_map.size(), before);
  auto recs = t.parent->seen();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].cbk, "pread_cbk");
  EXPECT_EQ(recs[0].code, generic_error(EAGAIN));
  // The request has to hold the result as well as the callback's argument, since whoever waits on
  // the request reads it from there.
  EXPECT_EQ(r->get_ret(), -1);
  EXPECT_EQ(r->get_ec(), generic_error(EAGAIN));
  EXPECT_NE(log().find("pread async request failed"), std::string::npos);
  t.release();
}

TEST_F(DoubleTest, AsynchronousReadReturnsBeforeItsDataAndIsAnsweredOnTheLibraryThread) {
  tree t = ready_tree();
  auto f = t.file("/a.bin");
  auto o = request();
  rq::init_creat_req(f, o, O_RDWR, 0644);
  ASSERT_EQ(t.node->open(f, o), success);
  std::string content(3000, 'q');
  auto w = request();
  rq::init_write_req(f, w, 0, content.size(), 0, static_cast<void*>(&content[0]));
  ASSERT_EQ(t.node->pwrite(f, w), success);

  // Keeps completions back, so the state between submission and answer can be examined without
  // racing the library's thread. It is set after the write, which has to finish first.
  dbl().set("async_hold", 1);
  std::vector<char> buf(4096, 0);
  auto r = request(true);
  rq::init_read_req(f, r, 0, buf.size(), 0, static_cast<void*>(buf.data()));
  // Taken just before the submission, so that the request in flight shows as exactly one more
  // entry.
  size_t before = gfapi_iopx::req_obj_map.size();
  EXPECT_EQ(t.node->pread(f, r), success);
  EXPECT_EQ(gfapi_iopx::req_obj_map.size(), before + 1);  // in flight
  EXPECT_TRUE(t.parent->seen().empty());
  EXPECT_EQ(buf[0], 0);  // no data yet

  // Lets the held completion run. Waiting for the parent while the hold is still on would not see
  // an answer.
  dbl().set("async_hold", 0);
  auto recs = t.parent->wait_for(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].cbk, "pread_cbk");
  EXPECT_EQ(recs[0].code, success);
  // 4096 bytes were asked for and the file holds 3000, so the count is the short one and not the
  // size of the buffer.
  EXPECT_EQ(recs[0].req_ret, 3000);  // stored before the parent ran (short read)
  EXPECT_EQ(recs[0].req_ec, success);
  // The callback ran on the double's worker and not on this test's thread, so a parent must expect
  // read answers on a thread it does not own.
  EXPECT_EQ(recs[0].tid, dbl().get("worker_tid"));
  EXPECT_NE(recs[0].tid, gettid_now());
  EXPECT_EQ(std::string(buf.data(), 3000), content);
  // Checked without a further wait, so the entry has to be gone before the parent's callback is
  // recorded; removing it afterwards would make this fail now and then.
  EXPECT_EQ(gfapi_iopx::req_obj_map.size(), before);
  t.release();
}

TEST_F(DoubleTest, NodesShareOneIdCounterSoTheirRequestsNeverCollide) {
  tree a = ready_tree("vol_a");
  tree b = ready_tree("vol_b");
  auto fa = a.file("/ida"), fb = b.file("/idb");
  // Opens one file on each node, pairing every file with the tree it belongs to, because a handle
  // recorded for one node is of no use to the other.
  for (auto& p : {std::make_pair(&a, fa), std::make_pair(&b, fb)}) {
    auto o = request();
    rq::init_creat_req(p.second, o, O_RDWR, 0644);
    ASSERT_EQ(p.first->node->open(p.second, o), success);
  }
  // Holding both completions keeps the two requests registered at the same time, the only
  // situation in which equal ids could clash.
  dbl().set("async_hold", 1);
  char b1[8], b2[8];
  auto r1 = request(true), r2 = request(true);
  rq::init_read_req(fa, r1, 0, sizeof b1, 0, static_cast<void*>(b1));
  rq::init_read_req(fb, r2, 0, sizeof b2, 0, static_cast<void*>(b2));
  size_t before = gfapi_iopx::req_obj_map.size();
  EXPECT_EQ(a.node->pread(fa, r1), success);
  EXPECT_EQ(b.node->pread(fb, r2), success);  // with a counter per node both would draw the same id
  EXPECT_EQ(gfapi_iopx::req_obj_map.size(), before + 2);
  dbl().set("async_hold", 0);
  // Each parent receives one answer, so neither completion was lost or sent to the other node's
  // parent.
  EXPECT_EQ(a.parent->wait_for(1).size(), 1u);
  EXPECT_EQ(b.parent->wait_for(1).size(), 1u);
  a.release();
  b.release();
}

TEST_F(DoubleTest, CompletionsReachTheSubmittingNodesParentWhateverItsNameAndUnknownIdsAreLogged) {
  // A back end not named "gfapi": the completion carries its node, so it is
  // answered like any other.
  boost::shared_ptr<gfapi_iopx> odd = boost::make_shared<gfapi_iopx>("backend", "dblvol");
  tree t(odd);
  auto f = t.file("/odd");
  auto o = request();
  rq::init_creat_req(f, o, O_RDWR, 0644);
  ASSERT_EQ(t.node->open(f, o), success);
  char buf[8];
  auto r = request(true);
  rq::init_read_req(f, r, 0, sizeof buf, 0, static_cast<void*>(buf));
  ASSERT_EQ(t.node->pread(f, r), success);
  // The answer must have arrived before the request is read, as its result fields are filled in on
  // the library's thread.
  EXPECT_EQ(t.parent->wait_for(1).size(), 1u);
  EXPECT_EQ(r->get_ec(), success);
  EXPECT_EQ(r->get_ret(), 0);  // an empty file

  // A completion for an id nobody registered.
  auto* context = new gfapi_iopx::io_progress{static_cast<unsigned long>(-12345L), nullptr, 0, 8};
  // Called directly on this thread, so the log can be searched straight away. An id without a
  // registered request must end in a message, not in a use of the missing request.
  gfapi_iopx::gl_io_cbk(nullptr, 8, nullptr, nullptr, context);
  EXPECT_NE(log().find("Request object is NULL"), std::string::npos);
  t.release();
}

// Built by hand because the tree helper would give the node a parent. The completion then has
// nowhere to go, and the error stored in the request is the only sign for the caller.
TEST_F(DoubleTest, CompletionForANodeWithoutParentSetsEio) {
  auto node = boost::make_shared<gfapi_iopx>("gfapi", "dblvol");
  auto f = boost::make_shared<moxfs::moxfs_file::moxfs_file>(moxfs::moxfs_loc::moxfs_loc("", "", "/orphan"));
  // The file is tied to its node here by hand, so that its destructor can find the node that has
  // to close the handle.
  f->set_iopx(node);
  auto o = request();
  rq::init_creat_req(f, o, O_RDWR, 0644);
  ASSERT_EQ(node->open(f, o), success);
  char buf[8];
  auto r = request(true);
  rq::init_read_req(f, r, 0, sizeof buf, 0, static_cast<void*>(buf));
  ASSERT_EQ(node->pread(f, r), success);
  // No parent exists to wait on, so the test polls the double's count of outstanding completions:
  // 600 rounds of 50 ms, at most 30 seconds, instead of hanging when one gets lost.
  for (int i = 0; i < 600 && dbl().get("pending_async") != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r->get_ec(), generic_error(EIO));
  EXPECT_NE(log().find("Parent not found"), std::string::npos);
  // The completion handed its references to the release thread: once that
  // let go of them, this test's are the last.
  EXPECT_TRUE(moxfs::moxfs_core::wait_released(std::chrono::seconds(10)));
  // Both requests refer to the file, so they are dropped first; only then does f.reset() destroy
  // the file object and give back the node's reference.
  r.reset();
  o.reset();
  f.reset();  // closes the handle; then the node can go
  EXPECT_EQ(node->get_refcount(), 0u);
}

// ---- operations ----

TEST_F(DoubleTest, CreatAndOpenCallTheirOwnEntryWithTheRequestsArguments) {
  tree t = ready_tree();
  auto f = t.file("/c.txt");
  auto r = request();
  rq::init_creat_req(f, r, O_RDWR, 0640);
  ASSERT_EQ(t.node->open(f, r), success);
  ASSERT_EQ(t.node->close(f, request()), success);
  auto g = t.file("/c.txt");
  auto r2 = request();
  rq::init_open_req(g, r2, O_RDONLY);
  ASSERT_EQ(t.node->open(g, r2), success);
  auto calls = dbl().calls();
  ASSERT_GE(calls.size(), 4u);
  // The creat request adds O_CREAT to the caller's flags: O_RDWR (2) | O_CREAT (0x40) = 0x42. The
  // mode arrives unchanged, printed in octal.
  EXPECT_EQ(calls[0], "glfs_creat(/c.txt,0x42,0640)");
  // After opening, the node looks up the file's size, which explains the fstat between creat and
  // close.
  EXPECT_EQ(calls[1], "glfs_fstat");
  EXPECT_EQ(calls[2], "glfs_close");
  EXPECT_EQ(calls[3], "glfs_open(/c.txt,0)");
  t.release();
}

TEST_F(DoubleTest, OpenWhoseSizeLookupFailsKeepsItsHandleUntilTheFileObjectGoes) {
  tree t = ready_tree();
  auto f = t.file("/fs.txt");
  dbl().set("fstat_errno", EACCES);
  auto r = request();
  rq::init_creat_req(f, r, O_RDWR, 0644);
  // The library did open the file, but the caller is told the open failed, so the handle now has
  // to be cleaned up by someone other than a caller that sees only an error.
  EXPECT_EQ(t.node->open(f, r), generic_error(EACCES));
  EXPECT_NE(log().find("fstat failed for file: /fs.txt error code: 13"), std::string::npos);
  moxfs::moxfs_file::file_info info;
  // The record stays with the file object, and the reference count and open_fds agree that one
  // handle is still open.
  EXPECT_TRUE(f->get_file_info("gfapi", info));
  EXPECT_EQ(t.node->get_refcount(), 1u);
  EXPECT_EQ(dbl().get("open_fds"), 1);
  // The request holds a reference to the file, so without this line f.reset() would not be the
  // last release and the destructor would not run yet.
  r.reset();
  f.reset();  // the file object's destructor closes the handle
  EXPECT_EQ(t.node->get_refcount(), 0u);
  EXPECT_EQ(dbl().get("open_fds"), 0);
  t.release();
}

TEST_F(DoubleTest, OpeningAnOpenFileObjectAgainIsRefusedWithoutLeakingAHandle) {
  tree t = ready_tree();
  auto f = t.file("/twice");
  auto r = request();
  rq::init_creat_req(f, r, O_RDWR, 0644);
  ASSERT_EQ(t.node->open(f, r), success);
  auto r2 = request();
  rq::init_open_req(f, r2, O_RDWR);
  // A second handle would overwrite the record of the first, which nobody could then close. The
  // node refuses, and both counts below stay at 1.
  EXPECT_EQ(t.node->open(f, r2), generic_error(EBUSY));
  EXPECT_EQ(t.node->get_refcount(), 1u);
  EXPECT_EQ(dbl().get("open_fds"), 1);
  EXPECT_EQ(t.node->close(f, request()), success);
  // One close is enough to bring the count to zero, so the refused open took no reference.
  EXPECT_EQ(t.node->get_refcount(), 0u);
  t.release();
}

// A create-only set of a present name is taken as done only when reading the
// value back shows the one asked for; a read-back that fails shows nothing,
// and the caller hears EEXIST.
TEST_F(DoubleTest, CreateOnlyFsetxattrWhoseValueCannotBeReadBackAnswersEexist) {
  tree t = ready_tree();
  auto f = t.file("/marked");
  auto o = request();
  rq::init_creat_req(f, o, O_RDWR, 0644);
  ASSERT_EQ(t.node->open(f, o), success);
  char v[] = "mark";
  // The length 4 leaves out the string's terminator; attribute values are plain bytes and are
  // compared with their length.
  iovec value{v, 4};
  // Makes a fresh request for each call and changes only the flags, so the three results below
  // differ solely through the flag and the switch.
  auto set = [&](unsigned long flags) {
    auto r = request();
    rq::init_fsetxattr_req(f, r, "user.mark", &value, flags);
    return t.node->fsetxattr(f, r);
  };
  ASSERT_EQ(set(0), success);
  dbl().clear_calls();
  EXPECT_EQ(set(XATTR_CREATE), success);  // read back: the same value
  // The library refuses the create-only set (flag 1 is XATTR_CREATE), and the node then reads the
  // value to find out whether it is the one asked for. Both calls are needed for the success
  // above.
  EXPECT_EQ(dbl().calls(), (std::vector<std::string>{"glfs_fsetxattr(user.mark,1)", "glfs_fgetxattr(user.mark)"}));
  dbl().set("fgetxattr_errno", EIO);
  // The stored value is still the right one, but the node cannot show it. It answers with the
  // original EEXIST and not with the EIO of the failed read.
  EXPECT_EQ(set(XATTR_CREATE), generic_error(EEXIST));
  EXPECT_NE(log().find("fsetxattr failed for file: /marked attribute: user.mark error code: 17"), std::string::npos);
  dbl().set("fgetxattr_errno", 0);
  EXPECT_EQ(t.node->close(f, request()), success);
  t.release();
}

// Before a rename or link the node looks up the directory the new name goes
// in (the real client library ends the process on a rename into a missing
// directory); a name directly under the volume root needs no lookup. Both
// paths reach the client library in one spelling (runs of slashes made one,
// a relative one from the root), and the messages name them so.
TEST_F(DoubleTest, RenameAndLinkLookUpTheDestinationsParentFirst) {
  tree t = ready_tree();
  // A trailing slash marks an entry to be made as a directory. The order counts: /d/ has to exist
  // before /d/f2 is created in it.
  for (const char* p : {"/f", "/d/", "/d/f2"}) {
    auto f = t.file(p);
    auto r = request();
    if (p[std::strlen(p) - 1] == '/') {
      rq::init_mkdir_req(f, r, 0755);
      ASSERT_EQ(t.node->mkdir(f, r), success);
    } else {
      rq::init_creat_req(f, r, O_RDWR, 0644);
      ASSERT_EQ(t.node->open(f, r), success);
      ASSERT_EQ(t.node->close(f, request()), success);
    }
  }
  struct row {
    rq::fop_type op;
    const char* from;
    const char* to;
    std::error_code code;
    // The complete list expected for the row. When the lookup fails it holds the glfs_stat alone,
    // which proves that the rename or link was never sent.
    std::vector<std::string> calls;
  };
  // The rows run in order on one volume and build on each other: /f becomes /d/g in the fourth,
  // /d/g becomes /g in the fifth, and the last two link from /g. Moving a row changes what the
  // later ones find. The double slash in "/d//g" shows the clean-up: the lookup goes to /d and the
  // rename to /d/g.
  const row rows[] = {
      {rq::RENAME_FOP, "/f", "/missing/x", generic_error(ENOENT), {"glfs_stat(/missing)"}},
      {rq::RENAME_FOP, "/f", "/f/x", generic_error(ENOTDIR), {"glfs_stat(/f)"}},
      {rq::LINK_FOP, "/f", "/missing//x/", generic_error(ENOENT), {"glfs_stat(/missing)"}},
      {rq::RENAME_FOP, "/f", "/d//g", success, {"glfs_stat(/d)", "glfs_rename(/f,/d/g)"}},
      {rq::RENAME_FOP, "/d/g", "/g", success, {"glfs_rename(/d/g,/g)"}},
      {rq::LINK_FOP, "/g", "//h/", success, {"glfs_link(/g,/h/)"}},
      {rq::LINK_FOP, "/g", "i", success, {"glfs_link(/g,/i)"}},
  };
  for (const row& c : rows) {
    dbl().clear_calls();
    auto r = request();
    std::error_code got;
    if (c.op == rq::RENAME_FOP) {
      rq::init_rename_req(t.file(c.from), t.file(c.to), r);
      // The file objects are temporaries, so the request is what keeps them alive; the source is
      // taken back from it for the call.
      got = t.node->rename(r->get_fptr(), r);
    } else {
      rq::init_link_req(t.file(c.from), t.file(c.to), r);
      got = t.node->link(r->get_fptr(), r);
    }
    std::string row_name = std::string(c.op == rq::RENAME_FOP ? "rename " : "link ") + c.from + " " + c.to;
    EXPECT_EQ(got, c.code) << row_name;
    EXPECT_EQ(dbl().calls(), c.calls) << row_name;
  }
  EXPECT_NE(log().find("rename from source: /f to destination: /missing/x failed with error code: 2"),
            std::string::npos);
  EXPECT_NE(log().find("link operation from source: /f to destination: /missing/x/ failed with error code: 2"),
            std::string::npos);
  t.release();
}

TEST_F(DoubleTest, ReaddirTellsTheEndFromAFailureByErrno) {
  tree t = ready_tree();
  // The directory comes first, since the two files are created inside it.
  for (const char* n : {"/d", "/d/x", "/d/y"}) {
    auto f = t.file(n);
    auto r = request();
    if (std::string(n) == "/d") {
      rq::init_mkdir_req(f, r, 0755);
      ASSERT_EQ(t.node->mkdir(f, r), success);
    } else {
      rq::init_creat_req(f, r, O_RDWR, 0644);
      ASSERT_EQ(t.node->open(f, r), success);
      ASSERT_EQ(t.node->close(f, request()), success);
    }
  }
  auto d = t.file("/d");
  auto o = request();
  rq::init_opendir_req(d, o);
  ASSERT_EQ(t.node->opendir(d, o), success);
  std::vector<std::string> names;
  // Ten rounds are more than the four entries need. The limit keeps the test from looping for ever
  // if the end were not recognised.
  for (int i = 0; i < 10; ++i) {
    auto r = request();
    rq::init_readdir_req(d, r);
    errno = EINTR;  // a stale errno from earlier work must not turn the end into a failure
    ASSERT_EQ(t.node->readdir(d, r), success);
    dirent* e = r->get_data().get_dirent();
    // A success without an entry is how the node reports the end; the failure further down also
    // has no entry and differs by its code.
    if (!e) break;
    names.push_back(e->d_name);
  }
  // Compared without sorting, so the order in which the double lists entries is part of the
  // expectation, including the two dot entries.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "x", "y"}));
  EXPECT_NE(log().find("end of directory: /d"), std::string::npos);

  // The directory has already been read to its end, so the library's null result looks the same as
  // in the last round. Only the errno it sets now turns the answer into a failure.
  dbl().set("readdir_errno", EIO);
  auto r = request();
  rq::init_readdir_req(d, r);
  EXPECT_EQ(t.node->readdir(d, r), generic_error(EIO));
  EXPECT_EQ(r->get_data().get_dirent(), nullptr);
  EXPECT_NE(log().find("readdir failed for dirname: /d  error code: 5"), std::string::npos);

  // A closedir that fails keeps the record and the reference.
  dbl().set("closedir_errno", EIO);
  EXPECT_EQ(t.node->closedir(d, request()), generic_error(EIO));
  EXPECT_EQ(t.node->get_refcount(), 1u);
  dbl().set("closedir_errno", 0);
  // Works only because the failed attempt kept the record: had the node dropped it, the handle
  // could no longer be closed and the count would stay at 1.
  EXPECT_EQ(t.node->closedir(d, request()), success);
  EXPECT_EQ(t.node->get_refcount(), 0u);
  t.release();
}

TEST_F(DoubleTest, StatvfsAsksTheLibraryAndLseekStoresTheNewOffset) {
  tree t = ready_tree();
  auto root = t.file("/");
  struct statvfs sv;
  std::memset(&sv, 0, sizeof sv);
  auto r = request();
  rq::init_statvfs_req(root, r, &sv);
  EXPECT_EQ(t.node->statvfs(root, r), success);
  // The buffer was zeroed first, so these values can only have come from the library through the
  // node.
  EXPECT_EQ(sv.f_bsize, 4096u);
  EXPECT_EQ(sv.f_namemax, 255u);
  EXPECT_EQ(dbl().calls().back(), "glfs_statvfs(/)");

  auto f = t.file("/seek");
  auto o = request();
  rq::init_creat_req(f, o, O_RDWR, 0644);
  ASSERT_EQ(t.node->open(f, o), success);
  std::string data(100, 'z');
  auto w = request();
  rq::init_write_req(f, w, 0, data.size(), 0, static_cast<void*>(&data[0]));
  ASSERT_EQ(t.node->pwrite(f, w), success);
  // Filled in field by field, with the whence value travelling in the flags and the distance in
  // the offset.
  auto s = request();
  s->set_fptr(f);
  s->set_ftype(rq::LSEEK_FOP);
  s->set_offset(10);
  s->set_flags(SEEK_END);
  EXPECT_EQ(t.node->lseek(f, s), success);
  // The file has 100 bytes, so 10 past its end is offset 110. The new position comes back in the
  // request, while the return value carries only the error code.
  EXPECT_EQ(s->get_ret(), 110);
  t.release();
}

// ---- answering ----

TEST_F(DoubleTest, SynchronousFailureReturnsItsCodeAndLeavesRequestAndParentAlone) {
  tree t = ready_tree();
  auto f = t.file("/nothing-here");
  struct stat sb;
  auto r = request();
  rq::init_stat_req(f, r, &sb);
  EXPECT_EQ(t.node->stat(f, r), generic_error(ENOENT));
  // For a synchronous request the returned code is the whole answer. The request keeps its default
  // error, so a caller that reads get_ec() instead would miss the failure.
  EXPECT_EQ(r->get_ec(), std::error_code());
  EXPECT_TRUE(t.parent->seen().empty());
  t.release();
}

TEST_F(DoubleTest, AsynchronousAnswersGoToTheParentsCallbackForTheirType) {
  tree t = ready_tree();
  auto f = t.file("/ao");
  auto r = request(true);
  rq::init_creat_req(f, r, O_RDWR, 0644);
  EXPECT_EQ(t.node->open(f, r), t.parent->answer);  // whatever open_cbk returned
  // Read without waiting: for operations other than reads and writes the callback has run by the
  // time the call returns.
  auto recs = t.parent->seen();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].cbk, "open_cbk");
  EXPECT_EQ(recs[0].code, success);
  EXPECT_EQ(recs[0].req, r);
  EXPECT_EQ(recs[0].file, f);
  EXPECT_EQ(r->get_ec(), success);
  EXPECT_EQ(recs[0].tid, gettid_now());  // not a read or write: on the caller's thread

  // Validation failure of an asynchronous read: -1 and the code, via pread_cbk.
  t.parent->clear();
  auto g = t.file("/never-opened");
  char buf[4];
  auto rr = request(true);
  rq::init_read_req(g, rr, 0, sizeof buf, 0, static_cast<void*>(buf));
  t.node->pread(g, rr);
  recs = t.parent->seen();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].cbk, "pread_cbk");
  // This file object was never opened on the node, so there is no handle to read from; the request
  // fails before it reaches the library.
  EXPECT_EQ(recs[0].code, generic_error(ENOENT));
  EXPECT_EQ(recs[0].req_ret, -1);

  // An operation type without a callback.
  t.parent->clear();
  auto odd = request(true);
  odd->set_ftype(rq::GETUUID_FOP);
  // The member form uses the node's own parent and the static one takes the parent as an argument.
  // Neither may call any callback for a type it does not know, which the empty record list
  // confirms.
  EXPECT_EQ(t.node->call_back_fop(f, odd, success), generic_error(EBADSLT));
  EXPECT_EQ(gfapi_iopx::call_back_fop(f, odd, success, t.parent), generic_error(EBADSLT));
  EXPECT_TRUE(t.parent->seen().empty());

  struct callback_case {
    rq::fop_type type;
    const char* cbk;
  };
  // Only the dispatch from type to callback is tested here: the operations themselves are not run,
  // so the requests need nothing but a type.
  for (const callback_case& c :
       {callback_case{rq::CLOSE_FOP, "close_cbk"}, {rq::LINK_FOP, "link_cbk"}, {rq::STATVFS_FOP, "statvfs_cbk"},
        {rq::LISTXATTR_FOP, "listxattr_cbk"}, {rq::REMOVEXATTR_FOP, "removexattr_cbk"},
        {rq::FREMOVEXATTR_FOP, "fremovexattr_cbk"}, {rq::READDIR_FOP, "readdir_cbk"}}) {
    // Without clearing, the records of earlier rounds would add up and the check for exactly one
    // would fail from the second type on.
    t.parent->clear();
    auto q = request(true);
    q->set_ftype(c.type);
    EXPECT_EQ(t.node->call_back_fop(f, q, success), t.parent->answer);
    auto seen = t.parent->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cbk, c.cbk);
  }
  ASSERT_EQ(t.node->close(f, request()), success);
  t.release();
}

// A node must not finalise its library instance while files are open on it. The test destroys the
// node on a second thread with one handle open and closes that handle from here.
TEST_F(DoubleTest, DestructorWaitsForOpenFilesToBeClosed) {
  tree t = ready_tree();
  auto f = t.file("/held");
  auto r = request();
  rq::init_creat_req(f, r, O_RDWR, 0644);
  ASSERT_EQ(t.node->open(f, r), success);
  // Needed to reach the node once its last counted reference is being dropped on the other thread.
  gfapi_iopx* raw = t.node.get();
  // Keeps the node alive through t.release(), so that the reset in the thread below is the one
  // that runs the destructor.
  auto node = t.node;
  f->set_iopx(nullptr);  // the file must not keep the tree alive for this test
  r.reset();
  t.release();

  std::atomic<bool> destroyed(false);
  std::thread killer([&] {
    node.reset();  // last holder: runs the destructor, which waits
    destroyed = true;
  });
  // Long enough for a destructor that does not wait to have finished, in which case the flag would
  // already be set.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(destroyed.load());
  // The object still exists at this point because its destructor cannot return while the handle is
  // open. After this call raw must not be used again.
  EXPECT_EQ(raw->close(*f), success);  // the handle goes; the destructor may finish
  killer.join();
  EXPECT_TRUE(destroyed.load());
  // Being the last call shows that the instance was finalised after the file's handle had been
  // closed.
  EXPECT_EQ(dbl().calls().back(), "glfs_fini");
}

}  // namespace
