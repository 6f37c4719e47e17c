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
#include "run_log.h"
#include "usage_error.h"
#include "volume_session.h"

namespace {

using namespace moxfs::cli;

const char* const footer =
    "Paths in the volume start at its root, e.g. /dir/file.\n"
    "Exit status: 0 success, 1 failure, 2 bad usage, 130 interrupted (129 hangup, 143 terminated).\n"
    "\n"
    "The volume is named by --volume NAME or the environment variable MOXFS_VOLUME; there is no default.\n"
    "\n"
    "Examples (with MOXFS_VOLUME=gv0 set, or --volume gv0 added):\n"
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
  if (out_failed && out_errno == EPIPE) {
    run_log::end(exit_ok);
    end_by_broken_pipe();
  }
  if (out_failed && status == exit_ok) {
    report_failure("write", "standard output", moxfs::generic_error(out_errno != 0 ? out_errno : EIO));
    status = exit_failure;
  }
  run_log::end(status);
  std::_Exit(status);
}

int run(const command_table& table, const command_args& args) {
  const command_entry* cmd = table.chosen();
  if (!cmd) return exit_usage;  // the parser requires a command; kept for safety

  volume_session session;
  std::error_code ec;
  if (cmd->needs_volume) {
    if (args.volume.empty()) {
      report_message("no volume named: give --volume NAME or set MOXFS_VOLUME=NAME");
      std::cerr << "Try 'moxfs --help' for more information.\n";
      return exit_usage;
    }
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
  return exit_status_of(ec);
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

  // From here on the run logs into its private directory (run_log.h).
  std::string command_line = "moxfs";
  for (int i = 1; i < argc; ++i) command_line += std::string(" ") + argv[i];
  run_log::begin(args.registry, command_line);
  // From here on a signal is taken by the watcher thread; one that must end
  // the run at once (interrupt_guard.h) still leaves the log as any failed
  // run does.
  interrupt_guard::watch_signals([](int status) {
    static const char said[] = "moxfs: interrupted\n";
    if (::write(STDERR_FILENO, said, sizeof said - 1) < 0) {
      // nothing more can be said
    }
    run_log::end(status);
    std::_Exit(status);
  });

  int status = exit_failure;
  try {
    status = run(table, args);
    if (status == exit_broken_pipe) {
      std::fflush(nullptr);
      HostLog::flush();
      run_log::end(exit_ok);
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
