// Test support: the checks of the shared listing and removal (tree_ops.h),
// written once over a tree reached through an adapter, and run through the
// API (tests/api) and through the GlusterFS node (tests/gfapi):
//   everything remove_tree_with needs (lstat, list, rmdir, unlink), and
//   std::error_code fs.mkdir(path), fs.symlink(target, path), fs.make_file(path)
//   std::vector<std::string> fs.list_loudly(path)   the GoogleTest form
// `base` is an empty directory of the test's own.
#ifndef MOXFS_TEST_SUPPORT_TREE_OPS_CHECKS_H
#define MOXFS_TEST_SUPPORT_TREE_OPS_CHECKS_H

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "tree_ops.h"

namespace moxfs_test {

// Each path that cannot be listed: the listing fails at opendir with the
// volume's error, and the GoogleTest form records a test failure. A
// directory that can be listed answers every name and no failure.
template <class Fs>
void check_listing_that_cannot_be_made_fails(Fs& fs, const std::string& base) {
  ASSERT_FALSE(fs.make_file(base + "/plain"));
  struct unlistable {
    std::string path;
    int error;
  };
  for (const unlistable& c : std::vector<unlistable>{{base + "/plain", ENOTDIR}, {base + "/absent", ENOENT}}) {
    SCOPED_TRACE(c.path);
    dir_listing l = fs.list(c.path);
    EXPECT_FALSE(l);
    EXPECT_STREQ(l.failed_call, "opendir");
    EXPECT_EQ(l.error, std::error_code(c.error, std::generic_category())) << l.error.message();
    EXPECT_TRUE(l.names.empty());
    EXPECT_NONFATAL_FAILURE(fs.list_loudly(c.path), "list_names: opendir");
  }
  ASSERT_FALSE(fs.make_file(base + "/second"));
  dir_listing l = fs.list(base);
  EXPECT_TRUE(l) << l.failed_call << ": " << l.error.message();
  std::sort(l.names.begin(), l.names.end());
  EXPECT_EQ(l.names, (std::vector<std::string>{"plain", "second"}));
}

// Links inside the removed tree: to a directory outside it, to a file
// outside it, dangling. Each link goes; what it points to stays whole. A
// second removal of the missing tree is no failure.
template <class Fs>
void check_removal_never_follows_links(Fs& fs, const std::string& base) {
  const std::string outside = base + "/outside";
  const std::string doomed = base + "/doomed";
  ASSERT_FALSE(fs.mkdir(outside));
  ASSERT_FALSE(fs.make_file(outside + "/keep"));
  ASSERT_FALSE(fs.mkdir(doomed));
  ASSERT_FALSE(fs.mkdir(doomed + "/sub"));
  ASSERT_FALSE(fs.make_file(doomed + "/sub/gone"));
  ASSERT_FALSE(fs.symlink(outside, doomed + "/to_dir"));
  ASSERT_FALSE(fs.symlink(outside + "/keep", doomed + "/sub/to_file"));
  ASSERT_FALSE(fs.symlink("nowhere", doomed + "/dangling"));

  tree_removal r = remove_tree_with(fs, doomed);
  EXPECT_TRUE(r) << r.failed_call << " " << r.path << ": " << r.error.message();
  struct stat st;
  EXPECT_EQ(fs.lstat(doomed, &st), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs.lstat(outside + "/keep", &st));
  EXPECT_EQ(fs.list_loudly(outside), std::vector<std::string>{"keep"});

  r = remove_tree_with(fs, doomed);
  EXPECT_TRUE(r) << r.failed_call << ": " << r.error.message();
}

}  // namespace moxfs_test

#endif
