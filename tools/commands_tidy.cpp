// tidy: removes temporary files that put runs killed outright (SIGKILL, a
// crash, a machine that went away) left beside their targets. Only names of
// temp_sibling's form, only regular files, only in the named directories
// (never below them: the API's stat follows symbolic links, so a walk could
// leave the directory it was given), and only files unchanged for at least
// the minimum age, so the temporary file of a put still running is kept.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cli_report.h"
#include "commands.h"
#include "path_util.h"

namespace moxfs {
namespace cli {

namespace {

// Tidies one directory. Failures are reported and the rest goes on; the
// first failure is returned.
std::error_code tidy_directory(volume_session& vs, const command_args& a, const std::string& dir) {
  moxfs_api& api = vs.api();
  file_ptr d = api.opendir(vs.root(), dir.c_str());
  if (!d) return report_failure("opendir", dir, errno_code());
  std::vector<std::string> names;
  std::error_code failure;
  for (;;) {
    errno = 0;
    dirent* entry = api.readdir(d);
    if (!entry) {
      if (errno != 0) failure = report_failure("readdir", dir, errno_code());
      break;
    }
    std::string name = entry->d_name;
    if (is_temp_name(name)) names.push_back(name);
  }
  if (std::error_code ec = api.closedir(d)) {
    if (!failure) failure = report_failure("closedir", dir, ec);
  }
  const time_t now = std::time(nullptr);
  for (const std::string& name : names) {
    const std::string path = join_path(dir, name);
    struct stat st;
    if (std::error_code ec = api.stat(vs.root(), path.c_str(), &st)) {
      if (ec.value() == ENOENT) continue;  // its put finished or failed meanwhile
      if (!failure) failure = ec;
      report_failure("stat", path, ec);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Every write of a put moves the modification time, so it tells how
    // long ago the file last grew.
    if (st.st_mtime > now || static_cast<uint64_t>(now - st.st_mtime) < a.min_age) continue;
    if (a.dry_run) {
      std::printf("would remove %s\n", path.c_str());
      continue;
    }
    if (std::error_code ec = api.unlink(vs.root(), path.c_str())) {
      if (ec.value() == ENOENT) continue;
      if (!failure) failure = ec;
      report_failure("unlink", path, ec);
      continue;
    }
    std::printf("removed %s\n", path.c_str());
  }
  return failure;
}

}  // namespace

std::error_code run_tidy(volume_session& vs, const command_args& a) {
  std::error_code failure;
  for (const std::string& dir : a.paths) {
    std::error_code ec = tidy_directory(vs, a, dir);
    if (ec && !failure) failure = ec;
  }
  return failure;
}

}  // namespace cli
}  // namespace moxfs
