// One API and one tree on the real test volume for a whole test binary
// (finalising a volume instance takes about ten seconds), and a directory of
// the binary's own inside the volume, emptied before and after the run.
//
//   int main(...) { ...; ::testing::AddGlobalTestEnvironment(new moxfs_test::volume_env("api_volume_test")); }
//   moxfs_test::volume_env::api(), ::root(), ::dir()
//
// The volume is "moxfstest" started by scripts/test-volume.sh start; when it
// cannot be reached the tests fail with that reason.
#ifndef MOXFS_TESTS_API_VOLUME_ENV_H
#define MOXFS_TESTS_API_VOLUME_ENV_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "moxfs_api.h"
#include "test_env.h"

namespace moxfs_test {

class volume_env : public ::testing::Environment {
 public:
  explicit volume_env(std::string binary_name) : name(std::move(binary_name)) {}

  void SetUp() override {
    use_scratch_registry(0);
    the_api = new moxfs::moxfs_api();
    moxfs::iopx_tree_cfg cfg;
    cfg.tree_type = "glusterfs";
    cfg.volume_name = "moxfstest";
    the_root = the_api->init(cfg);
    ASSERT_TRUE(the_root) << "no tree";
    the_dir = "/" + name;
    struct stat st;
    std::error_code probe = the_api->stat(the_root, "/", &st);
    ASSERT_EQ(probe, moxfs::success) << "volume moxfstest not reachable (scripts/test-volume.sh start): "
                                     << probe.message();
    remove_tree(the_dir);
    ASSERT_EQ(the_api->mkdir(the_root, the_dir.c_str(), 0755), moxfs::success);
  }

  void TearDown() override {
    if (the_root) {
      remove_tree(the_dir);
      the_root->reset_links();
      the_root.reset();  // finalises the volume instance
    }
    delete the_api;
    the_api = nullptr;
  }

  static moxfs::moxfs_api& api() { return *the_api; }
  static moxfs::moxfs_api::iopx_ptr root() { return the_root; }
  // The binary's own directory in the volume, e.g. "/api_volume_test".
  static const std::string& dir() { return the_dir; }
  static std::string path(const std::string& leaf) { return the_dir + "/" + leaf; }

  // Names in a directory, without "." and "..", read through the API.
  static std::vector<std::string> list(const std::string& path) {
    std::vector<std::string> names;
    moxfs::moxfs_api::file_ptr d = the_api->opendir(the_root, path.c_str());
    if (!d) return names;
    while (dirent* e = the_api->readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    the_api->closedir(d);
    return names;
  }

  // Removes `path` and everything below it through the API; a missing path
  // is fine. A symbolic link is removed itself, never followed (a dangling
  // one included).
  static void remove_tree(const std::string& path) {
    struct stat st;
    if (the_api->lstat(the_root, path.c_str(), &st) != moxfs::success) return;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& n : list(path)) remove_tree(path + "/" + n);
      the_api->rmdir(the_root, path.c_str());
    } else {
      the_api->unlink(the_root, path.c_str());
    }
  }

 private:
  std::string name;
  static inline moxfs::moxfs_api* the_api = nullptr;
  static inline moxfs::moxfs_api::iopx_ptr the_root;
  static inline std::string the_dir;
};

}  // namespace moxfs_test

#endif
