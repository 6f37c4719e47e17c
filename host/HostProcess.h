// Runs a program and captures what it writes.
//
// The command is an argument vector: argv[0] is looked up on PATH and each
// element reaches the program as one argument; no shell is involved, so
// blanks, quotes, ';' or '$(...)' in an argument are never interpreted.
#ifndef MOXFS_HOST_HOSTPROCESS_H
#define MOXFS_HOST_HOSTPROCESS_H

#include <string>
#include <vector>

class HostProcess {
 public:
  HostProcess() = default;

  // Runs argv to completion. `output` and `error_output` (either may be
  // null) receive its standard output and standard error. `timeout_seconds`
  // > 0 kills the program after that long (0: no limit); `background` is
  // accepted for the host's calling convention and ignored.
  // Returns the exit status (0 on success), or -1 when the program could not
  // be started, was killed, or argv is empty. With -1, `error_output` ends
  // with one line saying which of these happened ("cannot start PROG: not
  // found on PATH", "PROG was killed by signal 9 (SIGKILL)", "PROG ran
  // longer than N s and was killed"), after what the program wrote there.
  int system(const std::vector<std::string>& argv, std::string* output, std::string* error_output,
             int timeout_seconds, bool background);
};

#endif
