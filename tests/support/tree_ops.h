// Test support without GoogleTest, for test binaries and for programs such
// as the stress driver: directory listings that say when they failed, tree
// removal that never follows a link, and connecting a tree with bounded,
// logged retries. The GoogleTest forms (failures recorded as test failures)
// are in volume_support.h and, for the GlusterFS node, in
// tests/gfapi/gfapi_volume_util.h.
//
//   moxfs_test::dir_listing l = moxfs_test::read_names(api, root, path);
//   if (!l) ...l.failed_call, l.error...    names are then partial: never
//                                           take them for "the directory is empty"
//   moxfs_test::remove_tree_with(fs, path)  any tree behind four calls (below)
//   moxfs_test::connect_tree(api, cfg, tries)
//
// Header-only; needs the moxfs library.
#ifndef MOXFS_TEST_SUPPORT_TREE_OPS_H
#define MOXFS_TEST_SUPPORT_TREE_OPS_H

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "moxfs_api.h"

namespace moxfs_test {

// A directory's names without "." and "..", in listing order, or the call
// that stopped the listing. On a failure `names` holds what came before it.
struct dir_listing {
  std::vector<std::string> names;
  std::error_code error;
  const char* failed_call = "";  // "opendir", "readdir" or "closedir"

  explicit operator bool() const { return !error; }
  void fail(const char* call, std::error_code ec) {
    if (error) return;  // the first failure is the one to report
    failed_call = call;
    error = ec ? ec : std::error_code(EIO, std::generic_category());
  }
};

// Lists `path` through the API. A failed opendir, readdir (null with errno
// set) or closedir is in the result, never an empty list.
inline dir_listing read_names(moxfs::moxfs_api& api, const moxfs::moxfs_api::iopx_ptr& root, const std::string& path) {
  dir_listing out;
  errno = 0;
  moxfs::moxfs_api::file_ptr d = api.opendir(root, path.c_str());
  if (!d) {
    out.fail("opendir", std::error_code(errno, std::generic_category()));
    return out;
  }
  for (;;) {
    errno = 0;
    dirent* e = api.readdir(d);
    if (!e) {
      if (errno != 0) out.fail("readdir", std::error_code(errno, std::generic_category()));
      break;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.names.emplace_back(e->d_name);
  }
  if (std::error_code closed = api.closedir(d)) out.fail("closedir", closed);
  return out;
}

// What a removal met first: nothing (`error` empty), a listing that failed,
// or an lstat, rmdir or unlink that failed. A missing path is no failure.
struct tree_removal {
  std::error_code error;
  std::string failed_call;
  std::string path;

  explicit operator bool() const { return !error; }
  bool listing_failed() const { return failed_call == "opendir" || failed_call == "readdir" || failed_call == "closedir"; }
  void note(const std::string& call, const std::string& where, std::error_code ec) {
    if (error) return;
    failed_call = call;
    path = where;
    error = ec;
  }
};

// Removes `path` and everything below it, depth first, over any tree that
// `fs` reaches:
//   std::error_code fs.lstat(path, struct stat*)   a link is never followed
//   dir_listing     fs.list(path)
//   std::error_code fs.rmdir(path), fs.unlink(path)
// A symbolic link (a dangling one, one to a directory) is unlinked itself.
// A directory whose listing fails is not removed (its rmdir would fail
// anyway) and the listing's failure is reported; the rest goes on.
template <class Fs>
tree_removal remove_tree_with(Fs& fs, const std::string& path) {
  tree_removal out;
  struct stat st;
  if (std::error_code ec = fs.lstat(path, &st)) {
    if (ec != std::errc::no_such_file_or_directory) out.note("lstat", path, ec);
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (std::error_code ec = fs.unlink(path)) out.note("unlink", path, ec);
    return out;
  }
  dir_listing names = fs.list(path);
  for (const std::string& n : names.names) {
    tree_removal below = remove_tree_with(fs, path + "/" + n);
    if (!below) out.note(below.failed_call, below.path, below.error);
  }
  if (!names) {
    // Reported before what failed below it: the listing is the cause.
    tree_removal first;
    first.note(names.failed_call, path, names.error);
    return first;
  }
  if (std::error_code ec = fs.rmdir(path)) out.note("rmdir", path, ec);
  return out;
}

// The API as the four calls remove_tree_with needs.
struct api_tree_fs {
  moxfs::moxfs_api& api;
  moxfs::moxfs_api::iopx_ptr root;

  std::error_code lstat(const std::string& p, struct stat* st) { return api.lstat(root, p.c_str(), st); }
  dir_listing list(const std::string& p) { return read_names(api, root, p); }
  std::error_code rmdir(const std::string& p) { return api.rmdir(root, p.c_str()); }
  std::error_code unlink(const std::string& p) { return api.unlink(root, p.c_str()); }
};

inline tree_removal remove_api_tree(moxfs::moxfs_api& api, const moxfs::moxfs_api::iopx_ptr& root,
                                    const std::string& path) {
  api_tree_fs fs{api, root};
  return remove_tree_with(fs, path);
}

// Builds the tree `cfg` describes and checks that its root answers stat.
// Set-up only: up to `tries` attempts, 2 s apart, each failure said on
// standard error. Returns the root, or null after the last failure.
inline moxfs::moxfs_api::iopx_ptr connect_tree(moxfs::moxfs_api& api, const moxfs::iopx_tree_cfg& cfg, int tries = 3) {
  for (int attempt = 1; attempt <= tries; ++attempt) {
    moxfs::moxfs_api::iopx_ptr root = api.init(cfg);
    struct stat st;
    std::error_code probe = root ? api.stat(root, "/", &st) : moxfs::generic_error(ENOTCONN);
    if (root && probe == moxfs::success) return root;
    std::fprintf(stderr, "tree_ops: volume %s not usable (try %d of %d): %s\n", cfg.volume_name.c_str(), attempt,
                 tries, root ? probe.message().c_str() : "no tree");
    if (root) {
      root->reset_links();
      root.reset();
    }
    if (attempt < tries) std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return moxfs::moxfs_api::iopx_ptr();
}

}  // namespace moxfs_test

#endif
