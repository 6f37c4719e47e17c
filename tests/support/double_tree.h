// Test support: the tree that suites over the client-library test double
// (tests/gfapi_double) build: a GlusterFS tree on the double's volume
// "unitvol". The double must be on LD_LIBRARY_PATH (CTest sets it).
//
//   root = api.init(moxfs_test::double_tree_cfg());
//
// or, for a fixture, derive from double_tree_test: each test starts with the
// double's knobs reset and a fresh tree, and the tree is let go at its end.
#ifndef MOXFS_TEST_SUPPORT_DOUBLE_TREE_H
#define MOXFS_TEST_SUPPORT_DOUBLE_TREE_H

#include <gtest/gtest.h>

#include "gfapi_double.h"
#include "moxfs_api.h"
#include "test_env.h"

namespace moxfs_test {

inline moxfs::iopx_tree_cfg double_tree_cfg() {
  moxfs::iopx_tree_cfg c;
  c.tree_type = "glusterfs";
  c.volume_name = "unitvol";
  return c;
}

// A fixture over the double. A derived SetUp calls this one first and
// returns when it failed (ASSERT_* only leaves the function it is in):
//
//   void SetUp() override {
//     double_tree_test::SetUp();
//     if (HasFatalFailure()) return;
//     ...
//   }
class double_tree_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_scratch_registry(0); }
  void SetUp() override {
    ctl.reset();
    root = api.init(double_tree_cfg());
    ASSERT_TRUE(root) << "no tree over the double (is it on LD_LIBRARY_PATH?)";
  }
  void TearDown() override { let_go(); }
  // Breaks the tree's links and drops the root: the end of a tree, for a
  // derived TearDown that checks something first.
  void let_go() {
    if (root) root->reset_links();
    root.reset();
  }

  gfapi_double::control ctl;
  moxfs::moxfs_api api;
  moxfs::moxfs_api::iopx_ptr root;
};

}  // namespace moxfs_test

#endif
