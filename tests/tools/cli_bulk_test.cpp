// The moxfs program's bulk features against the real volume, each compared
// with what coreutils (or xxhsum, sha256sum) gives on a local copy of the
// same small tree: several operands per command, `moxfs shell`, "-" for
// standard input and output, sum, the trailing-slash and empty-path
// checks, and where a run leaves its logs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.h"

namespace {

using namespace cli_harness;
namespace fs = std::filesystem;

// A coreutils (or other local) program run in `where`, its outputs and
// status. C locale, so messages and sorting are comparable.
cli_run run_local(const std::string& program, const std::vector<std::string>& args, const std::string& where,
                  const std::string& input_file = "/dev/null") {
  static int counter = 0;
  ++counter;
  const std::string out = scratch() + "/local" + std::to_string(counter) + ".out";
  const std::string err = scratch() + "/local" + std::to_string(counter) + ".err";
  bp::child c(bp::search_path(program), bp::args = args, bp::start_dir = where, bp::std_out > out,
              bp::std_err > err, bp::std_in < input_file, bp::env["LC_ALL"] = "C");
  c.wait();
  cli_run r;
  r.status = c.exit_code();
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// The program with its standard input from a file and, optionally, its
// own environment additions (TMPDIR).
cli_run run_cli_input(const std::vector<std::string>& args, const std::string& input_file,
                      const std::string& registry = "", const std::string& tmpdir = "") {
  static int counter = 0;
  ++counter;
  std::vector<std::string> full = {"--registry",
                                   registry.empty() ? moxfs_test::use_scratch_registry(0).ini_path() : registry};
  full.insert(full.end(), args.begin(), args.end());
  const std::string out = scratch() + "/input" + std::to_string(counter) + ".out";
  const std::string err = scratch() + "/input" + std::to_string(counter) + ".err";
  bp::environment env = boost::this_process::environment();
  if (!tmpdir.empty()) env["TMPDIR"] = tmpdir;
  env["MOXFS_VOLUME"] = test_volume();
  const auto start = std::chrono::steady_clock::now();
  bp::child c(bp::exe = MOXFS_CLI_PATH, bp::args = full, bp::std_out > out, bp::std_err > err,
              bp::std_in < input_file, env);
  if (!c.wait_for(std::chrono::seconds(240))) {
    ADD_FAILURE() << "moxfs still running after 240 s; killed";
    c.terminate();
  }
  cli_run r;
  r.status = c.exit_code();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.out = read_file(out);
  r.err = read_file(err);
  take_log_record(r);
  return r;
}

std::string write_text(const std::string& name, const std::string& text) {
  const std::string path = scratch() + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::set<std::string> local_list(const std::string& path) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(path)) names.insert(e.path().filename().string());
  return names;
}

// The part of a message after the last ": ", the reason ("Not a directory").
std::string reason_of(const std::string& err) {
  std::string line = err.substr(0, err.find('\n'));
  std::string::size_type at = line.rfind(": ");
  return at == std::string::npos ? line : line.substr(at + 2);
}

// The same small tree on the volume and locally: files a, b (with data),
// "with space", an empty directory e and a directory full/ with one file.
void make_twin_tree(const std::string& remote, const std::string& local) {
  fs::create_directories(local);
  const std::map<std::string, std::string> files = {
      {"a", "alpha\n"}, {"b", std::string(70000, 'b')}, {"with space", "spaced\n"}};
  for (const auto& f : files) {
    std::ofstream(local + "/" + f.first, std::ios::binary) << f.second;
    cli_run r = run_cli({"put", "-q", local + "/" + f.first, remote + "/" + f.first});
    ASSERT_EQ(0, r.status) << r.err;
  }
  fs::create_directories(local + "/e");
  fs::create_directories(local + "/full");
  std::ofstream(local + "/full/inner") << "x";
  volume::make_dir(remote + "/e");
  volume::make_dir(remote + "/full");
  volume::make_file(remote + "/full/inner", 1);
}

// ---- trailing slashes and empty paths ----

// A trailing slash on a file and an empty path fail with the reason
// coreutils gives for the same operands on the local copy.
TEST_F(cli, trailing_slash_and_empty_path_as_coreutils) {
  const std::string d = test_dir("slash");
  const std::string local = scratch() + "/slash";
  make_twin_tree(d, local);
  struct slash_case {
    std::vector<std::string> ours;    // operands relative to the tree ("" stays "")
    std::string program;              // coreutils' namesake
  };
  const slash_case cases[] = {
      {{"ls", "a/"}, "ls"},     {{"stat", "a/"}, "stat"}, {{"mv", "a", "nosuch/"}, "mv"},
      {{"rm", "a/"}, "rm"},     {{"cat", "a/"}, "cat"},   {{"ls", ""}, "ls"},
      {{"stat", ""}, "stat"},   {{"rmdir", "a/"}, "rmdir"}, {{"mkdir", ""}, "mkdir"},
  };
  for (const slash_case& c : cases) {
    std::vector<std::string> ours = {c.ours[0]};
    std::vector<std::string> theirs;
    for (std::size_t i = 1; i < c.ours.size(); ++i) {
      ours.push_back(c.ours[i].empty() ? std::string() : d + "/" + c.ours[i]);
      theirs.push_back(c.ours[i]);
    }
    cli_run r = run_cli(ours);
    cli_run expected = run_local(c.program, theirs, local);
    ASSERT_NE(0, expected.status) << c.program;
    EXPECT_EQ(1, r.status) << describe(ours, r);
    EXPECT_EQ("", r.out) << describe(ours, r);
    EXPECT_EQ(reason_of(expected.err), reason_of(r.err)) << describe(ours, r) << "\n  coreutils: " << expected.err;
  }
  // Nothing moved or went: the tree is as it was.
  EXPECT_EQ((std::set<std::string>{"a", "b", "with space", "e", "full"}), volume::list(d));
}

// ---- several operands ----

// Each operand is handled, a failing one is reported and the rest still
// run, the status is 1 when any failed: as coreutils on the local copy,
// compared by status, standard output and what is left in the tree.
TEST_F(cli, several_operands_as_coreutils) {
  struct operand_case {
    std::vector<std::string> args;  // command, options, then operands relative to the tree
  };
  const operand_case cases[] = {
      {{"rm", "a", "missing", "with space"}},
      {{"rm", "-f", "a", "missing", "b"}},
      {{"rm", "a", "e", "b"}},  // a directory: refused, the others go
      {{"rmdir", "e", "full", "a"}},
      {{"mkdir", "n1", "a", "n2"}},
      {{"mkdir", "-p", "n1/x", "e/y"}},
      {{"cat", "a", "missing", "b", "with space"}},
      {{"stat", "-c", "%n", "a", "missing", "b"}},
  };
  int n = 0;
  for (const operand_case& c : cases) {
    const std::string name = "ops" + std::to_string(n++);
    const std::string d = test_dir(name);
    const std::string local = scratch() + "/" + name;
    make_twin_tree(d, local);
    std::vector<std::string> ours;
    std::vector<std::string> theirs;
    const bool is_stat = c.args[0] == "stat";
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const std::string& w = c.args[i];
      if (i > 0 && w[0] != '-' && !(is_stat && w == "%n")) {
        ours.push_back(d + "/" + w);
      } else if (!(is_stat && (w == "-c" || w == "%n"))) {
        ours.push_back(w);
      }
      if (i > 0) theirs.push_back(w);
    }
    SCOPED_TRACE(describe(ours, cli_run{}));
    cli_run r = run_cli(ours);
    cli_run expected = run_local(c.args[0], theirs, local);
    EXPECT_EQ(expected.status, r.status) << r.err << "\n  coreutils: " << expected.err;
    // One message per failed operand.
    EXPECT_EQ(std::count(expected.err.begin(), expected.err.end(), '\n'), std::count(r.err.begin(), r.err.end(), '\n'))
        << r.err << "\n  coreutils: " << expected.err;
    if (is_stat) {
      std::string names;
      for (std::string::size_type at = 0; (at = r.out.find("  File: ", at)) != std::string::npos; at += 8) {
        std::string::size_type end = r.out.find('\n', at);
        names += r.out.substr(at + 8 + d.size() + 1, end - at - 8 - d.size() - 1) + "\n";
      }
      EXPECT_EQ(expected.out, names);
    } else {
      EXPECT_EQ(expected.out, r.out);
    }
    EXPECT_EQ(local_list(local), volume::list(d));
    if (c.args[0] == "mkdir") {
      for (const char* sub : {"n1", "e"}) EXPECT_EQ(local_list(local + "/" + sub), volume::list(d + "/" + sub));
    }
  }
}

