// Running programs from an argument vector: output capture, argument
// integrity, exit status, start failures and the timeout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"

namespace {

// A null out or err means the caller does not want that stream. The timeout is in seconds.
int run(const std::vector<std::string>& argv, std::string* out = nullptr, std::string* err = nullptr,
        int timeout = 0) {
  HostProcess process;
  return process.system(argv, out, err, timeout, false);
}

}  // namespace

TEST(HostProcess, CapturesStdoutAndStderrSeparately) {
  // The old contents show that the outputs are replaced, not appended to.
  std::string out = "stale", err = "stale";
  EXPECT_EQ(run({"sh", "-c", "printf 'one\\ntwo\\n'; printf 'bad\\n' >&2"}, &out, &err), 0);
  EXPECT_EQ(out, "one\ntwo\n");
  EXPECT_EQ(err, "bad\n");
}

TEST(HostProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // stderr is filled first, past any pipe buffer, while stdout is still
  // empty: a reader that drained stdout first would hang here.
  constexpr size_t size = 6 * 1024 * 1024;
  // The script writes 6 MiB of 'e' to stderr, 6 MiB of 'o' to stdout, then 1000 'E' to stderr, so
  // a reader must serve both pipes in turn until both end.
  const std::string script = "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' e >&2; head -c " +
                             std::to_string(size) + " /dev/zero | tr '\\0' o; head -c 1000 /dev/zero | tr '\\0' E >&2";
  std::string out, err;
  ASSERT_EQ(run({"sh", "-c", script}, &out, &err), 0);
  ASSERT_EQ(out.size(), size);
  ASSERT_EQ(err.size(), size + 1000);
  EXPECT_EQ(out.find_first_not_of('o'), std::string::npos);
  // The first character other than 'e' is at index 6291456, exactly where the 'E' tail starts:
  // nothing was lost, repeated or mixed in from stdout.
  EXPECT_EQ(err.find_first_not_of('e'), size);
  EXPECT_EQ(err.find_first_not_of('E', size), std::string::npos);
}

TEST(HostProcess, ArgumentsReachTheProgramUnchanged) {
  // Each of these would be split, expanded or run if the arguments passed through a shell on the
  // way. printf with "%s" adds no newline, so the output must equal the argument exactly.
  const std::string cases[] = {
      "two words",   "'single quoted'", "\"double quoted\"", "a; touch /tmp/moxfs-injected", "$(echo injected)",
      "`id`",        "*",               "$HOME",             "line\nbreak",                  "back\\slash",
      "  padded  ",  "|&><",
  };
  for (const auto& arg : cases) {
    std::string out;
    EXPECT_EQ(run({"printf", "%s", arg}, &out), 0) << arg;
    EXPECT_EQ(out, arg);
  }
  std::string out;
  EXPECT_EQ(run({"printf", "[%s]", ""}, &out), 0);
  EXPECT_EQ(out, "[]") << "an empty argument is still an argument";
}

TEST(HostProcess, ProgramWithSlashIsNotLookedUp) {
  std::string out;
  EXPECT_EQ(run({"/bin/sh", "-c", "echo hi"}, &out), 0);
  EXPECT_EQ(out, "hi\n");
}

TEST(HostProcess, ExitStatusPassesThrough) {
  // 255 is the highest exit status and must not turn into -1, which stands for a failed start or a
  // killed program.
  for (int code : {0, 1, 3, 42, 255}) {
    EXPECT_EQ(run({"sh", "-c", "exit " + std::to_string(code)}), code);
  }
}

// A file of `text` with permissions `mode` in /tmp, removed with the object.
class scratch_file {
 public:
  scratch_file(const std::string& text, mode_t mode) {
    // A writable array, because mkstemp replaces the X characters in place.
    char name[] = "/tmp/moxfs-process-test-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return;
    path = name;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // mkstemp creates the file for its owner only, so the wanted mode is set afterwards; chmod,
    // unlike creation, is not subject to the umask.
    if (!written || ::chmod(name, mode) != 0) path.clear();
  }
  ~scratch_file() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::string path;  // empty: it could not be made
};

