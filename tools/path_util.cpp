#include "path_util.h"

#include <cinttypes>
#include <cstdio>
#include <random>

namespace moxfs {
namespace cli {

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string base_name(const std::string& path) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  std::string::size_type start = path.rfind('/', end);
  start = (start == std::string::npos) ? 0 : start + 1;
  return path.substr(start, end - start + 1);
}

std::string sibling_path(const std::string& path, const std::string& name) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return join_path(path, name);
  std::string::size_type slash = path.rfind('/', end);
  if (slash == std::string::npos) return name;
  return path.substr(0, slash + 1) + name;
}

std::string temp_sibling(const std::string& path) {
  std::random_device rd;
  uint64_t tag = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".moxfs-%016" PRIx64, tag);
  return sibling_path(path, "." + base_name(path) + suffix);
}

bool is_temp_name(const std::string& name) {
  static const std::string tag = ".moxfs-";
  const std::size_t tail = tag.size() + 16;
  if (name.size() < 1 + 1 + tail || name[0] != '.') return false;
  if (name.compare(name.size() - tail, tag.size(), tag) != 0) return false;
  for (std::size_t i = name.size() - 16; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ends_with_slash(const std::string& path) { return !path.empty() && path.back() == '/'; }

}  // namespace cli
}  // namespace moxfs