// ---- "-" for standard input and output ----

TEST_F(cli, dash_is_standard_input_and_output) {
  const std::string d = test_dir("dash");
  std::string data;
  for (int i = 0; i < 30000; ++i) data += "line " + std::to_string(i) + "\n";
  const std::string input = write_text("dash.in", data);

  cli_run r = run_cli_input({"put", "-q", "-", d + "/from_stdin"}, input);
  ASSERT_EQ(0, r.status) << r.err;
  struct stat st;
  ASSERT_TRUE(volume::stat(d + "/from_stdin", st));
  EXPECT_EQ(static_cast<off_t>(data.size()), st.st_size);
  EXPECT_EQ(0644u, st.st_mode & 0777);  // 0666 less the test's umask of 022, as a redirection makes it

  r = run_cli({"get", "-q", d + "/from_stdin", "-"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(r.out == data) << r.out.size();

  // cat A - B: standard input between two volume files, as coreutils' cat.
  const std::string local = scratch() + "/dash_local";
  fs::create_directories(local);
  std::ofstream(local + "/x") << "first\n";
  std::ofstream(local + "/y") << "last\n";
  ASSERT_EQ(0, run_cli({"put", "-q", local + "/x", d + "/x"}).status);
  ASSERT_EQ(0, run_cli({"put", "-q", local + "/y", d + "/y"}).status);
  const std::string middle = write_text("dash.middle", "middle\n");
  r = run_cli_input({"cat", d + "/x", "-", d + "/y"}, middle);
  cli_run expected = run_local("cat", {"x", "-", "y"}, local, middle);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(expected.out, r.out);

  // No name to give the data: a directory target is refused.
  r = run_cli_input({"put", "-", d}, input);
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("standard input has no name")) << r.err;
  EXPECT_EQ((std::set<std::string>{"from_stdin", "x", "y"}), volume::list(d));
}

// ---- sum ----

// The lines of sum are what xxhsum and sha256sum print for the local copy,
// and the checkers accept them.
TEST_F(cli, sum_matches_the_local_checkers) {
  const std::string d = test_dir("sum");
  const std::string local = scratch() + "/sum";
  fs::create_directories(local);
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"empty", 0}, {"one", 1}, {"odd", 100003}, {"two blocks", (2u << 20) + 17}, {"back\\slash", 10}};
  std::vector<std::string> names;
  for (const auto& f : files) {
    write_random_file(local + "/" + f.first, f.second);
    ASSERT_EQ(0, run_cli({"put", "-q", local + "/" + f.first, d + "/" + f.first}).status);
    names.push_back(f.first);
  }
  struct sum_case {
    std::string algorithm;
    std::string checker;
  };
  for (const sum_case& c : {sum_case{"xxh64", "xxhsum"}, sum_case{"sha256", "sha256sum"}}) {
    SCOPED_TRACE(c.algorithm);
    std::vector<std::string> ours = {"sum", "-a", c.algorithm, "--block-size", "64K"};
    for (const std::string& n : names) ours.push_back(d + "/" + n);
    cli_run r = run_cli(ours);
    ASSERT_EQ(0, r.status) << r.err;
    std::string got = r.out;
    for (std::string::size_type at; (at = got.find(d + "/")) != std::string::npos;) got.erase(at, d.size() + 1);
    cli_run expected = run_local(c.checker, names, local);
    ASSERT_EQ(0, expected.status) << expected.err;
    EXPECT_EQ(expected.out, got);
    const std::string list = local + "/" + c.algorithm + ".sums";
    std::ofstream(list, std::ios::binary) << got;
    cli_run check = run_local(c.checker, {"-c", list}, local);
    EXPECT_EQ(0, check.status) << check.out << check.err;
  }
  cli_run r = run_cli({"sum", d + "/missing", d + "/one"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
}

// ---- shell ----

TEST_F(cli, shell_runs_many_commands_over_one_connection) {
  const std::string d = test_dir("shell");
  const std::string local = write_text("shell src", "shell data\n");
  const std::string script = "# a comment, then a blank line\n\n"
                             "mkdir " + d + "/s\n"
                             "put -q '" + local + "' \"" + d + "/s/with space\"\n"
                             "stat " + d + "/s/missing\n"
                             "cat " + d + "/s/with\\ space\n"
                             "ls " + d + "/s\n";
  const std::string file = write_text("shell.script", script);
  struct shell_case {
    std::vector<std::string> args;
    bool from_file;
    int status;
    std::string out;
  };
  const shell_case cases[] = {
      {{"shell"}, false, 1, "shell data\nwith space\n"},        // goes on after the failure
      {{"shell", file}, true, 1, "shell data\nwith space\n"},
      {{"shell", "-e"}, false, 1, ""},                          // stops at it
  };
  for (const shell_case& c : cases) {
    SCOPED_TRACE(describe(c.args, cli_run{}));
    volume::remove_tree(d + "/s");
    cli_run r = run_cli_input(c.args, c.from_file ? "/dev/null" : file);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ("moxfs: stat " + d + "/s/missing: No such file or directory\n", r.err);
    EXPECT_EQ(std::set<std::string>{"with space"}, volume::list(d + "/s"));
  }

  // The status is the last failure's: a bad line (2) after a failure (1);
  // lines after a bad one still run, and a shell cannot nest.
  const std::string bad = write_text("shell.bad", "stat " + d + "/nothing\n"
                                                  "put - " + d + "/from_script\n"
                                                  "ls --no-such-option\n"
                                                  "shell\n"
                                                  "mkdir " + d + "/after\n"
                                                  "cat 'unterminated\n");
  cli_run r = run_cli_input({"shell"}, bad);
  EXPECT_EQ(2, r.status) << r.err;
  EXPECT_TRUE(volume::list(d).count("after")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("a line cannot start another shell")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("line 6")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("standard input carries the shell's commands")) << r.err;
  EXPECT_FALSE(volume::list(d).count("from_script"));

  // A quote of one kind inside the other is a plain character: the line
  // removes the one file it names, never "its" beside it; "exit" ends the
  // script (the line after it does not run) and "help" is the command list.
  volume::remove_tree(d + "/q");
  r = run_cli_input({"shell"}, write_text("shell.quotes", "mkdir " + d + "/q\n"
                                                           "put -q '" + local + "' " + d + "/q/its\n"
                                                           "put -q '" + local + "' \"" + d + "/q/it's here\"\n"
                                                           "put -q '" + local + "' " + d + "/q/here\n"
                                                           "rm \"" + d + "/q/it's here\"\n"
                                                           "help\n"
                                                           "exit\n"
                                                           "rm " + d + "/q/its\n"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ((std::set<std::string>{"its", "here"}), volume::list(d + "/q")) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("Usage: moxfs")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("truncate")) << r.out;

  // Many commands: one connection, so far less than a second each.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "stat " + d + "/s\n";
  r = run_cli_input({"shell"}, write_text("shell.many", many));
  EXPECT_EQ(0, r.status) << r.err;
  int files = 0;
  for (std::string::size_type at = 0; (at = r.out.find("  File: ", at)) != std::string::npos; ++at) ++files;
  EXPECT_EQ(200, files);
  std::printf("shell: 200 commands in %.2f s\n", r.seconds);
}

// ---- logs ----

// Successful runs leave the log directory as it was (and nothing in
// TMPDIR); a failed run leaves exactly one record there and names it.
TEST_F(cli, runs_leave_the_log_directory_alone_unless_they_fail) {
  const std::string d = test_dir("logs");
  const std::string base = scratch() + "/logs_case";
  const std::string logs = base + "/logs";
  const std::string tmp = base + "/tmp";
  fs::create_directories(logs);
  fs::create_directories(tmp);
  const std::string registry = base + "/registry.ini";
  std::ofstream(registry) << "[EventManager]\ndEVLOGDIR = " << logs << "\ndEVDEBUGLEVEL = 1\n";
  auto snapshot = [&] {
    std::map<std::string, uintmax_t> files;
    for (const auto& e : fs::directory_iterator(logs)) files[e.path().filename().string()] = fs::file_size(e.path());
    return files;
  };
  const std::string src = write_text("logs.src", "some data\n");
  const std::vector<std::vector<std::string>> runs = {
      {"mkdir", d + "/x"},        {"put", "-q", src, d + "/x/f"}, {"ls", "-l", d + "/x"},
      {"stat", d + "/x/f"},       {"cat", d + "/x/f"},           {"sum", d + "/x/f"},
      {"get", "-q", d + "/x/f", scratch() + "/logs.back"},       {"--profile", "ls", d},
  };
  for (const auto& args : runs) {
    cli_run r = run_cli_input(args, "/dev/null", registry, tmp);
    ASSERT_EQ(0, r.status) << describe(args, r);
    EXPECT_EQ("", r.log_record);
  }
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "stat " + d + "/x/f\n";
  cli_run r = run_cli_input({"shell"}, write_text("logs.many", many), registry, tmp);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(snapshot().empty());
  EXPECT_TRUE(fs::is_empty(tmp));

  r = run_cli_input({"stat", d + "/missing"}, "/dev/null", registry, tmp);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("moxfs: stat " + d + "/missing: No such file or directory\n", r.err);
  const auto after = snapshot();
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ(logs + "/" + after.begin()->first, r.log_record);
  const std::string record = read_file(r.log_record);
  EXPECT_NE(std::string::npos, record.find("stat " + d + "/missing")) << record;
  EXPECT_NE(std::string::npos, record.find("exit status 1")) << record;
  EXPECT_NE(std::string::npos, record.find("---- gfapi-iopx.log ----")) << record;
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace

namespace {

// ---- df ----

// df's sizes are those of the file system under the volume's one brick, as
// coreutils' df shows that file system (space in use moves while other
// tests write, so used and available are compared loosely).
TEST_F(cli, df_shows_the_space_of_the_brick) {
  cli_run info = run_local("gluster", {"volume", "info", test_volume()}, "/");
  ASSERT_EQ(0, info.status) << info.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Brick1: [^:\\n]+:(\\S+)"))) << info.out;
  const std::string brick = m[1].str();

  cli_run r = run_cli({"df"});
  ASSERT_EQ(0, r.status) << r.err;
  cli_run local = run_local("df", {"-B1K", "--output=size,used,avail", brick}, "/");
  ASSERT_EQ(0, local.status) << local.err;
  std::istringstream ours(r.out.substr(r.out.find('\n') + 1));
  std::istringstream theirs(local.out.substr(local.out.find('\n') + 1));
  std::string name, percent;
  unsigned long long size = 0, used = 0, avail = 0, size2 = 0, used2 = 0, avail2 = 0;
  ours >> name >> size >> used >> avail >> percent;
  theirs >> size2 >> used2 >> avail2;
  EXPECT_EQ(test_volume(), name) << r.out;
  EXPECT_EQ(size2, size) << r.out << local.out;
  EXPECT_NEAR(static_cast<double>(avail2), static_cast<double>(avail), size2 * 0.02) << r.out << local.out;
  EXPECT_TRUE(std::regex_match(percent, std::regex("[0-9]+%"))) << r.out;

  r = run_cli({"df", "-h"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\\n" + test_volume() + " +[0-9.]+[KMGTPE] "))) << r.out;
}

}  // namespace
