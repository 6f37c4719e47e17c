#include "moxfs_config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <locale>
#include <sstream>

namespace moxfs {
namespace moxfs_config {

namespace pt = boost::property_tree;

namespace {

// Largest file the reader accepts. A cluster configuration is a few
// kilobytes; the parser needs tens of seconds and several times the file's
// size in memory for a file of a hundred megabytes.
const size_t max_file_size = 16 << 20;

// Deepest nesting of arrays and objects the reader accepts. The JSON parser
// descends one call per level, so a hostile file of a few hundred kilobytes
// of '[' would otherwise exhaust the stack and end the process; a real
// configuration nests three levels.
const int max_nesting = 256;

// Throws json_parser_error when `text` nests arrays and objects deeper than
// max_nesting (brackets inside strings do not count). Malformed text is left
// for the parser to report.
void check_nesting(const std::string& text, const std::string& path) {
  int depth = 0;
  unsigned long line = 1;
  bool in_string = false;
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') ++line;
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_nesting) throw pt::json_parser_error("nesting too deep", path, line);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

// Closes a descriptor when the read is done or abandoned by an exception.
class descriptor {
 public:
  explicit descriptor(int fd) : fd(fd) {}
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

// The whole content of the regular file at `path`. Anything else is refused
// as unreadable: a directory, and a file without an end (a device such as
// /dev/zero, a FIFO or a socket). The open does not block (a FIFO without a
// writer would otherwise hold it for ever), and the type is taken from the
// opened descriptor, so a name swapped between a check and the open cannot
// slip a FIFO in. A regular file that keeps growing is cut off at the limit.
std::string read_regular_file(const std::string& path) {
  descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) throw pt::json_parser_error("cannot open file", path, 0);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw pt::json_parser_error("cannot read file", path, 0);
  if (static_cast<unsigned long long>(st.st_size) > max_file_size)
    throw pt::json_parser_error("file too large", path, 0);
  // Blocking reads from here on: the flag was only for the open, and a
  // regular file on a network or FUSE file system may otherwise answer EAGAIN.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw pt::json_parser_error("cannot read file", path, 0);
  std::string text;
  char piece[16384];
  for (;;) {
    ssize_t n = ::read(file.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw pt::json_parser_error("cannot read file", path, 0);
    if (n == 0) break;
    text.append(piece, static_cast<size_t>(n));
    if (text.size() > max_file_size) throw pt::json_parser_error("file too large", path, 0);
  }
  return text;
}

}  // namespace

moxfs_node_config::moxfs_node_config(const pt::ptree& node)
    : weight(node.get<int>("weight")),
      ip(moxfs_config::get_string(node, "ip")),
      hostname(moxfs_config::get_string(node, "hostname")),
      serialno(moxfs_config::get_string(node, "serialno")),
      uuid(moxfs_config::get_string(node, "uuid")) {}

moxfs_config::moxfs_config() : moxfs_config(default_path) {}

moxfs_config::moxfs_config(const std::string& path) {
  pt::ptree tree;
  {
    // Read whole, checked for nesting, then parsed; failures name the file
    // like the parser's own do.
    std::string text = read_regular_file(path);
    check_nesting(text, path);
    std::istringstream in(text);
    in.imbue(std::locale());
    try {
      pt::read_json(in, tree);
    } catch (const pt::json_parser_error& e) {
      throw pt::json_parser_error(e.message(), path, e.line());
    }
  }

  transientdirname = get_optional_string(tree, "transientdirname", ".moxfs");
  snapdirname = get_optional_string(tree, "snapdirname", ".snaps");
  scannersessionname = get_optional_string(tree, "scannersessionname", "moxfsscan");
  glustersnapname = get_optional_string(tree, "glustersnapname", "livesnap");
  moxfsworkingdirname = get_optional_string(tree, "moxfsworkingdirname", "working");
  scannerworkingdirname = get_optional_string(tree, "scannerworkingdirname", "scanner");
  stubberworkingdirname = get_optional_string(tree, "stubberworkingdirname", "stubber");
  containerworkingdirname = get_optional_string(tree, "containerworkingdirname", "container");
  zuverovolname = get_string(tree, "zuverovolname");
  backupvolname = get_string(tree, "backupvolname");

  for (const auto& child : tree.get_child("nodes")) nodes.emplace_back(child.second);
}

std::string moxfs_config::get_optional_string(const pt::ptree& tree, const std::string& key,
                                              const std::string& fallback) {
  return tree.get<std::string>(key, fallback);
}

std::string moxfs_config::get_string(const pt::ptree& tree, const std::string& key) {
  return tree.get<std::string>(key);
}

std::string moxfs_config::get_scanner_workdirpath() const {
  return transientdirname + "/" + moxfsworkingdirname + "/" + scannerworkingdirname;
}

std::string moxfs_config::get_container_workdirpath() const {
  return transientdirname + "/" + moxfsworkingdirname + "/" + containerworkingdirname;
}

}  // namespace moxfs_config
}  // namespace moxfs
