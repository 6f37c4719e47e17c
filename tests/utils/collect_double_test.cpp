// Failure paths of the collect-file distribution over the client-library
// test double (tests/gfapi_double), for the failures a volume cannot make on
// demand: a listing that breaks off, a disk that fills up while a line file
// is written, an output directory that cannot be made, a rename refused.
// Each case checks the code returned, the one message logged for it, that no
// line file cut short is left under a node's name (nor its partial file),
// and that every client-library handle was closed again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "double_tree.h"
#include "gfapi_double.h"
#include "moxfs_api.h"
#include "moxfs_debug.h"
#include "moxfs_utils.h"
#include "test_env.h"

using moxfs::generic_error;
using moxfs::success;
using moxfs::moxfs_utils::moxfs_utils;

namespace {

const std::string transient = "/t";
const std::string scanner = transient + "/working/scanner";
const std::string container = transient + "/working/container";
const char* const function = "moxfs_utils:split_collect_files";

class SplitFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    moxfs_test::use_scratch_registry(0);
    ctl.reset();
    root = api.init(moxfs_test::double_tree_cfg());
    ASSERT_TRUE(root);
    for (const std::string& d : {transient, transient + "/working", scanner, container})
      ASSERT_EQ(api.mkdir(root, d.c_str(), 0755), success) << d;
    config_path = moxfs_test::use_scratch_registry().dir() + "/zuvero-double.json";
    std::ofstream out(config_path);
    out << "{\"transientdirname\": \"" << transient
        << "\", \"zuverovolname\": \"unitvol\", \"backupvolname\": \"b\", \"nodes\": ["
        << "{\"weight\": 50, \"ip\": \"127.0.0.1\", \"hostname\": \"h1\", \"serialno\": \"s1\", \"uuid\": \"a\"},"
        << "{\"weight\": 50, \"ip\": \"127.0.0.2\", \"hostname\": \"h2\", \"serialno\": \"s2\", \"uuid\": \"b\"}]}";
  }
  void TearDown() override {
    ctl.reset();
    if (root) root->reset_links();
    root.reset();
    std::remove(config_path.c_str());
  }

  // `count` collect files with names of `name_length` characters.
  void make_collection(const std::string& name, int count, size_t name_length = 8) {
    const std::string dir = scanner + "/" + name;
    ASSERT_EQ(api.mkdir(root, dir.c_str(), 0755), success);
    for (int i = 0; i < count; ++i) {
      std::string leaf = std::to_string(i);
      leaf.insert(0, name_length - std::min(name_length, leaf.size()), 'f');
      auto f = api.creat(root, (dir + "/" + leaf).c_str(), O_WRONLY, 0644);
      ASSERT_TRUE(f);
      ASSERT_EQ(api.close(f), success);
    }
  }
  std::error_code split(const std::string& name) {
    log_start = moxfs_test::scratch_registry::log_text().size();
    return moxfs_utils::split_collect_files(api, root, name, logger, config_path);
  }
  // The lines logged by the last split that carry `text`.
  int logged(const std::string& text) {
    const std::string log = moxfs_test::scratch_registry::log_text().substr(log_start);
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string log_since() { return moxfs_test::scratch_registry::log_text().substr(log_start); }
  bool exists(const std::string& path) {
    struct stat st;
    return api.stat(root, path.c_str(), &st) == success;
  }
  long size_of(const std::string& path) {
    struct stat st;
    return api.stat(root, path.c_str(), &st) == success ? static_cast<long>(st.st_size) : -1;
  }
  static std::string line_file(const std::string& name, const std::string& uuid) {
    return container + "/" + name + "/" + uuid + "_" + name;
  }

  gfapi_double::control ctl;
  moxfs::moxfs_api api;
  moxfs::moxfs_api::iopx_ptr root;
  std::string config_path;
  size_t log_start = 0;
  moxfs::moxfs_debug::moxfs_debug logger;
};

TEST_F(SplitFailures, AListingThatBreaksOffIsReportedAndNothingIsWritten) {
  make_collection("listing", 4);
  ctl.set("readdir_errno", EIO);
  EXPECT_EQ(split("listing"), generic_error(EIO));
  ctl.set("readdir_errno", 0);
  EXPECT_EQ(logged(std::string(function) + " id=-1 Failed while reading directory entries from " + scanner +
                   "/listing , error = 5"),
            1)
      << log_since();
  EXPECT_FALSE(exists(container + "/listing"));
  EXPECT_EQ(ctl.get("open_fds"), 0);
}

