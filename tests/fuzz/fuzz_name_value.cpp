// Fuzz target: moxfs_utils::get_name_value_pair. The first byte picks the
// separator, the rest is the line. Checked: the status says whether the line
// holds the separator; on success the name holds no separator, neither part
// has blanks at its ends, nothing is invented (the parts fit in the line),
// and the two-argument form agrees with ':'; on refusal both outputs are
// untouched.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "moxfs_utils.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool trimmed(const std::string& s) { return s.empty() || (!blank(s.front()) && !blank(s.back())); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using utils = moxfs::moxfs_utils::moxfs_utils;
  if (size == 0) return 0;
  const char separator = static_cast<char>(data[0]);
  const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string name = "\x01untouched", value = "\x02untouched";
  int status = utils::get_name_value_pair(line, separator, name, value);
  const std::string::size_type at = line.find(separator);
  if (at == std::string::npos) {
    check(status == -2);
    check(name == "\x01untouched" && value == "\x02untouched");
  } else {
    check(status == 0);
    check(name.find(separator) == std::string::npos);
    check(trimmed(name) && trimmed(value));
    check(name.size() + value.size() + 1 <= line.size());
    check(line.compare(0, at, name) == 0 || line.substr(0, at).find(name) != std::string::npos);
    check(line.substr(at + 1).find(value) != std::string::npos);
  }

  std::string n2 = "\x01untouched", v2 = "\x02untouched";
  std::string n3 = "\x01untouched", v3 = "\x02untouched";
  check(utils::get_name_value_pair(line, n2, v2) == utils::get_name_value_pair(line, ':', n3, v3));
  check(n2 == n3 && v2 == v3);
  return 0;
}
