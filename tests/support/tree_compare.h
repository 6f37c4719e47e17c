// Test support: a small tree described whole (names, kinds, sizes, contents,
// link targets, hard-link counts), for comparing what a command left behind
// with what the system's own tool left behind on a copy of the same tree;
// and a program run in a chosen directory with its status and outputs.
//
//   moxfs_test::tree_state a = moxfs_test::snapshot("/tmp/ref");  // throws nothing; unreadable parts are noted
//   std::string diff = moxfs_test::difference(a, b);               // "" when equal
//   moxfs_test::program_result r = moxfs_test::run_program("/bin/cp", {"-r", "a", "b"}, "/tmp/ref/w");
//
// Header-only; needs Boost.Process and GoogleTest (a hang is a test failure).
#ifndef MOXFS_TEST_SUPPORT_TREE_COMPARE_H
#define MOXFS_TEST_SUPPORT_TREE_COMPARE_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/process.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_env.h"

namespace moxfs_test {

// Path below the top ("" is the top itself) -> what is there, as one line:
// "dir", "file 3 nlink=2 data=<bytes>", "link -> target", "other 0010644".
// A part that cannot be read is described by the failure, so that it
// shows as a difference instead of vanishing.
typedef std::map<std::string, std::string> tree_state;

inline std::string describe_entry(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> text(4097);
    ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    return n < 0 ? "link (unreadable)" : "link -> " + std::string(text.data(), static_cast<std::size_t>(n));
  }
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return "file " + std::to_string(st.st_size) + " nlink=" + std::to_string(st.st_nlink) + " data=" +
           (in ? data.str() : std::string("(unreadable)"));
  }
  std::ostringstream s;
  s << "other " << std::oct << st.st_mode;
  return s.str();
}

inline void snapshot_into(const std::string& top, const std::string& rel, tree_state& out) {
  const std::string path = rel.empty() ? top : top + "/" + rel;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    out[rel] = "missing";
    return;
  }
  out[rel] = describe_entry(path, st);
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    out[rel] = "dir (unlistable)";
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) snapshot_into(top, rel.empty() ? n : rel + "/" + n, out);
}

inline tree_state snapshot(const std::string& top) {
  tree_state t;
  snapshot_into(top, "", t);
  return t;
}

// One line per entry that differs ("path: <a> | <b>"); "" when equal.
inline std::string difference(const tree_state& a, const tree_state& b) {
  std::string out;
  auto ia = a.begin();
  auto ib = b.begin();
  while (ia != a.end() || ib != b.end()) {
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      out += "  " + ia->first + ": " + ia->second + " | (absent)\n";
      ++ia;
    } else if (ia == a.end() || ib->first < ia->first) {
      out += "  " + ib->first + ": (absent) | " + ib->second + "\n";
      ++ib;
    } else {
      if (ia->second != ib->second) out += "  " + ia->first + ": " + ia->second + " | " + ib->second + "\n";
      ++ia;
      ++ib;
    }
  }
  return out;
}

struct program_result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `exe` with `args` in `cwd`, standard input empty, its outputs
// collected; a run longer than `guard` seconds is a hang (killed, the test
// fails).
inline program_result run_program(const std::string& exe, const std::vector<std::string>& args,
                                  const std::string& cwd, int guard = 120) {
  namespace bp = boost::process;
  static int counter = 0;
  const std::string base = use_scratch_registry(0).dir() + "/prog" + std::to_string(++counter);
  bp::child c(bp::exe = exe, bp::args = args, bp::start_dir = cwd, bp::std_out > base + ".out",
              bp::std_err > base + ".err", bp::std_in < bp::null);
  if (!c.wait_for(std::chrono::seconds(guard))) {
    ADD_FAILURE() << exe << " still running after " << guard << " s; killed";
    c.terminate();
  }
  c.wait();
  return program_result{c.exit_code(), read_whole_file(base + ".out"), read_whole_file(base + ".err")};
}

}  // namespace moxfs_test

#endif
