// moxfs find and moxfs du against the system's find and du on a FUSE mount
// of the same small tree of the test volume (made through the mount: it
// holds symbolic and hard links, which the library cannot make).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/process.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuse_mount.h"
#include "test_env.h"

namespace {

namespace bp = boost::process;

const std::string top = "/tools_cli_scan_test";

struct run_result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `exe` with `args` in `cwd`, outputs into files of the scratch
// directory; a run of more than 120 s is a hang (killed, test failed).
run_result run(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd = "/") {
  static int counter = 0;
  const std::string base = moxfs_test::use_scratch_registry(0).dir() + "/scan" + std::to_string(++counter);
  bp::child c(bp::exe = exe, bp::args = args, bp::start_dir = cwd, bp::std_out > base + ".out",
              bp::std_err > base + ".err", bp::std_in < bp::null);
  if (!c.wait_for(std::chrono::seconds(120))) {
    ADD_FAILURE() << exe << " still running after 120 s; killed";
    c.terminate();
  }
  c.wait();
  return run_result{c.exit_code(), slurp(base + ".out"), slurp(base + ".err")};
}

run_result moxfs(std::vector<std::string> args) {
  args.insert(args.begin(), {"--registry", moxfs_test::use_scratch_registry(0).ini_path(), "--volume",
                             moxfs_test::test_volume()});
  return run(MOXFS_CLI_PATH, args);
}

std::vector<std::string> sorted_lines(const std::string& text, char sep = '\n') {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line, sep)) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string describe(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " " + a;
  return s;
}

class scan_cli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mount = new moxfs_test::fuse_mount();
    ASSERT_TRUE(mount->mount()) << mount->failure();
    const std::string d = mount->dir() + top;
    // A small tree: files of sizes around find's rounding edges, a file
    // with several links, links to a directory, a file and nowhere, an old
    // file, names with a space and in upper case, an empty directory.
    const std::string script =
        "set -e; rm -rf '" + d + "'; mkdir -p '" + d + "/a/b/c' '" + d + "/empty' '" + d + "/x y'; cd '" + d +
        "';"
        " : > zero; head -c 1 /dev/zero > one; head -c 512 /dev/zero > a/b512; head -c 513 /dev/zero > a/b513;"
        " head -c 3000 /dev/urandom > a/b/three.TXT; head -c 1048576 /dev/urandom > a/b/c/mega.txt;"
        " head -c 1048577 /dev/urandom > 'x y/mega plus.txt'; echo text > a/note.txt;"
        " ln a/note.txt a/b/hard; ln a/note.txt 'x y/hard2'; ln -s a to-dir; ln -s one to-file;"
        " ln -s nowhere dangling; echo old > a/old; touch -d '10 days ago' a/old; touch -d '3 days ago' ref;"
        " sleep 1; echo new > a/b/new";
    ASSERT_EQ(std::system(("bash -c \"" + script + "\"").c_str()), 0) << script;
  }
  static void TearDownTestSuite() {
    if (mount && !mount->dir().empty()) std::system(("rm -rf '" + mount->dir() + top + "'").c_str());
    delete mount;
    mount = nullptr;
  }

  // The system's tool on the mount, run from the mount's directory with
  // `operand` relative to it; its output paths given a leading "/" to be
  // the volume's.
  static std::vector<std::string> system_lines(const std::string& tool, std::vector<std::string> args,
                                               char sep = '\n') {
    run_result r = run(tool, args, mount->dir());
    EXPECT_EQ(r.status, 0) << tool << describe(args) << "\n" << r.err;
    std::vector<std::string> lines = sorted_lines(r.out, sep);
    for (std::string& l : lines) {
      const std::string::size_type at = tool == "/usr/bin/du" ? l.find('\t') + 1 : 0;
      l.insert(at, "/");
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  static inline moxfs_test::fuse_mount* mount = nullptr;
};

TEST_F(scan_cli, find_gives_finds_answers) {
  const std::string rel = top.substr(1);
  // Each row's test arguments; a "@ref" stands for the reference file.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"-type", "f"},
      {"-type", "d"},
      {"-type", "l"},
      {"-type", "f,l"},
      {"-name", "*.txt"},
      {"-iname", "*.TXT"},
      {"-name", "x y"},
      {"-size", "-2"},
      {"-size", "1"},
      {"-size", "2"},
      {"-size", "+1"},
      {"-size", "-1M"},
      {"-size", "1M"},
      {"-size", "+1M"},
      {"-size", "3000c"},
      {"-size", "-3k"},
      {"-size", "3k"},
      {"-mtime", "+5"},
      {"-mtime", "-1"},
      {"-mtime", "3"},
      {"-newer", "@ref"},
      {"-maxdepth", "1"},
      {"-maxdepth", "0"},
      {"-mindepth", "2", "-type", "f"},
      {"-maxdepth", "2", "-mindepth", "2", "-name", "b*"},
  };
  for (const std::vector<std::string>& row : rows) {
    std::vector<std::string> mine{"find", top}, theirs{rel};
    for (const std::string& a : row) {
      mine.push_back(a == "@ref" ? top + "/ref" : a);
      theirs.push_back(a == "@ref" ? rel + "/ref" : a);
    }
    run_result r = moxfs(mine);
    EXPECT_EQ(r.status, 0) << describe(mine) << "\n" << r.err;
    EXPECT_EQ(sorted_lines(r.out), system_lines("/usr/bin/find", theirs)) << describe(mine);
  }
}

