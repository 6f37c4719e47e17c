#include "cli_report.h"

#include <cstdio>
#include <cstring>

namespace moxfs {
namespace cli {

std::string reason(std::error_code ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return std::strerror(ec.value());
  }
  return ec.message();
}

std::error_code report_failure(const std::string& op, const std::string& subject, std::error_code ec) {
  std::string line = "moxfs: " + op;
  if (!subject.empty()) line += " " + subject;
  line += ": " + reason(ec) + "\n";
  std::fflush(stdout);  // keep what was printed before the failure ahead of it
  std::fputs(line.c_str(), stderr);
  return ec;
}

void report_message(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "moxfs: %s\n", text.c_str());
}

}  // namespace cli
}  // namespace moxfs
