// The node-level listing and removal of gfapi_volume_util.h (the shared
// tree_ops.h over the node's own calls) on the real test volume: a listing
// that cannot be made fails instead of answering an empty list, and a
// removal never follows a link. Linked into gfapi_ops_test, whose
// environment holds the node.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gfapi_volume_util.h"

using namespace gfapi_test;
using moxfs::success;

namespace {

class NodeTreeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    base = shared_volume::dir() + "/tree_ops";
    remove_tree(t, base);
    ASSERT_EQ(mkdir(base), success);
  }
  void TearDown() override { remove_tree(t, base); }
  std::error_code mkdir(const std::string& p) {
    auto f = t.file(p);
    auto r = request();
    rq::init_mkdir_req(f, r, 0755);
    return t.node->mkdir(f, r);
  }
  std::error_code symlink(const std::string& target, const std::string& p) {
    auto f = t.file(p);
    auto r = request();
    rq::init_symlink_req(f, r, target);
    return t.node->symlink(f, r);
  }
  void make_file(const std::string& p) {
    auto f = t.file(p);
    ASSERT_EQ(open_file(t, f, O_RDWR | O_CREAT | O_TRUNC), success);
    EXPECT_EQ(close_file(t, f), success);
  }
  bool exists(const std::string& p) {
    struct stat sb;
    return lstat_path(t, p, &sb) == success;
  }
  tree& t = shared_volume::get();
  std::string base;
};

TEST_F(NodeTreeOps, AListingThatCannotBeMadeFailsInsteadOfAnsweringEmpty) {
  make_file(base + "/plain");
  struct unlistable {
    std::string path;
    int error;
  };
  for (const unlistable& c : std::vector<unlistable>{{base + "/plain", ENOTDIR}, {base + "/absent", ENOENT}}) {
    SCOPED_TRACE(c.path);
    moxfs_test::dir_listing l = read_names(t, c.path);
    EXPECT_FALSE(l);
    EXPECT_STREQ(l.failed_call, "opendir");
    EXPECT_EQ(l.error, std::error_code(c.error, std::generic_category())) << l.error.message();
    EXPECT_TRUE(l.names.empty());
    EXPECT_NONFATAL_FAILURE(list_names(t, c.path), "list_names: opendir");
  }
  make_file(base + "/second");
  moxfs_test::dir_listing l = read_names(t, base);
  EXPECT_TRUE(l) << l.failed_call << ": " << l.error.message();
  std::sort(l.names.begin(), l.names.end());
  EXPECT_EQ(l.names, (std::vector<std::string>{"plain", "second"}));
}

TEST_F(NodeTreeOps, RemovalTakesLinksAwayAndNeverFollowsThem) {
  const std::string outside = base + "/outside";
  const std::string doomed = base + "/doomed";
  ASSERT_EQ(mkdir(outside), success);
  make_file(outside + "/keep");
  ASSERT_EQ(mkdir(doomed), success);
  ASSERT_EQ(mkdir(doomed + "/sub"), success);
  make_file(doomed + "/sub/gone");
  ASSERT_EQ(symlink(outside, doomed + "/to_dir"), success);
  ASSERT_EQ(symlink(outside + "/keep", doomed + "/sub/to_file"), success);
  ASSERT_EQ(symlink("nowhere", doomed + "/dangling"), success);

  node_tree_fs fs{t};
  moxfs_test::tree_removal r = moxfs_test::remove_tree_with(fs, doomed);
  EXPECT_TRUE(r) << r.failed_call << " " << r.path << ": " << r.error.message();
  EXPECT_FALSE(exists(doomed));
  EXPECT_TRUE(exists(outside + "/keep"));
  EXPECT_EQ(list_names(t, outside), std::vector<std::string>{"keep"});
}

}  // namespace
