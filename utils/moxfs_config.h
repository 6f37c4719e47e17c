// The cluster configuration file: the volumes of a live-scan setup, the
// working directories of its components inside the volume and the nodes of
// the cluster with their weights.
//
// The file is JSON, read once by the constructor with Boost.PropertyTree.
// Keys not listed below are ignored. A key that is not required takes its
// default only when absent; a present key keeps its value, even an empty one.
//
//   transientdirname        ".moxfs"      scannersessionname  "moxfsscan"
//   snapdirname             ".snaps"      glustersnapname     "livesnap"
//   moxfsworkingdirname     "working"     stubberworkingdirname "stubber"
//   scannerworkingdirname   "scanner"     containerworkingdirname "container"
//   zuverovolname, backupvolname, nodes   required
//
// A constructed object is a plain value (copyable, assignable) that never
// changes; it may be read from several threads at once.
#ifndef MOXFS_UTILS_MOXFS_CONFIG_H
#define MOXFS_UTILS_MOXFS_CONFIG_H

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <vector>

#include "moxfs_node_config.h"

namespace moxfs {
namespace moxfs_config {

class moxfs_config {
 public:
  // Where the cluster keeps its configuration file.
  static constexpr const char* default_path = "/run/gluster/shared_storage/zuvero.json";

  // Reads default_path.
  moxfs_config();
  // Reads the file at `path`. Nothing is caught, so no object exists when:
  //  - the file cannot be opened ("cannot open file"), is not a regular
  //    file ("cannot read file": a directory, a FIFO, a device, a socket,
  //    also through a symbolic link; refused at once, never waiting for a
  //    writer), is larger than 16 MiB, is not valid JSON, or nests arrays
  //    and objects deeper than 256 levels:
  //    boost::property_tree::json_parser::json_parser_error;
  //  - zuverovolname, backupvolname, nodes or a key of a node is absent:
  //    boost::property_tree::ptree_bad_path;
  //  - a node's weight is not an integer: boost::property_tree::ptree_bad_data.
  // Every child of "nodes" becomes a node, in file order.
  explicit moxfs_config(const std::string& path);

  // The text at `key` (a dotted path into `tree`), or `fallback` when absent.
  static std::string get_optional_string(const boost::property_tree::ptree& tree, const std::string& key,
                                         const std::string& fallback);
  // The text at `key`; throws ptree_bad_path when absent.
  static std::string get_string(const boost::property_tree::ptree& tree, const std::string& key);

  // transientdirname/moxfsworkingdirname/scannerworkingdirname, a path
  // inside the volume (".moxfs/working/scanner" with the defaults).
  std::string get_scanner_workdirpath() const;
  // transientdirname/moxfsworkingdirname/containerworkingdirname
  // (".moxfs/working/container" with the defaults).
  std::string get_container_workdirpath() const;

  // The nodes in file order; the pointer lives as long as this object.
  const std::vector<moxfs_node_config>* get_nodes() const { return &nodes; }

  const std::string& get_transientdirname() const { return transientdirname; }
  const std::string& get_snapdirname() const { return snapdirname; }
  const std::string& get_scannersessionname() const { return scannersessionname; }
  const std::string& get_glustersnapname() const { return glustersnapname; }
  const std::string& get_zuverovolname() const { return zuverovolname; }
  const std::string& get_backupvolname() const { return backupvolname; }
  const std::string& get_moxfsworkingdirname() const { return moxfsworkingdirname; }
  const std::string& get_stubberworkingdirname() const { return stubberworkingdirname; }
  const std::string& get_scannerworkingdirname() const { return scannerworkingdirname; }
  const std::string& get_containerworkingdirname() const { return containerworkingdirname; }

 private:
  std::string transientdirname;
  std::string snapdirname;
  std::string scannersessionname;
  std::string glustersnapname;
  std::string zuverovolname;
  std::string backupvolname;
  std::string moxfsworkingdirname;
  std::string stubberworkingdirname;
  std::string scannerworkingdirname;
  std::string containerworkingdirname;
  std::vector<moxfs_node_config> nodes;
};

}  // namespace moxfs_config
}  // namespace moxfs

#endif
