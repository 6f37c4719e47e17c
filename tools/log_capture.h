// Reads back what named functions of the library write through the log
// facade during one call, so the program can show it to its user: the
// profiling node's report (which the library writes only to the log) and
// the collect-file distribution's account of what it did.
//
// The facade writes to this process's own log file (HostLog::log_file_path()),
// one line per message: time, thread, function name, id, text. collect()
// notes where the file ends, runs the call, flushes the log and keeps the
// text of the new lines written by the given functions. Other threads may
// write to the log meanwhile; their lines are skipped by the function name.
// A file that rolled over during the call is followed into its rolled-over
// copy.
#ifndef MOXFS_TOOLS_LOG_CAPTURE_H
#define MOXFS_TOOLS_LOG_CAPTURE_H

#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace moxfs {
namespace cli {

class log_capture {
 public:
  // Runs `call` and appends to `texts`, in order, the message text of every
  // log line it (or anything else) wrote under one of `functions`. An error
  // when the log file cannot be read.
  static std::error_code collect(const std::function<void()>& call, const std::vector<std::string>& functions,
                                 std::vector<std::string>& texts);

  // The message text of `log_line` when one of `functions` wrote it; false
  // for any other line.
  static bool message_text(const std::string& log_line, const std::vector<std::string>& functions,
                           std::string& text);
};

}  // namespace cli
}  // namespace moxfs

#endif
