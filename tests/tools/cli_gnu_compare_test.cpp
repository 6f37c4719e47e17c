// The moxfs program against GNU coreutils, path shape by path shape: each
// row runs one command with the tool on a copy of a small tree in the volume
// and with coreutils on a local copy of the same tree (put and get: cp
// between two local trees), then compares the status (zero or not), both
// resulting trees (names, kinds, sizes, contents, link targets, hard-link
// counts) and, where the command prints, the printed lines.
//
// A row where the tool differs on purpose says why; its tree is then
// checked against what the tool must leave instead (by default: nothing
// touched), never against nothing.
//
// The volume's trees are made and read through a FUSE mount without
// kernel caching (the test volume has the client's metadata cache off); a
// read that still differs is retried for a few seconds before it counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fuse_mount.h"
#include "test_env.h"
#include "tree_compare.h"
#include "volume_support.h"

namespace {

using moxfs_test::tree_state;

const std::string top = "/tools_gnu_compare";

// The tree every row starts from: the commands run in w/ (GNU's working
// directory), so ".." of w is the row's own top and never more.
void make_fixture(const std::string& root) {
  const std::string w = root + "/w";
  auto file = [](const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; };
  ASSERT_EQ(std::system(("rm -rf '" + root + "' && mkdir -p '" + w + "/d/sub' '" + w + "/t' '" + w + "/e'").c_str()), 0);
  file(w + "/f", "F data\n");
  file(w + "/g", "G\n");
  file(w + "/d/x", "X\n");
  file(w + "/d/sub/y", "Y\n");
  file(w + "/t/f", "T\n");
  file(w + "/big", std::string(3000, 'b') + "3000");
  ASSERT_EQ(::link((w + "/f").c_str(), (w + "/h").c_str()), 0);
  ASSERT_EQ(::symlink("f", (w + "/lf").c_str()), 0);
  ASSERT_EQ(::symlink("d", (w + "/ld").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (w + "/dl").c_str()), 0);
}

enum class printed { none, exact, sorted };

struct row {
  std::string name;                 // unique: the row's directory
  std::string command;              // the tool's command
  std::vector<std::string> args;    // "@x": the local side; "=x": a value, as is; others: the volume side
  printed output = printed::none;
  std::string gnu;                  // GNU's program; "" = the command (put, get: cp)
  std::vector<std::string> gnu_args;  // when GNU spells the options otherwise
  const char* differs = nullptr;    // why the tool differs on purpose
  // For a row that differs: what the tool leaves in the tree it writes (the
  // local one for get, the volume's otherwise), from the fixture's; none =
  // nothing touched. The other tree is never touched.
  std::function<void(tree_state&)> tool_tree;

