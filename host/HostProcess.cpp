// Runs a program from an argument vector with Boost.Process and collects both
// of its output streams.
//
// Both pipes are read asynchronously on one private io_context, so a program
// that fills one pipe while we would be blocked on the other cannot deadlock
// us. No SIGCHLD handler is installed: the host owns the process's signal
// dispositions, so the exit is collected with waitpid (through bp::child).
#include "HostProcess.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <sys/wait.h>
#include <thread>

namespace bp = boost::process;

namespace {

// Resolves argv[0]: a name without '/' is looked up on PATH; an empty result
// means it was not found.
boost::filesystem::path find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return boost::filesystem::path(name);
  return bp::search_path(name);
}

}  // namespace

int HostProcess::system(const std::vector<std::string>& argv, std::string* output, std::string* error_output,
                        int timeout_seconds, bool /*background*/) {
  if (output) output->clear();
  if (error_output) error_output->clear();
  if (argv.empty() || argv[0].empty()) return -1;

  try {
    const boost::filesystem::path program = find_program(argv[0]);
    if (program.empty()) return -1;

    boost::asio::io_context io;
    bp::async_pipe out_pipe(io);
    bp::async_pipe err_pipe(io);
    std::vector<std::string> args(argv.begin() + 1, argv.end());

    std::error_code start_error;
    bp::child child(program, bp::args(args), bp::std_out > out_pipe, bp::std_err > err_pipe, bp::std_in < bp::null,
                    start_error);
    if (start_error) return -1;

    const bool limited = timeout_seconds > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limited ? timeout_seconds : 0);

    std::string out_text;
    std::string err_text;
    int streams_open = 2;
    bool timed_out = false;
    boost::asio::steady_timer timer(io);
    if (limited) {
      timer.expires_at(deadline);
      timer.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;  // cancelled: both streams ended in time
        timed_out = true;
        io.stop();
      });
    }
    // Reading ends at end of file (or any error) on the stream.
    auto on_stream_end = [&](const boost::system::error_code&, std::size_t) {
      if (--streams_open == 0) timer.cancel();
    };
    boost::asio::async_read(out_pipe, boost::asio::dynamic_buffer(out_text), on_stream_end);
    boost::asio::async_read(err_pipe, boost::asio::dynamic_buffer(err_text), on_stream_end);
    io.run();

    if (!timed_out && limited) {
      // The streams are closed, but the program may still be running.
      std::error_code ec;
      while (child.running(ec) && !ec) {
        if (std::chrono::steady_clock::now() >= deadline) {
          timed_out = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (output) *output = std::move(out_text);
    if (error_output) *error_output = std::move(err_text);

    std::error_code ec;
    if (timed_out) {
      child.terminate(ec);  // SIGKILL and reap
      return -1;
    }
    child.wait(ec);
    if (ec) return -1;
    const int status = child.native_exit_code();
    if (!WIFEXITED(status)) return -1;  // killed by a signal
    return WEXITSTATUS(status);
  } catch (...) {
    // Pipe or process creation failed (out of descriptors, fork failure).
    return -1;
  }
}
