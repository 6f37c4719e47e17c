// `moxfs get` that does not finish: interrupted by a signal in the middle
// of the transfer (on the real test volume), and a read that fails after
// the open succeeded (over the client-library test double, which the
// program loads as "libgfapi.so" through LD_LIBRARY_PATH: a volume cannot
// make a read fail on demand). Either way the program exits with the
// signal's status or 1, says why once, and leaves the local side as it
// was: no new target, no temporary file, an existing target untouched.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli_run.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using moxfs_test::cli_run;
using moxfs_test::finish_cli;
using moxfs_test::spawn_cli;

const char* const remote_dir = "/tools_cli_get_test";
const std::string old_contents = "the target as it was before the get\n";

using moxfs_test::test_volume;

cli_run run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  moxfs_test::cli_process p = spawn_cli(MOXFS_CLI_PATH, args, env);
  return finish_cli(p);
}

std::set<std::string> local_names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A fresh local directory, holding "keep" with old_contents.
std::string local_dir(const std::string& name) {
  const std::string d = moxfs_test::use_scratch_registry(0).dir() + "/" + name;
  fs::remove_all(d);
  fs::create_directories(d);
  std::ofstream(d + "/keep") << old_contents;
  return d;
}

// The local directory holds only "keep", unchanged.
void expect_untouched(const std::string& d) {
  EXPECT_EQ(local_names(d), std::set<std::string>{"keep"});
  EXPECT_EQ(moxfs_test::read_whole_file(d + "/keep"), old_contents);
}

class cli_get : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string local = moxfs_test::use_scratch_registry(0).dir() + "/big";
    {
      // 32 MiB: read in 4 KiB requests one at a time, several seconds of
      // transfer, so a signal always finds the program inside it.
      std::ofstream out(local, std::ios::binary);
      std::string block(1 << 20, 'b');
      for (int i = 0; i < 32; ++i) out << block;
    }
    run({"--volume", test_volume(), "rm", big()});
    run({"--volume", test_volume(), "rmdir", remote_dir});
    cli_run r = run({"--volume", test_volume(), "mkdir", remote_dir});
    ASSERT_EQ(r.status, 0) << r.err << " (the test volume: scripts/test-volume.sh start)";
    r = run({"--volume", test_volume(), "put", "-q", local, big()});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove(local);
  }
  static void TearDownTestSuite() {
    run({"--volume", test_volume(), "rm", big()});
    run({"--volume", test_volume(), "rmdir", remote_dir});
  }
  static std::string big() { return std::string(remote_dir) + "/big"; }
};

// SIGINT, SIGTERM and SIGHUP in the middle of a get, into a new target and
// over an existing one.
TEST_F(cli_get, interrupted_get_leaves_the_local_side_as_it_was) {
  struct signal_case {
    int sig;
    int status;
  };
  const signal_case signals[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const signal_case& c : signals) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(c.sig)) + (existing ? ", over an existing target" : ", a new target"));
      const std::string d = local_dir("interrupt" + std::to_string(c.sig) + (existing ? "e" : "n"));
      const std::string target = d + (existing ? "/keep" : "/new");
      moxfs_test::cli_process p = spawn_cli(
          MOXFS_CLI_PATH, {"--volume", test_volume(), "get", "--block-size", "4K", "--queue-depth", "1", big(), target});
      // Wait until the program writes its temporary file, then signal it.
      bool inside = false;
      for (int i = 0; i < 60000 && !inside && p.child.running(); ++i) {
        for (const std::string& n : local_names(d)) {
          if (n != "keep" && fs::file_size(d + "/" + n) > 0) inside = true;
        }
        if (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(inside) << "the get ended before its temporary file held data: nothing was interrupted";
      ASSERT_EQ(::kill(p.child.id(), c.sig), 0);
      cli_run r = finish_cli(p);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err, "moxfs: interrupted\n");
      expect_untouched(d);
    }
  }
}