  row(std::string n, std::string c, std::vector<std::string> a, printed o = printed::none, std::string g = "",
      std::vector<std::string> ga = {}, const char* why = nullptr, std::function<void(tree_state&)> t = {})
      : name(std::move(n)), command(std::move(c)), args(std::move(a)), output(o), gnu(std::move(g)),
        gnu_args(std::move(ga)), differs(why), tool_tree(std::move(t)) {}
};

// gtest names a failing row by its name, not by its bytes.
void PrintTo(const row& r, std::ostream* os) { *os << r.name; }

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::string::size_type at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class gnu_compare : public ::testing::TestWithParam<row> {
 protected:
  static void SetUpTestSuite() {
    moxfs_test::use_scratch_registry(0);
    mount = new moxfs_test::fuse_mount(moxfs_test::test_volume());
    ASSERT_TRUE(mount->mount("attribute-timeout=0,entry-timeout=0,negative-timeout=0")) << mount->failure();
    scratch = moxfs_test::use_scratch_registry(0).dir() + "/gnu";
    ASSERT_EQ(std::system(("rm -rf '" + mount->dir() + top + "' && mkdir -p '" + mount->dir() + top + "' '" +
                           scratch + "'")
                              .c_str()),
              0);
    make_fixture(scratch + "/fixture");
  }
  static void TearDownTestSuite() {
    if (mount) std::system(("rm -rf '" + mount->dir() + top + "'").c_str());
    delete mount;
    mount = nullptr;
  }

  static moxfs_test::fuse_mount* mount;
  static std::string scratch;
};

moxfs_test::fuse_mount* gnu_compare::mount = nullptr;
std::string gnu_compare::scratch;

// The volume's tree as the mount shows it, read again until it equals
// `want` or a few seconds passed (the mount may lag the tool by a moment).
tree_state settled_volume_tree(const std::string& dir, const tree_state& want) {
  tree_state now = moxfs_test::snapshot(dir);
  for (int i = 0; i < 30 && now != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = moxfs_test::snapshot(dir);
  }
  return now;
}

TEST_P(gnu_compare, SameOutcomeAsCoreutils) {
  const row& r = GetParam();
  const std::string fixture = scratch + "/fixture";
  const std::string ref_volume = scratch + "/" + r.name + ".ref-volume";  // GNU's stand-in for the volume
  const std::string ref_local = scratch + "/" + r.name + ".ref-local";    // GNU's local side
  const std::string tool_local = scratch + "/" + r.name + ".tool-local";  // the tool's local side
  const std::string vol_path = top + "/" + r.name;                        // the row's tree in the volume
  const std::string vol_dir = mount->dir() + vol_path;
  for (const std::string& d : {ref_volume, ref_local, tool_local, vol_dir}) {
    ASSERT_EQ(std::system(("rm -rf '" + d + "' && cp -a '" + fixture + "' '" + d + "'").c_str()), 0) << d;
  }
  const tree_state before = moxfs_test::snapshot(fixture);

  // A row naming a local path runs in the local side's w/ (both tools);
  // the other side's paths are then absolute. Otherwise GNU runs in the
  // volume stand-in's w/.
  const bool local_cwd = std::any_of(r.args.begin(), r.args.end(), [](const std::string& a) { return a[0] == '@'; });
  const std::string tool_prefix = vol_path + "/w/";
  const std::string gnu_prefix = local_cwd ? ref_volume + "/w/" : std::string();
  std::vector<std::string> tool_args = {"--volume", moxfs_test::test_volume(), r.command};
  std::vector<std::string> gnu_args;
  for (const std::string& a : r.args) {
    const bool option = a[0] == '-' && a.size() > 1;
    if (option) {
      tool_args.push_back(a);
      gnu_args.push_back(a);
    } else if (a[0] == '@' || a[0] == '=') {
      tool_args.push_back(a.substr(1));
      gnu_args.push_back(a.substr(1));
    } else {
      tool_args.push_back(tool_prefix + a);
      gnu_args.push_back(gnu_prefix + a);
    }
  }
  if (!r.gnu_args.empty()) {
    gnu_args.clear();
    for (const std::string& a : r.gnu_args) {
      gnu_args.push_back(a[0] == '%' ? gnu_prefix + a.substr(1) : a);
    }
  }
  std::string gnu = r.gnu.empty() ? r.command : r.gnu;
  if (gnu == "put" || gnu == "get") gnu = "cp";

  const moxfs_test::program_result want =
      moxfs_test::run_program("/usr/bin/env", [&] {
        std::vector<std::string> v = {"LC_ALL=C", gnu};
        v.insert(v.end(), gnu_args.begin(), gnu_args.end());
        return v;
      }(), local_cwd ? ref_local + "/w" : ref_volume + "/w");
  std::vector<std::string> with_registry = {"--registry", moxfs_test::use_scratch_registry(0).ini_path()};
  tool_args.insert(tool_args.begin(), with_registry.begin(), with_registry.end());
  const moxfs_test::program_result got = moxfs_test::run_program(MOXFS_CLI_PATH, tool_args, tool_local + "/w");

  std::string shown = "moxfs";
  for (const std::string& a : tool_args) shown += " " + a;
  shown += "\n  status " + std::to_string(got.status) + "\n  stdout: " + got.out + "\n  stderr: " + got.err +
           "\n" + gnu;
  for (const std::string& a : gnu_args) shown += " " + a;
  shown += "\n  status " + std::to_string(want.status) + "\n  stdout: " + want.out + "\n  stderr: " + want.err;

  if (r.differs) {
    SCOPED_TRACE(std::string("differs on purpose: ") + r.differs);
    tree_state expected = before;
    if (r.tool_tree) r.tool_tree(expected);
    const bool writes_local = r.command == "get";
    const tree_state vol = settled_volume_tree(vol_dir, writes_local ? before : expected);
    EXPECT_EQ(moxfs_test::difference(writes_local ? before : expected, vol), "")
        << "the volume's tree (expected | tool)\n" << shown;
    EXPECT_EQ(moxfs_test::difference(writes_local ? expected : before, moxfs_test::snapshot(tool_local)), "")
        << "the local tree (expected | tool)\n" << shown;
    return;
  }

  EXPECT_EQ(got.status == 0, want.status == 0) << shown;
  const tree_state ref = moxfs_test::snapshot(ref_volume);
  const tree_state vol = settled_volume_tree(vol_dir, ref);
  EXPECT_EQ(moxfs_test::difference(ref, vol), "") << "the volume's tree (GNU | tool)\n" << shown;
  EXPECT_EQ(moxfs_test::difference(moxfs_test::snapshot(ref_local), moxfs_test::snapshot(tool_local)), "")
      << "the local tree (GNU | tool)\n" << shown;
  if (r.output != printed::none) {
    std::string out = replace_all(got.out, tool_prefix, gnu_prefix);
    std::string ref_out = want.out;
    if (r.output == printed::sorted) {
      out = sorted_lines(out);
      ref_out = sorted_lines(ref_out);
    }
    EXPECT_EQ(out, ref_out) << shown;
  }
}

const char* const replaced_by_rename =
    "the tool replaces a target by renaming a complete copy over it, so the old file stays whole until the new one is complete; a hard link to the old file keeps the old data (GNU writes into the file in place, as put --inplace does)";

const row rows[] = {
    // rm: "." and ".." refused before anything is removed; links removed as links.
    {"rm_plain", "rm", {"g"}},
    {"rm_twice", "rm", {"g", "g"}},
    {"rm_link_to_file", "rm", {"lf"}},
    {"rm_dangling", "rm", {"dl"}},
    {"rm_dir_without_r", "rm", {"d"}},
    {"rm_doubled_slash", "rm", {"d//sub/y"}},
    {"rm_trailing_slash_file", "rm", {"f/"}},
    {"rm_r_dotdot", "rm", {"-r", "d/sub/.."}},
    {"rm_r_dot", "rm", {"-r", "d/."}},
    {"rm_r_cwd", "rm", {"-r", "."}},
    {"rm_r_parent", "rm", {"-r", ".."}},
    {"rm_dot_without_r", "rm", {"d/."}},
    {"rm_r_dir_slash", "rm", {"-r", "d/"}},
    {"rm_r_link_to_dir", "rm", {"-r", "ld"}},
    {"rm_r_link_to_dir_slash",
     "rm",
     {"-r", "ld/"},
     printed::none,
     "",
     {},
     "GNU empties the directory the link points to and then fails on the link; the tool removes only the link",
     [](tree_state& t) { t.erase("w/ld"); }},
    {"rm_rf_missing", "rm", {"-rf", "nothing"}},
    // rmdir
    {"rmdir_empty", "rmdir", {"e"}},
    {"rmdir_slash", "rmdir", {"e/"}},
    {"rmdir_dot", "rmdir", {"e/."}},
    {"rmdir_dotdot", "rmdir", {"e/.."}},
    {"rmdir_file", "rmdir", {"f"}},
    {"rmdir_not_empty", "rmdir", {"d"}},
    // mv
    {"mv_replace", "mv", {"g", "f"}},
    {"mv_into_dir_slash", "mv", {"g", "d/"}},
    {"mv_into_dir", "mv", {"g", "d"}},
    {"mv_to_missing_dir_slash", "mv", {"g", "nodir/"}},
    {"mv_dir_into_itself", "mv", {"d", "d/sub"}},
    {"mv_dot", "mv", {"d/.", "t"}},
    {"mv_link_to_dir", "mv", {"ld", "t"}},
    {"mv_dangling_into_dir", "mv", {"dl", "t/"}},
    {"mv_same_file", "mv", {"g", "g"}},
    {"mv_hard_link", "mv", {"f", "h"}},
    {"mv_source_inside_target", "mv", {"d/sub", "d"}},
    {"mv_root_like_dotdot", "mv", {"d/sub/..", "n"}},
    // ln (hard links)
    {"ln_new", "ln", {"g", "n"}},
    {"ln_into_dir_slash", "ln", {"g", "d/"}},
    {"ln_into_dir", "ln", {"g", "d"}},
    {"ln_exists", "ln", {"g", "f"}},
    {"ln_dir", "ln", {"d", "n"}},
    // cp inside the volume
    {"cp_new", "cp", {"f", "n"}},
    {"cp_same", "cp", {"f", "f"}},
    {"cp_hard_link", "cp", {"f", "h"}},
    {"cp_into_dir_slash", "cp", {"g", "d/"}},
    {"cp_to_missing_dir_slash", "cp", {"g", "nodir/"}},
    {"cp_link_to_file", "cp", {"lf", "n"}},
    {"cp_dangling", "cp", {"dl", "n"}},
    {"cp_dir_without_r", "cp", {"d", "n"}},
    {"cp_r_new", "cp", {"-r", "d", "n"}},
    {"cp_r_into", "cp", {"-r", "d", "t"}},
    {"cp_r_dot", "cp", {"-r", "d/.", "t"}},
    {"cp_r_child_dotdot", "cp", {"-r", "d/sub/..", "t"}},
    {"cp_r_child_dotdot_new", "cp", {"-r", "d/sub/..", "n"}},
    {"cp_r_doubled", "cp", {"-r", "d//sub", "n"}},
    {"cp_r_empty", "cp", {"-r", "e", "n"}},
    {"cp_r_link", "cp", {"-r", "ld", "n"}},
    {"cp_r_link_slash", "cp", {"-r", "ld/", "n"}},
    {"cp_r_dangling", "cp", {"-r", "dl", "n"}},
    {"cp_r_into_itself",
     "cp",
     {"-r", "d", "d/sub"},
     printed::none,
     "",
     {},
     "GNU makes d/sub/d before it refuses; the tool refuses before it makes anything"},
    {"cp_r_into_itself_new",
     "cp",
     {"-r", "d", "d/new"},
     printed::none,
     "",
     {},
     "GNU makes d/new before it refuses; the tool refuses before it makes anything"},
    {"cp_r_cwd_into_child",
     "cp",
     {"-r", ".", "t"},
     printed::none,
     "",
     {},
     "GNU copies what it can around the loop; the tool refuses before it makes anything"},
    {"cp_r_dot_onto_itself", "cp", {"-r", "d/.", "d"}},
    {"cp_r_source_inside_target", "cp", {"-r", "d/sub", "d"}},
    {"cp_r_target_inside_source_file", "cp", {"-r", "d", "d/x"}},
    // put: local to volume (GNU: cp between two local trees)
    {"put_new", "put", {"@f", "n"}},
    {"put_replace",
     "put",
     {"@g", "f"},
     printed::none,
     "",
     {},
     replaced_by_rename,
     [](tree_state& t) { t["w/f"] = "file 2 nlink=1 data=G\n"; t["w/h"] = "file 7 nlink=1 data=F data\n"; }},
    {"put_into_dir_slash", "put", {"@g", "d/"}},
    {"put_to_missing_dir_slash", "put", {"@g", "nodir/"}},
    {"put_link_to_file", "put", {"@lf", "n"}},
    {"put_dangling", "put", {"@dl", "n"}},
    {"put_dir_without_r", "put", {"@d", "n"}},
    {"put_r_new", "put", {"-r", "@d", "n"}},
    {"put_r_into", "put", {"-r", "@d", "t"}},
    {"put_r_dot", "put", {"-r", "@d/.", "t"}},
    {"put_r_child_dotdot", "put", {"-r", "@d/sub/..", "t"}},
    {"put_r_link_slash", "put", {"-r", "@ld/", "n"}},
    {"put_r_link", "put", {"-r", "@ld", "n"}},
    // get: volume to local
    {"get_new", "get", {"f", "@n"}},
    {"get_replace",
     "get",
     {"g", "@f"},
     printed::none,
     "",
     {},
     replaced_by_rename,
     [](tree_state& t) { t["w/f"] = "file 2 nlink=1 data=G\n"; t["w/h"] = "file 7 nlink=1 data=F data\n"; }},
    {"get_into_dir_slash", "get", {"g", "@d/"}},
    {"get_to_missing_dir_slash", "get", {"g", "@nodir/"}},
    {"get_dangling", "get", {"dl", "@n"}},
    {"get_dir_without_r", "get", {"d", "@n"}},
    {"get_r_new", "get", {"-r", "d", "@n"}},
    {"get_r_into", "get", {"-r", "d", "@t"}},
    {"get_r_dot", "get", {"-r", "d/.", "@t"}},
    {"get_r_child_dotdot", "get", {"-r", "d/sub/..", "@t"}},
    {"get_r_link_slash", "get", {"-r", "ld/", "@n"}},
    {"get_r_link", "get", {"-r", "ld", "@n"}},
    // mkdir
    {"mkdir_new", "mkdir", {"n"}},
    {"mkdir_exists", "mkdir", {"d"}},
    {"mkdir_p", "mkdir", {"-p", "n/m"}},
    {"mkdir_under_file", "mkdir", {"f/x"}},
    // stat: a link is shown itself; -L follows it
    {"stat_file", "stat", {"f"}},
    {"stat_link", "stat", {"lf"}},
    {"stat_dangling", "stat", {"dl"}},
    {"stat_L_dangling", "stat", {"-L", "dl"}},
    {"stat_file_slash", "stat", {"f/"}},
    {"stat_link_slash", "stat", {"ld/"}},
    // ls
    {"ls_dir", "ls", {"-1", "d"}, printed::exact},
    {"ls_missing", "ls", {"nothing"}},
    {"ls_dangling", "ls", {"dl"}, printed::exact},
    {"ls_d_link", "ls", {"-d", "ld"}, printed::exact},
    // find: the operand as typed, links not followed but for "LINK/"
    {"find_dir", "find", {"d"}, printed::sorted},
    {"find_link", "find", {"ld"}, printed::sorted},
    {"find_link_slash", "find", {"ld/"}, printed::sorted},
    {"find_file_slash", "find", {"f/"}, printed::sorted},
    {"find_dotdot", "find", {"d/sub/..", "-name", "=y"}, printed::sorted},
    {"find_print_both", "find", {"d", "-name", "=x", "-print", "-print0"}, printed::exact},
    // du
    {"du_dir", "du", {"-s", "d"}},
    {"du_file_slash", "du", {"f/"}},
    // truncate (GNU: truncate -s SIZE FILE)
    {"truncate_file", "truncate", {"g", "=10"}, printed::none, "", {"-s", "10", "%g"}},
    {"truncate_link", "truncate", {"lf", "=3"}, printed::none, "", {"-s", "3", "%lf"}},
    {"truncate_dir", "truncate", {"d", "=3"}, printed::none, "", {"-s", "3", "%d"}},
    {"truncate_c_missing",
     "truncate",
     {"-c", "n", "=3"},
     printed::none,
     "",
     {"-c", "-s", "3", "%n"},
     "the tool's --no-create fails on a missing file (status 1, said) where GNU succeeds silently; neither "
     "creates it"},
    // sizes: KB is 1000, K and KiB 1024, as coreutils reads them
    {"truncate_KB", "truncate", {"big", "=1KB"}, printed::none, "", {"-s", "1KB", "%big"}},
    {"truncate_K", "truncate", {"big", "=1K"}, printed::none, "", {"-s", "1K", "%big"}},
    {"truncate_KiB", "truncate", {"big", "=2KiB"}, printed::none, "", {"-s", "2KiB", "%big"}},
    {"cat_length_KB", "cat", {"--length", "=1KB", "big"}, printed::exact, "head", {"-c", "1KB", "%big"}},
    {"cat_length_K", "cat", {"--length", "=1K", "big"}, printed::exact, "head", {"-c", "1K", "%big"}},
    // sum (GNU: sha256sum) and cat
    {"sum_file", "sum", {"f"}, printed::none, "sha256sum"},
    {"sum_dir", "sum", {"d"}, printed::none, "sha256sum"},
    {"sum_dangling", "sum", {"dl"}, printed::none, "sha256sum"},
    {"cat_file_twice", "cat", {"f", "f"}, printed::exact},
    {"cat_link", "cat", {"lf"}, printed::exact},
    {"cat_dir", "cat", {"d"}},
    {"cat_dangling", "cat", {"dl"}},
};

INSTANTIATE_TEST_SUITE_P(shapes, gnu_compare, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row>& info) { return info.param.name; });

}  // namespace
