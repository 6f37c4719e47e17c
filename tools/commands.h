// The commands of the program, one function each. Every command reports its
// own failure to the user (cli_report.h) and returns its code; success is the
// empty code. Commands that reach a volume take the open session; the others
// take only their arguments.
#ifndef MOXFS_TOOLS_COMMANDS_H
#define MOXFS_TOOLS_COMMANDS_H

#include <string>
#include <system_error>

#include "command_args.h"
#include "volume_session.h"

namespace moxfs {
namespace cli {

std::error_code run_ls(volume_session& vs, const command_args& a);
std::error_code run_stat(volume_session& vs, const command_args& a);
std::error_code run_cat(volume_session& vs, const command_args& a);
std::error_code run_put(volume_session& vs, const command_args& a);
std::error_code run_get(volume_session& vs, const command_args& a);
std::error_code run_mkdir(volume_session& vs, const command_args& a);
std::error_code run_rm(volume_session& vs, const command_args& a);
std::error_code run_rmdir(volume_session& vs, const command_args& a);
std::error_code run_mv(volume_session& vs, const command_args& a);
std::error_code run_ln(volume_session& vs, const command_args& a);
std::error_code run_truncate(volume_session& vs, const command_args& a);
std::error_code run_xattr_get(volume_session& vs, const command_args& a);
std::error_code run_xattr_set(volume_session& vs, const command_args& a);
std::error_code run_xattr_list(volume_session& vs, const command_args& a);
std::error_code run_xattr_rm(volume_session& vs, const command_args& a);
std::error_code run_tidy(volume_session& vs, const command_args& a);
std::error_code run_split(volume_session& vs, const command_args& a);
std::error_code run_shell(volume_session& vs, const command_args& a);
// True (and said) when `operand` is "-" while a shell reads its commands
// from standard input: the data would be the script's next lines.
bool standard_input_taken(const std::string& operand);
std::error_code run_sum(volume_session& vs, const command_args& a);
std::error_code run_df(volume_session& vs, const command_args& a);
// Recursive forms (commands_recursive.cpp): never follow a symbolic link.
std::error_code run_put_recursive(volume_session& vs, const command_args& a);
std::error_code run_get_recursive(volume_session& vs, const command_args& a);
std::error_code run_rm_recursive(volume_session& vs, const command_args& a);
std::error_code run_cp(volume_session& vs, const command_args& a);

// xattr set -x: "0x68656c6c6f" or "68656c6c6f" to bytes; false for anything
// else (the parser refuses it as bad usage).
bool from_hex(std::string text, std::string& out);

std::error_code run_snap_volfile(const command_args& a);
std::error_code run_hostname(const command_args& a);

}  // namespace cli
}  // namespace moxfs

#endif
