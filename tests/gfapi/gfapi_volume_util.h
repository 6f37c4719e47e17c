// Test support for the GlusterFS node on the real test volume "moxfstest"
// (started by scripts/test-volume.sh): one shared node per test binary, a
// working directory named after the binary, and synchronous helpers.
#ifndef MOXFS_TESTS_GFAPI_VOLUME_UTIL_H
#define MOXFS_TESTS_GFAPI_VOLUME_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gfapi_test_util.h"
#include "volume_support.h"

namespace gfapi_test {

constexpr const char* test_volume = "moxfstest";

// Synchronous operations that return the node's answer.
inline std::error_code open_file(tree& t, const file_ptr& f, unsigned long flags, unsigned long mode = 0644) {
  auto r = request();
  if (flags & O_CREAT)
    rq::init_creat_req(f, r, flags, mode);
  else
    rq::init_open_req(f, r, flags);
  return t.node->open(f, r);
}

inline std::error_code close_file(tree& t, const file_ptr& f) {
  auto r = request();
  rq::init_close_req(f, r);
  return t.node->close(f, r);
}

inline std::error_code stat_path(tree& t, const std::string& path, struct stat* sb) {
  auto f = t.file(path);
  auto r = request();
  rq::init_stat_req(f, r, sb);
  return t.node->stat(f, r);
}

inline std::error_code write_at(tree& t, const file_ptr& f, const void* data, size_t len, unsigned long offset) {
  auto r = request();
  rq::init_write_req(f, r, offset, len, 0, const_cast<void*>(data));
  return t.node->pwrite(f, r);
}

// Names in a directory, without "." and "..".
inline std::error_code list_dir(tree& t, const std::string& path, std::vector<std::string>& names) {
  auto d = t.file(path);
  auto o = request();
  rq::init_opendir_req(d, o);
  std::error_code ec = t.node->opendir(d, o);
  if (ec) return ec;
  for (;;) {
    auto r = request();
    rq::init_readdir_req(d, r);
    ec = t.node->readdir(d, r);
    dirent* e = ec ? nullptr : r->get_data().get_dirent();
    if (!e) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  auto c = request();
  rq::init_closedir_req(d, c);
  t.node->closedir(d, c);
  return ec;
}

// Removes `path` and everything below it; a missing path is fine.
inline void remove_tree(tree& t, const std::string& path) {
  struct stat sb;
  if (stat_path(t, path, &sb)) return;
  if (S_ISDIR(sb.st_mode)) {
    std::vector<std::string> names;
    list_dir(t, path, names);
    for (const std::string& n : names) remove_tree(t, path + "/" + n);
    auto r = request();
    auto f = t.file(path);
    rq::init_rmdir_req(f, r);
    t.node->rmdir(f, r);
  } else {
    auto r = request();
    auto f = t.file(path);
    rq::init_unlink_req(f, r);
    t.node->unlink(f, r);
  }
}

// One node on the test volume for the whole binary (finalising one takes
// ~10 s), with a fresh working directory "/<binary name>".
class shared_volume : public ::testing::Environment {
 public:
  // Installs the shared watchdog (tests/support/volume_support.h): a hung
  // call fails its test within minutes, not at CTest's timeout.
  explicit shared_volume(std::string binary) : dir_name("/" + binary) { moxfs_test::install_watchdog(300); }

  static tree& get() { return shared; }
  static const std::string& dir() { return instance->dir_name; }

  void SetUp() override {
    instance = this;
    use_scratch_logging();
    shared.attach(boost::make_shared<gfapi_iopx>("gfapi", test_volume));
    struct stat sb;
    ASSERT_EQ(stat_path(shared, "/", &sb), moxfs::success)
        << "volume " << test_volume << " is not reachable: run scripts/test-volume.sh start";
    remove_tree(shared, dir_name);  // left over from an interrupted run
    auto f = shared.file(dir_name);
    auto r = request();
    rq::init_mkdir_req(f, r, 0755);
    ASSERT_EQ(shared.node->mkdir(f, r), moxfs::success);
  }

  void TearDown() override {
    if (shared.node) remove_tree(shared, dir_name);
    shared.release();  // the node finalises its volume instance here
  }

 private:
  std::string dir_name;
  static tree shared;
  static shared_volume* instance;
};

inline tree shared_volume::shared;
inline shared_volume* shared_volume::instance = nullptr;

}  // namespace gfapi_test

#endif
