// moxfs du: disk usage of trees of the volume, as du gives it, over a walk
// with many directories listed at once (moxfs_walk.h). Every directory's
// total is its own size plus everything below it; a file with several
// links is counted once (the first link met); links are never followed.
// The walk visits directories in no fixed order, so the lines come
// children before parents but otherwise unordered, as the walk met them.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli_report.h"
#include "commands_scan.h"
#include "path_resolve.h"
#include "moxfs_walk.h"
#include "size_arg.h"
#include "walk_report.h"

namespace moxfs {
namespace cli {

namespace {

// One directory of the walk: the sum of its own size and its direct
// non-directory entries, its parent's path and its depth.
struct dir_usage {
  unsigned long long bytes = 0;
  std::string parent;
  unsigned depth = 0;
};

unsigned long long usage_of(const struct stat& st, bool apparent) {
  if (apparent) return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)
                           ? static_cast<unsigned long long>(st.st_size)
                           : 0ull;
  return static_cast<unsigned long long>(st.st_blocks) * 512ull;
}

std::string parent_of(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// du's -B: "1K", "M", "512", "1MB".
bool parse_block_size(const std::string& text, unsigned long long& out) {
  std::string t = text;
  if (!t.empty() && !(t[0] >= '0' && t[0] <= '9')) t = "1" + t;
  size_request r;
  if (!parse_size_request(t, r).empty() || r.how != '=' || r.amount == 0) return false;
  out = r.amount;
  return true;
}

}  // namespace

std::error_code run_du(volume_session& vs, const command_args& a) {
  unsigned long long block = 1024;
  if (!a.du_block_size.empty() && !parse_block_size(a.du_block_size, block)) {
    report_message("du: invalid -B argument '" + a.du_block_size + "'");
    return generic_error(EINVAL);
  }
  // A block size given as a unit alone (-B K, -B MB) is printed after each
  // count, as du does; one with a number (-B 1K) is not.
  const std::string unit = !a.du_block_size.empty() && !(a.du_block_size[0] >= '0' && a.du_block_size[0] <= '9')
                               ? a.du_block_size
                               : std::string();
  auto shown_size = [&](unsigned long long bytes) {
    if (a.du_human) return human_size(bytes);
    return std::to_string((bytes + block - 1) / block) + unit;  // du rounds up
  };
  std::vector<std::string> operands = a.paths;
  if (operands.empty()) operands.push_back("/");

  walk_report progress("du");
  std::error_code failure;
  // Hard links counted once across all operands, as du does.
  std::set<std::pair<dev_t, ino_t>> seen_links;
  for (const std::string& given : operands) {
    std::string start;
    if (std::error_code sec = walk_start(vs, given, start)) {
      progress.failure(given, sec);
      if (!failure) failure = sec;
      continue;
    }
    std::map<std::string, dir_usage> dirs;
    unsigned long long start_bytes = 0;  // the start's usage when it is not a directory
    bool start_is_dir = false;
    walk_options o;
    o.jobs = a.du_jobs;
    std::error_code ec = walk(
        vs.api(), vs.root(), start, o,
        [&](const walk_entry& w) {
          const bool dir = w.ent.stat_valid ? S_ISDIR(w.ent.st.st_mode) : w.ent.entry.d_type == DT_DIR;
          progress.entry(dir);
          unsigned long long bytes = 0;
          if (w.ent.stat_valid) {
            const struct stat& st = w.ent.st;
            const bool counted = !dir && st.st_nlink > 1 && !seen_links.insert({st.st_dev, st.st_ino}).second;
            if (!counted) bytes = usage_of(st, a.du_apparent);
          }
          if (dir) {
            dir_usage& d = dirs[w.path];
            d.bytes += bytes;
            d.depth = w.depth;
            if (w.depth > 0) d.parent = parent_of(w.path);
            if (w.depth == 0) start_is_dir = true;
          } else if (w.depth == 0) {
            start_bytes = bytes;
          } else {
            dirs[parent_of(w.path)].bytes += bytes;
          }
          return walk_action::CONTINUE;
        },
        [&](const std::string& path, std::error_code err) {
          progress.failure(shown_path(given, start, path), err);
        });
    if (ec) {
      progress.failure(given, ec);
      if (!failure) failure = ec;
      continue;
    }
    progress.finish();
    if (!start_is_dir) {
      std::printf("%s\t%s\n", shown_size(start_bytes).c_str(), given.c_str());
      continue;
    }
    // Totals bottom up: deepest directories first into their parents.
    std::vector<std::pair<unsigned, std::string>> order;
    order.reserve(dirs.size());
    for (const auto& d : dirs) order.emplace_back(d.second.depth, d.first);
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (const auto& o2 : order) {
      const dir_usage& d = dirs[o2.second];
      if (o2.first > 0) dirs[d.parent].bytes += d.bytes;
    }
    if (a.du_summarize) {
      std::printf("%s\t%s\n", shown_size(dirs[start].bytes).c_str(), given.c_str());
      continue;
    }
    for (const auto& o2 : order) {
      const std::string shown = shown_path(given, start, o2.second);
      std::printf("%s\t%s\n", shown_size(dirs[o2.second].bytes).c_str(), shown.c_str());
    }
  }
  return progress.outcome(failure);
}

}  // namespace cli
}  // namespace moxfs
