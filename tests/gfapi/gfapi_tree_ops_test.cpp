// The node-level listing and removal of gfapi_volume_util.h (the shared
// tree_ops.h over the node's own calls) on the real test volume: a listing
// that cannot be made fails instead of answering an empty list, and a
// removal never follows a link. The checks are the ones the API's tests run
// (tests/support/tree_ops_checks.h). Linked into gfapi_ops_test, whose
// environment holds the node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfapi_volume_util.h"
#include "tree_ops_checks.h"

using namespace gfapi_test;

namespace {

// The node as tree_ops_checks.h reaches a tree.
struct node_fs : node_tree_fs {
  node_fs() : node_tree_fs{shared_volume::get()} {}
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
  std::error_code make_file(const std::string& p) {
    auto f = t.file(p);
    if (std::error_code ec = open_file(t, f, O_RDWR | O_CREAT | O_TRUNC)) return ec;
    return close_file(t, f);
  }
  std::vector<std::string> list_loudly(const std::string& p) { return list_names(t, p); }
};

class NodeTreeOps : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_tree(fs.t, base);
    ASSERT_EQ(fs.mkdir(base), moxfs::success);
  }
  void TearDown() override { remove_tree(fs.t, base); }
  std::string base = shared_volume::dir() + "/tree_ops";
  node_fs fs;
};

TEST_F(NodeTreeOps, AListingThatCannotBeMadeFailsInsteadOfAnsweringEmpty) {
  moxfs_test::check_listing_that_cannot_be_made_fails(fs, base);
}

TEST_F(NodeTreeOps, RemovalTakesLinksAwayAndNeverFollowsThem) { moxfs_test::check_removal_never_follows_links(fs, base); }

}  // namespace
