// What find and du share around the library's walk (moxfs_walk.h): the
// progress line on a terminal, and the report of entries that could not be
// read or vanished while the walk went on.
//
// Threads: the walk calls its visitor and error reporter one at a time
// (under its own lock) on its worker threads; everything here is called
// only from those two, so it needs no lock of its own.
#ifndef MOXFS_TOOLS_WALK_REPORT_H
#define MOXFS_TOOLS_WALK_REPORT_H

#include <chrono>
#include <string>
#include <system_error>

namespace moxfs {
namespace cli {

class walk_report {
 public:
  // `command` names the program's command in the lines ("find", "du").
  // The progress line is drawn only when standard error is a terminal, and
  // only once the walk has taken a second.
  explicit walk_report(std::string command);
  ~walk_report();
  walk_report(const walk_report&) = delete;
  walk_report& operator=(const walk_report&) = delete;

  // One more entry visited (`directory` when it is one); redraws the
  // progress line at most five times a second.
  void entry(bool directory);
  // "moxfs: find: 'PATH': <reason>" on standard error (clearing the
  // progress line first); the walk goes on, and failed() becomes true.
  void failure(const std::string& shown_path, std::error_code ec);
  // Clears the progress line. Idempotent.
  void finish();
  // At the command's end: finish(), standard output flushed (a reader gone
  // is noted as a broken pipe), and `failure`, or EIO when only entries
  // failed along the way (exit status 1, as find's and du's).
  std::error_code outcome(std::error_code failure);

  bool failed() const { return failed_; }

 private:
  void clear_line();

  std::string command;
  bool terminal;
  bool drawn = false;
  bool failed_ = false;
  unsigned long entries = 0;
  unsigned long directories = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_draw;
};

// "--jobs N" for find and du: requests in flight; 1 to 256.
constexpr unsigned default_walk_jobs = 16;

}  // namespace cli
}  // namespace moxfs

#endif
