/*
 * Counts the entries of a walk, keeps a progress line up to date on standard error, remembers
 * whether an entry failed, and converts between an operand as typed and paths in the volume. The
 * progress line has no newline and is overwritten in place, so a message must clear it first; the
 * drawn flag records whether there is one to clear. The walk feeds entry and failure, and outcome
 * then settles the command's result.
 */
#include "walk_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli_report.h"
#include "commands_scan.h"

namespace moxfs {
namespace cli {

walk_report::walk_report(std::string command)
    : command(std::move(command)),
      terminal(::isatty(STDERR_FILENO) == 1),
      start(std::chrono::steady_clock::now()),
      last_draw(start) {}

walk_report::~walk_report() { finish(); }

void walk_report::entry(bool directory) {
  ++entries;
  if (directory) ++directories;
  // The clock is read only on every 64th entry, which keeps the cost per entry low.
  if (!terminal || (entries & 63) != 0) return;
  const auto now = std::chrono::steady_clock::now();
  // The one-second wait also keeps the divisor of the entries/s figure well above zero.
  if (now - start < std::chrono::seconds(1) || now - last_draw < std::chrono::milliseconds(200)) return;
  last_draw = now;
  const double seconds = std::chrono::duration<double>(now - start).count();
  std::fprintf(stderr, "\r%s: %lu entries, %lu directories, %.1f s, %.0f entries/s\033[K", command.c_str(), entries,
               directories, seconds, static_cast<double>(entries) / seconds);
  std::fflush(stderr);
  drawn = true;
}

void walk_report::failure(const std::string& shown_path, std::error_code ec) {
  clear_line();
  failed_ = true;
  report_message(command + ": '" + shown_path + "': " + reason(ec));
}

void walk_report::finish() { clear_line(); }

std::error_code walk_report::outcome(std::error_code failure) {
  finish();
  if (std::fflush(stdout) != 0 && errno == EPIPE) note_broken_pipe();
  if (!failure && failed_) failure = generic_error(EIO);
  return failure;
}

void walk_report::clear_line() {
  if (!drawn) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn = false;
}

// "dir//" becomes "/dir"; an empty operand and "/" both become "/", as the last slash is never
// removed.
std::string volume_start(const std::string& given) {
  // Paths in the volume start at its root; "dir" is "/dir" as for the
  // other commands' operands.
  std::string p = !given.empty() && given[0] == '/' ? given : "/" + given;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string start_name(const std::string& given) {
  const std::string p = volume_start(given);
  if (p == "/") return p;
  const std::string::size_type slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Expects start to be a prefix of path. For given "dir/", start "/dir" and path "/dir/a", rest is
// "/a"; its slash is dropped because given already ends in one, so the result is "dir/a".
std::string shown_path(const std::string& given, const std::string& start, const std::string& path) {
  if (path.size() <= start.size()) return given;
  std::string rest = path.substr(start.size());  // "/name..." below the start
  if (!given.empty() && given.back() == '/' && rest[0] == '/') rest.erase(0, 1);
  return given + rest;
}

}  // namespace cli
}  // namespace moxfs
