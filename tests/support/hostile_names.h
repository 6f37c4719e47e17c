// Names the collect-file distribution must refuse (EINVAL, before anything
// is read or made): collection names and node uuids become path components,
// so anything empty, "." or "..", holding '/' or a NUL (where the path would
// end) could reach another directory. One table for every suite that checks
// it (tests/badinput, tests/utils).
#ifndef MOXFS_TEST_SUPPORT_HOSTILE_NAMES_H
#define MOXFS_TEST_SUPPORT_HOSTILE_NAMES_H

#include <string>
#include <vector>

namespace moxfs_test {

inline const std::vector<std::string>& hostile_collection_names() {
  static const std::vector<std::string> names = {
      "", ".", "..", "a/b", "../a", "/a", "../../escape", std::string("a\0b", 3), std::string("a\0/../x", 7)};
  return names;
}

inline const std::vector<std::string>& hostile_node_uuids() {
  static const std::vector<std::string> uuids = {"", ".", "..", "../../x", "a/b", "x/y"};
  return uuids;
}

}  // namespace moxfs_test

#endif
