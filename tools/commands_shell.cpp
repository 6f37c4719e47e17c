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

#include <unistd.h>

#include "cli_report.h"
#include "command_table.h"
#include "commands.h"
#include "interrupt_guard.h"
#include "shell_words.h"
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
  // The volume is the shell's: MOXFS_VOLUME is read once, for the shell's
  // own command line, not again for each line.
  app.get_option("--volume")->envname("");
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

  // A person at a terminal gets a prompt (on standard error, as sh gives
  // it, so that standard output carries only the commands' output).
  const bool interactive = script_on_stdin && ::isatty(STDIN_FILENO) == 1;
  std::error_code last_failure;
  std::string line;
  auto prompt = [&] {
    if (!interactive) return;
    std::fputs("moxfs> ", stderr);
    std::fflush(stderr);
  };
  prompt();
  for (unsigned long number = 1; std::getline(*in, line); ++number, prompt()) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a script saved with CRLF line ends
    const std::string where = source + " line " + std::to_string(number);
    std::vector<std::string> words;
    const split_outcome split = split_command_line(line, words);
    if (split.empty) continue;  // blank lines and comments
    if (!split.error.empty()) {
      report_message(where + ": cannot split into words: " + split.error);
      last_failure = usage_failure();
      if (a.errexit) break;
      continue;
    }
    // The shell's own words: "exit" ends the script (its status as at the
    // end of the file), "help [COMMAND]" is "[COMMAND] --help".
    if (words[0] == "exit") {
      if (words.size() == 1) break;
      report_message(where + ": exit takes no operand");
      last_failure = usage_failure();
      if (a.errexit) break;
      continue;
    }
    if (words[0] == "help") {
      words.erase(words.begin());
      words.push_back("--help");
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
