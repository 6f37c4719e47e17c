#include "profile_capture.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <regex>

#include "HostLog.h"

namespace moxfs {
namespace cli {

namespace {

// Size of the file at `path`; 0 when it does not exist.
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

// Appends the report lines of `path` from byte `offset` on.
std::error_code read_from(const std::string& path, unsigned long long offset, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::error_code(errno ? errno : EIO, std::generic_category());
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  while (std::getline(in, line)) {
    std::string text = profile_capture::report_text(line);
    if (!text.empty()) lines.push_back(text);
  }
  return {};
}

// The name the rotating log gives its first rolled-over copy:
// "moxfs.<pid>.log" -> "moxfs.<pid>.1.log".
std::string rolled_name(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string::size_type dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".1";
  return path.substr(0, dot) + ".1" + path.substr(dot);
}

}  // namespace

std::string profile_capture::report_text(const std::string& log_line) {
  // "<time> [<thread>] perf_iopx::log_avg_time id=0 <text>"
  static const std::regex form(R"(perf_iopx::log_(?:avg_time|throughput) id=-?[0-9]+(?: number=[0-9]+)? (.*)$)");
  std::smatch m;
  if (!std::regex_search(log_line, m, form)) return std::string();
  return m[1].str();
}

std::error_code profile_capture::collect(const std::function<void()>& report, std::vector<std::string>& lines) {
  const std::string path = HostLog::log_file_path();
  HostLog::flush();
  unsigned long long before = 0;
  if (std::error_code ec = file_size(path, before)) return ec;

  report();
  HostLog::flush();

  unsigned long long after = 0;
  if (std::error_code ec = file_size(path, after)) return ec;
  if (after < before) {
    // Rolled over while the report was written: its start is in the copy.
    if (std::error_code ec = read_from(rolled_name(path), before, lines)) return ec;
    return read_from(path, 0, lines);
  }
  if (after == before) return {};
  return read_from(path, before, lines);
}

}  // namespace cli
}  // namespace moxfs
