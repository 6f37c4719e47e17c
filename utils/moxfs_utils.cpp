#include "moxfs_utils.h"

#include <unistd.h>

#include <boost/tokenizer.hpp>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "HostProcess.h"
#include "HostRegistry.h"
#include "HostResolver.h"
#include "HostSleep.h"

namespace moxfs {
namespace moxfs_utils {

namespace {

const char* const blanks = " \n\r\t";
const char* const snaps_dir = "/var/lib/glusterd/snaps/";
// How long get_snap_volfile waits between the command and reading its answer.
const int snap_info_pause = 200;

}  // namespace

int moxfs_utils::get_reg_key(const std::string& section, const std::string& key, std::string& value) {
  HostRegistry registry;
  std::string text;
  if (registry.getString(section, key, &text) != 0 && !text.empty()) {
    value = text;
    return 0;
  }
  return -1;
}

void moxfs_utils::get_log_dir(std::string& dir) {
  if (get_reg_key("EventManager", "dEVLOGDIR", dir) == -1) dir = "/var/log";
}

int moxfs_utils::execute_command(const std::vector<std::string>& argv, std::list<std::string>& lines,
                                 std::string& error_output, int pause, int timeout_seconds) {
  std::string output;
  HostProcess process;
  int status = process.system(argv, &output, &error_output, timeout_seconds, false);
  if (status != 0 && output.empty()) return status;

  if (pause != 0) HostSleep(static_cast<unsigned long>(pause), __FILE__, __LINE__);

  lines.clear();
  boost::char_separator<char> newline("\n");
  boost::tokenizer<boost::char_separator<char>> pieces(output, newline);
  for (const std::string& piece : pieces) lines.push_back(trim(piece));
  return status;
}

int moxfs_utils::execute_command(const std::string& command, std::list<std::string>& lines,
                                 std::string& error_output, int pause) {
  // The splitter takes an open quote to the end of the line, so that
  // `"prog args` would run a program named "prog args": a quote left open
  // is refused instead, like a trailing backslash.
  bool quoted = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (command[i] == '\\')
      ++i;
    else if (command[i] == '"')
      quoted = !quoted;
  }
  if (quoted) {
    error_output = "cannot split command line: a double quote is not closed";
    return -1;
  }
  std::vector<std::string> argv;
  try {
    // Blanks and tabs separate words, '"' groups, '\' escapes. The separator
    // yields an empty token between two adjacent blanks: those are dropped.
    boost::escaped_list_separator<char> words("\\", " \t", "\"");
    boost::tokenizer<boost::escaped_list_separator<char>> tokens(command, words);
    for (const std::string& word : tokens)
      if (!word.empty()) argv.push_back(word);
  } catch (const boost::escaped_list_error& e) {
    error_output = std::string("cannot split command line: ") + e.what();
    return -1;
  }
  if (argv.empty()) {
    error_output = "empty command line";
    return -1;
  }
  return execute_command(argv, lines, error_output, pause);
}

int moxfs_utils::get_snap_volfile(const std::string& snapshot, std::string& volfile) {
  std::list<std::string> lines;
  std::string error_output;
  // The gluster tool takes any word that starts with "--" as one of its own
  // options, wherever it stands ("--remote-host=...", "--glusterd-sock=...").
  // A name that starts with '-' therefore follows "--", which ends the
  // tool's options (and is itself dropped from the command's words), so it
  // can only ever be the snapshot's name.
  std::vector<std::string> argv{"gluster", "snap", "info"};
  if (!snapshot.empty() && snapshot[0] == '-') argv.push_back("--");
  argv.push_back(snapshot);
  int status = execute_command(argv, lines, error_output, snap_info_pause);
  if (status != 0) return status;

  for (const std::string& line : lines) {
    std::string name, value;
    if (get_name_value_pair(line, name, value) == 0 && name == "Snap Volume Name") {
      volfile = snaps_dir + snapshot + "/" + value + "/trusted-" + value + ".tcp-fuse.vol";
      return 0;
    }
  }
  return -1;
}

int moxfs_utils::get_name_value_pair(const std::string& line, std::string& name, std::string& value) {
  return get_name_value_pair(line, ':', name, value);
}

int moxfs_utils::get_name_value_pair(const std::string& line, char separator, std::string& name,
                                     std::string& value) {
  std::string::size_type at = line.find(separator);
  if (at == std::string::npos) return -2;
  name = trim(line.substr(0, at));
  value = trim(line.substr(at + 1));
  return 0;
}

int moxfs_utils::get_hname(std::string& name, std::string& address) {
  char buffer[4096];
  int status = gethostname(buffer, sizeof(buffer));
  if (status != 0) return status;
  // gethostname need not terminate a name it had to cut.
  buffer[sizeof(buffer) - 1] = '\0';
  name = buffer;
  return resolve_hname(name, address);
}

int moxfs_utils::resolve_hname(const std::string& name, std::string& address) {
  HostResolver resolved;
  if (HostResolver::GetByName(name, resolved, 2).code < 0) return -1;
  std::string text;
  if (resolved.GetAddressString(text).code < 0) return -1;
  address = text;
  return 0;
}

std::string moxfs_utils::trim(const std::string& text) { return trim_right(trim_left(text, blanks), blanks); }

std::string moxfs_utils::trim_left(const std::string& text, const std::string& characters) {
  std::string::size_type first = text.find_first_not_of(characters);
  if (first == std::string::npos) return std::string();
  return text.substr(first);
}

std::string moxfs_utils::trim_right(const std::string& text, const std::string& characters) {
  std::string::size_type last = text.find_last_not_of(characters);
  if (last == std::string::npos) return std::string();
  return text.substr(0, last + 1);
}

std::string moxfs_utils::uint_to_string(unsigned int value) {
  char buffer[1024];
  std::snprintf(buffer, sizeof(buffer), "%u", value);
  return buffer;
}

int moxfs_utils::string_to_uint(const std::string& text) {
  // strtol reads what atoi reads, but defines the result out of range (atoi
  // does not); a long is then clamped into an int.
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace moxfs_utils
}  // namespace moxfs
