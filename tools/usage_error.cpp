#include "usage_error.h"

#include <cctype>
#include <iostream>
#include <string>

#include "cli_report.h"

namespace moxfs {
namespace cli {

namespace {

class usage_category_t : public std::error_category {
 public:
  const char* name() const noexcept override { return "moxfs usage"; }
  std::string message(int) const override { return "bad command line"; }
};

const usage_category_t& usage_category() {
  static const usage_category_t c;
  return c;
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

}  // namespace

void report_usage_error(const CLI::App& app, const CLI::ParseError& e, int argc, const char* const* argv) {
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

std::error_code usage_failure() { return std::error_code(1, usage_category()); }

int exit_status_of(std::error_code ec) {
  if (!ec) return exit_ok;
  return ec.category() == usage_category() ? exit_usage : exit_failure;
}

}  // namespace cli
}  // namespace moxfs
