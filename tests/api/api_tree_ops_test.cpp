// The shared listing and removal of tests/support (tree_ops.h and
// volume_support.h) on the real test volume, through the API: a listing
// that cannot be made says so instead of answering an empty list, and a
// removal never follows a link out of the tree it removes. Linked into
// api_volume_test, whose environment holds the API and the tree.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tree_ops.h"
#include "volume_support.h"

namespace {

using moxfs::success;
using moxfs_test::volume_env;

void make_file(const std::string& path) {
  auto f = volume_env::api().creat(volume_env::root(), path.c_str(), O_WRONLY | O_TRUNC, 0644);
  ASSERT_TRUE(f) << "creat " << path;
  EXPECT_EQ(volume_env::api().close(f), success);
}

bool exists(const std::string& path) {
  struct stat st;
  return volume_env::api().lstat(volume_env::root(), path.c_str(), &st) == success;
}

class TreeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    base = volume_env::path("tree_ops");
    volume_env::remove_tree(base);
    ASSERT_EQ(volume_env::api().mkdir(volume_env::root(), base.c_str(), 0755), success);
  }
  void TearDown() override { volume_env::remove_tree(base); }
  std::string base;
};

// Each path that cannot be listed: the listing fails at opendir with the
// volume's error, and the GoogleTest form records a test failure.
TEST_F(TreeOps, AListingThatCannotBeMadeFailsInsteadOfAnsweringEmpty) {
  make_file(base + "/plain");
  struct unlistable {
    std::string path;
    int error;
  };
  for (const unlistable& c : std::vector<unlistable>{{base + "/plain", ENOTDIR}, {base + "/absent", ENOENT}}) {
    SCOPED_TRACE(c.path);
    moxfs_test::dir_listing l = moxfs_test::read_names(volume_env::api(), volume_env::root(), c.path);
    EXPECT_FALSE(l);
    EXPECT_STREQ(l.failed_call, "opendir");
    EXPECT_EQ(l.error, std::error_code(c.error, std::generic_category())) << l.error.message();
    EXPECT_TRUE(l.names.empty());
    EXPECT_NONFATAL_FAILURE(volume_env::list(c.path), "list_names: opendir");
  }
  // A directory that can be listed: every name, no failure.
  make_file(base + "/second");
  moxfs_test::dir_listing l = moxfs_test::read_names(volume_env::api(), volume_env::root(), base);
  EXPECT_TRUE(l) << l.failed_call << ": " << l.error.message();
  std::sort(l.names.begin(), l.names.end());
  EXPECT_EQ(l.names, (std::vector<std::string>{"plain", "second"}));
}

// Links inside the removed tree: to a directory outside it, to a file
// outside it, dangling. Each link goes; what it points to stays whole.
TEST_F(TreeOps, RemovalTakesLinksAwayAndNeverFollowsThem) {
  const std::string outside = base + "/outside";
  const std::string doomed = base + "/doomed";
  ASSERT_EQ(volume_env::api().mkdir(volume_env::root(), outside.c_str(), 0755), success);
  make_file(outside + "/keep");
  ASSERT_EQ(volume_env::api().mkdir(volume_env::root(), doomed.c_str(), 0755), success);
  ASSERT_EQ(volume_env::api().mkdir(volume_env::root(), (doomed + "/sub").c_str(), 0755), success);
  make_file(doomed + "/sub/gone");
  ASSERT_EQ(volume_env::api().symlink(volume_env::root(), outside.c_str(), (doomed + "/to_dir").c_str()), success);
  ASSERT_EQ(volume_env::api().symlink(volume_env::root(), (outside + "/keep").c_str(), (doomed + "/sub/to_file").c_str()),
            success);
  ASSERT_EQ(volume_env::api().symlink(volume_env::root(), "nowhere", (doomed + "/dangling").c_str()), success);

  moxfs_test::tree_removal r = moxfs_test::remove_api_tree(volume_env::api(), volume_env::root(), doomed);
  EXPECT_TRUE(r) << r.failed_call << " " << r.path << ": " << r.error.message();
  EXPECT_FALSE(exists(doomed));
  EXPECT_TRUE(exists(outside + "/keep"));
  EXPECT_EQ(volume_env::list(outside), std::vector<std::string>{"keep"});

  // A missing path is no failure; a second removal finds nothing to do.
  r = moxfs_test::remove_api_tree(volume_env::api(), volume_env::root(), doomed);
  EXPECT_TRUE(r) << r.failed_call << ": " << r.error.message();
}

}  // namespace
