// How the program tells its user that something failed: one line on
// standard error, "moxfs: <operation> <subject>: <reason>", the form the
// usual Unix tools use. Nothing else in the program writes to standard error
// except the progress bar.
#ifndef MOXFS_TOOLS_CLI_REPORT_H
#define MOXFS_TOOLS_CLI_REPORT_H

#include <sys/types.h>

#include <string>
#include <system_error>

namespace moxfs {
namespace cli {

// Exit statuses of the program.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;      // an operation failed
constexpr int exit_usage = 2;        // bad command line
constexpr int exit_interrupted = 130;  // SIGINT during a transfer (128 + the signal: 129 SIGHUP, 143 SIGTERM)

// Not an exit status: what a command returns when its reader went away
// (EPIPE on standard output). The program then ends the way cat does, by
// SIGPIPE, without a message (status 141 in a shell).
constexpr int exit_broken_pipe = -1;
[[noreturn]] void end_by_broken_pipe();
// A command notes that its reader went away instead of reporting it.
void note_broken_pipe();
bool broken_pipe_noted();

// Prints "moxfs: <op> <subject>: <reason of ec>" (subject may be empty) and
// returns ec, so a caller can write `return report_failure(...)`.
std::error_code report_failure(const std::string& op, const std::string& subject, std::error_code ec);

// Prints "moxfs: <text>".
void report_message(const std::string& text);

// The reason text of a code: strerror's text for errno values.
std::string reason(std::error_code ec);

// errno as an error code; EIO when a failing call left errno at 0.
std::error_code errno_code();

// The process's umask, read once (umask can only be read by setting it, so
// reading it again while other threads create files would open a window in
// which they create with no mask). The tool never changes it.
mode_t current_umask();

}  // namespace cli
}  // namespace moxfs

#endif
