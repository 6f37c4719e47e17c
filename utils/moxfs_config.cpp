#include "moxfs_config.h"

#include <boost/property_tree/json_parser.hpp>
#include <fstream>
#include <locale>
#include <sstream>

namespace moxfs {
namespace moxfs_config {

namespace pt = boost::property_tree;

namespace {

// Largest file the reader accepts. A cluster configuration is a few
// kilobytes; the parser needs tens of seconds and several times the file's
// size in memory for a file of a hundred megabytes.
const std::streamoff max_file_size = 16 << 20;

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
    std::ifstream file(path, std::ios::binary);
    if (!file) throw pt::json_parser_error("cannot open file", path, 0);
    // Read in pieces up to the limit, so that a file without an end (a
    // device, a pipe) is refused too. A directory opens but cannot be read:
    // the stream then reports a failed read (badbit).
    std::string text;
    char piece[16384];
    while (file.read(piece, sizeof piece) || file.gcount() > 0) {
      text.append(piece, static_cast<size_t>(file.gcount()));
      if (text.size() > static_cast<size_t>(max_file_size)) throw pt::json_parser_error("file too large", path, 0);
    }
    if (file.bad()) throw pt::json_parser_error("cannot read file", path, 0);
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
