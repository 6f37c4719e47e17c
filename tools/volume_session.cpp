#include "volume_session.h"

#include <vector>

#include "HostLog.h"
#include "cli_report.h"
#include "log_capture.h"
#include "moxfs_utils.h"

namespace moxfs {
namespace cli {

std::error_code volume_session::open(const std::string& volume, const std::string& volfile,
                                     const std::vector<std::string>& servers) {
  iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = volume;
  cfg.volfile_path = volfile;
  cfg.volfile_servers = servers;
  volume_ = volume;

  root_ptr root = api_.init(cfg);
  if (!root) {
    report_message("volume " + volume + ": the I/O tree could not be built (see " + HostLog::log_file_path() + ")");
    return generic_error(EINVAL);
  }

  // The GlusterFS node connects while the tree is built and knows why when
  // it could not.
  std::string why;
  std::error_code ec = api_.readiness(root, &why);
  if (ec != ok) {
    report_message("volume " + volume + ": cannot connect: " + why);
    return ec;
  }
  root_ = root;
  return success;
}

std::error_code volume_session::print_profile(std::ostream& out) {
  if (!root_) return generic_error(ENOTCONN);
  std::vector<std::string> lines;
  root_ptr root = root_;
  std::error_code ec = log_capture::collect([root] { root->profile(); },
                                            {"perf_iopx::log_avg_time", "perf_iopx::log_throughput"}, lines);
  if (ec != ok) return report_failure("read profile report from", HostLog::log_file_path(), ec);
  out << "profile report (volume " << volume_ << "):\n";
  if (lines.empty()) {
    out << "  (no report lines reached " << HostLog::log_file_path()
        << "; the log directory must be writable and dEVDEBUGLEVEL at least 0)\n";
  }
  for (const std::string& line : lines) out << "  " << line << "\n";
  out.flush();
  return success;
}

}  // namespace cli
}  // namespace moxfs