// Over the double: the open and the first reads succeed, then every read
// fails with EIO. A control run without the fault shows that the same
// setup transfers the whole file.
TEST_F(cli_get, a_read_that_fails_after_the_open_leaves_the_local_side_as_it_was) {
  const std::string double_dir = MOXFS_GFAPI_DOUBLE_DIR;
  const std::string size = std::to_string(1 << 20);
  const std::map<std::string, std::string> sound = {{"LD_LIBRARY_PATH", double_dir},
                                                    {"GFAPI_DOUBLE_SETUP", "file:/src:" + size}};
  {
    const std::string d = local_dir("control");
    cli_run r = run({"--volume", "unitvol", "get", "-q", "--block-size", "64K", "/src", d + "/new"}, sound);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = moxfs_test::read_whole_file(d + "/new");
    ASSERT_EQ(data.size(), static_cast<size_t>(1 << 20));
    for (size_t i = 0; i < data.size(); i += 4093) ASSERT_EQ(data[i], static_cast<char>(i % 251)) << i;
  }
  std::map<std::string, std::string> failing = sound;
  failing["GFAPI_DOUBLE_SETUP"] += ",pread_errno=5,pread_ok_calls=3";
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing target" : "a new target");
    const std::string d = local_dir(existing ? "readfail_e" : "readfail_n");
    const std::string target = d + (existing ? "/keep" : "/new");
    cli_run r = run({"--volume", "unitvol", "get", "-q", "--block-size", "64K", "/src", target}, failing);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "moxfs: read /src: Input/output error\n");
    expect_untouched(d);
  }
}

// A run that must end at once: a second signal while a transfer waits for
// requests that never complete (the double holds every completion back, as
// a brick that went away does until the ping timeout), or any signal while
// no transfer is running (a call that does not return, a shell between
// lines). The run ends within moments with 128 + the last signal's number,
// its local temporary file removed and its private log directory (in
// TMPDIR) cleaned up.
TEST_F(cli_get, a_second_signal_or_one_outside_a_transfer_ends_the_run_at_once) {
  const std::string double_dir = MOXFS_GFAPI_DOUBLE_DIR;
  const std::string script = moxfs_test::use_scratch_registry(0).dir() + "/stuck.script";
  std::ofstream(script) << "stat -L /src\nstat -L /src\n";
  struct stuck_case {
    const char* name;
    std::vector<std::string> args;  // after --volume; "@" is the local target
    std::string setup;
    std::vector<int> signals;
    int status;
  };
  const std::string file = "file:/src:" + std::to_string(1 << 20);
  const stuck_case cases[] = {
      {"get, SIGINT twice", {"get", "-q", "--block-size", "64K", "/src", "@"}, file + ",async_hold=1",
       {SIGINT, SIGINT}, 130},
      {"get, SIGINT then SIGTERM", {"get", "-q", "--block-size", "64K", "/src", "@"}, file + ",async_hold=1",
       {SIGINT, SIGTERM}, 143},
      {"stat, one SIGINT", {"stat", "-L", "/src"}, file + ",stat_delay_ms=600000", {SIGINT}, 130},
      {"shell, one SIGHUP", {"shell", script}, file + ",stat_delay_ms=600000", {SIGHUP}, 129},
  };
  for (const stuck_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = local_dir(std::string("stuck_") + std::to_string(&c - cases));
    const std::string tmp = d + ".tmp";
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    std::vector<std::string> args = {"--volume", "unitvol"};
    for (const std::string& a : c.args) args.push_back(a == "@" ? d + "/new" : a);
    moxfs_test::cli_process p = spawn_cli(
        MOXFS_CLI_PATH, args, {{"LD_LIBRARY_PATH", double_dir}, {"GFAPI_DOUBLE_SETUP", c.setup}, {"TMPDIR", tmp}});
    // Stuck: its run directory made and, for get, its temporary file.
    const bool get = c.args[0] == "get";
    bool stuck = false;
    for (int i = 0; i < 3000 && !stuck && p.child.running(); ++i) {
      stuck = !fs::is_empty(tmp) && (!get || local_names(d).size() > 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(stuck) << "the run did not reach its stuck call";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int sig : c.signals) {
      ASSERT_EQ(::kill(p.child.id(), sig), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    cli_run r = finish_cli(p, 20);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("moxfs: interrupted"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(tmp)) << "the run's directory stayed in TMPDIR";
    expect_untouched(d);
  }
}

// get and get -r write a local file under a temporary name and rename it
// into place: its data is flushed before the rename and its directory
// after it, so that after a power cut the target is the old file or the
// whole new one. Seen in the system calls the program makes (strace -y
// names each descriptor's file).
TEST_F(cli_get, get_flushes_the_file_before_its_rename_and_the_directory_after) {
  const std::string base = moxfs_test::use_scratch_registry(0).dir();
  const std::string src = base + "/sync_src";
  fs::remove_all(src);
  fs::create_directories(src);
  std::ofstream(src + "/one") << "one\n";
  const std::string tree = std::string(remote_dir) + "/sync_tree";
  run({"--volume", test_volume(), "rm", "-rf", tree});
  ASSERT_EQ(run({"--volume", test_volume(), "put", "-r", "-q", src, tree}).status, 0);
  struct sync_case {
    const char* name;
    std::vector<std::string> args;  // "@" is the local directory
    std::string renamed;            // the file renamed into place, below "@"
  };
  const sync_case cases[] = {
      {"get", {"get", "-q", tree + "/one", "@/new"}, "/new"},
      {"get -r", {"get", "-r", "-q", tree, "@/copy"}, "/copy/one"},
  };
  for (const sync_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = local_dir(std::string("sync_") + std::to_string(&c - cases));
    const std::string trace = d + ".strace";
    std::vector<std::string> args = {"-f", "-y", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                                     "-o", trace, MOXFS_CLI_PATH, "--volume", test_volume()};
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? d + a.substr(1) : a);
    moxfs_test::cli_process p = spawn_cli("/usr/bin/strace", args, {}, false);
    cli_run r = finish_cli(p);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string target = d + c.renamed;
    const std::string dir = target.substr(0, target.rfind('/'));
    // The rename of a temporary file in the target's directory to the target,
    // a flush of that temporary file before it, a flush of the directory after.
    std::ifstream in(trace);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    std::string temp;
    std::size_t renamed_at = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string to = "\"" + target + "\"";
      if (calls[i].find("rename") != std::string::npos && calls[i].find(to) != std::string::npos) {
        renamed_at = i;
        const std::string::size_type q = calls[i].find("\"" + dir + "/");
        temp = calls[i].substr(q + 1, calls[i].find('"', q + 1) - q - 1);
      }
    }
    ASSERT_LT(renamed_at, calls.size()) << "no rename to " << target << " in\n" << moxfs_test::read_whole_file(trace);
    bool file_flushed = false, dir_flushed = false;
    for (std::size_t i = 0; i < renamed_at; ++i) {
      if (calls[i].find("fsync(") != std::string::npos && calls[i].find("<" + temp + ">") != std::string::npos) {
        file_flushed = true;
      }
    }
    for (std::size_t i = renamed_at + 1; i < calls.size(); ++i) {
      if (calls[i].find("fsync(") != std::string::npos && calls[i].find("<" + dir + ">") != std::string::npos) {
        dir_flushed = true;
      }
    }
    EXPECT_TRUE(file_flushed) << temp << " not flushed before its rename:\n" << moxfs_test::read_whole_file(trace);
    EXPECT_TRUE(dir_flushed) << dir << " not flushed after the rename:\n" << moxfs_test::read_whole_file(trace);
  }
  run({"--volume", test_volume(), "rm", "-rf", tree});
}

}  // namespace

