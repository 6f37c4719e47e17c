// The proxy node base: dispatch, winding, answer counting, links and the
// reference count.
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "iopx_reqpx.h"
#include "moxfs_iopx.h"

using moxfs::generic_error;
using moxfs::success;
using moxfs::iopx_req::fop_type;
using moxfs::iopx_req::iopx_req;
using node = moxfs::moxfs_iopx::moxfs_iopx;
using file_ptr = node::file_ptr;
using req_ptr = node::req_ptr;
using node_ptr = node::iopx_ptr;

namespace {

// One logged call: the method's name and the code it was given. Only the callbacks built by
// REC_CBK carry a real code; forward calls, dup, dup_cbk, close(file) and profile log an empty
// one.
struct call {
  std::string what;
  std::error_code ec;
};

// Records every virtual call it receives and answers with `answer`.
class recorder : public node {
 public:
  // The name matters beyond logging, because a request keeps its child and answer counts under the
  // name of the node that wound it.
  explicit recorder(std::string n) : node(std::move(n)) {}

  // Returns a copy taken under the lock, so a test can index or iterate it while the node goes on
  // recording.
  std::vector<call> calls() {
    std::lock_guard<std::mutex> g(m);
    return log;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // The range-for keeps the temporary vector returned by calls() alive for the whole loop, so
    // the references into it stay valid.
    for (const call& c : calls()) out.push_back(c.what);
    return out;
  }
  // Returned by every recorded method that has a result. Changing it in mid-test turns a node from
  // succeeding to failing without rebuilding the tree.
  std::error_code answer = success;

// Stringizing the argument makes the logged name match the method: REC_FOP(open) overrides open
// and logs "open". Nothing is wound further down, so a recorder ends the path of a request.
#define REC_FOP(op)                                              \
  std::error_code op(file_ptr, req_ptr) override {               \
    note(#op, std::error_code());                                \
    return answer;                                               \
  }
// Logs the code received but returns `answer`, so a test can tell what a child sent up from what
// the parent replied. For open the entry is "open_cbk".
#define REC_CBK(op)                                                    \
  std::error_code op##_cbk(file_ptr, req_ptr, std::error_code ec) override { \
    note(#op "_cbk", ec);                                              \
    return answer;                                                     \
  }
#define REC_BOTH(op) REC_FOP(op) REC_CBK(op)
  REC_BOTH(open) REC_BOTH(close) REC_BOTH(pread) REC_BOTH(pwrite) REC_BOTH(fstat) REC_BOTH(stat)
  REC_BOTH(ftruncate) REC_BOTH(truncate) REC_BOTH(fsetxattr) REC_BOTH(setxattr) REC_BOTH(fgetxattr)
  REC_BOTH(getxattr) REC_BOTH(fremovexattr) REC_BOTH(removexattr) REC_BOTH(lseek) REC_BOTH(flistxattr)
  REC_BOTH(listxattr) REC_BOTH(mkdir) REC_BOTH(opendir) REC_BOTH(readdir) REC_BOTH(closedir) REC_BOTH(unlink)
  REC_BOTH(rmdir) REC_BOTH(rename) REC_BOTH(link) REC_BOTH(statvfs)
  REC_BOTH(lstat) REC_BOTH(readlink) REC_BOTH(symlink) REC_BOTH(fsync) REC_BOTH(fdatasync)
#undef REC_BOTH
#undef REC_CBK
#undef REC_FOP

  std::error_code close(moxfs::moxfs_file::moxfs_file&) override {
    // Logged as "close(file)" to keep this overload, which takes a file object and no request,
    // apart from the "close" that is dispatched by request type.
    note("close(file)", std::error_code());
    return answer;
  }
  std::error_code dup(file_ptr, file_ptr) override {
    note("dup", std::error_code());
    return answer;
  }
  std::error_code dup_cbk(file_ptr, file_ptr) override {
    note("dup_cbk", std::error_code());
    return answer;
  }
  void profile() override { note("profile", std::error_code()); }

 private:
  // All overrides log through here under the mutex, so entries stay whole and in order of arrival.
  void note(const char* what, std::error_code ec) {
    std::lock_guard<std::mutex> g(m);
    log.push_back({what, ec});
  }
  std::mutex m;
  std::vector<call> log;
};

req_ptr new_req(int type) {
  auto r = boost::make_shared<iopx_req>();
  // The cast lets the tests pass raw numbers, including ones that have no route, such as -1 or
  // 120.
  r->set_ftype(static_cast<fop_type>(type));
  return r;
}

file_ptr new_file() { return boost::make_shared<moxfs::moxfs_file::moxfs_file>(); }

// parent <-> n
void link_up(const node_ptr& parent, const node_ptr& n) {
  // Both directions are needed: requests go down through the child list, answers come up through
  // the parent link. Together they form an ownership cycle, which must be broken with reset_links
  // before the nodes can be released.
  parent->add_child(n);
  n->set_parent(parent);
}

// Breaks the parent links below `root` at the end of a test, as the host does
// at teardown, so the tree is released.
struct tree_guard {
  // Holds its own reference, so the root is still alive when the destructor runs, also when a
  // failed ASSERT leaves the test early.
  node_ptr root;
  ~tree_guard() { root->reset_links(); }
};

}  // namespace

// ---- dispatch ----

struct dispatch_case {
  int type;
  const char* method;    // null: no route
  const char* callback;  // null: no route
};

// Runs the same body once for each request type in the table below.
class DispatchTest : public ::testing::TestWithParam<dispatch_case> {};

// Checks both directions for one type: run_fop must call the node's own method, and parent_cbk on
// a child must call the matching callback on its parent. A type without a route must give EINVAL
// and reach neither recorder.
TEST_P(DispatchTest, RunFopAndParentCbk) {
  const dispatch_case& c = GetParam();
  auto n = boost::make_shared<recorder>("n");
  auto parent = boost::make_shared<recorder>("parent");
  // A plain node, because the routing under test is the base parent_cbk; the recorder above it
  // shows where the answer lands.
  auto child = boost::make_shared<node>("child");
  link_up(parent, child);
  tree_guard guard{parent};
  file_ptr f = new_file();

  std::error_code ec = n->run_fop(f, new_req(c.type));
  // EIO is an arbitrary marker that must arrive unchanged in the parent's log, while the return
  // value comes from the parent's `answer`.
  std::error_code cb = child->parent_cbk(f, new_req(c.type), generic_error(EIO));
  if (c.method) {
    EXPECT_EQ(ec, success);
    EXPECT_EQ(n->names(), std::vector<std::string>{c.method});
    EXPECT_EQ(cb, success);
    // ASSERT rather than EXPECT, since the next lines index element 0 and an empty log would be
    // read out of bounds.
    ASSERT_EQ(parent->calls().size(), 1u);
    EXPECT_EQ(parent->calls()[0].what, c.callback);
    EXPECT_EQ(parent->calls()[0].ec, generic_error(EIO));
    // The method's and the callback's own results are what the caller gets.
    n->answer = parent->answer = generic_error(ENOSPC);
    EXPECT_EQ(n->run_fop(f, new_req(c.type)), generic_error(ENOSPC));
    EXPECT_EQ(child->parent_cbk(f, new_req(c.type), success), generic_error(ENOSPC));
  } else {
    EXPECT_EQ(ec, generic_error(EINVAL));
    EXPECT_TRUE(n->calls().empty());
    EXPECT_EQ(cb, generic_error(EINVAL));
    EXPECT_TRUE(parent->calls().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, DispatchTest,
    ::testing::Values(dispatch_case{1, "open", "open_cbk"}, dispatch_case{2, "close", "close_cbk"},
                      dispatch_case{3, "pread", "pread_cbk"}, dispatch_case{4, "pwrite", "pwrite_cbk"},
                      dispatch_case{5, "fstat", "fstat_cbk"}, dispatch_case{6, "stat", "stat_cbk"},
                      dispatch_case{7, "ftruncate", "ftruncate_cbk"}, dispatch_case{8, "truncate", "truncate_cbk"},
                      dispatch_case{9, "fsetxattr", "fsetxattr_cbk"}, dispatch_case{10, "setxattr", "setxattr_cbk"},
                      dispatch_case{11, "fgetxattr", "fgetxattr_cbk"}, dispatch_case{12, "getxattr", "getxattr_cbk"},
                      dispatch_case{13, "removexattr", "removexattr_cbk"},
                      dispatch_case{14, "fremovexattr", "fremovexattr_cbk"}, dispatch_case{15, "lseek", "lseek_cbk"},
                      dispatch_case{16, "mkdir", "mkdir_cbk"}, dispatch_case{21, "opendir", "opendir_cbk"},
                      dispatch_case{22, "readdir", "readdir_cbk"}, dispatch_case{23, "closedir", "closedir_cbk"},
                      dispatch_case{24, "unlink", "unlink_cbk"}, dispatch_case{25, "rmdir", "rmdir_cbk"},
                      dispatch_case{26, "rename", "rename_cbk"}, dispatch_case{27, "link", "link_cbk"},
                      dispatch_case{28, "statvfs", "statvfs_cbk"}, dispatch_case{29, "flistxattr", "flistxattr_cbk"},
                      dispatch_case{30, "listxattr", "listxattr_cbk"}, dispatch_case{31, "lstat", "lstat_cbk"},
                      dispatch_case{32, "readlink", "readlink_cbk"}, dispatch_case{33, "symlink", "symlink_cbk"},
                      dispatch_case{34, "fsync", "fsync_cbk"}, dispatch_case{35, "fdatasync", "fdatasync_cbk"},
                      dispatch_case{0, nullptr, nullptr},
                      dispatch_case{17, nullptr, nullptr}, dispatch_case{18, nullptr, nullptr},
                      dispatch_case{19, nullptr, nullptr}, dispatch_case{20, nullptr, nullptr},
                      dispatch_case{120, nullptr, nullptr}, dispatch_case{127, nullptr, nullptr},
                      dispatch_case{-1, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<dispatch_case>& i) {
      // Test names may hold only letters, digits and underscores, so the minus sign is spelled
      // out: 3 gives "type_3" and -1 gives "type_minus1".
      return "type_" + (i.param.type < 0 ? std::string("minus1") : std::to_string(i.param.type));
    });

TEST(ParentCbk, WithoutParentIsEbadsltAndCallsNothing) {
  auto root = boost::make_shared<node>("root");
  auto child = boost::make_shared<recorder>("child");
  // Only the downward link is made, so there is no cycle here and no guard is needed.
  root->add_child(child);  // a child, but no parent above root
  // Type 3 has a route (pread), so the EBADSLT comes from the absent parent and not from the
  // EINVAL path for unknown types.
  EXPECT_EQ(root->parent_cbk(new_file(), new_req(3), success), generic_error(EBADSLT));
  EXPECT_TRUE(child->calls().empty());
}

// ---- winding ----

TEST(FopDefault, WindsToEveryChildInOrderOnce) {
  auto mid = boost::make_shared<node>("mid");
  auto a = boost::make_shared<recorder>("a"), b = boost::make_shared<recorder>("b");
  mid->add_child(a);
  mid->add_child(b);
  req_ptr req = new_req(moxfs::iopx_req::PREAD_FOP);
  EXPECT_EQ(mid->run_fop(new_file(), req), success);
  EXPECT_EQ(a->names(), std::vector<std::string>{"pread"});
  EXPECT_EQ(b->names(), std::vector<std::string>{"pread"});
  // The 9 is a value the request cannot hold here, so reading 0 afterwards proves that winding
  // created the answer counter and that get_resp wrote it.
  unsigned long count = 0, answers = 9;
  // The count is looked up by node name, which is also why a second pass through "mid" with this
  // request can be recognised and refused.
  EXPECT_TRUE(req->get_childcount("mid", count));
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(req->get_resp("mid", answers));
  EXPECT_EQ(answers, 0u);

  // The same request again through a node of this name: refused, nothing wound.
  EXPECT_EQ(mid->run_fop(new_file(), req), generic_error(EPERM));
  EXPECT_EQ(a->calls().size(), 1u);
  EXPECT_EQ(b->calls().size(), 1u);
}

TEST(FopDefault, FirstChildFailureStopsTheLoop) {
  auto mid = boost::make_shared<node>("mid");
  auto a = boost::make_shared<recorder>("a"), b = boost::make_shared<recorder>("b");
  // The failing child is added first, so b stays silent only if the loop stops at the error.
  a->answer = generic_error(EIO);
  mid->add_child(a);
  mid->add_child(b);
  EXPECT_EQ(mid->run_fop(new_file(), new_req(moxfs::iopx_req::OPEN_FOP)), generic_error(EIO));
  EXPECT_EQ(a->names(), std::vector<std::string>{"open"});
  EXPECT_TRUE(b->calls().empty());
}

TEST(FopDefault, NoChildrenRecordsZeroAndSucceeds) {
  auto leaf = boost::make_shared<node>("leaf");
  req_ptr req = new_req(moxfs::iopx_req::STAT_FOP);
  EXPECT_EQ(leaf->run_fop(new_file(), req), success);
  // Starts at 9 so that a recorded zero can be told from a count that was not filled in. A
  // childless node still records its entry.
  unsigned long count = 9;
  EXPECT_TRUE(req->get_childcount("leaf", count));
  EXPECT_EQ(count, 0u);
}

TEST(FopDefault, EveryBaseMethodWinds) {
  // Calling a base method directly winds whatever the request carries.
  auto mid = boost::make_shared<node>("mid");
  auto a = boost::make_shared<recorder>("a");
  mid->add_child(a);
  // The child must log "pwrite" and not "mkdir": the base method passes the request on, and each
  // child dispatches again by the type stored in it.
  EXPECT_EQ(mid->mkdir(new_file(), new_req(moxfs::iopx_req::PWRITE_FOP)), success);
  EXPECT_EQ(a->names(), std::vector<std::string>{"pwrite"});
}

// ---- answer counting ----

class AnswerCounting : public ::testing::Test {
 protected:
  // Builds top <- mid <- {c1, c2}. Only mid, a plain node, counts answers; top records what mid
  // forwards. A test must call wind() first if mid is to expect two answers.
  void SetUp() override {
    top = boost::make_shared<recorder>("top");
    mid = boost::make_shared<node>("mid");
    c1 = boost::make_shared<recorder>("c1");
    c2 = boost::make_shared<recorder>("c2");
    link_up(top, mid);
    link_up(mid, c1);
    link_up(mid, c2);
    file = new_file();
    req = new_req(moxfs::iopx_req::PREAD_FOP);
  }
  void TearDown() override { top->reset_links(); }
  // A failed ASSERT in a helper returns from the helper only, so the calling test would still run
  // on after it.
  void wind() { ASSERT_EQ(mid->run_fop(file, req), success); }

  boost::shared_ptr<recorder> top, c1, c2;
  node_ptr mid;
  file_ptr file;
  req_ptr req;
};

TEST_F(AnswerCounting, ParentHearsOnceOnTheLastAnswer) {
  wind();
  // First of two answers, so mid keeps it to itself and top hears nothing until c2 has answered.
  EXPECT_EQ(c1->parent_cbk(file, req, success), success);
  EXPECT_TRUE(top->calls().empty());
  EXPECT_EQ(c2->parent_cbk(file, req, success), success);
  ASSERT_EQ(top->calls().size(), 1u);
  EXPECT_EQ(top->calls()[0].what, "pread_cbk");
  EXPECT_EQ(top->calls()[0].ec, success);
}

TEST_F(AnswerCounting, AnswerForUnwoundRequestIsEnokeyBothWays) {
  // wind() is deliberately left out, so the request has no entry for "mid". The error goes back to
  // the caller and also up to top, which would otherwise wait for an answer.
  EXPECT_EQ(mid->pread_cbk(file, req, success), generic_error(ENOKEY));
  ASSERT_EQ(top->calls().size(), 1u);
  EXPECT_EQ(top->calls()[0].what, "pread_cbk");
  EXPECT_EQ(top->calls()[0].ec, generic_error(ENOKEY));
  unsigned long answers = 0;
  EXPECT_FALSE(req->get_resp("mid", answers));  // nothing was created
}

TEST_F(AnswerCounting, ErrorIsForwardedAtOnceAndOnlyOnce) {
  wind();
  // Returns success although the child failed: the caller learns that its answer was accepted, and
  // the EIO travels up to top.
  EXPECT_EQ(mid->pread_cbk(file, req, generic_error(EIO)), success);
  ASSERT_EQ(top->calls().size(), 1u);
  EXPECT_EQ(top->calls()[0].ec, generic_error(EIO));
  // The last child's success does not answer the parent a second time.
  EXPECT_EQ(mid->pread_cbk(file, req, success), success);
  EXPECT_EQ(top->calls().size(), 1u);
}

TEST_F(AnswerCounting, SecondErrorIsNotForwarded) {
  wind();
  EXPECT_EQ(mid->pread_cbk(file, req, generic_error(EIO)), success);
  // This is also the second of two answers, so neither the error path nor the completion path may
  // call top again, and top keeps the first code, EIO.
  EXPECT_EQ(mid->pread_cbk(file, req, generic_error(ENOSPC)), success);
  ASSERT_EQ(top->calls().size(), 1u);
  EXPECT_EQ(top->calls()[0].ec, generic_error(EIO));
}

TEST_F(AnswerCounting, ExtraAnswerAfterCompletionIsNotForwarded) {
  wind();
  mid->pread_cbk(file, req, success);
  mid->pread_cbk(file, req, success);
  // The second answer already completed the count of two, so forwarding must happen on reaching
  // the count exactly, not on each answer at or beyond it.
  mid->pread_cbk(file, req, success);  // a third answer from two children
  EXPECT_EQ(top->calls().size(), 1u);
}

TEST_F(AnswerCounting, ParentResultIsNotPassedOn) {
  top->answer = generic_error(EFAULT);
  wind();
  mid->pread_cbk(file, req, success);
  // The last answer makes mid call top, which returns EFAULT; mid still reports success to the
  // child that answered.
  EXPECT_EQ(mid->pread_cbk(file, req, success), success);
  EXPECT_EQ(top->calls().size(), 1u);
}

TEST_F(AnswerCounting, RootWithoutParentAnswersQuietly) {
  // A base root cannot complete a request: its answer goes nowhere.
  auto root = boost::make_shared<node>("root");
  auto leaf = boost::make_shared<recorder>("leaf");
  link_up(root, leaf);
  tree_guard guard{root};
  req_ptr r = new_req(moxfs::iopx_req::FSTAT_FOP);
  ASSERT_EQ(root->run_fop(file, r), success);
  // The one child's answer completes the count, and the absent parent is no error here, unlike a
  // direct parent_cbk, which gives EBADSLT.
  EXPECT_EQ(root->fstat_cbk(file, r, success), success);
  // A fresh request that was never wound still gives ENOKEY, so the missing entry is reported even
  // with no parent to tell.
  EXPECT_EQ(root->fstat_cbk(file, new_req(moxfs::iopx_req::FSTAT_FOP), success), generic_error(ENOKEY));
}

// Two children answer one request on two threads at once; the parent must
// hear exactly once for every request.
TEST(AnswerCountingConcurrency, TwoThreadsOneAnswer) {
  const unsigned long rounds = 20000;
  // Stands in for the parent and tallies answers per round. It runs on both answering threads,
  // hence the atomics.
  struct counter : node {
    // The vector gets its full size here because atomics can be neither copied nor moved, so it
    // could not grow later.
    explicit counter(unsigned long n) : node("top"), heard(n) {}
    std::error_code pread_cbk(file_ptr, req_ptr req, std::error_code ec) override {
      unsigned long idx = 0;
      // The round number travels inside the request, which lets one callback credit the right slot
      // whichever thread delivers the answer.
      if (req->get_id("round", idx)) ++heard[idx];
      if (ec != moxfs::ok) ++errors;
      return success;
    }
    std::vector<std::atomic<int>> heard;
    std::atomic<unsigned long> errors{0};
  };
  auto top = boost::make_shared<counter>(rounds);
  auto mid = boost::make_shared<node>("mid");
  link_up(top, mid);
  tree_guard guard{top};
  // The children get no parent link, since the threads call mid's callback directly; they exist
  // only so that winding records a count of two.
  mid->add_child(boost::make_shared<node>("c1"));
  mid->add_child(boost::make_shared<node>("c2"));
  file_ptr f = new_file();

  std::vector<req_ptr> reqs(rounds);
  for (unsigned long i = 0; i < rounds; ++i) {
    reqs[i] = new_req(moxfs::iopx_req::PREAD_FOP);
    reqs[i]->set_id("round", i);
    // All requests are wound before the threads start, so the race is confined to the answers.
    ASSERT_EQ(mid->fop_default(f, reqs[i]), success);
  }

  // Both threads meet before every round so that their answers overlap.
  // Thread 1 answers with an error on odd rounds, so the last-answer path
  // and the error path race too: the parent must hear the error in every
  // such round, never the other child's success.
  std::atomic<unsigned long> arrived[2] = {{0}, {0}};
  auto answerer = [&](int who) {
    for (unsigned long i = 0; i < rounds; ++i) {
      // Stores i + 1 because 0 means not yet arrived. The wait below uses "less than", not "not
      // equal": the other thread may already have moved on to the next round and stored i + 2.
      arrived[who].store(i + 1);
      while (arrived[1 - who].load() < i + 1) std::this_thread::yield();
      // Round 0 gets two successes; in round 1 thread 1 sends EIO while thread 0 sends success,
      // and top must hear the EIO only.
      std::error_code ec = (who == 1 && (i & 1)) ? generic_error(EIO) : success;
      mid->pread_cbk(f, reqs[i], ec);
    }
  };
  std::thread t0(answerer, 0), t1(answerer, 1);
  t0.join();
  t1.join();

  unsigned long not_once = 0;
  for (unsigned long i = 0; i < rounds; ++i)
    if (top->heard[i].load() != 1) ++not_once;
  EXPECT_EQ(not_once, 0u);
  // Odd rounds number 10000 of 20000. With one answer heard per round, this total means that each
  // of them delivered its error.
  EXPECT_EQ(top->errors.load(), rounds / 2);
}

// ---- file-object close and dup ----

struct default_loop_case {
  const char* name;
  // Takes two files so that one signature fits both operations; the close cases ignore the second.
  std::function<std::error_code(node&, file_ptr, file_ptr)> run;
  // The name each child must log, whether the loop was entered through the virtual method or
  // through its _default form.
  const char* child_call;
};

class DefaultLoopTest : public ::testing::TestWithParam<default_loop_case> {};

TEST_P(DefaultLoopTest, StopsAtFirstFailure) {
  const default_loop_case& c = GetParam();
  auto n = boost::make_shared<node>("n");
  boost::shared_ptr<recorder> kids[3] = {boost::make_shared<recorder>("a"), boost::make_shared<recorder>("b"),
                                         boost::make_shared<recorder>("c")};
  for (auto& k : kids) n->add_child(k);
  file_ptr f = new_file(), g = new_file();

  // First pass with all children succeeding: each one is called once, which sets the base for the
  // counts checked below.
  EXPECT_EQ(c.run(*n, f, g), success);
  for (auto& k : kids) EXPECT_EQ(k->names(), std::vector<std::string>{c.child_call});

  // Failing the middle child shows both sides of the stop: after the second pass the counts are 2,
  // 2 and 1.
  kids[1]->answer = generic_error(EBADF);
  EXPECT_EQ(c.run(*n, f, g), generic_error(EBADF));
  EXPECT_EQ(kids[0]->calls().size(), 2u);
  EXPECT_EQ(kids[1]->calls().size(), 2u);
  EXPECT_EQ(kids[2]->calls().size(), 1u);  // never reached the second time
}

INSTANTIATE_TEST_SUITE_P(
    Loops, DefaultLoopTest,
    ::testing::Values(
        default_loop_case{"close_default", [](node& n, file_ptr f, file_ptr) { return n.close_default(*f); },
                          "close(file)"},
        default_loop_case{"close_virtual", [](node& n, file_ptr f, file_ptr) { return n.close(*f); },
                          "close(file)"},
        default_loop_case{"dup_default", [](node& n, file_ptr f, file_ptr g) { return n.dup_default(f, g); },
                          "dup"},
        default_loop_case{"dup_virtual", [](node& n, file_ptr f, file_ptr g) { return n.dup(f, g); }, "dup"}),
    [](const ::testing::TestParamInfo<default_loop_case>& i) { return std::string(i.param.name); });

TEST(DupCbk, GoesToParentOrFailsWithoutOne) {
  auto top = boost::make_shared<recorder>("top");
  auto n = boost::make_shared<node>("n");
  // Must come before link_up, while n still has no parent.
  EXPECT_EQ(n->dup_cbk(new_file(), new_file()), generic_error(EBADSLT));
  link_up(top, n);
  tree_guard guard{top};
  top->answer = generic_error(EIO);
  // Unlike the counted callbacks, dup_cbk hands the parent's own result back to the caller.
  EXPECT_EQ(n->dup_cbk(new_file(), new_file()), generic_error(EIO));
  EXPECT_EQ(top->names(), std::vector<std::string>{"dup_cbk"});
}

// ---- links, configuration, profile ----

TEST(Links, NamesConfigAndFirstChild) {
  moxfs::iopx_tree_cfg cfg{"glusterfs", "vol", "spare", "/x.vol", {}};
  auto n = boost::make_shared<node>("n", cfg);
  // Changed after construction to show that the node keeps its own copy of the configuration.
  cfg.volume_name = "changed";
  EXPECT_EQ(n->get_name(), "n");
  EXPECT_EQ(n->get_iopx_tree_cfg().volume_name, "vol");
  EXPECT_EQ(n->get_iopx_tree_cfg().volfile_path, "/x.vol");
  EXPECT_TRUE(boost::make_shared<node>("m")->get_iopx_tree_cfg().tree_type.empty());
  EXPECT_FALSE(n->get_parent());
  EXPECT_FALSE(n->get_first_child());  // no children: null, not undefined
  auto a = boost::make_shared<node>("a"), b = boost::make_shared<node>("b");
  n->add_child(a);
  n->add_child(b);
  EXPECT_EQ(n->get_first_child(), a);
}

TEST(Links, ResetLinksBreaksEveryParentLink) {
  auto root = boost::make_shared<node>("root");
  auto mid = boost::make_shared<node>("mid");
  auto leaf = boost::make_shared<node>("leaf");
  link_up(root, mid);
  link_up(mid, leaf);
  root->add_child(node_ptr());  // a null child is skipped
  root->reset_links();
  EXPECT_FALSE(mid->get_parent());
  EXPECT_FALSE(leaf->get_parent());
  // The two entries are mid and the null child: add_child stores a null, and reset_links passes
  // over it without removing it.
  EXPECT_EQ(root->get_children().size(), 2u);
  EXPECT_EQ(root->get_first_child(), mid);
  // Only upward links are cleared; children stay attached, so the root still owns the tree.
  EXPECT_EQ(mid->get_first_child(), leaf);

  // With the cycle broken, dropping the root releases the whole tree.
  boost::weak_ptr<node> wmid = mid, wleaf = leaf;
  // The test's own pointers must go too, or they would keep the nodes alive and the weak pointers
  // could not expire.
  mid.reset();
  leaf.reset();
  root.reset();
  EXPECT_TRUE(wmid.expired());
  EXPECT_TRUE(wleaf.expired());
}

TEST(Links, ProfileAsksEveryChildInOrder) {
  auto n = boost::make_shared<node>("n");
  auto a = boost::make_shared<recorder>("a"), b = boost::make_shared<recorder>("b");
  n->add_child(a);
  n->add_child(b);
  n->profile();
  EXPECT_EQ(a->names(), std::vector<std::string>{"profile"});
  EXPECT_EQ(b->names(), std::vector<std::string>{"profile"});
}

// ---- reference count ----

TEST(RefCount, GetGetPut) {
  auto n = boost::make_shared<node>("n");
  // This count is separate from the shared_ptr's: n already owns the node, yet it starts at 0 and
  // moves only with get and put.
  EXPECT_EQ(n->get_refcount(), 0u);
  n->get();
  n->get();
  n->put();
  EXPECT_EQ(n->get_refcount(), 1u);
  // Returns the last handle, since the destructor waits while any is outstanding and the test
  // would hang at its end.
  n->put();
}

TEST(RefCount, DestructionWaitsForTheLastPut) {
  auto n = boost::make_shared<node>("n");
  // n.get() is the smart pointer's accessor, while n->get() below takes a handle on the node. The
  // raw pointer is fetched now because n is empty once the reset begins.
  node* raw = n.get();
  n->get();
  n->get();
  // Two gets and one put leave one handle out, which is what holds the destructor back.
  n->put();
  std::atomic<bool> destroyed{false};
  std::thread dropper([&] {
    n.reset();  // last owner: the destructor waits for the handle
    destroyed = true;
  });
  // Gives the dropper ample time to enter the destructor, so a node that did not wait would have
  // set the flag by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(destroyed.load());
  // The dropper is still inside the destructor, so the node can be reached only through raw. This
  // put takes the count to 0 and lets the reset return.
  raw->put();
  dropper.join();
  EXPECT_TRUE(destroyed.load());
}
