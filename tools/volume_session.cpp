#include "volume_session.h"

#include <vector>

#include "HostLog.h"
#include "cli_report.h"
#include "log_capture.h"
#include "moxfs_utils.h"
#include "path_util.h"

namespace moxfs {
namespace cli {

std::error_code volume_session::open(const std::string& volume, const std::string& volfile) {
  iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = volume;
  cfg.volfile_path = volfile;
  volume_ = volume;

  root_ptr root = api_.init(cfg);
  if (!root) {
    report_message("volume " + volume + ": the I/O tree could not be built (see " + HostLog::log_file_path() + ")");
    return generic_error(EINVAL);
  }

  // The GlusterFS node connects while the tree is built and answers every
  // request with EIO when it could not; one stat of the volume's root tells
  // a reachable volume from one that is not.
  struct stat st;
  std::error_code ec = api_.stat(root, "/", &st);
  if (ec != ok) {
    std::string logdir;
    moxfs_utils::moxfs_utils::get_log_dir(logdir);
    std::string hint = volfile.empty() ? std::string() : " through volume file " + volfile;
    report_message("volume " + volume + ": cannot connect" + hint + ": " + reason(ec) +
                   " (is the volume started? details in " + logdir + "/gfapi-iopx.log)");
    return ec;
  }
  root_ = root;
  return success;
}

std::error_code volume_session::stat(const std::string& path, struct stat* st) {
  if (path.empty()) return generic_error(ENOENT);
  if (std::error_code ec = api_.stat(root_, path.c_str(), st)) return ec;
  if (ends_with_slash(path) && !S_ISDIR(st->st_mode)) return generic_error(ENOTDIR);
  return success;
}

std::error_code volume_session::check_operand(const std::string& path) {
  if (path.empty()) return generic_error(ENOENT);
  if (!ends_with_slash(path)) return success;
  struct stat st;
  std::error_code ec = api_.stat(root_, path.c_str(), &st);
  if (!ec && !S_ISDIR(st.st_mode)) return generic_error(ENOTDIR);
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
