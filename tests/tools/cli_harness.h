// The harness of the moxfs program's tests: runs the built binary as a user
// runs it (scratch registry, outputs to files, a guard against hangs) and
// holds the test process's own session on the same volume to prepare
// directories and check what the program left behind. Everything lives
// below /tools_cli_test, which the fixture removes at the start and the end.
// Shared by the test files of tools_cli_test (one binary, one session).
#ifndef MOXFS_TESTS_TOOLS_CLI_HARNESS_H
#define MOXFS_TESTS_TOOLS_CLI_HARNESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <xxhash.h>
#include <algorithm>
#include <boost/process.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#include "moxfs_api.h"
#include "cli_run.h"
#include "volume_support.h"
#include "test_env.h"

namespace cli_harness {

namespace bp = boost::process;

constexpr const char* dir = "/tools_cli_test";

using moxfs_test::test_volume;

inline std::string scratch() { return moxfs_test::use_scratch_registry(0).dir(); }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline uint64_t file_hash(const std::string& path) {
  std::string data = read_file(path);
  return XXH64(data.data(), data.size(), 0);
}

inline bool local_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Writes `size` pseudo-random bytes (fixed seed per size) to `path`.
inline void write_random_file(const std::string& path, std::size_t size) {
  std::mt19937_64 gen(size * 7919 + 1);
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    uint64_t v = gen();
    std::memcpy(&data[i], &v, std::min<std::size_t>(8, size - i));
  }
  std::ofstream(path, std::ios::binary) << data;
}

using moxfs_test::cli_run;
using moxfs_test::cli_process;

inline cli_process spawn_cli(const std::vector<std::string>& args, bool with_registry = true) {
  return moxfs_test::spawn_cli(MOXFS_CLI_PATH, args, {}, with_registry);
}

using moxfs_test::finish_cli;

inline cli_run run_cli(const std::vector<std::string>& args, bool with_registry = true) {
  cli_process p = spawn_cli(args, with_registry);
  return finish_cli(p);
}

inline std::string describe(const std::vector<std::string>& args, const cli_run& r) {
  std::string text = "moxfs";
  for (const std::string& a : args) text += " " + a;
  return text + "\n  status " + std::to_string(r.status) + "\n  stdout: " + r.out + "\n  stderr: " + r.err;
}

// ---- the test's own session on the volume ----

class volume {
 public:
  static moxfs::moxfs_api& api() {
    static moxfs::moxfs_api* a = new moxfs::moxfs_api;  // outlives every request: never destroyed
    return *a;
  }
  static moxfs::moxfs_api::iopx_ptr& root() {
    static moxfs::moxfs_api::iopx_ptr r;
    return r;
  }

  // Set-up retries, bounded and logged (moxfs_test::connect_volume).
  static bool connect() {
    moxfs_test::use_scratch_registry(0);
    root() = moxfs_test::connect_volume(api(), test_volume());
    return static_cast<bool>(root());
  }

  static void disconnect() {
    if (!root()) return;
    root()->reset_links();
    root().reset();  // finalises the client (takes a few seconds)
  }

  static bool stat(const std::string& path, struct stat& st) { return !api().stat(root(), path.c_str(), &st); }

  // Names in a directory; a listing that fails is a test failure, never an
  // empty set (moxfs_test::list_names).
  static std::set<std::string> list(const std::string& path) {
    std::vector<std::string> names = moxfs_test::list_names(api(), root(), path);
    return std::set<std::string>(names.begin(), names.end());
  }

  // Removes `path` and everything below it; a symbolic link is removed
  // itself, never followed (a link to a directory would otherwise empty
  // its target, and a dangling one would stay).
  static void remove_tree(const std::string& path) { moxfs_test::remove_tree(api(), root(), path); }

  static void make_file(const std::string& path, unsigned long size) {
    auto f = api().creat(root(), path.c_str(), O_WRONLY | O_TRUNC, 0644);
    ASSERT_TRUE(f) << "creat " << path << ": " << std::strerror(errno);
    EXPECT_FALSE(api().ftruncate(f, size));
    EXPECT_FALSE(api().close(f));
  }

  static void make_dir(const std::string& path) {
    std::error_code ec = api().mkdir(root(), path.c_str(), 0755);
    ASSERT_TRUE(!ec || ec.value() == EEXIST) << "mkdir " << path << ": " << ec.message();
  }
};

class cli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(volume::connect()) << "test volume " << test_volume()
                                   << " not reachable: run scripts/test-volume.sh start";
    volume::remove_tree(dir);
    volume::make_dir(dir);
  }
  static void TearDownTestSuite() {
    volume::remove_tree(dir);
    volume::disconnect();
  }

  // A fresh directory in the volume for one test.
  static std::string test_dir(const std::string& name) {
    std::string d = std::string(dir) + "/" + name;
    volume::remove_tree(d);
    volume::make_dir(d);
    // A leftover of an earlier run would change what the commands do (a
    // copy into an existing directory goes inside it).
    EXPECT_TRUE(volume::list(d).empty()) << d << " was not emptied";
    return d;
  }
};

}  // namespace cli_harness

#endif
