// The host's configuration registry: an INI file read with
// Boost.PropertyTree, "[section]" headers and "key = value" lines.
//
// Default file: /etc/moxfs/registry.ini. A host (and every test) calls
// HostRegistry::set_path() before using the library to read another file.
// The file is read on each construction, so a change is seen by the next
// registry made.
#ifndef MOXFS_HOST_HOSTREGISTRY_H
#define MOXFS_HOST_HOSTREGISTRY_H

#include <map>
#include <string>
#include <utility>

class HostRegistry {
 public:
  static constexpr const char* default_path = "/etc/moxfs/registry.ini";

  // Loads the file named by path(); a missing, unreadable or malformed file
  // gives an empty registry. Never throws.
  HostRegistry();
  ~HostRegistry();

  // Nonzero, with *value set, when [section] key exists; 0 otherwise
  // (*value untouched).
  int getString(const std::string& section, const std::string& key, std::string* value) const;

  // The file later registries read. Thread-safe; usable during static
  // initialisation and destruction.
  static void set_path(const std::string& path);
  static std::string path();

 private:
  // (section, key) -> value; keys before any section header sit under "".
  // Filled by the constructor, read-only afterwards.
  std::map<std::pair<std::string, std::string>, std::string> entries;
};

#endif
