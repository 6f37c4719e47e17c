// The commands that walk a tree of the volume: find and du. Declared apart
// from commands.h; their rows are in command_table.cpp.
#ifndef MOXFS_TOOLS_COMMANDS_SCAN_H
#define MOXFS_TOOLS_COMMANDS_SCAN_H

#include <string>
#include <system_error>

#include "command_args.h"
#include "volume_session.h"

namespace moxfs {
namespace cli {

std::error_code run_find(volume_session& vs, const command_args& a);
std::error_code run_du(volume_session& vs, const command_args& a);

// An operand as the walk takes it: trailing slashes removed ("/" stays).
std::string volume_start(const std::string& given);
// The name find's -name tests for an operand: its last component ("/" for
// the root), as find takes it.
std::string start_name(const std::string& given);
// The path find and du print for the walk's `path` under operand `given`
// (whose walk start is `start`): the operand as typed, then the rest,
// without doubling a slash the operand ends with.
std::string shown_path(const std::string& given, const std::string& start, const std::string& path);

}  // namespace cli
}  // namespace moxfs

#endif
