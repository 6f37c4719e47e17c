// Runs a program from an argument vector with Boost.Process and collects both
// of its output streams.
//
// Both pipes are read asynchronously on one private io_context, so a program
// that fills one pipe while we would be blocked on the other cannot deadlock
// us. No SIGCHLD handler is installed: the host owns the process's signal
// dispositions, so the exit is collected with waitpid (through bp::child).
//
// The program gets standard input (empty), output and error and no other
// descriptor of this process: every other descriptor is marked close-on-exec
// in the child. Without that, a program started by one thread would inherit
// the pipes of a program started at the same time by another thread, and
// that second call would not see end of file until the first program ended.
#include "HostProcess.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/process.hpp>
#include <boost/process/extend.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <thread>

namespace bp = boost::process;

namespace {

// Resolves argv[0]: a name without '/' is looked up on PATH; an empty result
// means it was not found.
boost::filesystem::path find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return boost::filesystem::path(name);
  return bp::search_path(name);
}

// Marks every descriptor above standard error close-on-exec in the child,
// between fork and exec (so only async-signal-safe calls).
class close_other_descriptors : public bp::extend::handler {
 public:
  close_other_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }
  }

  template <class Executor>
  void on_exec_setup(Executor&) const {
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < highest; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

 private:
  int highest = 65536;
};

// Appends everything read from one pipe to `text`, chunk by chunk, so that
// what arrived before a timeout is kept as it is. Calls `done` once, at end
// of file or on any read error.
class stream_reader {
 public:
  stream_reader(bp::async_pipe& pipe, std::string& text, std::function<void()> done)
      : pipe(pipe), text(text), done(std::move(done)) {}

  void start() {
    pipe.async_read_some(boost::asio::buffer(chunk), [this](const boost::system::error_code& ec, std::size_t n) {
      text.append(chunk.data(), n);
      if (ec) {
        done();
        return;
      }
      start();
    });
  }

 private:
  bp::async_pipe& pipe;
  std::string& text;
  std::function<void()> done;
  std::array<char, 64 * 1024> chunk;
};

// Adds one line saying why the program gave no status of its own, after
// whatever it wrote to its standard error.
void say_why(std::string* error_output, const std::string& why) {
  if (!error_output) return;
  if (!error_output->empty() && error_output->back() != '\n') error_output->push_back('\n');
  error_output->append(why).push_back('\n');
}

}  // namespace

int HostProcess::system(const std::vector<std::string>& argv, std::string* output, std::string* error_output,
                        int timeout_seconds, bool /*background*/) {
  if (output) output->clear();
  if (error_output) error_output->clear();
  if (argv.empty() || argv[0].empty()) {
    say_why(error_output, "no program to run: the command is empty");
    return -1;
  }

  try {
    const boost::filesystem::path program = find_program(argv[0]);
    if (program.empty()) {
      say_why(error_output, "cannot start " + argv[0] + ": not found on PATH");
      return -1;
    }

    boost::asio::io_context io;
    bp::async_pipe out_pipe(io);
    bp::async_pipe err_pipe(io);
    std::vector<std::string> args(argv.begin() + 1, argv.end());

    std::error_code start_error;
    bp::child child(program, bp::args(args), bp::std_out > out_pipe, bp::std_err > err_pipe, bp::std_in < bp::null,
                    close_other_descriptors(), start_error);
    if (start_error) {
      say_why(error_output, "cannot start " + program.string() + ": " + start_error.message());
      return -1;
    }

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
    auto on_stream_end = [&] {
      if (--streams_open == 0) timer.cancel();
    };
    stream_reader out_reader(out_pipe, out_text, on_stream_end);
    stream_reader err_reader(err_pipe, err_text, on_stream_end);
    out_reader.start();
    err_reader.start();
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
      say_why(error_output, argv[0] + " ran longer than " + std::to_string(timeout_seconds) + " s and was killed");
      return -1;
    }
    child.wait(ec);
    if (ec) {
      say_why(error_output, "cannot collect the status of " + argv[0] + ": " + ec.message());
      return -1;
    }
    const int status = child.native_exit_code();
    if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      const char* name = ::sigabbrev_np(sig);
      say_why(error_output, argv[0] + " was killed by signal " + std::to_string(sig) +
                                (name ? std::string(" (SIG") + name + ")" : std::string()));
      return -1;
    }
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  } catch (const std::exception& e) {
    // Pipe or process creation failed (out of descriptors, fork failure).
    say_why(error_output, "cannot start " + argv[0] + ": " + e.what());
    return -1;
  } catch (...) {
    say_why(error_output, "cannot start " + argv[0]);
    return -1;
  }
}
