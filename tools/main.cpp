// moxfs: file and directory commands on a GlusterFS volume, through the
// library's public API.
//
// Exit statuses: 0 success, 1 an operation failed, 2 bad command line,
// 130 interrupted (129 on SIGHUP, 143 on SIGTERM). Failures are one line on
// standard error.
//
// Leaving: the program ends with _Exit once its command is done, every file
// it opened is closed (so every write has reached the volume) and the logs
// are flushed. It does not tear the tree down: finalising a GlusterFS client
// takes about ten seconds, which would make every command that slow, and a
// client that just goes away is routine for the servers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "HostLog.h"
#include "HostRegistry.h"
#include "cli_report.h"
#include "command_table.h"
#include "interrupt_guard.h"
#include "volume_session.h"

namespace {

using namespace moxfs::cli;

const char* const footer =
    "Paths in the volume start at its root, e.g. /dir/file.\n"
    "Exit status: 0 success, 1 failure, 2 bad usage, 130 interrupted (129 hangup, 143 terminated).\n"
    "\n"
    "Examples:\n"
    "  moxfs mkdir /demo\n"
    "  moxfs put ./data.bin /demo/\n"
    "  moxfs ls -l /demo\n"
    "  moxfs cat --offset 1M --length 64 /demo/data.bin | od -c\n"
    "  moxfs xattr set /demo/data.bin user.owner alice\n"
    "  moxfs --profile get /demo/data.bin /tmp/copy.bin\n"
    "  moxfs --volume gv0 --server gl1 --server gl2:24007 ls /   (from a machine that is no server)\n"
    "\n"
    "With --profile the report follows the command's own output on standard output.";

// Descriptors 0, 1 and 2 are open before anything else opens a file: a
// program started with one of them closed would otherwise see its log (or
// a copy's target) take that number, and a file's bytes would land in the
// log. The stand-in is /dev/null opened the other way round (0 for
// writing, 1 and 2 for reading), so using it fails with EBADF and is
// reported, as coreutils does.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened < 0) std::_Exit(exit_failure);  // nothing can be reported safely
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

[[noreturn]] void finish(int status) {
  std::cout.flush();
  const bool out_failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  const int out_errno = errno;
  std::fflush(nullptr);
  HostLog::flush();
  if (out_failed && out_errno == EPIPE) end_by_broken_pipe();
  if (out_failed && status == exit_ok) {
    report_failure("write", "standard output", moxfs::generic_error(out_errno != 0 ? out_errno : EIO));
    status = exit_failure;
  }
  std::_Exit(status);
}

// "put", "xattr get": the words that name a (sub)command on the line.
std::string command_words(const CLI::App* cmd) {
  std::string words;
  for (; cmd && cmd->get_parent(); cmd = cmd->get_parent()) words = cmd->get_name() + (words.empty() ? "" : " " + words);
  return words;
}

// The innermost (sub)command the parser entered before it failed.
const CLI::App* entered(const CLI::App* app) {
  for (const CLI::App* sub : app->get_subcommands()) {
    if (sub->parsed()) return entered(sub);
  }
  return app;
}

// A bad command line: what is wrong, a hint where one helps, and the help
// to read (the subcommand's when one was named).
void report_usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
  const CLI::App* cmd = entered(&app);
  if (cmd == &app) {
    // No command recognised: the first word that is not a global option
    // (or its value) was meant as one.
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      if (word == "--volume" || word == "--volfile" || word == "--registry" || word == "--server") {
        ++i;
        continue;
      }
      if (!word.empty() && word[0] == '-') continue;
      report_message("unknown command '" + word + "'");
      std::cerr << "Try 'moxfs --help' for the list of commands.\n";
      return;
    }
  }
  report_message(e.what());
  const std::string words = command_words(cmd);
  // A word like -dash.txt that is no option of the command: probably a
  // file name that begins with '-'.
  bool after = words.empty();
  for (int i = 1; i < argc && cmd != &app; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (!after) {
      after = word == cmd->get_name();
      continue;
    }
    if (word.size() > 2 && word[0] == '-' && word[1] != '-' && !std::isdigit(static_cast<unsigned char>(word[1]))) {
      bool known = true;
      for (std::size_t k = 1; k < word.size() && known; ++k) {
        known = cmd->get_option_no_throw(std::string("-") + word[k]) != nullptr ||
                app.get_option_no_throw(std::string("-") + word[k]) != nullptr;
      }
      if (!known) {
        report_message("to name a file that begins with '-', put '--' before it: moxfs " + words + " -- " + word +
                       " ...");
        break;
      }
    }
  }
  std::cerr << "Try 'moxfs " << (words.empty() ? "" : words + " ") << "--help' for more information.\n";
}

int run(const command_table& table, const command_args& args) {
  const command_entry* cmd = table.chosen();
  if (!cmd) return exit_usage;  // the parser requires a command; kept for safety

  if (!args.registry.empty()) {
    HostRegistry::set_path(args.registry);
    HostLog::reopen();  // the log directory comes from the new registry
  }

  volume_session session;
  std::error_code ec;
  if (cmd->needs_volume) {
    ec = session.open(args.volume, args.volfile, args.servers);
    if (!ec) ec = cmd->run(session, args);
  } else {
    ec = cmd->run(session, args);
  }
  if (args.profile && session.is_open()) {
    std::cout.flush();
    if (session.print_profile(std::cout, args.profile_format == "json") && !ec) ec = moxfs::generic_error(EIO);
  }
  if (broken_pipe_noted()) return exit_broken_pipe;
  if (interrupt_guard::interrupted()) return 128 + interrupt_guard::signal_number();
  return ec ? exit_failure : exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_descriptors();
  command_args args;
  CLI::App app{"moxfs: files and directories of a GlusterFS volume, without a mount.", "moxfs"};
  app.set_version_flag("--version", std::string("moxfs " MOXFS_VERSION));
  app.get_formatter()->column_width(30);
  command_table table(app, args);
  app.footer(footer);  // after the commands: only the main help carries it

  if (argc <= 1) {
    std::cerr << app.help();
    finish(exit_usage);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) finish(app.exit(e));  // --help, --help-all, --version: standard output
    report_usage_error(app, e, argc, argv);
    finish(exit_usage);
  }

  int status = exit_failure;
  try {
    status = run(table, args);
    if (status == exit_broken_pipe) {
      std::fflush(nullptr);
      HostLog::flush();
      end_by_broken_pipe();
    }
  } catch (const std::exception& e) {
    report_message(std::string("unexpected failure: ") + e.what());
  } catch (const char* text) {
    report_message(std::string("unexpected failure: ") + text);
  } catch (...) {
    report_message("unexpected failure");
  }
  finish(status);
}
