#include "volume_session.h"

#include <limits.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include "HostLog.h"
#include "cli_report.h"
#include "gfapi_servers.h"
#include "moxfs_utils.h"
#include "path_util.h"
#include "run_log.h"
#include "usage_error.h"

namespace moxfs {
namespace cli {

std::error_code volume_session::open(const std::string& volume, const std::string& volfile,
                                     const std::vector<std::string>& servers) {
  // A --server value that does not parse (empty host, bad port) is the
  // user's typing, not the cluster's state: a usage error, as any other
  // malformed option value, found before a tree is built. The node reads
  // the strings with this same parser, so what passes here it accepts.
  for (const std::string& text : servers) {
    gfapi_iopx::volfile_server server;
    std::string why;
    if (gfapi_iopx::parse_volfile_server(text, server, why)) {
      report_message("volume " + volume + ": cannot connect: " + why);
      return usage_failure();
    }
  }

  iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = volume;
  cfg.volfile_path = volfile;
  cfg.volfile_servers = servers;
  volume_ = volume;

  root_ptr root = api_.init(cfg);
  if (!root) {
    report_message("volume " + volume + ": the I/O tree could not be built (see " +
                   run_log::public_paths(HostLog::log_file_path()) + ")");
    return generic_error(EINVAL);
  }

  // The GlusterFS node connects while the tree is built and knows why when
  // it could not.
  std::string why;
  std::error_code ec = api_.readiness(root, &why);
  if (ec != ok) {
    report_message("volume " + volume + ": cannot connect: " + run_log::public_paths(why));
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

std::error_code volume_session::readlink(const std::string& path, std::string& target) {
  target.clear();
  // One byte more than the longest target a link can hold: a full buffer
  // would mean the text was cut, which is reported, never passed on.
  std::vector<char> text(PATH_MAX + 1);
  iovec v{text.data(), text.size()};
  errno = 0;
  const long n = api_.readlink(root_, path.c_str(), &v);
  if (n < 0) return errno_code();
  if (static_cast<std::size_t>(n) >= text.size()) return generic_error(ENAMETOOLONG);
  target.assign(text.data(), static_cast<std::size_t>(n));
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
