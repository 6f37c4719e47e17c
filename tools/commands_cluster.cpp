// Cluster commands: split (collect-file distribution on the volume),
// snap-volfile and hostname (local look-ups that need no volume).
#include <cstdio>
#include <string>

#include "cli_report.h"
#include "commands.h"
#include "moxfs_utils.h"

namespace moxfs {
namespace cli {

std::error_code run_split(volume_session& /*vs*/, const command_args& /*a*/) {
  report_message("split: not available in this build");
  return generic_error(ENOSYS);
}

std::error_code run_snap_volfile(const command_args& a) {
  std::string volfile;
  int rc = moxfs_utils::moxfs_utils::get_snap_volfile(a.first, volfile);
  if (rc == -1) {
    report_message("snap-volfile " + a.first + ": 'gluster snap info' names no snapshot volume");
    return generic_error(ENOENT);
  }
  if (rc != 0) {
    report_message("snap-volfile " + a.first + ": 'gluster snap info' failed with status " + std::to_string(rc));
    return generic_error(EIO);
  }
  std::printf("%s\n", volfile.c_str());
  return success;
}

std::error_code run_hostname(const command_args& /*a*/) {
  std::string name, address;
  int rc = moxfs_utils::moxfs_utils::get_hname(name, address);
  if (rc != 0) {
    if (name.empty()) return report_failure("gethostname", "", generic_error(errno != 0 ? errno : EIO));
    report_message("resolve " + name + ": the host name has no IPv4 address");
    return generic_error(EHOSTUNREACH);
  }
  std::printf("%s %s\n", name.c_str(), address.c_str());
  return success;
}

}  // namespace cli
}  // namespace moxfs
