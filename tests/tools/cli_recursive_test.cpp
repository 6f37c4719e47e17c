// put -r, get -r, cp -r and rm -r on the real volume, against coreutils'
// cp -r and rm -r on a local copy of the same small tree. The tree holds
// symbolic links to a file, to a directory and out of the tree: recursion
// never follows one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.h"

namespace {

using namespace cli_harness;
namespace fs = std::filesystem;

// "relative/path type detail" for every entry below `root`, sorted: the
// type letter, a link's target text or a file's size and hash. Links are
// described, never followed.
std::set<std::string> describe_local(const std::string& root) {
  std::set<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();  // fs::relative would follow links
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      lines.insert(rel + " l " + fs::read_symlink(it->path()).string());
    } else if (S_ISDIR(st.st_mode)) {
      lines.insert(rel + " d");
    } else {
      lines.insert(rel + " f " + std::to_string(st.st_size) + " " + std::to_string(file_hash(it->path().string())));
    }
  }
  return lines;
}

// The small tree: files at two depths, an empty directory, a link to a
// file, a link to a directory, a link out of the tree and a dangling one.
void make_tree(const std::string& root) {
  fs::create_directories(root + "/sub/deep");
  fs::create_directories(root + "/empty");
  write_random_file(root + "/f1", 3000);
  write_random_file(root + "/sub/f2", 70000);
  write_random_file(root + "/sub/deep/f3", 1);
  fs::create_symlink("f1", root + "/to_f1");
  fs::create_symlink("sub", root + "/to_sub");
  fs::create_symlink("../victim", root + "/sub/to_victim");
  fs::create_symlink("nowhere", root + "/dangling");
}

bool remote_is_link(const std::string& path) {
  struct stat st;
  return !volume::api().lstat(volume::root(), path.c_str(), &st) && S_ISLNK(st.st_mode);
}

TEST_F(cli, recursive_copies_keep_links_as_links) {
  const std::string d = test_dir("recursive");
  const std::string local = scratch() + "/rec_src";
  fs::remove_all(local);
  fs::remove_all(scratch() + "/rec_cp");
  make_tree(local + "/t");
  // What coreutils makes of it: cp -r copies links as links.
  const std::string cp_copy = scratch() + "/rec_cp";
  ASSERT_EQ(0, bp::system(bp::search_path("cp"), "-r", local + "/t", cp_copy));
  const std::set<std::string> expected = describe_local(cp_copy);

  cli_run r = run_cli({"put", "-r", "-q", local + "/t", d});  // into the directory: d/t
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(remote_is_link(d + "/t/to_sub"));
  EXPECT_TRUE(remote_is_link(d + "/t/dangling"));
  EXPECT_EQ((std::set<std::string>{"f1", "sub", "empty", "to_f1", "to_sub", "dangling"}), volume::list(d + "/t"));

  r = run_cli({"cp", "-r", "-q", d + "/t", d + "/t2"});  // within the volume
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(remote_is_link(d + "/t2/sub/to_victim"));

  for (const std::string& from : {std::string("t"), std::string("t2")}) {
    SCOPED_TRACE(from);
    const std::string back = scratch() + "/rec_back_" + from;
    fs::remove_all(back);
    r = run_cli({"get", "-r", "-q", d + "/" + from, back});  // missing: back is the copy
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(expected, describe_local(back));
  }
}

// rm -r removes a link, never what it points to, also for a link to a
// directory outside the tree, as rm -r on the local copy.
TEST_F(cli, recursive_remove_never_follows_a_link) {
  const std::string d = test_dir("rm_r");
  const std::string local = scratch() + "/rm_r";
  fs::remove_all(local);
  make_tree(local + "/t");
  fs::create_directories(local + "/victim");
  write_random_file(local + "/victim/keep", 10);
  ASSERT_EQ(0, run_cli({"put", "-r", "-q", local + "/t", d + "/t"}).status);
  ASSERT_EQ(0, run_cli({"put", "-r", "-q", local + "/victim", d + "/victim"}).status);
  // A link from the tree to a directory beside it: rm -r t/sub/to_victim's
  // target must stay.
  ASSERT_FALSE(volume::api().symlink(volume::root(), "../victim", (d + "/t/to_victim_dir").c_str()));
  fs::create_symlink("../victim", local + "/t/to_victim_dir");

  cli_run r = run_cli({"rm", "-r", d + "/t", d + "/missing"});
  EXPECT_EQ(1, r.status);  // the missing operand, as rm -r
  EXPECT_NE(std::string::npos, r.err.find(d + "/missing: No such file or directory\n")) << r.err;
  EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
  EXPECT_EQ(0, bp::system(bp::search_path("rm"), "-r", local + "/t"));
  EXPECT_EQ(std::set<std::string>{"victim"}, volume::list(d));
  EXPECT_EQ(std::set<std::string>{"keep"}, volume::list(d + "/victim"));
  EXPECT_EQ(describe_local(local + "/victim").size(), volume::list(d + "/victim").size());

  r = run_cli({"rm", "-r", "-f", d + "/victim", d + "/missing"});  // -f: the missing one is no failure
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(volume::list(d).empty());

  r = run_cli({"rm", "-r", "/"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("dangerous")) << r.err;
}

// -n keeps what is there; the default replaces it, as cp; a failure on one
// entry is reported and the others still go.
TEST_F(cli, recursive_no_clobber_and_failures) {
  const std::string d = test_dir("rec_n");
  const std::string local = scratch() + "/rec_n";
  fs::remove_all(local);
  fs::remove_all(scratch() + "/rec_n_back");
  fs::create_directories(local + "/t/a");
  std::ofstream(local + "/t/a/x") << "old";
  std::ofstream(local + "/t/y") << "old";
  ASSERT_EQ(0, run_cli({"put", "-r", "-q", local + "/t", d + "/t"}).status);
  std::ofstream(local + "/t/a/x") << "new!";
  std::ofstream(local + "/t/y") << "new!";
  std::ofstream(local + "/t/z") << "added";

  // As cp -r: an existing directory as target takes the copy inside it.
  cli_run r = run_cli({"put", "-r", "-n", "-q", local + "/t", d});
  ASSERT_EQ(0, r.status) << r.err;
  struct stat st;
  ASSERT_TRUE(volume::stat(d + "/t/y", st));
  EXPECT_EQ(3, st.st_size);  // kept
  ASSERT_TRUE(volume::stat(d + "/t/z", st));
  EXPECT_EQ(5, st.st_size);  // new files still go

  // A FIFO cannot be copied: reported, the rest is copied, status 1.
  ASSERT_EQ(0, ::mkfifo((local + "/t/fifo").c_str(), 0644));
  r = run_cli({"put", "-r", "-q", local + "/t", d});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("fifo")) << r.err;
  ASSERT_TRUE(volume::stat(d + "/t/y", st));
  EXPECT_EQ(4, st.st_size);  // replaced
  ASSERT_TRUE(volume::stat(d + "/t/a/x", st));
  EXPECT_EQ(4, st.st_size);
  EXPECT_EQ((std::set<std::string>{"a", "y", "z"}), volume::list(d + "/t"));  // no temporary file left

  // get -n: an existing local file stays.
  const std::string back = scratch() + "/rec_n_back";
  fs::create_directories(back + "/t");
  std::ofstream(back + "/t/y") << "local";
  r = run_cli({"get", "-r", "-n", "-q", d + "/t", back});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("local", read_file(back + "/t/y"));
  EXPECT_EQ("new!", read_file(back + "/t/a/x"));
}

}  // namespace
