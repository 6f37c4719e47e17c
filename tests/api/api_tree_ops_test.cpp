// The shared listing and removal of tests/support (tree_ops.h and
// volume_support.h) on the real test volume, through the API: a listing
// that cannot be made says so instead of answering an empty list, and a
// removal never follows a link out of the tree it removes. Linked into
// api_volume_test, whose environment holds the API and the tree.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tree_ops.h"
#include "tree_ops_checks.h"
#include "volume_support.h"

namespace {

using moxfs_test::volume_env;

// The API as tree_ops_checks.h reaches a tree.
struct api_fs : moxfs_test::api_tree_fs {
  api_fs() : api_tree_fs{volume_env::api(), volume_env::root()} {}
  std::error_code mkdir(const std::string& p) { return api.mkdir(root, p.c_str(), 0755); }
  std::error_code symlink(const std::string& target, const std::string& p) {
    return api.symlink(root, target.c_str(), p.c_str());
  }
  std::error_code make_file(const std::string& p) {
    errno = 0;
    auto f = api.creat(root, p.c_str(), O_WRONLY | O_TRUNC, 0644);
    if (!f) return moxfs::generic_error(errno ? errno : EIO);
    return api.close(f);
  }
  std::vector<std::string> list_loudly(const std::string& p) { return volume_env::list(p); }
};

class TreeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_env::remove_tree(base);
    ASSERT_EQ(volume_env::api().mkdir(volume_env::root(), base.c_str(), 0755), moxfs::success);
  }
  void TearDown() override { volume_env::remove_tree(base); }
  std::string base = volume_env::path("tree_ops");
  api_fs fs;
};

TEST_F(TreeOps, AListingThatCannotBeMadeFailsInsteadOfAnsweringEmpty) {
  moxfs_test::check_listing_that_cannot_be_made_fails(fs, base);
}

TEST_F(TreeOps, RemovalTakesLinksAwayAndNeverFollowsThem) { moxfs_test::check_removal_never_follows_links(fs, base); }

}  // namespace
