/*
 * Finds what a call logged by comparing the log's length before and after it. collect() measures
 * with file_size() on both sides of the call, read_from() reads on from the old length, and
 * message_text() picks the matching lines and strips their prefix. A file that got shorter is
 * taken as rolled over, so the older copy is read first and the texts stay in order.
 */
#include "log_capture.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "HostLog.h"

namespace moxfs {
namespace cli {

namespace {

// Size of the file at `path`; 0 when it does not exist (nothing logged yet).
std::error_code file_size(const std::string& path, unsigned long long& size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      size = 0;
      return {};
    }
    return std::error_code(errno, std::generic_category());
  }
  size = static_cast<unsigned long long>(st.st_size);
  return {};
}

std::error_code read_from(const std::string& path, unsigned long long offset,
                          const std::vector<std::string>& functions, std::vector<std::string>& texts) {
  std::ifstream in(path, std::ios::binary);
  // The stream need not set errno when it fails to open, so EIO stands in for zero.
  if (!in) return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line, text;
  while (std::getline(in, line)) {
    if (log_capture::message_text(line, functions, text)) texts.push_back(text);
  }
  return {};
}

// The name the rotating log gives its first rolled-over copy:
// "moxfs.<pid>.log" -> "moxfs.<pid>.1.log".
std::string rolled_name(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string::size_type dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.b/log" becomes "/a.b/log.1", not
  // "/a.1.b/log".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".1";
  return path.substr(0, dot) + ".1" + path.substr(dot);
}

bool is_digits(const std::string& s, std::string::size_type from, std::string::size_type to) {
  // An empty range is no number, so a line with nothing after "id=" does not match.
  if (from >= to) return false;
  for (std::string::size_type i = from; i < to; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

bool log_capture::message_text(const std::string& log_line, const std::vector<std::string>& functions,
                               std::string& text) {
  // "<date> <time> [<thread>] <function> id=<id>[ number=<n>] <text>"
  for (const std::string& f : functions) {
    // The bracket and " id=" enclose the whole name, so "read" does not match a line of
    // "read_all".
    const std::string mark = "] " + f + " id=";
    std::string::size_type at = log_line.find(mark);
    if (at == std::string::npos) continue;
    std::string::size_type p = at + mark.size();
    // An id may be negative; the sign is stepped over before the digits are checked.
    if (p < log_line.size() && log_line[p] == '-') ++p;
    std::string::size_type blank = log_line.find(' ', p);
    if (blank == std::string::npos || !is_digits(log_line, p, blank)) continue;
    p = blank + 1;
    const std::string number = "number=";
    if (log_line.compare(p, number.size(), number) == 0) {
      blank = log_line.find(' ', p);
      if (blank == std::string::npos || !is_digits(log_line, p + number.size(), blank)) continue;
      // "[7] f id=-3 number=12 done" gives "done"; without the number part, the text starts right
      // after the id's blank.
      p = blank + 1;
    }
    text = log_line.substr(p);
    return true;
  }
  return false;
}

std::error_code log_capture::collect(const std::function<void()>& call, const std::vector<std::string>& functions,
                                     std::vector<std::string>& texts) {
  const std::string path = HostLog::log_file_path();
  // Messages still buffered from before the call must be in the file before it is measured, or
  // they would count as new.
  HostLog::flush();
  unsigned long long before = 0;
  if (std::error_code ec = file_size(path, before)) return ec;

  call();
  HostLog::flush();

  unsigned long long after = 0;
  if (std::error_code ec = file_size(path, after)) return ec;
  if (after < before) {
    // Rolled over during the call: its start is in the rolled-over copy.
    if (std::error_code ec = read_from(rolled_name(path), before, functions, texts)) return ec;
    return read_from(path, 0, functions, texts);
  }
  if (after == before) return {};
  return read_from(path, before, functions, texts);
}

}  // namespace cli
}  // namespace moxfs
