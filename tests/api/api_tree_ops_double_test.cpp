// The shared listing and removal of tests/support (tree_ops.h,
// volume_support.h) where a directory opens but its reading breaks off, or
// its closing fails: faults a real volume does not make on demand, so over
// the client-library test double. Linked into api_added_ops_unit_test.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "double_tree.h"
#include "gfapi_double.h"
#include "moxfs_api.h"
#include "test_env.h"
#include "tree_ops.h"
#include "volume_support.h"

namespace {

using moxfs::success;

class TreeOpsOverDouble : public moxfs_test::double_tree_test {
 protected:
  void SetUp() override {
    double_tree_test::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(api.mkdir(root, "/d", 0755), success);
    for (const char* f : {"/d/a", "/d/b"}) {
      auto h = api.creat(root, f, O_WRONLY, 0644);
      ASSERT_TRUE(h) << f;
      ASSERT_EQ(api.close(h), success);
    }
  }
  void TearDown() override {
    ctl.reset();
    let_go();
  }
  bool exists(const char* p) {
    struct stat st;
    return api.lstat(root, p, &st) == success;
  }
};

// Each call that can break a listing: the listing names it with its error,
// the GoogleTest form records a failure, and a removal leaves the directory
// it could not list (and says why) instead of reporting it removed.
TEST_F(TreeOpsOverDouble, AListingThatBreaksOffFailsAndTheRemovalSaysSo) {
  struct breaking {
    const char* call;
    const char* knob;
    int error;
  };
  for (const breaking& c : {breaking{"readdir", "readdir_errno", EIO}, breaking{"closedir", "closedir_errno", EBADF}}) {
    SCOPED_TRACE(c.call);
    ctl.set(c.knob, c.error);
    moxfs_test::dir_listing l = moxfs_test::read_names(api, root, "/d");
    EXPECT_FALSE(l);
    EXPECT_STREQ(l.failed_call, c.call);
    EXPECT_EQ(l.error, moxfs::generic_error(c.error)) << l.error.message();
    const std::string expected = std::string("list_names: ") + c.call + " /d";
    EXPECT_NONFATAL_FAILURE(moxfs_test::list_names(api, root, "/d"), expected);

    moxfs_test::tree_removal r = moxfs_test::remove_api_tree(api, root, "/d");
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.listing_failed());
    EXPECT_EQ(r.failed_call, c.call);
    EXPECT_EQ(r.path, "/d");
    EXPECT_TRUE(exists("/d"));
    ctl.set(c.knob, 0);
  }
  // Mended: everything goes.
  moxfs_test::tree_removal r = moxfs_test::remove_api_tree(api, root, "/d");
  EXPECT_TRUE(r) << r.failed_call << " " << r.path << ": " << r.error.message();
  EXPECT_FALSE(exists("/d"));
}

}  // namespace
