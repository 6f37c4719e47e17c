// Reads back the report lines the profiling node writes through the log
// facade, so the program can show them on standard output.
//
// The facade writes to this process's own log file (HostLog::log_file_path()),
// one line per message: time, thread, function name, id, text. collect()
// notes where the file ends, runs the report, flushes the log and keeps the
// text of the new lines written by "perf_iopx::log_avg_time" and
// "perf_iopx::log_throughput". Other threads may write to the log meanwhile;
// their lines are skipped by the function name. A file that rolled over
// during the report is followed into its rolled-over copy.
#ifndef MOXFS_TOOLS_PROFILE_CAPTURE_H
#define MOXFS_TOOLS_PROFILE_CAPTURE_H

#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace moxfs {
namespace cli {

class profile_capture {
 public:
  // Runs `report` and appends the text of every report line it wrote to
  // `lines`, in order. An error when the log file cannot be read.
  static std::error_code collect(const std::function<void()>& report, std::vector<std::string>& lines);

  // The message text of a log line written by one of the report functions;
  // empty for any other line. Exposed for the tests.
  static std::string report_text(const std::string& log_line);
};

}  // namespace cli
}  // namespace moxfs

#endif
