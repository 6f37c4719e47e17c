// Test support: the tree that suites over the client-library test double
// (tests/gfapi_double) build: a GlusterFS tree on the double's volume
// "unitvol". The double must be on LD_LIBRARY_PATH (CTest sets it).
//
//   root = api.init(moxfs_test::double_tree_cfg());
#ifndef MOXFS_TEST_SUPPORT_DOUBLE_TREE_H
#define MOXFS_TEST_SUPPORT_DOUBLE_TREE_H

#include "moxfs_api.h"

namespace moxfs_test {

inline moxfs::iopx_tree_cfg double_tree_cfg() {
  moxfs::iopx_tree_cfg c;
  c.tree_type = "glusterfs";
  c.volume_name = "unitvol";
  return c;
}

}  // namespace moxfs_test

#endif
