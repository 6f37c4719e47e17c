/*
 * Reads a size operand into an operator and a byte count, works out the new size from the current
 * one, and formats byte counts for display. Parsing and applying are separate steps: the parser
 * refuses a zero divisor, so apply_size_request divides without a check and relies on a request
 * that parsed successfully. Limits are tested before each multiplication or addition, so the
 * arithmetic cannot wrap.
 */
#include "size_arg.h"

#include <cmath>
#include <cstdio>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace moxfs {
namespace cli {

namespace {

constexpr uint64_t size_max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

std::string parse_size_request(const std::string& text, size_request& out) {
  std::size_t pos = 0;
  out.how = '=';
  if (!text.empty() && std::strchr("+-<>/%", text[0])) {
    out.how = text[0];
    pos = 1;
  }
  if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return "invalid size";
  uint64_t n = 0;
  for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
    const unsigned digit = static_cast<unsigned>(text[pos] - '0');
    // Rearranged so that the test itself cannot overflow: past this line n * 10 + digit is at most
    // size_max.
    if (n > (size_max - digit) / 10) return "size too large";
    n = n * 10 + digit;
  }
  const std::string suffix = text.substr(pos);
  if (!suffix.empty()) {
    static const char units[] = "KMGTPE";
    const char* unit = std::strchr(units, std::toupper(static_cast<unsigned char>(suffix[0])));
    // strchr also finds the terminating NUL, so a NUL byte as the suffix gives a pointer to the
    // end of units; the second test rejects it.
    if (!unit || !*unit) return "invalid size";
    const std::string rest = suffix.substr(1);
    uint64_t base = 1024;
    if (rest == "B") {
      base = 1000;
    } else if (!rest.empty() && rest != "iB") {
      return "invalid size";
    }
    // K is power 1 and E is power 6: "2MB" multiplies 2 by 1000 twice and gives 2000000, while
    // "2M" gives 2097152.
    for (long power = unit - units + 1; power > 0; --power) {
      if (n > size_max / base) return "size too large";
      n *= base;
    }
  }
  if ((out.how == '/' || out.how == '%') && n == 0) return "division by zero";
  out.amount = n;
  return std::string();
}

bool apply_size_request(const size_request& r, uint64_t current, uint64_t& result) {
  switch (r.how) {
    case '+':
      // Needs current to be no more than size_max, or the subtraction would wrap.
      if (r.amount > size_max - current) return false;
      result = current + r.amount;
      return true;
    case '-':
      result = current > r.amount ? current - r.amount : 0;
      return true;
    case '<':
      result = current < r.amount ? current : r.amount;
      return true;
    case '>':
      result = current > r.amount ? current : r.amount;
      return true;
    case '/':
      result = current / r.amount * r.amount;
      return true;
    case '%': {
      // With current 10 and amount 4, down is 8 and the result 12; a current of 8 is already a
      // multiple and stays.
      const uint64_t down = current / r.amount * r.amount;
      if (down == current) {
        result = current;
        return true;
      }
      if (r.amount > size_max - down) return false;
      result = down + r.amount;
      return true;
    }
    default:
      result = r.amount;
      return true;
  }
}

// ls -h, df -h and du -h: sizes of 1024 and more in K, M, G, ... rounded up, with one
// decimal below 10 ("1.5K", "12M"), as coreutils prints them.
std::string human_size(uint64_t size) {
  if (size < 1024) return std::to_string(size);
  static const char units[] = "KMGTPE";
  double v = static_cast<double>(size);
  int u = -1;
  while (v >= 1024.0 && u < 5) {
    v /= 1024.0;
    ++u;
  }
  char text[32];
  if (v < 10.0) {
    double up = std::ceil(v * 10.0) / 10.0;
    // Rounding can reach 10: 9.95 becomes 10.0, which falls through and prints as "10" without a
    // decimal.
    if (up < 10.0) {
      std::snprintf(text, sizeof text, "%.1f%c", up, units[u]);
      return text;
    }
  }
  double up = std::ceil(v);
  // Rounding up can also fill the unit: 1048575 bytes is just under 1024K, rounds to 1024 and
  // prints as "1.0M".
  if (up >= 1024.0 && u < 5) {
    up = 1.0;
    ++u;
    std::snprintf(text, sizeof text, "%.1f%c", up, units[u]);
    return text;
  }
  std::snprintf(text, sizeof text, "%.0f%c", up, units[u]);
  return text;
}

}  // namespace cli
}  // namespace moxfs
