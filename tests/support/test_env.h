// Test support: points the host registry (and with it the debug log) at a
// scratch INI file in a fresh directory under /tmp, so tests never read
// /etc or write to /var/log.
//
//   moxfs_test::scratch_registry reg(/*debug_level=*/1);   // one test
//   moxfs_test::use_scratch_registry();                     // whole binary
//
// A scratch registry holds [EventManager] dEVLOGDIR = its directory and
// dEVDEBUGLEVEL = the chosen level. Every change rewrites the file and
// reopens the shared log, so the next message goes to the log directory the
// file names. Loggers read their level when they are constructed: build them
// after the registry is in place.
//
// Header-only; needs the moxfs library (HostRegistry, HostLog).
#ifndef MOXFS_TEST_SUPPORT_TEST_ENV_H
#define MOXFS_TEST_SUPPORT_TEST_ENV_H

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "HostLog.h"
#include "HostRegistry.h"

namespace moxfs_test {

// The whole content of a file ("" when it cannot be read).
inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The volume the tests use: MOXFS_TEST_VOLUME or "moxfstest" (the one
// scripts/test-volume.sh makes).
inline std::string test_volume() {
  const char* v = std::getenv("MOXFS_TEST_VOLUME");
  return (v && *v) ? v : "moxfstest";
}

class scratch_registry;
scratch_registry& use_scratch_registry(int debug_level = 1);

class scratch_registry {
 public:
  // Creates the directory and the INI file, and makes it the registry of
  // the process. Throws std::runtime_error when the directory cannot be
  // made.
  explicit scratch_registry(int debug_level = 1) : previous_path(HostRegistry::path()) {
    char pattern[] = "/tmp/moxfs-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("scratch_registry: mkdtemp failed");
    directory = pattern;
    values["EventManager"]["dEVLOGDIR"] = directory;
    values["EventManager"]["dEVDEBUGLEVEL"] = std::to_string(debug_level);
    write();
    HostRegistry::set_path(ini_path());
    HostLog::reopen();
  }

  // Points the registry back at the file in force before, closes the log
  // file and removes the directory with everything in it. When the file in
  // force before was the system's default, the registry moves to the
  // binary's shared scratch registry instead (made at level 0 if it does not
  // exist yet), so later messages never go to /var/log.
  ~scratch_registry() {
    if (previous_path == HostRegistry::default_path) {
      HostRegistry::set_path(use_scratch_registry(0).ini_path());
    } else {
      HostRegistry::set_path(previous_path);
    }
    HostLog::reopen();
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
  }

  scratch_registry(const scratch_registry&) = delete;
  scratch_registry& operator=(const scratch_registry&) = delete;

  const std::string& dir() const { return directory; }
  // The log directory the registry names (the scratch directory unless a
  // test changed dEVLOGDIR).
  std::string log_dir() const { return get("EventManager", "dEVLOGDIR"); }
  std::string ini_path() const { return directory + "/registry.ini"; }

  // Sets [section] key = value and rewrites the file.
  void set(const std::string& section, const std::string& key, const std::string& value) {
    values[section][key] = value;
    write();
    HostLog::reopen();
  }
  // Removes [section] key and rewrites the file.
  void erase(const std::string& section, const std::string& key) {
    values[section].erase(key);
    write();
    HostLog::reopen();
  }
  void set_debug_level(int level) { set("EventManager", "dEVDEBUGLEVEL", std::to_string(level)); }
  // Replaces the whole file with `text` (malformed files, odd layouts).
  void write_raw(const std::string& text) const {
    std::ofstream out(ini_path(), std::ios::trunc);
    out << text;
  }

  // Flushes the shared log and returns what this process's log file holds
  // ("" when there is none yet).
  static std::string log_text() {
    HostLog::flush();
    std::ifstream in(HostLog::log_file_path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string get(const std::string& section, const std::string& key) const {
    auto s = values.find(section);
    if (s == values.end()) return std::string();
    auto k = s->second.find(key);
    return k == s->second.end() ? std::string() : k->second;
  }

  void write() const {
    std::ofstream out(ini_path(), std::ios::trunc);
    for (const auto& section : values) {
      out << '[' << section.first << "]\n";
      for (const auto& entry : section.second) out << entry.first << " = " << entry.second << '\n';
    }
  }

  std::string previous_path;
  std::string directory;
  std::map<std::string, std::map<std::string, std::string>> values;
};

// The scratch registry of the whole test binary, made on the first call and
// returned by every later one (the level of later calls is ignored; it is
// also made, at level 0, when the first scratch_registry of the binary goes
// away). It is never destroyed, so static loggers that write during exit
// still log into the scratch directory; the directory is removed at exit.
inline scratch_registry& use_scratch_registry(int debug_level) {
  static scratch_registry* shared = [debug_level] {
    auto* reg = new scratch_registry(debug_level);
    std::atexit([] {
      HostLog::flush();
      std::error_code ec;
      std::filesystem::remove_all(use_scratch_registry().dir(), ec);
    });
    return reg;
  }();
  return *shared;
}

}  // namespace moxfs_test

#endif