TEST_F(scan_cli, find_print0_and_operands) {
  run_result r = moxfs({"find", top + "/", "-name", "*y*", "-print0"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> theirs = system_lines("/usr/bin/find", {top.substr(1) + "/", "-name", "*y*", "-print0"}, '\0');
  EXPECT_EQ(sorted_lines(r.out, '\0'), theirs);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 0) << "a name holds no newline here";

  // A start that is a link: listed, not entered (as find without -L).
  r = moxfs({"find", top + "/to-dir"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, top + "/to-dir\n");
}

TEST_F(scan_cli, find_reports_missing_operands_and_goes_on) {
  run_result r = moxfs({"find", top + "/missing", top + "/a/b/c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'" + top + "/missing': No such file or directory"), std::string::npos) << r.err;
  EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{top + "/a/b/c", top + "/a/b/c/mega.txt"}));

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"find", top, "-bogus"}, {"find", top, "-size", "3x"}, {"find", top, "-type"},
           {"find", top, "-maxdepth", "-1"}, {"find", "--jobs", "0", top}, {"find", top, "-newer", top + "/none"}}) {
    r = moxfs(bad);
    EXPECT_EQ(r.status, 1) << describe(bad);
    EXPECT_EQ(r.out, "") << describe(bad);
    EXPECT_NE(r.err, "") << describe(bad);
  }
}

TEST_F(scan_cli, du_gives_dus_answers) {
  const std::string rel = top.substr(1);
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"-s"},
      {"-h"},
      {"--apparent-size"},
      {"-s", "--apparent-size", "-h"},
      {"-B", "1M"},
      {"-B", "512", "--apparent-size"},
      {"-s", "-B", "K"},
  };
  for (const std::vector<std::string>& row : rows) {
    std::vector<std::string> mine{"du"}, theirs;
    mine.insert(mine.end(), row.begin(), row.end());
    theirs.insert(theirs.end(), row.begin(), row.end());
    mine.push_back(top);
    theirs.push_back(rel);
    mine.insert(mine.begin() + 1, {"--jobs", "4"});
    run_result r = moxfs(mine);
    EXPECT_EQ(r.status, 0) << describe(mine) << "\n" << r.err;
    EXPECT_EQ(sorted_lines(r.out), system_lines("/usr/bin/du", theirs)) << describe(mine);
  }
  // Several operands share the count of hard links, as du's do.
  run_result r = moxfs({"du", "-s", top + "/a", top + "/x y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sorted_lines(r.out), system_lines("/usr/bin/du", {"-s", top.substr(1) + "/a", top.substr(1) + "/x y"}));

  r = moxfs({"du", top + "/missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

}  // namespace
