// The program's commands: their names, help texts, options and operands on
// the CLI11 parser, and the function that runs each.
#ifndef MOXFS_TOOLS_COMMAND_TABLE_H
#define MOXFS_TOOLS_COMMAND_TABLE_H

#include <functional>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "command_args.h"
#include "volume_session.h"

namespace moxfs {
namespace cli {

struct command_entry {
  CLI::App* app;       // the (sub)command on the parser
  bool needs_volume;   // false: runs without connecting (snap-volfile, hostname)
  std::function<std::error_code(volume_session&, const command_args&)> run;
};

class command_table {
 public:
  // Defines the global options and every command on `app`; parsed values
  // land in `args`, which must outlive the parse.
  command_table(CLI::App& app, command_args& args);

  // The command the parsed command line chose; null before a parse.
  const command_entry* chosen() const;

 private:
  std::vector<command_entry> entries;
};

}  // namespace cli
}  // namespace moxfs

#endif