TEST_F(SplitFailures, ADiskThatFillsUpLeavesNoLineFileCutShort) {
  // Names of 240 characters: the first node's 5000 paths (about 1.3 MB) fill
  // more than one 1 MiB write, the first of which succeeds before the disk
  // is full.
  make_collection("full", 10000, 240);
  ctl.set("pwrite_errno", ENOSPC);
  ctl.set("pwrite_ok_calls", 1);
  EXPECT_EQ(split("full"), generic_error(ENOSPC));
  ctl.set("pwrite_errno", 0);
  EXPECT_EQ(logged(std::string(function) + " id=-1 Failed to write entries to file " + line_file("full", "a") +
                   " , error = " + std::to_string(ENOSPC)),
            1)
      << log_since();
  EXPECT_FALSE(exists(line_file("full", "a"))) << size_of(line_file("full", "a")) << " bytes under the node's name";
  EXPECT_FALSE(exists(line_file("full", "a") + ".partial"));
  EXPECT_FALSE(exists(line_file("full", "b")));  // stopped at the first failure
  EXPECT_EQ(ctl.get("open_fds"), 0);
}

TEST_F(SplitFailures, ALaterNodesFailureKeepsTheLineFilesWrittenBefore) {
  make_collection("second", 10);
  ctl.set("pwrite_errno", ENOSPC);
  ctl.set("pwrite_ok_calls", 1);  // one 1 MiB buffer per node: the first node's file is whole
  EXPECT_EQ(split("second"), generic_error(ENOSPC));
  ctl.set("pwrite_errno", 0);
  EXPECT_EQ(size_of(line_file("second", "a")), 5 * static_cast<long>((scanner + "/second/ffffffff\n").size()));
  EXPECT_FALSE(exists(line_file("second", "b")));
  EXPECT_FALSE(exists(line_file("second", "b") + ".partial"));
  EXPECT_EQ(logged("Failed to write entries to file " + line_file("second", "b")), 1) << log_since();
  EXPECT_EQ(ctl.get("open_fds"), 0);
}

TEST_F(SplitFailures, AnOutputDirectoryThatCannotBeMadeIsLoggedThenTheOpenFails) {
  make_collection("nodir", 4);
  ctl.set("mkdir_errno", EACCES);
  EXPECT_EQ(split("nodir"), generic_error(ENOENT));
  ctl.set("mkdir_errno", 0);
  EXPECT_EQ(logged(std::string(function) + " id=-1 Failed to create directory " + container + "/nodir\n"), 1)
      << log_since();
  EXPECT_EQ(logged(std::string(function) + " id=-1 Failed to open file " + line_file("nodir", "a") +
                   ".partial , error = " + std::to_string(ENOENT)),
            1)
      << log_since();
  EXPECT_FALSE(exists(container + "/nodir"));
  EXPECT_EQ(ctl.get("open_fds"), 0);
}

TEST_F(SplitFailures, ARefusedRenameRemovesThePartialFile) {
  make_collection("norename", 4);
  ctl.set("rename_errno", EIO);
  EXPECT_EQ(split("norename"), generic_error(EIO));
  ctl.set("rename_errno", 0);
  EXPECT_EQ(logged(std::string(function) + " id=-1 Failed to rename file " + line_file("norename", "a") + ".partial to " +
                   line_file("norename", "a") + " , error = 5"),
            1)
      << log_since();
  EXPECT_FALSE(exists(line_file("norename", "a")));
  EXPECT_FALSE(exists(line_file("norename", "a") + ".partial"));
  EXPECT_EQ(ctl.get("open_fds"), 0);
}

TEST_F(SplitFailures, TheSoundCaseLeavesOnlyWholeLineFiles) {
  make_collection("sound", 4);
  EXPECT_EQ(split("sound"), success);
  EXPECT_EQ(size_of(line_file("sound", "a")), 2 * static_cast<long>((scanner + "/sound/ffffffff\n").size()));
  EXPECT_EQ(size_of(line_file("sound", "b")), 2 * static_cast<long>((scanner + "/sound/ffffffff\n").size()));
  EXPECT_FALSE(exists(line_file("sound", "a") + ".partial"));
  EXPECT_EQ(ctl.get("open_fds"), 0);
}

}  // namespace
