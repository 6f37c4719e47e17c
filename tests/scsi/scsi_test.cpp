// The SAN node: every answer, synchronous and asynchronous (under a profiling
// node and under a recording parent), and every message it writes.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "iopx_reqpx.h"
#include "moxfs_file.h"
#include "moxfs_status.h"
#include "perf_iopx.h"
#include "scsi_iopx.h"
#include "test_env.h"

using namespace moxfs;
using moxfs::iopx_req::fop_type;
// Checks the node against one table, answer_cases, which gives the expected code and log lines for
// each operation type and drives both the parameterized ScsiAnswers tests and a loop in
// ScsiCallBack. Every fixture calls use_scratch_registry(0) first; a log_window opened just before
// the call under test then isolates the lines that call wrote. Asynchronous answers are observed
// through a parent node: either a perf_iopx that completes a moxfs_aio_result, or a
// recording_parent that stores what its callbacks receive. Tests that link a parent and a node
// finish with reset_links. The last test uses a subclass that sets the ready flag, to get past the
// not-ready answers.
typedef moxfs::scsi_iopx::scsi_iopx san_node;
typedef boost::shared_ptr<moxfs_file::moxfs_file> file_ptr;
typedef boost::shared_ptr<iopx_req::iopx_req> req_ptr;

namespace {

// Log lines written since construction, one std::string per line.
class log_window {
 public:
  // Only the length of the log so far is kept, so create the window after any set-up whose
  // messages do not matter and before the call under test.
  log_window() : start(moxfs_test::scratch_registry::log_text().size()) {}
  std::vector<std::string> lines() const {
    std::string text = moxfs_test::scratch_registry::log_text();
    std::vector<std::string> out;
    // substr throws std::out_of_range for a position past the end, so a log that has become
    // shorter than start is read from its beginning instead. When start equals the size, substr
    // gives an empty string and the result has no lines.
    std::istringstream in(start <= text.size() ? text.substr(start) : text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

 private:
  size_t start;
};

// A log line holds "<function> id=<id> <message>" after its time stamp.
bool line_is(const std::string& line, const std::string& function, const std::string& message) {
  // The space before the name and the " id=" after it make the match exact: "scsi_iopx::stat" does
  // not match a line from "scsi_iopx::statvfs". The message must end the line, and the size is
  // compared first because the unsigned subtraction would wrap around on a line shorter than the
  // message.
  return line.find(" " + function + " id=") != std::string::npos &&
         line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0;
}

// Pairs of function name and message text, in the order in which they must be logged.
typedef std::vector<std::pair<std::string, std::string>> messages;

void expect_messages(const log_window& window, const messages& expected) {
  std::vector<std::string> lines = window.lines();
  // The count is checked fatally so that the loop below cannot index past the lines found.
  // ASSERT_EQ leaves only this helper, and the calling test goes on. An unexpected extra line
  // fails as well, so an empty list asserts that nothing was logged.
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(line_is(lines[i], expected[i].first, expected[i].second))
        << lines[i] << " is not " << expected[i].first << ": " << expected[i].second;
}

const char* const not_ready = "san server instance is not ready";

// One row of the table. The name is used both as the GoogleTest parameter name, so it must be
// unique and hold only letters, digits and underscores, and as the callback name that
// recording_parent must report. The code is an errno value, turned into an error code with
// generic_error().
struct answer_case {
  const char* name;
  fop_type type;
  int code;
  messages logged;
  bool sets_ret;  // an asynchronous answer also stores the result -1
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// answer_case. Failures then show the operation's name instead of a dump of the bytes.
void PrintTo(const answer_case& c, std::ostream* os) { *os << c.name; }

// Rows with EIO belong to operations that check readiness and log it; rows with EOPNOTSUPP log
// nothing. pread and pwrite log two lines because the shared validation reports first and the
// operation then reports that validation failed. A new row also needs a RECORD entry in
// recording_parent, or the callback loop cannot find its answer.
const answer_case answer_cases[] = {
    {"open", fop_type::OPEN_FOP, EIO, {{"scsi_iopx::open", not_ready}}, false},
    {"close", fop_type::CLOSE_FOP, EIO, {{"scsi_iopx::close", not_ready}}, false},
    {"pread", fop_type::PREAD_FOP, EIO,
     {{"scsi_iopx::validate_fop_request", not_ready}, {"scsi_iopx::pread", "pread validate request failed"}}, true},
    {"pwrite", fop_type::PWRITE_FOP, EIO,
     {{"scsi_iopx::validate_fop_request", not_ready}, {"scsi_iopx::pwrite", "pwrite validate request failed"}}, true},
    {"fstat", fop_type::FSTAT_FOP, EOPNOTSUPP, {}, false},
    {"stat", fop_type::STAT_FOP, EIO, {{"scsi_iopx::stat", not_ready}}, false},
    {"ftruncate", fop_type::FTRUNCATE_FOP, EOPNOTSUPP, {}, false},
    {"truncate", fop_type::TRUNCATE_FOP, EIO, {{"scsi_iopx::truncate", not_ready}}, false},
    {"fsetxattr", fop_type::FSETXATTR_FOP, EOPNOTSUPP, {}, false},
    {"setxattr", fop_type::SETXATTR_FOP, EOPNOTSUPP, {}, false},
    {"fgetxattr", fop_type::FGETXATTR_FOP, EOPNOTSUPP, {}, false},
    {"getxattr", fop_type::GETXATTR_FOP, EOPNOTSUPP, {}, false},
    {"removexattr", fop_type::REMOVEXATTR_FOP, EOPNOTSUPP, {}, false},
    {"fremovexattr", fop_type::FREMOVEXATTR_FOP, EOPNOTSUPP, {}, false},
    {"lseek", fop_type::LSEEK_FOP, EIO, {{"scsi_iopx::lseek", not_ready}}, false},
    {"mkdir", fop_type::MKDIR_FOP, EIO, {{"scsi_iopx::mkdir", not_ready}}, false},
    {"opendir", fop_type::OPENDIR_FOP, EOPNOTSUPP, {}, false},
    {"readdir", fop_type::READDIR_FOP, EOPNOTSUPP, {}, false},
    {"closedir", fop_type::CLOSEDIR_FOP, EOPNOTSUPP, {}, false},
    {"unlink", fop_type::UNLINK_FOP, EIO, {{"scsi_iopx::unlink", not_ready}}, false},
    {"rmdir", fop_type::RMDIR_FOP, EIO, {{"scsi_iopx::rmdir", not_ready}}, false},
    {"rename", fop_type::RENAME_FOP, EOPNOTSUPP, {}, false},
    {"link", fop_type::LINK_FOP, EOPNOTSUPP, {}, false},
    {"statvfs", fop_type::STATVFS_FOP, EOPNOTSUPP, {}, false},
    {"flistxattr", fop_type::FLISTXATTR_FOP, EOPNOTSUPP, {}, false},
    {"listxattr", fop_type::LISTXATTR_FOP, EOPNOTSUPP, {}, false},
    {"lstat", fop_type::LSTAT_FOP, EOPNOTSUPP, {}, false},
    {"readlink", fop_type::READLINK_FOP, EOPNOTSUPP, {}, true},
    {"symlink", fop_type::SYMLINK_FOP, EOPNOTSUPP, {}, false},
    {"fsync", fop_type::FSYNC_FOP, EOPNOTSUPP, {}, false},
    {"fdatasync", fop_type::FDATASYNC_FOP, EOPNOTSUPP, {}, false},
};

file_ptr make_file(const std::string& path = "/dir/file") {
  return boost::make_shared<moxfs_file::moxfs_file>(moxfs_loc::moxfs_loc("", "", path));
}

// The request is left synchronous; a test that wants the asynchronous path sets that itself.
req_ptr make_request(fop_type type) {
  req_ptr req = boost::make_shared<iopx_req::iopx_req>();
  req->set_ftype(type);
  return req;
}

// The name matters beyond display: tests look up the node's record on a file under "san", so the
// default must match those lookups.
boost::shared_ptr<san_node> make_node(const std::string& name = "san") {
  return boost::make_shared<san_node>(name, "instance-1", moxfs::scsi_iopx::ISCSI_TRANSPORT);
}

class ScsiAnswers : public ::testing::TestWithParam<answer_case> {
 protected:
  void SetUp() override { moxfs_test::use_scratch_registry(0); }
};

TEST_P(ScsiAnswers, Synchronous) {
  const answer_case& c = GetParam();
  auto node = make_node();
  file_ptr file = make_file();
  req_ptr req = make_request(c.type);
  // 77 is a marker that differs from the -1 a failing asynchronous answer may store, so any write
  // to the result would show.
  req->set_ret(77);
  log_window window;
  EXPECT_EQ(node->run_fop(file, req), generic_error(c.code));
  expect_messages(window, c.logged);
  // A synchronous answer is returned only: the request stays as it was.
  EXPECT_EQ(req->get_ec(), std::error_code());
  EXPECT_EQ(req->get_ret(), 77);
  // A refused operation, open included, must leave no record on the file under the node's name.
  moxfs_file::file_info info;
  EXPECT_FALSE(file->get_file_info("san", info));
}

// Without a parent there is nobody to call back, so the code comes back as the return value and
// the request's error stays clear, even though the request is asynchronous.
TEST_P(ScsiAnswers, AsynchronousWithoutParentIsReturned) {
  const answer_case& c = GetParam();
  auto node = make_node();
  req_ptr req = make_request(c.type);
  req->set_asyncio(true);
  EXPECT_EQ(node->run_fop(make_file(), req), generic_error(c.code));
  EXPECT_EQ(req->get_ec(), std::error_code());
}

TEST_P(ScsiAnswers, AsynchronousUnderProfilingNode) {
  const answer_case& c = GetParam();
  auto perf = boost::make_shared<perf_iopx::perf_iopx>("perf");
  auto node = make_node();
  perf->add_child(node);
  // Both directions are needed: the child link carries the request down, and the parent link
  // carries the answer back. Without a parent the node would just return the code, as in the test
  // above, and the wait below would depend on that.
  node->set_parent(perf);

  // Declared before the result, which is given its address, so that the event is destroyed after
  // the local result pointer.
  MoxEvent done(true);
  auto result = boost::make_shared<moxfs_aio_result>(&done);
  req_ptr req = boost::make_shared<iopx_req::iopx_req>();
  req->set_asyncio_result(result);
  req->set_ftype(c.type);
  // The marker goes on the result object here, not on the request, because the check below reads
  // the result: 77 must survive unless the row says that -1 is stored.
  result->set_ret(77);
  log_window window;
  perf->run_fop(make_file(), req);
  result->wait();  // set by the profiling node when the SAN node answers
  EXPECT_EQ(result->get_error(), generic_error(c.code));
  EXPECT_EQ(result->get_ret(), c.sets_ret ? -1 : 77);
  EXPECT_EQ(req->get_ec(), generic_error(c.code));
  expect_messages(window, c.logged);
  perf->reset_links();
}

// Naming tests after the row gives names such as Scsi/ScsiAnswers.Synchronous/pread, which can be
// selected with a filter.
INSTANTIATE_TEST_SUITE_P(Scsi, ScsiAnswers, ::testing::ValuesIn(answer_cases),
                         [](const ::testing::TestParamInfo<answer_case>& info) { return info.param.name; });

// A parent that records every answer handed to it.
class recording_parent : public moxfs_iopx::moxfs_iopx {
 public:
  recording_parent() : moxfs_iopx("parent") {}
  struct answer {
    std::string callback;
    std::error_code code;
  };
  std::vector<answer> answers;
  // No table row expects EALREADY, so an operation that returns it must have passed on the
  // callback's return value rather than its own code.
  std::error_code reply = generic_error(EALREADY);  // what every callback returns

// #op turns the operation into the string compared with answer_case::name, and override makes the
// compiler reject a name that has no matching virtual callback in the base class.
#define RECORD(op)                                                                    \
  std::error_code op##_cbk(file_ptr, req_ptr, std::error_code ec) override {          \
    answers.push_back({#op, ec});                                                     \
    return reply;                                                                     \
  }
  RECORD(open) RECORD(close) RECORD(pread) RECORD(pwrite) RECORD(fstat) RECORD(stat) RECORD(ftruncate)
  RECORD(truncate) RECORD(fsetxattr) RECORD(setxattr) RECORD(fgetxattr) RECORD(getxattr) RECORD(fremovexattr)
  RECORD(removexattr) RECORD(lseek) RECORD(flistxattr) RECORD(listxattr) RECORD(mkdir) RECORD(opendir)
  RECORD(readdir) RECORD(closedir) RECORD(unlink) RECORD(rmdir) RECORD(rename) RECORD(link) RECORD(statvfs)
  RECORD(lstat) RECORD(readlink) RECORD(symlink) RECORD(fsync) RECORD(fdatasync)
#undef RECORD
};

class ScsiCallBack : public ::testing::Test {
 protected:
  void SetUp() override {
    moxfs_test::use_scratch_registry(0);
    parent = boost::make_shared<recording_parent>();
    node = make_node();
    parent->add_child(node);
    node->set_parent(parent);
  }
  // Runs even when a fatal assertion ends the test body early, so the links are undone in that
  // case too.
  void TearDown() override { parent->reset_links(); }

  boost::shared_ptr<recording_parent> parent;
  boost::shared_ptr<san_node> node;
};

TEST_F(ScsiCallBack, EveryAsynchronousAnswerReachesTheMatchingParentCallback) {
  for (const answer_case& c : answer_cases) {
    // One parent and one node serve all rows, so the list is emptied on each pass to make the size
    // check below count this request's answers alone.
    parent->answers.clear();
    req_ptr req = make_request(c.type);
    req->set_asyncio(true);
    req->set_ret(77);
    // The parent's reply is what the operation returns.
    EXPECT_EQ(node->run_fop(make_file(), req), parent->reply) << c.name;
    // Fatal, because the next lines read answers[0].
    ASSERT_EQ(parent->answers.size(), 1u) << c.name;
    EXPECT_EQ(parent->answers[0].callback, c.name);
    EXPECT_EQ(parent->answers[0].code, generic_error(c.code)) << c.name;
    EXPECT_EQ(req->get_ec(), generic_error(c.code)) << c.name;
    EXPECT_EQ(req->get_ret(), c.sets_ret ? -1 : 77) << c.name;
  }
}

TEST_F(ScsiCallBack, TypeWithoutCallbackIsRefused) {
  // Named types and raw numbers are refused alike. The refusal code EBADSLT replaces the EIO
  // passed in, which shows that the type was rejected rather than the code handed back.
  for (fop_type type : {fop_type::GETUUID_FOP, fop_type::UNSET_FOP, static_cast<fop_type>(0),
                        static_cast<fop_type>(19), static_cast<fop_type>(120)}) {
    req_ptr req = make_request(type);
    EXPECT_EQ(node->call_back_fop(make_file(), req, generic_error(EIO)), generic_error(EBADSLT));
    EXPECT_EQ(san_node::call_back_fop(make_file(), req, generic_error(EIO), parent), generic_error(EBADSLT));
  }
  // The static form serves reads and writes only.
  EXPECT_EQ(san_node::call_back_fop(make_file(), make_request(fop_type::OPEN_FOP), generic_error(EIO), parent),
            generic_error(EBADSLT));
  EXPECT_TRUE(parent->answers.empty());
}

TEST_F(ScsiCallBack, StaticFormsAnswerTheGivenParent) {
  req_ptr req = make_request(fop_type::PWRITE_FOP);
  req->set_asyncio(true);
  // An error is paired with a positive result on purpose: the request must end up with exactly EIO
  // and 4096, so the result is stored as given and not derived from the error.
  EXPECT_EQ(san_node::call_back(make_file(), req, generic_error(EIO), 4096, parent), parent->reply);
  ASSERT_EQ(parent->answers.size(), 1u);
  EXPECT_EQ(parent->answers[0].callback, "pwrite");
  EXPECT_EQ(req->get_ret(), 4096);
  EXPECT_EQ(req->get_ec(), generic_error(EIO));

  // Synchronous, or no parent: the code comes back and nothing is stored.
  req_ptr sync = make_request(fop_type::PREAD_FOP);
  EXPECT_EQ(san_node::call_back(make_file(), sync, generic_error(EIO), -1, parent), generic_error(EIO));
  req_ptr orphan = make_request(fop_type::PREAD_FOP);
  orphan->set_asyncio(true);
  EXPECT_EQ(san_node::call_back(make_file(), orphan, generic_error(EIO), -1, nullptr), generic_error(EIO));
  EXPECT_EQ(orphan->get_ec(), std::error_code());
  // Still the one answer from the pwrite above; neither the synchronous nor the parentless call
  // added another.
  EXPECT_EQ(parent->answers.size(), 1u);
}

class Scsi : public ::testing::Test {
 protected:
  void SetUp() override { moxfs_test::use_scratch_registry(0); }
};

TEST_F(Scsi, ConstructionStoresArgumentsAndIsNotReady) {
  // Re-read the level so that the level-1 message of the constructor is kept.
  moxfs_test::use_scratch_registry().set_debug_level(1);
  san_node::logger.init();
  log_window window;
  auto node = boost::make_shared<san_node>("san0", "inst", moxfs::scsi_iopx::RDMA_TRANSPORT);
  // The logger is a static member shared by all nodes, so the level is put back and read again
  // here. Otherwise later tests would find level-1 lines in their windows and their line counts
  // would fail.
  moxfs_test::use_scratch_registry().set_debug_level(0);
  san_node::logger.init();
  expect_messages(window, {{"scsi_iopx::scsi_iopx", "Successfully initialized zezu instance"}});
  EXPECT_EQ(node->get_name(), "san0");
  EXPECT_EQ(node->get_instance(), "inst");
  EXPECT_EQ(node->get_transport(), moxfs::scsi_iopx::RDMA_TRANSPORT);
  EXPECT_FALSE(node->is_ready());
  EXPECT_EQ(node->get_refcount(), 0u);
  node.reset();  // a node that never served a file goes at once
}

// This overload takes the file object by reference and no request, so the code can only be
// returned: the linked parent must hear nothing.
TEST_F(Scsi, CloseOfFileObjectReturnsEioDirectly) {
  auto parent = boost::make_shared<recording_parent>();
  auto node = make_node();
  parent->add_child(node);
  node->set_parent(parent);
  moxfs_file::moxfs_file file(moxfs_loc::moxfs_loc("", "", "/x"));
  log_window window;
  EXPECT_EQ(node->close(file), generic_error(EIO));
  expect_messages(window, {{"scsi_iopx::close", not_ready}});
  EXPECT_TRUE(parent->answers.empty());
  parent->reset_links();
}

TEST_F(Scsi, DupIsNotSupportedAndTouchesNoFile) {
  auto node = make_node();
  file_ptr src = make_file("/src"), dst = make_file("/dst");
  moxfs_file::file_info info;
  // The source gets a record of its own so that a dup that moved, changed or copied it would be
  // noticed: it must still read 7 afterwards, and the destination must have none.
  info.set_sdfsfd(7);
  src->set_file_info("san", info);
  log_window window;
  EXPECT_EQ(node->dup(src, dst), generic_error(EOPNOTSUPP));
  expect_messages(window, {});
  moxfs_file::file_info out;
  EXPECT_TRUE(src->get_file_info("san", out));
  EXPECT_EQ(out.get_sdfsfd(), 7u);
  EXPECT_FALSE(dst->get_file_info("san", out));
}

TEST_F(Scsi, ValidateWhileNotReadyLeavesFd) {
  auto node = make_node();
  file_ptr file = make_file();
  moxfs_file::file_info info;
  info.set_sdfsfd(9);
  file->set_file_info("san", info);
  // 1234 differs from the 9 in the file's record. If the record were read before the readiness
  // check, fd would come back as 9.
  unsigned long long fd = 1234;
  log_window window;
  EXPECT_EQ(node->validate_fop_request(file, make_request(fop_type::PREAD_FOP), &fd), generic_error(EIO));
  EXPECT_EQ(fd, 1234u);
  expect_messages(window, {{"scsi_iopx::validate_fop_request", not_ready}});
}

// A SAN client built on the node may make it ready; the handle checks then
// look at the file's record under the node's name.
class ready_scsi_iopx : public san_node {
 public:
  ready_scsi_iopx() : san_node("san", "inst", moxfs::scsi_iopx::TCP_TRANSPORT) { ready = true; }
};

// Takes one file through the states of its record: none gives ENOENT, a handle of 0 gives ENXIO,
// and a non-zero handle, here 42, is accepted and copied to fd.
TEST_F(Scsi, ReadyNodeChecksTheHandleRecord) {
  auto node = boost::make_shared<ready_scsi_iopx>();
  file_ptr file = make_file("/p");
  unsigned long long fd = 0;
  {
    log_window window;
    EXPECT_EQ(node->validate_fop_request(file, make_request(fop_type::PREAD_FOP), &fd), generic_error(ENOENT));
    expect_messages(window, {{"scsi_iopx::validate_fop_request", "fd info invalid in san iopx for file /p"}});
  }
  moxfs_file::file_info zero;
  zero.set_sdfsfd(0);
  file->set_file_info("san", zero);
  {
    log_window window;
    EXPECT_EQ(node->validate_fop_request(file, make_request(fop_type::PREAD_FOP), &fd), generic_error(ENXIO));
    // Close reports the zero handle under its own name, and only one validate_fop_request line is
    // expected for the two calls, so close makes this check itself.
    EXPECT_EQ(node->run_fop(file, make_request(fop_type::CLOSE_FOP)), generic_error(ENXIO));
    expect_messages(window, {{"scsi_iopx::validate_fop_request", "fd invalid in san iopx for file /p"},
                             {"scsi_iopx::close", "fd invalid in san iopx for file /p"}});
  }
  file->erase_file_info("san");
  moxfs_file::file_info real;
  real.set_sdfsfd(42);
  file->set_file_info("san", real);
  // Close gives one reference back, so the count goes from 0 to 1 here and must be 0 again after
  // the close below.
  node->get();  // the reference an open would have taken
  EXPECT_EQ(node->validate_fop_request(file, make_request(fop_type::PREAD_FOP), &fd), success);
  EXPECT_EQ(fd, 42u);
  // No SAN read behind the node in this build.
  EXPECT_EQ(node->run_fop(file, make_request(fop_type::PREAD_FOP)), generic_error(EOPNOTSUPP));
  EXPECT_EQ(node->run_fop(file, make_request(fop_type::CLOSE_FOP)), success);
  EXPECT_EQ(node->get_refcount(), 0u);
  // A successful close also removes the record. That is the state in which the second close finds
  // the file: it answers success, whereas validate_fop_request answered ENOENT for a file without
  // a record.
  moxfs_file::file_info out;
  EXPECT_FALSE(file->get_file_info("san", out));
  // Closed already: success.
  EXPECT_EQ(node->run_fop(file, make_request(fop_type::CLOSE_FOP)), success);
}

}  // namespace