namespace {

// put over the double whose writes are acknowledged but held back (as
// write-behind does) and fail later: the failure must be met at the fsync
// before the rename, so that the target name never appears for data that
// was not stored. A control run without the fault shows the same put
// succeeds.
TEST_F(cli_get, put_syncs_before_the_rename_and_reports_a_late_write_error) {
  const std::string double_dir = MOXFS_GFAPI_DOUBLE_DIR;
  const std::string d = local_dir("put_late");
  const std::string src = d + "/src";
  std::ofstream(src, std::ios::binary) << std::string(300000, 'x');
  for (bool inplace : {false, true}) {
    SCOPED_TRACE(inplace ? "--inplace" : "temporary file and rename");
    std::vector<std::string> args = {"--volume", "unitvol", "put", "-q"};
    if (inplace) args.push_back("--inplace");
    args.push_back(src);
    args.push_back(inplace ? "/dst" : "/new");
    std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", double_dir},
                                              {"GFAPI_DOUBLE_SETUP", "file:/dst:10"}};
    cli_run ok = run(args, env);
    EXPECT_EQ(ok.status, 0) << ok.err;
    env["GFAPI_DOUBLE_SETUP"] += ",late_write_errno=5";
    cli_run r = run(args, env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("moxfs: fsync " + std::string(inplace ? "/dst" : "/new") + ": Input/output error"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
