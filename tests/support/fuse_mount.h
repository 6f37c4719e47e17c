// Test support: a FUSE mount of a GlusterFS volume in a scratch directory of
// its own, for checks through a second client (what the kernel client sees,
// symbolic links, the system's find and du).
//
//   moxfs_test::fuse_mount m;               // "moxfstest"
//   ASSERT_TRUE(m.mount()) << m.failure();
//   ... m.dir() + "/path" ...
//   // unmounted (lazily) and its directory removed when m goes, also when
//   // the test failed on the way, and by the watchdog (volume_support.h)
//   // when a hung test ends the binary without running destructors.
//
// The mount sees metadata changes of the library's client after its
// md-cache second: poll (wait_for) rather than sleep.
//
// Header-only.
#ifndef MOXFS_TEST_SUPPORT_FUSE_MOUNT_H
#define MOXFS_TEST_SUPPORT_FUSE_MOUNT_H

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace moxfs_test {

// The mount points of this process still mounted. Any test thread adds and
// removes; the watchdog's thread reads it just before it ends the binary.
struct live_mounts {
  static std::mutex& lock() {
    static std::mutex* m = new std::mutex;  // never destroyed: used up to _Exit
    return *m;
  }
  static std::set<std::string>& dirs() {
    static std::set<std::string>* d = new std::set<std::string>;
    return *d;
  }
  // Detaches every mount still up and removes its directory. Gives up
  // (leaves them) when another thread holds the list, rather than wait in a
  // process that is hanging already.
  static void detach_all() {
    std::unique_lock<std::mutex> hold(lock(), std::try_to_lock);
    if (!hold.owns_lock()) return;
    for (const std::string& d : dirs()) {
      ::umount2(d.c_str(), MNT_DETACH);
      ::rmdir(d.c_str());
    }
    dirs().clear();
  }
};

class fuse_mount {
 public:
  explicit fuse_mount(std::string volume = "moxfstest") : volume_(std::move(volume)) {}
  ~fuse_mount() { unmount(); }
  fuse_mount(const fuse_mount&) = delete;
  fuse_mount& operator=(const fuse_mount&) = delete;

  // Makes a scratch directory under /var/tmp and mounts the volume there,
  // with mount.glusterfs `options` when not empty (e.g.
  // "attribute-timeout=0,entry-timeout=0" for a mount that caches nothing
  // in the kernel). False (with failure() saying why) when either step fails.
  bool mount(const std::string& options = "") {
    char tmpl[] = "/var/tmp/moxfs-fuse-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      failure_ = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    const std::string cmd = "mount -t glusterfs " + (options.empty() ? std::string() : "-o " + options + " ") +
                            "localhost:/" + volume_ + " " + dir_;
    if (std::system(cmd.c_str()) != 0) {
      failure_ = "cannot mount the volume with FUSE: " + cmd;
      ::rmdir(dir_.c_str());
      dir_.clear();
      return false;
    }
    mounted_ = true;
    std::lock_guard<std::mutex> hold(live_mounts::lock());
    live_mounts::dirs().insert(dir_);
    return true;
  }

  void unmount() {
    if (mounted_) {
      std::lock_guard<std::mutex> hold(live_mounts::lock());
      live_mounts::dirs().erase(dir_);
      ::umount2(dir_.c_str(), MNT_DETACH);
    }
    mounted_ = false;
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    dir_.clear();
  }

  const std::string& dir() const { return dir_; }
  const std::string& failure() const { return failure_; }

  // Polls `done` every 20 ms for up to `limit`; true once it holds.
  static bool wait_for(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::string volume_;
  std::string dir_;
  std::string failure_;
  bool mounted_ = false;
};

}  // namespace moxfs_test

#endif
