// INI-backed registry. The file is parsed once per construction; parse
// failures of any kind (missing file, no permission, syntax error, duplicate
// key) leave the registry empty, since the callers all have defaults.
#include "HostRegistry.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <mutex>

namespace {

// The configured path. Kept in a heap object that is never freed: static
// loggers read the registry while the library is being loaded and possibly
// while it is being unloaded, so this must not depend on static
// construction or destruction order.
struct registry_path_state {
  std::mutex lock;
  std::string path{HostRegistry::default_path};  // guarded by lock
};

registry_path_state& path_state() {
  static registry_path_state* state = new registry_path_state;
  return *state;
}

}  // namespace

HostRegistry::HostRegistry() {
  namespace pt = boost::property_tree;
  try {
    pt::ptree tree;
    pt::ini_parser::read_ini(path(), tree);
    for (const auto& section : tree) {
      if (section.second.empty()) {
        // A key before any "[section]" header: reachable with section "".
        entries[{std::string(), section.first}] = section.second.data();
        continue;
      }
      for (const auto& key : section.second) entries[{section.first, key.first}] = key.second.data();
    }
  } catch (...) {
    entries.clear();
  }
}

HostRegistry::~HostRegistry() = default;

int HostRegistry::getString(const std::string& section, const std::string& key, std::string* value) const {
  auto it = entries.find({section, key});
  if (it == entries.end()) return 0;
  if (value) *value = it->second;
  return 1;
}

void HostRegistry::set_path(const std::string& path) {
  registry_path_state& state = path_state();
  std::lock_guard<std::mutex> guard(state.lock);
  state.path = path;
}

std::string HostRegistry::path() {
  registry_path_state& state = path_state();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.path;
}
