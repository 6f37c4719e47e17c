// Cluster commands: split (collect-file distribution on the volume),
// snap-volfile and hostname (local look-ups that need no volume).
#include <cstdio>
#include <exception>
#include <regex>
#include <string>
#include <vector>

#include "HostLog.h"
#include "cli_report.h"
#include "commands.h"
#include "log_capture.h"
#include "moxfs_config.h"
#include "moxfs_debug.h"
#include "moxfs_utils.h"
#include "run_log.h"

namespace moxfs {
namespace cli {

namespace {

const char* const cluster_config = "/run/gluster/shared_storage/zuvero.json";

// Paths of the configuration are relative to the volume's root; shown (and
// usable with the other commands) from the root.
std::string from_root(const std::string& path) { return (!path.empty() && path[0] == '/') ? path : "/" + path; }

}  // namespace

// The distribution itself writes its account ("Gathered total ...",
// "Assigning ... to node ...") and its failures only to the log; those lines
// are read back and turned into the command's output and error message.
std::error_code run_split(volume_session& vs, const command_args& a) {
  const std::string config_path = a.config.empty() ? std::string(cluster_config) : a.config;
  const std::string& name = a.first;
  std::string container;
  try {
    moxfs_config::moxfs_config config(config_path);
    container = from_root(config.get_container_workdirpath() + "/" + name);
  } catch (const std::exception& e) {
    report_message("configuration " + config_path + ": " + e.what());
    return generic_error(EINVAL);
  }

  moxfs_debug::moxfs_debug logger;
  std::error_code ec;
  std::string thrown;
  std::vector<std::string> texts;
  std::error_code lec = log_capture::collect(
      [&] {
        try {
          ec = moxfs_utils::moxfs_utils::split_collect_files(vs.api(), vs.root(), name, logger, config_path);
        } catch (const std::exception& e) {
          thrown = e.what();
        }
      },
      {"moxfs_utils:split_collect_files"}, texts);
  if (!thrown.empty()) {
    report_message("configuration " + config_path + ": " + thrown);
    return generic_error(EINVAL);
  }

  static const std::regex gathered(R"(Gathered total (-?[0-9]+) collect files)");
  static const std::regex assigning(R"(Assigning (-?[0-9]+) collect files to node (.*))");
  std::string total = "?";
  std::vector<std::pair<std::string, std::string>> shares;  // (uuid, count)
  std::string last_failure;
  for (const std::string& t : texts) {
    std::smatch m;
    if (std::regex_match(t, m, gathered)) {
      total = m[1];
    } else if (std::regex_match(t, m, assigning)) {
      shares.emplace_back(m[2], m[1]);
    } else {
      last_failure = t;
    }
  }

  // Nothing to share ends with the output directory's creation code, EEXIST
  // when it was there already: not a failure.
  if (ec && !(ec.value() == EEXIST && shares.empty() && total == "0")) {
    std::string detail = last_failure.empty() ? std::string() : " (" + last_failure + ")";
    if (lec) detail = " (see " + run_log::public_paths(HostLog::log_file_path()) + ")";
    report_message("split " + name + ": " + reason(ec) + detail);
    return ec;
  }
  std::printf("%s collect files of %s shared among %zu node%s\n", total.c_str(), name.c_str(), shares.size(),
              shares.size() == 1 ? "" : "s");
  for (const auto& s : shares) {
    std::printf("  %s: %s files -> %s/%s_%s\n", s.first.c_str(), s.second.c_str(), container.c_str(), s.first.c_str(),
                name.c_str());
  }
  return success;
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
