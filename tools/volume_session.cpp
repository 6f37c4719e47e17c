#include "volume_session.h"

#include <vector>

#include "HostLog.h"
#include "cli_report.h"
#include "moxfs_utils.h"
#include "path_util.h"
#include "usage_error.h"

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
    // A --server value that does not parse (empty host, bad port) is the
    // user's typing, not the cluster's state: a usage error, as any other
    // malformed option value.
    if (ec == generic_error(EINVAL) && !servers.empty() && why.rfind("volume-file server '", 0) == 0) {
      return usage_failure();
    }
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

std::error_code volume_session::print_profile(std::ostream& out, bool json) {
  if (!root_) return generic_error(ENOTCONN);
  if (json) {
    std::string doc = api_.profile_json(root_);
    if (doc.empty()) return report_failure("build the profile of", "volume " + volume_, generic_error(errno));
    out << doc << "\n";
    out.flush();
    return success;
  }
  std::vector<std::string> lines;
  std::error_code ec = api_.profile_report(root_, lines);
  if (ec != ok) return report_failure("build the profile of", "volume " + volume_, ec);
  out << "profile report (volume " << volume_ << "):\n";
  for (const std::string& line : lines) out << "  " << line << "\n";
  out.flush();
  return success;
}

}  // namespace cli
}  // namespace moxfs
