// Splitting one line of text into words as a POSIX shell splits a simple
// command, for `moxfs shell` and anything else of the tool that reads a
// command line from text. One splitter, so that a line means the same
// wherever it is read:
//   - blanks (space, tab, newline) separate words;
//   - inside '...' every character is literal, a double quote too;
//   - inside "..." a backslash escapes only $ ` " \ and a newline, and a
//     single quote is a plain character ("it's" is one word);
//   - outside quotes a backslash escapes the next character;
//   - '#' at the start of a word begins a comment to the end of the line;
//   - a quote left open or a backslash at the very end is an error.
// Nothing is expanded ($VAR, *, ~, $(...) stay as typed) and no shell runs.
//
// Pure text work; safe from any thread.
#ifndef MOXFS_TOOLS_SHELL_WORDS_H
#define MOXFS_TOOLS_SHELL_WORDS_H

#include <string>
#include <vector>

namespace moxfs {
namespace cli {

struct split_outcome {
  bool empty = false;  // blank, or only a comment: no command
  std::string error;   // why the line cannot be split; "" when it could
};

// Fills `words` with the line's words (cleared first).
split_outcome split_command_line(const std::string& line, std::vector<std::string>& words);

}  // namespace cli
}  // namespace moxfs

#endif
