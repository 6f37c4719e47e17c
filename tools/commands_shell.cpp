// moxfs shell: many commands over one connection. Each line of the script
// (a file, or standard input) is one command with the program's own syntax,
// split into words as a POSIX shell splits a simple command (quotes and
// backslashes; no expansion of any kind, and no shell is ever run), then
// parsed and run exactly as `moxfs WORDS` would be, on the session the
// shell opened.
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options/parsers.hpp>

#include "cli_report.h"
#include "command_table.h"
#include "commands.h"
#include "interrupt_guard.h"
#include "usage_error.h"

namespace moxfs {
namespace cli {

namespace {

// One line's command: parsed into its own parser and arguments, run on
// `vs`. Its code: success, usage_failure() or the command's failure.
std::error_code run_line(volume_session& vs, const std::vector<std::string>& words) {
  command_args args;
  CLI::App app{"moxfs shell line", "moxfs"};
  command_table table(app, args);
  std::vector<const char*> argv{"moxfs"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      app.exit(e);  // --help: printed, nothing to run
      return success;
    }
    report_usage_error(app, e, static_cast<int>(argv.size()), argv.data());
    return usage_failure();
  }
  // The connection and the log belong to the whole script.
  for (const char* global : {"--volume", "--volfile", "--registry", "--server", "--profile"}) {
    if (app.get_option(global)->count() > 0) {
      report_message(std::string("shell: ") + global + " is an option of the shell itself, not of its lines");
      return usage_failure();
    }
  }
  const command_entry* cmd = table.chosen();
  if (!cmd) return usage_failure();
  if (cmd->app->get_name() == "shell") {
    report_message("shell: a line cannot start another shell");
    return usage_failure();
  }
  return cmd->run(vs, args);
}

// The splitter takes a quote that is never closed as running to the end of
// the line; a shell would ask for more. Such a line is refused instead of
// being run with words the user did not mean. A backslash escapes the next
// character everywhere, as the splitter reads it.
bool quotes_closed(const std::string& line) {
  char open = 0;
  for (std::string::size_type i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\') {
      ++i;
    } else if (open == 0 && (c == '\'' || c == '"')) {
      open = c;
    } else if (c == open) {
      open = 0;
    }
  }
  return open == 0;
}

}  // namespace

namespace {
bool script_on_stdin = false;  // main thread only
}  // namespace

bool standard_input_taken(const std::string& operand) {
  if (operand != "-" || !script_on_stdin) return false;
  report_message("standard input carries the shell's commands: '-' cannot name it");
  return true;
}

std::error_code run_shell(volume_session& vs, const command_args& a) {
  std::ifstream file;
  std::istream* in = &std::cin;
  const std::string source = a.script.empty() || a.script == "-" ? std::string("standard input") : a.script;
  script_on_stdin = source == "standard input";
  if (!script_on_stdin) {
    file.open(a.script);
    if (!file) return report_failure("open", a.script, generic_error(errno != 0 ? errno : EIO));
    in = &file;
  }

  std::error_code last_failure;
  std::string line;
  for (unsigned long number = 1; std::getline(*in, line); ++number) {
    const std::string::size_type first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;  // blank lines and comments
    std::vector<std::string> words;
    try {
      if (!quotes_closed(line)) throw std::runtime_error("a quote is not closed");
      words = boost::program_options::split_unix(line, " \t\r", "'\"", "\\");
    } catch (const std::exception& e) {
      report_message(source + " line " + std::to_string(number) + ": cannot split into words: " + e.what());
      last_failure = usage_failure();
      if (a.errexit) break;
      continue;
    }
    std::error_code ec = run_line(vs, words);
    std::cout.flush();
    std::fflush(stdout);
    if (broken_pipe_noted() || interrupt_guard::interrupted()) return ec ? ec : last_failure;
    if (ec) {
      last_failure = ec;
      if (a.errexit) break;
    }
  }
  if (in->bad()) {
    return report_failure("read", source, generic_error(EIO));
  }
  return last_failure;
}

}  // namespace cli
}  // namespace moxfs
