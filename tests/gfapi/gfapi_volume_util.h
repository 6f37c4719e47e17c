// Test support for the GlusterFS node on the real test volume "moxfstest"
// (started by scripts/test-volume.sh): one shared node per test binary, a
// working directory named after the binary, and synchronous helpers. The
// listing and the removal are the shared ones of tests/support/tree_ops.h
// over the node's own calls.
#ifndef MOXFS_TESTS_GFAPI_VOLUME_UTIL_H
#define MOXFS_TESTS_GFAPI_VOLUME_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gfapi_test_util.h"
#include "tree_ops.h"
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

inline std::error_code lstat_path(tree& t, const std::string& path, struct stat* sb) {
  auto f = t.file(path);
  auto r = request();
  rq::init_lstat_req(f, r, sb);
  return t.node->lstat(f, r);
}

// Lists `path` through the node (opendir, readdir to the end, closedir),
// without "." and "..". A failed call is in the result
// (tests/support/tree_ops.h), never an empty list.
inline moxfs_test::dir_listing read_names(tree& t, const std::string& path) {
  moxfs_test::dir_listing out;
  auto d = t.file(path);
  auto o = request();
  rq::init_opendir_req(d, o);
  if (std::error_code ec = t.node->opendir(d, o)) {
    out.fail("opendir", ec);
    return out;
  }
  for (;;) {
    auto r = request();
    rq::init_readdir_req(d, r);
    std::error_code ec = t.node->readdir(d, r);
    if (ec) {
      out.fail("readdir", ec);
      break;
    }
    dirent* e = r->get_data().get_dirent();
    if (!e) break;  // the end: success with no entry
    std::string n = e->d_name;
    if (n != "." && n != "..") out.names.push_back(n);
  }
  auto c = request();
  rq::init_closedir_req(d, c);
  if (std::error_code ec = t.node->closedir(d, c)) out.fail("closedir", ec);
  return out;
}

// Names in a directory; a failed listing is a test failure.
inline std::vector<std::string> list_names(tree& t, const std::string& path) {
  moxfs_test::dir_listing l = read_names(t, path);
  if (!l) ADD_FAILURE() << "list_names: " << l.failed_call << " " << path << ": " << l.error.message();
  return l.names;
}

// The node as the four calls moxfs_test::remove_tree_with needs.
struct node_tree_fs {
  tree& t;
  std::error_code lstat(const std::string& p, struct stat* sb) { return lstat_path(t, p, sb); }
  moxfs_test::dir_listing list(const std::string& p) { return read_names(t, p); }
  std::error_code rmdir(const std::string& p) {
    auto f = t.file(p);
    auto r = request();
    rq::init_rmdir_req(f, r);
    return t.node->rmdir(f, r);
  }
  std::error_code unlink(const std::string& p) {
    auto f = t.file(p);
    auto r = request();
    rq::init_unlink_req(f, r);
    return t.node->unlink(f, r);
  }
};

// Removes `path` and everything below it; a missing path is fine, a link is
// removed itself and never followed. A listing that fails on the way is a
// test failure; a failed rmdir or unlink is not (a test may remove what is
// still open).
inline void remove_tree(tree& t, const std::string& path) {
  node_tree_fs fs{t};
  moxfs_test::tree_removal r = moxfs_test::remove_tree_with(fs, path);
  if (!r && r.listing_failed())
    ADD_FAILURE() << "remove_tree: " << r.failed_call << " " << r.path << ": " << r.error.message();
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
