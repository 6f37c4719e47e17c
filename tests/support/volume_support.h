// Test support for suites on a real GlusterFS volume: one API session per
// test binary, directory listings that fail loudly, tree removal, bounded
// and logged retries for set-up, and a watchdog that ends a hung test fast.
//
//   moxfs_test::test_volume()                 MOXFS_TEST_VOLUME or "moxfstest"
//   moxfs_test::connect_volume(api, name)      a root, retried (bounded, logged)
//   moxfs_test::list_names(api, root, path)    names; a failed opendir or
//                                              readdir is a test failure
//   moxfs_test::remove_tree(api, root, path)   never follows a link; a failed
//                                              listing is a test failure
//   moxfs_test::install_watchdog(seconds)      a test running longer ends the
//                                              binary with a message
//
// The forms without GoogleTest (for the stress driver, and for checks that
// expect a listing to fail) are in tree_ops.h.
//
// Only set-up retries (a volume that answers a moment late); an assertion
// never does. Header-only; needs GoogleTest and the moxfs library.
#ifndef MOXFS_TEST_SUPPORT_VOLUME_SUPPORT_H
#define MOXFS_TEST_SUPPORT_VOLUME_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuse_mount.h"
#include "moxfs_api.h"
#include "test_env.h"
#include "tree_ops.h"

namespace moxfs_test {

// Builds the GlusterFS tree for `volume` and checks that its root answers
// stat (connect_tree in tree_ops.h: bounded, logged retries). Returns the
// root, or null after the last failure (the caller asserts on it).
inline moxfs::moxfs_api::iopx_ptr connect_volume(moxfs::moxfs_api& api, const std::string& volume, int tries = 3) {
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = volume;
  return connect_tree(api, cfg, tries);
}

// Names in a directory, without "." and "..", in listing order. A directory
// that cannot be opened or read is a test failure (recorded here), never an
// empty list that a "nothing was created" check would take for proof.
inline std::vector<std::string> list_names(moxfs::moxfs_api& api, const moxfs::moxfs_api::iopx_ptr& root,
                                           const std::string& path) {
  dir_listing l = read_names(api, root, path);
  if (!l) ADD_FAILURE() << "list_names: " << l.failed_call << " " << path << ": " << l.error.message();
  return l.names;
}

// Removes `path` and everything below it; a missing path is fine. A
// symbolic link is removed itself, never followed (a dangling one included).
// A listing that fails on the way is a test failure; a failed rmdir or
// unlink is not (a test may race its own removal on purpose).
inline void remove_tree(moxfs::moxfs_api& api, const moxfs::moxfs_api::iopx_ptr& root, const std::string& path) {
  tree_removal r = remove_api_tree(api, root, path);
  if (!r && r.listing_failed())
    ADD_FAILURE() << "remove_tree: " << r.failed_call << " " << r.path << ": " << r.error.message();
}

// Ends the binary when one test runs longer than `seconds` (a hang),
// naming the test, instead of waiting for CTest's timeout. MOXFS_TEST_WATCHDOG
// overrides the limit (0 turns the watchdog off, e.g. under a debugger).
class watchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit watchdog(int seconds) : state(new watch_state) {
    state->limit = seconds;
    if (const char* v = std::getenv("MOXFS_TEST_WATCHDOG")) state->limit = std::atoi(v);
    // The state is never freed: the thread outlives the listener, which
    // GoogleTest deletes at exit.
    if (state->limit > 0) std::thread([s = state] { run(s); }).detach();
  }

 private:
  struct watch_state {
    int limit = 0;
    std::mutex lock;
    std::string current;
    std::chrono::steady_clock::time_point started;
    bool running = false;
  };
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard<std::mutex> hold(state->lock);
    state->current = std::string(info.test_suite_name()) + "." + info.name();
    state->started = std::chrono::steady_clock::now();
    state->running = true;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> hold(state->lock);
    state->running = false;
  }
  static void run(watch_state* s) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::lock_guard<std::mutex> hold(s->lock);
      if (s->running && std::chrono::steady_clock::now() - s->started > std::chrono::seconds(s->limit)) {
        std::fprintf(stderr, "WATCHDOG: %s still running after %d s: a hang; ending the test binary\n",
                     s->current.c_str(), s->limit);
        std::fflush(stderr);
        live_mounts::detach_all();  // no destructor runs after _Exit
        std::_Exit(1);
      }
    }
  }
  watch_state* state;
};

// Installs the watchdog once per binary (later calls do nothing). The
// listener list owns it; its thread runs until the process ends.
inline void install_watchdog(int seconds = 300) {
  static std::once_flag once;
  std::call_once(once, [seconds] { ::testing::UnitTest::GetInstance()->listeners().Append(new watchdog(seconds)); });
}

// One API and one tree for a whole test binary (finalising a volume instance
// takes about ten seconds), and a directory of the binary's own inside the
// volume, emptied before and after the run; installs the watchdog.
//
//   ::testing::AddGlobalTestEnvironment(new moxfs_test::volume_env("api_volume_test"));
//   moxfs_test::volume_env::api(), ::root(), ::dir(), ::path(leaf), ::list(dir)
class volume_env : public ::testing::Environment {
 public:
  // `volume` empty: test_volume().
  explicit volume_env(std::string binary_name, std::string volume = std::string(), int watchdog_seconds = 300)
      : name(std::move(binary_name)), volume_name(volume.empty() ? test_volume() : std::move(volume)) {
    install_watchdog(watchdog_seconds);
  }

  void SetUp() override {
    use_scratch_registry(0);
    the_api = new moxfs::moxfs_api();
    the_root = connect_volume(*the_api, volume_name);
    ASSERT_TRUE(the_root) << "volume " << volume_name << " not reachable (scripts/test-volume.sh start)";
    the_dir = "/" + name;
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
  // Names in a directory; a failed listing fails the test (list_names).
  static std::vector<std::string> list(const std::string& path) { return list_names(*the_api, the_root, path); }
  static void remove_tree(const std::string& path) { moxfs_test::remove_tree(*the_api, the_root, path); }

 private:
  std::string name;
  std::string volume_name;
  static inline moxfs::moxfs_api* the_api = nullptr;
  static inline moxfs::moxfs_api::iopx_ptr the_root;
  static inline std::string the_dir;
};

}  // namespace moxfs_test

#endif
