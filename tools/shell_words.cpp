#include "shell_words.h"

#include <glib.h>

namespace moxfs {
namespace cli {

// GLib's splitter follows sh's quoting rules and expands nothing; its
// message for a line it cannot split names the cause ("Text ended before
// matching quote was found for \"").
split_outcome split_command_line(const std::string& line, std::vector<std::string>& words) {
  words.clear();
  gint argc = 0;
  gchar** argv = nullptr;
  GError* error = nullptr;
  if (!g_shell_parse_argv(line.c_str(), &argc, &argv, &error)) {
    split_outcome out;
    // Blank, or nothing but a comment: no command, not an error.
    if (error->domain == G_SHELL_ERROR && error->code == G_SHELL_ERROR_EMPTY_STRING) {
      out.empty = true;
    } else {
      out.error = error->message;
    }
    g_error_free(error);
    return out;
  }
  for (gint i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  g_strfreev(argv);
  return split_outcome{};
}

}  // namespace cli
}  // namespace moxfs
