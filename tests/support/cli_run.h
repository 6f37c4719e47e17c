// Test support: runs the built moxfs program as a user runs it, with a
// scratch registry (its logs go to the binary's scratch directory), and
// collects its exit status, standard output and standard error.
//
//   moxfs_test::cli_process p = moxfs_test::spawn_cli(MOXFS_CLI_PATH, {"get", "/a", "b"});
//   moxfs_test::cli_run r = moxfs_test::finish_cli(p);     // a hang fails the test
//
// Needs Boost.Process and GoogleTest; header-only.
#ifndef MOXFS_TEST_SUPPORT_CLI_RUN_H
#define MOXFS_TEST_SUPPORT_CLI_RUN_H

#include <gtest/gtest.h>

#include <boost/process.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

namespace moxfs_test {

struct cli_run {
  int status = -1;
  std::string out;
  std::string err;  // without the last line naming the run's log record (below)
  double seconds = 0;
  std::string log_record;  // the file a failed run named ("moxfs: log of this run: FILE"); "" if none
};

// A failed run ends its standard error with the line that names its log
// record; it is moved from `err` to `log_record`, so that the tests of the
// messages see the messages and the tests of the logs see the record.
inline void take_log_record(cli_run& r) {
  static const std::string mark = "moxfs: log of this run: ";
  std::string::size_type at = r.err.rfind(mark);
  if (at == std::string::npos || (at != 0 && r.err[at - 1] != '\n')) return;
  if (r.err.empty() || r.err.back() != '\n') return;
  r.log_record = r.err.substr(at + mark.size(), r.err.size() - 1 - at - mark.size());
  r.err.erase(at);
}

// A started program whose outputs go to files in the scratch directory.
struct cli_process {
  boost::process::child child;
  std::string out_path;
  std::string err_path;
  std::chrono::steady_clock::time_point start;
};

// Starts `program` with "--registry <scratch registry>" (unless
// `with_registry` is false) and `args`; `env` is added to (or replaces in)
// the test's own environment. The program has no default volume: unless
// `env` says otherwise, MOXFS_VOLUME names the test volume (an explicit
// --volume in `args` still wins).
inline cli_process spawn_cli(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {}, bool with_registry = true) {
  namespace bp = boost::process;
  static int counter = 0;
  ++counter;
  std::vector<std::string> full;
  if (with_registry) full = {"--registry", use_scratch_registry(0).ini_path()};
  full.insert(full.end(), args.begin(), args.end());
  cli_process p;
  const std::string stem = use_scratch_registry(0).dir() + "/cli" + std::to_string(counter);
  p.out_path = stem + ".out";
  p.err_path = stem + ".err";
  bp::environment e = boost::this_process::environment();
  e["MOXFS_VOLUME"] = test_volume();
  for (const auto& kv : env) e[kv.first] = kv.second;
  p.start = std::chrono::steady_clock::now();
  p.child = bp::child(bp::exe = program, bp::args = full, bp::std_out > p.out_path, bp::std_err > p.err_path,
                      bp::std_in < bp::null, e);
  return p;
}

// Waits for the program. One still running after `guard` seconds is a
// hang: it is killed and the test fails (long before CTest's timeout).
inline cli_run finish_cli(cli_process& p, int guard = 240) {
  cli_run r;
  while (p.child.running()) {
    if (std::chrono::steady_clock::now() - p.start > std::chrono::seconds(guard)) {
      ADD_FAILURE() << "moxfs still running after " << guard << " s; killed";
      p.child.terminate();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  p.child.wait();
  r.status = p.child.exit_code();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
  r.out = read_whole_file(p.out_path);
  r.err = read_whole_file(p.err_path);
  take_log_record(r);
  return r;
}

}  // namespace moxfs_test

#endif
