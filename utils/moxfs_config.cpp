#include "moxfs_config.h"

#include <boost/property_tree/json_parser.hpp>
#include <locale>

namespace moxfs {
namespace moxfs_config {

namespace pt = boost::property_tree;

moxfs_node_config::moxfs_node_config(const pt::ptree& node)
    : weight(node.get<int>("weight")),
      ip(moxfs_config::get_string(node, "ip")),
      hostname(moxfs_config::get_string(node, "hostname")),
      serialno(moxfs_config::get_string(node, "serialno")),
      uuid(moxfs_config::get_string(node, "uuid")) {}

moxfs_config::moxfs_config() : moxfs_config(default_path) {}

moxfs_config::moxfs_config(const std::string& path) {
  pt::ptree tree;
  pt::read_json(path, tree, std::locale());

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
