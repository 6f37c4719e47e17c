// One node of the cluster as the cluster configuration file names it.
//
// A plain value: copyable and assignable member by member, never changed
// after construction.
#ifndef MOXFS_UTILS_MOXFS_NODE_CONFIG_H
#define MOXFS_UTILS_MOXFS_NODE_CONFIG_H

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace moxfs {
namespace moxfs_config {

class moxfs_node_config {
 public:
  // Reads the node object's keys "weight", "ip", "hostname", "serialno" and
  // "uuid", all required. Throws boost::property_tree::ptree_bad_path when a
  // key is absent and ptree_bad_data when "weight" is not a 32-bit integer
  // (a JSON number and a string of digits both serve).
  explicit moxfs_node_config(const boost::property_tree::ptree& node);

  int get_weight() const { return weight; }
  std::string get_uuid() const { return uuid; }
  const std::string& get_ip() const { return ip; }
  const std::string& get_hostname() const { return hostname; }
  const std::string& get_serialno() const { return serialno; }

 private:
  int weight;
  std::string ip;
  std::string hostname;
  std::string serialno;
  std::string uuid;
};

}  // namespace moxfs_config
}  // namespace moxfs

#endif