TEST(HostProcess, FailuresToStartGiveMinusOneAndSayWhy) {
  // The first file lacks the execute bit. The second has it but no format the kernel can run;
  // execvp would hand such a file to sh, whereas here it must count as a failed start.
  scratch_file plain("not a program\n", 0644), no_format("not a program either\n", 0755);
  ASSERT_FALSE(plain.path.empty() || no_format.path.empty());
  struct start_case {
    std::vector<std::string> argv;
    std::string reason;  // the last line of the error output
  };
  const start_case cases[] = {
      {{}, "no program to run: the command is empty\n"},
      {{""}, "no program to run: the command is empty\n"},
      {{"moxfs-no-such-program-on-path"}, "cannot start moxfs-no-such-program-on-path: not found on PATH\n"},
      {{"/nonexistent/dir/program"}, "cannot start /nonexistent/dir/program: No such file or directory\n"},
      {{"/tmp"}, "cannot start /tmp: Permission denied\n"},  // a directory
      {{plain.path}, "cannot start " + plain.path + ": Permission denied\n"},
      {{no_format.path}, "cannot start " + no_format.path + ": Exec format error\n"},
  };
  for (const start_case& c : cases) {
    std::string out = "stale", err = "stale";
    EXPECT_EQ(run(c.argv, &out, &err), -1) << (c.argv.empty() ? "<empty argv>" : c.argv[0]);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.reason);
  }
}

TEST(HostProcess, KilledBySignalGivesMinusOneAndSaysWhich) {
  std::string err;
  // $$ is the shell's own process id, so the shell kills itself after writing its line.
  EXPECT_EQ(run({"sh", "-c", "echo dying >&2; kill -9 $$"}, nullptr, &err), -1);
  EXPECT_EQ(err, "dying\nsh was killed by signal 9 (SIGKILL)\n") << "the program's own words stay first";
}

TEST(HostProcess, StandardInputIsEmpty) {
  std::string out = "stale";
  // cat ends only at the end of its input, so an inherited terminal would make it hang here.
  EXPECT_EQ(run({"cat"}, &out), 0);
  EXPECT_EQ(out, "");
}

TEST(HostProcess, NullOutputsAreAllowed) { EXPECT_EQ(run({"sh", "-c", "echo out; echo err >&2"}), 0); }

TEST(HostProcess, TimeoutKillsTheProgram) {
  std::string out, err;
  // exec puts sleep in the shell's place, so the kill hits sleep itself and no child is left
  // holding the pipes open. "half" has no newline, and the report must still start on a line of
  // its own.
  EXPECT_EQ(run({"sh", "-c", "echo started; printf half >&2; exec sleep 20"}, &out, &err, 1), -1);
  EXPECT_EQ(out, "started\n") << "output written before the kill is kept";
  EXPECT_EQ(err, "half\nsh ran longer than 1 s and was killed\n");
}

TEST(HostProcess, TimeoutAppliesAfterStreamsAreClosed) {
  // Both pipes reach their end at once here, while the program runs on. A timeout applied only
  // while reading would leave the wait for its exit unlimited, and the call would take 20 s.
  EXPECT_EQ(run({"sh", "-c", "exec >&- 2>&-; exec sleep 20"}, nullptr, nullptr, 1), -1);
}

TEST(HostProcess, FinishingWithinTimeoutKeepsStatus) {
  std::string out;
  EXPECT_EQ(run({"sh", "-c", "echo done; exit 4"}, &out, nullptr, 30), 4);
  EXPECT_EQ(out, "done\n");
}

TEST(HostProcess, ProgramInheritsNoOtherDescriptors) {
  // Inheritable descriptors of ours, at numbers no program would open
  // itself; the listing of the program's own descriptors must not show them.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // F_DUPFD gives the lowest free number from 200 up and leaves close-on-exec off, so these
  // descriptors would be inherited unless the runner prevents it.
  const int high_read = ::fcntl(fds[0], F_DUPFD, 200);
  const int high_write = ::fcntl(fds[1], F_DUPFD, 200);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_GE(high_read, 200);
  ASSERT_GE(high_write, 200);

  std::string out;
  EXPECT_EQ(run({"ls", "/proc/self/fd"}, &out), 0);
  std::istringstream listing(out);
  int count = 0;
  for (std::string fd; std::getline(listing, fd); ++count) {
    EXPECT_LT(std::stoi(fd), 10) << "inherited descriptor " << fd << " in:\n" << out;
  }
  // The three standard streams must be listed; without this an empty listing would pass the loop
  // above.
  EXPECT_GE(count, 3);
  ::close(high_read);
  ::close(high_write);
}

TEST(HostProcess, ConcurrentCallsKeepTheirOutputsApart) {
  constexpr int threads = 4;
  constexpr int runs = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < runs; ++i) {
        // Unique to each run, such as "2-17", so output that strays into another call shows up as
        // a mismatch.
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        std::string out, err;
        // The first argument after the script of sh -c becomes $0, so the word reaches printf
        // without being pasted into the script.
        EXPECT_EQ(run({"sh", "-c", "printf %s \"$0\"; printf %s \"$0\" >&2", word}, &out, &err), 0);
        EXPECT_EQ(out, word);
        EXPECT_EQ(err, word);
      }
    });
  }
  for (auto& w : workers) w.join();
}
