// The profile's close and closedir lines after sequences of API operations
// over the client-library double (found as libgfapi.so on LD_LIBRARY_PATH):
// a close is a close of an opened file, or the destruction of a file object
// whose handle is still open (a directory's counts as a closedir); the file
// objects of path operations and of failed opens count nothing. Each row
// gets a tree of its own, so its report holds exactly its own operations.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <chrono>
#include <vector>
#include <thread>
#include <string>

#include "double_tree.h"
#include "gfapi_double.h"
#include "moxfs_api.h"
#include "test_env.h"

namespace {

using moxfs::moxfs_api;
using moxfs::success;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;

// A caller's result with its own event.
struct caller_result {
  caller_result() : event(true), result(boost::make_shared<moxfs::moxfs_aio_result>(&event)) {}
  MoxEvent event;
  aio_ptr result;
};

// The samples of every average line of the tree's report, by operation
// name.
std::map<std::string, unsigned long> report_samples(moxfs_api& api, const iopx_ptr& root) {
  std::vector<std::string> lines;
  EXPECT_EQ(api.profile_report(root, lines), success);
  std::map<std::string, unsigned long> out;
  std::regex line_re(R"(^(\w+) samples: (\d+) elapsed time)");
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, line_re)) out[m[1].str()] = std::stoul(m[2].str());
  }
  return out;
}

struct sequence {
  const char* name;
  std::function<void(moxfs_api&, iopx_ptr, gfapi_double::control&)> run;
  unsigned long close;     // "close samples", 0: no close line
  unsigned long closedir;  // "closedir samples", 0: no closedir line
};

class CloseCount : public ::testing::TestWithParam<sequence> {
 protected:
  static void SetUpTestSuite() { moxfs_test::use_scratch_registry(0); }
  void SetUp() override { ctl.reset(); }
  gfapi_double::control ctl;
};

void PrintTo(const sequence& s, std::ostream* os) { *os << s.name; }

TEST_P(CloseCount, ReportsExactlyTheClosesOfOpenedHandles) {
  const sequence& s = GetParam();
  moxfs_api api;
  iopx_ptr root = api.init(moxfs_test::double_tree_cfg());
  ASSERT_TRUE(root);
  ASSERT_EQ(api.mkdir(root, "/d", 0755), success);
  {
    file_ptr made = api.creat(root, "/d/f", O_RDWR, 0644);
    ASSERT_TRUE(made) << std::strerror(errno);
    ASSERT_EQ(api.close(made), success);  // the set-up's one close
  }
  s.run(api, root, ctl);
  // The row's file objects are gone from the host's hands; one that a
  // completion held is let go on the release thread shortly after the
  // caller was answered: wait (bounded) until the expected closes show.
  std::map<std::string, unsigned long> samples;
  for (int i = 0; i < 1000; ++i) {
    samples = report_samples(api, root);
    if ((samples.count("close") ? samples["close"] : 0) >= 1 + s.close &&
        (samples.count("closedir") ? samples["closedir"] : 0) >= s.closedir)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(samples.count("close") ? samples["close"] : 0, 1 + s.close);
  EXPECT_EQ(samples.count("closedir") ? samples["closedir"] : 0, s.closedir);
  root->reset_links();
}

const sequence sequences[] = {
    {"mkdir_five_stats_rename_without_close",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) {
       ASSERT_EQ(api.mkdir(root, "/d/sub", 0755), success);
       struct stat st;
       for (int i = 0; i < 5; ++i) ASSERT_EQ(api.stat(root, "/d/f", &st), success);
       ASSERT_EQ(api.rename(root, "/d/f", "/d/g"), success);
     },
     0, 0},
    {"path_operations_that_fail",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) {
       struct stat st;
       EXPECT_NE(api.stat(root, "/d/missing", &st), success);
       EXPECT_NE(api.unlink(root, "/d/missing"), success);
       EXPECT_NE(api.rmdir(root, "/d/missing"), success);
     },
     0, 0},
    {"failed_open_and_failed_opendir",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) {
       EXPECT_FALSE(api.open(root, "/d/missing", O_RDONLY));
       EXPECT_FALSE(api.opendir(root, "/d/missing"));
       caller_result c;
       api.open(root, "/d/missing", O_RDONLY, c.result);
       c.result->wait();
       EXPECT_NE(c.result->get_error(), success);
     },
     0, 0},
    {"open_close",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) {
       file_ptr f = api.open(root, "/d/f", O_RDONLY);
       ASSERT_TRUE(f);
       ASSERT_EQ(api.close(f), success);
     },
     1, 0},
    {"open_then_dropped_without_close",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) { ASSERT_TRUE(api.open(root, "/d/f", O_RDONLY)); },
     1, 0},
    {"asynchronous_open_then_dropped_without_close",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) {
       caller_result c;
       api.open(root, "/d/f", O_RDONLY, c.result);
       c.result->wait();
       ASSERT_EQ(c.result->get_error(), success);
       ASSERT_TRUE(c.result->get_pfile());
     },
     1, 0},
    {"two_opens_one_closed_one_dropped_and_a_stat",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) {
       file_ptr a = api.open(root, "/d/f", O_RDONLY);
       file_ptr b = api.open(root, "/d/f", O_RDONLY);
       ASSERT_TRUE(a && b);
       struct stat st;
       ASSERT_EQ(api.fstat(a, &st), success);
       ASSERT_EQ(api.close(a), success);
     },
     2, 0},
    {"opendir_readdir_closedir",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) {
       file_ptr d = api.opendir(root, "/d");
       ASSERT_TRUE(d);
       while (api.readdir(d)) {
       }
       ASSERT_EQ(api.closedir(d), success);
     },
     0, 1},
    {"opendir_then_dropped_without_closedir",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) { ASSERT_TRUE(api.opendir(root, "/d")); },
     0, 1},
    {"asynchronous_opendir_then_dropped",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) {
       caller_result c;
       api.opendir(root, "/d", c.result);
       c.result->wait();
       ASSERT_EQ(c.result->get_error(), success);
     },
     0, 1},
    {"failed_closedir_then_dropped_counts_the_release_once",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control& ctl) {
       file_ptr d = api.opendir(root, "/d");
       ASSERT_TRUE(d);
       ctl.set("closedir_errno", EIO);
       EXPECT_NE(api.closedir(d), success);
       ctl.set("closedir_errno", 0);
     },
     0, 2},
    {"dup_of_an_open_file_both_dropped",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) {
       file_ptr f = api.open(root, "/d/f", O_RDONLY);
       ASSERT_TRUE(f);
       file_ptr copy = api.init_fp(root, "/d/f");
       ASSERT_EQ(root->dup(f, copy), success);
       ASSERT_EQ(api.close(f), success);
     },
     2, 0},
    {"dup_of_a_directory_both_dropped",
     [](moxfs_api& api, iopx_ptr root, gfapi_double::control&) {
       file_ptr d = api.opendir(root, "/d");
       ASSERT_TRUE(d);
       file_ptr copy = api.init_fp(root, "/d");
       ASSERT_EQ(root->dup(d, copy), success);
     },
     0, 2},
};

INSTANTIATE_TEST_SUITE_P(Profile, CloseCount, ::testing::ValuesIn(sequences),
                         [](const ::testing::TestParamInfo<sequence>& info) { return info.param.name; });

}  // namespace
