// Where one run of the program leaves its logs.
//
// The library writes its own log (moxfs.<pid>.log) and the client library
// its own (gfapi-iopx.log) into the registry's log directory. A command
// line tool run thousands of times a day would fill that directory with
// files nobody reads, so each run logs into a private directory of its own
// instead (under $TMPDIR, default /tmp) through a private copy of the
// registry that differs only in [EventManager] dEVLOGDIR. At the end:
//   - a run that succeeded removes the private directory: the log
//     directory is left as it was;
//   - a run that failed (status 1, or ended by a signal it caught) leaves
//     exactly one record, "<log dir>/moxfs.<pid>.log": the command line,
//     the status, the library's log and then the client library's, and
//     names it on standard error.
// Everything that reads the log back during the run (--profile, split)
// follows the registry and so reads the private copy.
//
// A run killed outright (SIGKILL) leaves its private directory, named
// moxfs-run.XXXXXX, in $TMPDIR.
//
// Main thread only, but for end(), which the signal watcher may also call.
#ifndef MOXFS_TOOLS_RUN_LOG_H
#define MOXFS_TOOLS_RUN_LOG_H

#include <string>

namespace moxfs {
namespace cli {

class run_log {
 public:
  // Makes the private directory and registry from `registry` (empty: the
  // registry file in force) and points the process at them. When that
  // cannot be done, the run logs where the registry says, as it did before,
  // and end() has nothing to do. `command_line` heads a record.
  static void begin(const std::string& registry, const std::string& command_line);

  // Keeps a record when `status` is a failure (1, or 128 and more), then
  // removes the private directory. Safe to call without begin() and more
  // than once.
  static void end(int status);

  // The private log directory; empty when begin() did not make one.
  static const std::string& private_dir();

  // `text` with every path of a file in the private directory (which end()
  // removes) replaced by the record a failed run leaves, so that a message
  // never sends the user to a file that is gone by the time it is read.
  // Unchanged when there is no private directory.
  static std::string public_paths(const std::string& text);
};

}  // namespace cli
}  // namespace moxfs

#endif
