// xattr get|set|list|rm: the path forms of the extended-attribute calls.
#include <sys/uio.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_report.h"
#include "commands.h"

namespace moxfs {
namespace cli {

namespace {

// Linux limits a value to 64 KiB; a list may be longer.
constexpr std::size_t value_room = 64 * 1024;
constexpr std::size_t list_room_max = 16 * 1024 * 1024;

// getfattr drops one trailing NUL (GlusterFS's own attributes carry one)
// before it judges or shows a value as text.
std::string without_trailing_nul(const std::string& v) {
  return (!v.empty() && v.back() == '\0') ? v.substr(0, v.size() - 1) : v;
}

bool printable(const std::string& v) {
  for (unsigned char c : without_trailing_nul(v)) {
    if (!std::isprint(c)) return false;
  }
  return true;
}

// getfattr's text form: in double quotes, with \ and \" escaped and NUL,
// newline and carriage return as octal escapes.
std::string to_text(const std::string& v) {
  std::string out = "\"";
  for (char ch : without_trailing_nul(v)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c == '\0' || c == '\n' || c == '\r') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// getfattr's base64 form: "0s" and the standard alphabet with padding.
std::string to_base64(const std::string& v) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "0s";
  std::size_t i = 0;
  for (; i + 2 < v.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(v[i]) << 16) | (static_cast<unsigned char>(v[i + 1]) << 8) |
                       static_cast<unsigned char>(v[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (i < v.size()) {
    unsigned n = static_cast<unsigned char>(v[i]) << 16;
    if (i + 1 < v.size()) n |= static_cast<unsigned char>(v[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < v.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string to_hex(const std::string& v) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "0x";
  for (unsigned char c : v) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// "0x68656c6c6f" or "68656c6c6f" to bytes; false for anything else.
bool from_hex(std::string text, std::string& out) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return true;
}

namespace {

std::string subject(const command_args& a) { return a.first + " " + a.name; }

}  // namespace

std::error_code run_xattr_get(volume_session& vs, const command_args& a) {
  std::vector<char> buf(value_room);
  iovec iov{buf.data(), buf.size()};
  errno = 0;
  long n = vs.api().getxattr(vs.root(), a.first.c_str(), a.name.c_str(), &iov);
  if (n < 0) return report_failure("getxattr", subject(a), errno_code());
  std::string value(buf.data(), static_cast<std::size_t>(n));
  // As getfattr: text when it is printable, else base64, unless -e says.
  std::string encoding = a.hex ? std::string("hex") : a.encoding;
  if (encoding.empty()) encoding = printable(value) ? "text" : "base64";
  const std::string shown = encoding == "hex" ? to_hex(value) : encoding == "base64" ? to_base64(value) : to_text(value);
  std::printf("%s\n", shown.c_str());
  return success;
}

std::error_code run_xattr_set(volume_session& vs, const command_args& a) {
  std::string value = a.value;
  if (a.hex) from_hex(a.value, value);  // validated by the parser
  iovec iov{const_cast<char*>(value.data()), value.size()};
  if (std::error_code ec = vs.api().setxattr(vs.root(), a.first.c_str(), a.name.c_str(), &iov, 0)) {
    return report_failure("setxattr", subject(a), ec);
  }
  return success;
}

std::error_code run_xattr_list(volume_session& vs, const command_args& a) {
  std::vector<char> buf(value_room);
  long n = -1;
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    errno = 0;
    n = vs.api().listxattr(vs.root(), a.first.c_str(), &iov);
    if (n >= 0) break;
    if (errno != ERANGE || buf.size() >= list_room_max) return report_failure("listxattr", a.first, errno_code());
    buf.resize(buf.size() * 4);  // the list grew past the buffer: ask again with more room
  }
  // Names separated by NUL bytes.
  std::size_t start = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    if (buf[i] == '\0') {
      if (i > start) std::printf("%.*s\n", static_cast<int>(i - start), buf.data() + start);
      start = i + 1;
    }
  }
  if (start < static_cast<std::size_t>(n)) {
    std::printf("%.*s\n", static_cast<int>(static_cast<std::size_t>(n) - start), buf.data() + start);
  }
  return success;
}

std::error_code run_xattr_rm(volume_session& vs, const command_args& a) {
  if (std::error_code ec = vs.api().removexattr(vs.root(), a.first.c_str(), a.name.c_str())) {
    return report_failure("removexattr", subject(a), ec);
  }
  return success;
}

}  // namespace cli
}  // namespace moxfs
