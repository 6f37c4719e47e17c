// Test support: command lines that cannot be split into words without a
// shell (nothing to run, a backslash at the end, an escape the splitter does
// not know, a double quote left open). The one table of them: the utilities' unit
// tests check that each is refused with a reason and leaves the output
// alone; the hostile-input tests run each among the injection attempts.
#ifndef MOXFS_TEST_SUPPORT_COMMAND_LINES_H
#define MOXFS_TEST_SUPPORT_COMMAND_LINES_H

#include <string>
#include <vector>

namespace moxfs_test {

inline const std::vector<std::string>& unsplittable_command_lines() {
  static const std::vector<std::string> lines = {
      "",                // nothing to run
      "  \t ",           // blanks only
      "   \t ",          // blanks only, another count
      "echo a\\",        // a backslash with nothing after it
      "echo trailing\\", // the same after a longer word
      "echo \\q",        // an escape the splitter does not know
      "\"unterminated",   // a quote left open (it would run a program named so)
      "echo \"a b",       // the same after a word
      "echo \"a\" \"b",   // a second quote left open
  };
  return lines;
}

}  // namespace moxfs_test

#endif
