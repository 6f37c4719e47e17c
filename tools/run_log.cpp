#include "run_log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "HostLog.h"
#include "HostRegistry.h"
#include "moxfs_utils.h"

namespace moxfs {
namespace cli {

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

struct run_state {
  std::string dir;        // the private directory; empty: none
  std::string record;     // where a failure's record goes
  std::string command_line;
  bool ended = false;
};

run_state& state() {
  static run_state* s = new run_state;  // read at exit paths: never destroyed
  return *s;
}

// "moxfs.<pid>.<n>.log" (rolled over) -> n; the current file and anything
// else -> 0. Older rolled copies carry higher numbers.
int rolled_number(const std::string& name) {
  const std::string::size_type last = name.rfind(".log");
  if (last == std::string::npos) return 0;
  const std::string::size_type dot = name.rfind('.', last - 1);
  const std::string::size_type first = name.find('.');
  if (dot == std::string::npos || dot <= first) return 0;
  try {
    return std::stoi(name.substr(dot + 1, last - dot - 1));
  } catch (...) {
    return 0;
  }
}

// The files of the private directory in reading order: the library's log,
// oldest rolled copy first, then the client library's and anything else.
std::vector<fs::path> logs_in_order(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename() != "registry.ini") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), [](const fs::path& x, const fs::path& y) {
    const std::string a = x.filename().string(), b = y.filename().string();
    const bool la = a.rfind("moxfs.", 0) == 0, lb = b.rfind("moxfs.", 0) == 0;
    if (la != lb) return la;
    if (la && rolled_number(a) != rolled_number(b)) return rolled_number(a) > rolled_number(b);
    return a < b;
  });
  return files;
}

bool write_record(const run_state& s, int status) {
  HostLog::flush();
  const std::string temp = s.record + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << "moxfs run " << ::getpid() << ": " << s.command_line << "\n";
    out << "exit status " << status << "\n";
    for (const fs::path& p : logs_in_order(s.dir)) {
      out << "---- " << p.filename().string() << " ----\n";
      std::ifstream in(p, std::ios::binary);
      out << in.rdbuf();
    }
    out.flush();
    if (!out) {
      out.close();
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), s.record.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

void run_log::begin(const std::string& registry, const std::string& command_line) {
  run_state& s = state();
  if (!s.dir.empty()) return;
  if (!registry.empty()) HostRegistry::set_path(registry);

  // The registry as the user has it; a file that is missing or cannot be
  // read is an empty registry, as HostRegistry reads it.
  pt::ptree values;
  try {
    pt::read_ini(HostRegistry::path(), values);
  } catch (...) {
    values.clear();
  }
  std::string log_dir;
  moxfs_utils::moxfs_utils::get_log_dir(log_dir);
  if (log_dir.empty()) log_dir = "/";

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/moxfs-run.XXXXXX";
  if (!::mkdtemp(&pattern[0])) {
    HostLog::reopen();
    return;  // logs go where the registry says
  }
  const std::string dir = pattern;
  const std::string ini = dir + "/registry.ini";
  try {
    values.put(pt::ptree::path_type("EventManager/dEVLOGDIR", '/'), dir);
    pt::write_ini(ini, values);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    HostLog::reopen();
    return;
  }
  s.dir = dir;
  s.command_line = command_line;
  s.record = log_dir + (log_dir.back() == '/' ? "" : "/") + "moxfs." + std::to_string(::getpid()) + ".log";
  HostRegistry::set_path(ini);
  HostLog::reopen();  // the next message opens the private file
}

void run_log::end(int status) {
  // The main thread at the end of the run and the signal watcher ending it
  // at once may both get here: the first one does the work.
  static std::mutex* ending = new std::mutex;  // never destroyed: used at exit
  std::lock_guard<std::mutex> lock(*ending);
  run_state& s = state();
  if (s.dir.empty() || s.ended) return;
  s.ended = true;
  const bool failed = status == 1 || status >= 128;
  if (failed) {
    if (write_record(s, status)) {
      std::fflush(stdout);
      std::fprintf(stderr, "moxfs: log of this run: %s\n", s.record.c_str());
    } else {
      // The log directory cannot take it: the private directory stays.
      std::fflush(stdout);
      std::fprintf(stderr, "moxfs: log of this run kept in %s\n", s.dir.c_str());
      return;
    }
  }
  std::error_code ec;
  fs::remove_all(s.dir, ec);
}

const std::string& run_log::private_dir() { return state().dir; }

std::string run_log::public_paths(const std::string& text) {
  const run_state& s = state();
  if (s.dir.empty()) return text;
  const std::string prefix = s.dir + "/";
  std::string out = text;
  for (std::string::size_type at = out.find(prefix); at != std::string::npos;
       at = out.find(prefix, at + s.record.size())) {
    // The file name runs to the next blank, parenthesis or comma.
    std::string::size_type end = out.find_first_of(" \t\n),;", at + prefix.size());
    if (end == std::string::npos) end = out.size();
    out.replace(at, end - at, s.record);
  }
  return out;
}

}  // namespace cli
}  // namespace moxfs
