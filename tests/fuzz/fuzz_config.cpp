// Fuzz target: the cluster configuration reader (moxfs_config) on any file
// content. The reader may refuse a file only with its documented exceptions
// (json_parser_error, ptree_bad_path, ptree_bad_data); anything else that
// escapes, and any crash, is a finding. An accepted file must give values
// that the rest of the library can use as they are.
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "moxfs_config.h"

namespace {

// One scratch file per process, removed at exit; in memory (/dev/shm) when
// the machine has it, since every input is written there once.
const std::string& scratch_path() {
  static const std::string path = [] {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = std::string(dir) + "/moxfs-fuzz-config-" + std::to_string(::getpid()) + ".json";
    std::atexit([] { std::remove(scratch_path().c_str()); });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pt = boost::property_tree;
  const std::string& path = scratch_path();
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  try {
    moxfs::moxfs_config::moxfs_config config(path);
    // Every accessor of an accepted file answers.
    size_t total = config.get_scanner_workdirpath().size() + config.get_container_workdirpath().size() +
                   config.get_zuverovolname().size() + config.get_backupvolname().size();
    for (const auto& node : *config.get_nodes())
      total += node.get_uuid().size() + node.get_ip().size() + static_cast<size_t>(node.get_weight() != 0);
    (void)total;
  } catch (const pt::json_parser_error&) {
  } catch (const pt::ptree_bad_path&) {
  } catch (const pt::ptree_bad_data&) {
  }
  return 0;
}
