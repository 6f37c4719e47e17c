/*
 * Finds and replaces path components by searching for slashes. temp_sibling takes the last
 * component from base_name, decorates it and passes it to sibling_path, so the temporary name
 * lands in its target's directory. is_temp_name tests for that same form, so the tag and digit
 * count must change in both together.
 */
#include "path_util.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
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
  // With no component to replace, the name is appended: "/" gives "/name".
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
  // The dot and the suffix add 24 bytes; the name is cut short so that the
  // whole stays within the 255 bytes a name may have, never inside a UTF-8
  // sequence.
  std::string base = base_name(path);
  // The suffix is 7 bytes of tag plus 16 digits, leaving 255 - 1 - 23 = 231 for the base.
  const std::size_t room = name_max - 1 - std::strlen(suffix);
  if (base.size() > room) {
    // base[cut] is the first byte dropped; while it is a continuation byte (10xxxxxx), the cut
    // moves back towards that character's start.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xc0) == 0x80) --cut;
    base.resize(cut);
  }
  return sibling_path(path, "." + base + suffix);
}

bool is_temp_name(const std::string& name) {
  static const std::string tag = ".moxfs-";
  const std::size_t tail = tag.size() + 16;
  // The 25-byte minimum also keeps the size subtractions below from wrapping.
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
