// Bad command lines: how they are reported (the program's own and each line
// of `moxfs shell`), and the code a command returns for one so that the
// program's exit status tells it from a failed operation.
#ifndef MOXFS_TOOLS_USAGE_ERROR_H
#define MOXFS_TOOLS_USAGE_ERROR_H

#include <system_error>

#include <CLI/CLI.hpp>

namespace moxfs {
namespace cli {

// A bad command line: what is wrong, a hint where one helps, and the help
// to read (the subcommand's when one was named). `argv[0]` is the program.
void report_usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, const char* const* argv);

// The code of a bad command line (exit status 2), for commands that parse
// lines of their own (shell).
std::error_code usage_failure();

// 0 for success, 2 for usage_failure(), 1 for any other failure.
int exit_status_of(std::error_code ec);

}  // namespace cli
}  // namespace moxfs

#endif
