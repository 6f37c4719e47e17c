#include "cli_report.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "moxfs_status.h"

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

namespace {
bool broken_pipe = false;  // main thread only
}  // namespace

void note_broken_pipe() { broken_pipe = true; }
bool broken_pipe_noted() { return broken_pipe; }

void end_by_broken_pipe() {
  // The library ignores SIGPIPE (a brick's broken connection must not end
  // the process); here it is the way out that a pipeline expects.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);
}

void report_message(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "moxfs: %s\n", text.c_str());
}

std::error_code errno_code() {
  int e = errno;
  return generic_error(e != 0 ? e : EIO);
}

mode_t current_umask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

}  // namespace cli
}  // namespace moxfs
