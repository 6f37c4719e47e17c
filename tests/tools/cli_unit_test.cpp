// The moxfs program's pieces that need no volume: reading report lines back
// from the debug log, the path arithmetic behind put, get, mv and ln, and
// the splitting of shell lines into words (against /bin/sh itself).
#include <gtest/gtest.h>

#include <boost/process.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "HostLog.h"
#include "log_capture.h"
#include "moxfs_debug.h"
#include "path_util.h"
#include "shell_words.h"
#include "test_env.h"

namespace {

using moxfs::cli::log_capture;

TEST(log_capture, message_text_takes_the_text_of_the_named_functions_only) {
  const std::vector<std::string> fns = {"perf_iopx::log_avg_time", "perf_iopx::log_throughput"};
  struct line_case {
    const char* line;
    bool taken;
    const char* text;
  };
  const line_case cases[] = {
      {"2024-05-01 10:00:00.123456 [42] perf_iopx::log_avg_time id=0 open samples: 4 elapsed time: 10 microsec",
       true, "open samples: 4 elapsed time: 10 microsec"},
      {"2024-05-01 10:00:00.123456 [42] perf_iopx::log_throughput id=-1 number=7 pread total bytes: 5", true,
       "pread total bytes: 5"},
      {"2024-05-01 10:00:00.123456 [42] perf_iopx::log_avg_time id=0 ", true, ""},
      {"2024-05-01 10:00:00.123456 [42] gfapi_iopx::open id=0 perf_iopx::log_avg_time id=0 x", false, ""},
      {"2024-05-01 10:00:00.123456 [42] perf_iopx::log_avg_timer id=0 x", false, ""},
      {"2024-05-01 10:00:00.123456 [42] perf_iopx::log_avg_time id=x y", false, ""},
      {"", false, ""},
  };
  for (const line_case& c : cases) {
    std::string text = "untouched";
    EXPECT_EQ(c.taken, log_capture::message_text(c.line, fns, text)) << c.line;
    EXPECT_EQ(c.taken ? std::string(c.text) : std::string("untouched"), text) << c.line;
  }
}

// What a named function writes through the facade during the call comes
// back; what others write, and what was written before, does not.
TEST(log_capture, collect_returns_what_the_call_wrote) {
  moxfs_test::scratch_registry reg(0);
  moxfs::moxfs_debug::moxfs_debug logger;
  logger.error("perf_iopx::log_avg_time", "written before %d", 1);
  std::vector<std::string> texts;
  std::error_code ec = log_capture::collect(
      [&] {
        logger.debug("perf_iopx::log_avg_time", 0, "open samples: %d", 4);
        logger.error("gfapi_iopx::open", "not this one");
        logger.debug("perf_iopx::log_avg_time", 1, "above the level: %d", 5);
        logger.error("perf_iopx::log_throughput", -1, "pread total bytes: %d\n", 500);
      },
      {"perf_iopx::log_avg_time", "perf_iopx::log_throughput"}, texts);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ((std::vector<std::string>{"open samples: 4", "pread total bytes: 500"}), texts);

  texts.clear();
  ASSERT_FALSE(log_capture::collect([] {}, {"perf_iopx::log_avg_time"}, texts));
  EXPECT_TRUE(texts.empty());
}

TEST(path_util, names_beside_and_below) {
  using namespace moxfs::cli;
  struct path_case {
    const char* path;
    const char* base;
    const char* sibling;  // sibling_path(path, "n")
  };
  const path_case cases[] = {
      {"/a/b", "b", "/a/n"}, {"/a/b/", "b", "/a/n"}, {"b", "b", "n"},   {"/b", "b", "/n"},
      {"/", "/", "/n"},      {"", "", "n"},          {"a//b", "b", "a//n"},
  };
  for (const path_case& c : cases) {
    EXPECT_EQ(c.base, base_name(c.path)) << c.path;
    EXPECT_EQ(c.sibling, sibling_path(c.path, "n")) << c.path;
  }
  EXPECT_EQ("/d/f", join_path("/d", "f"));
  EXPECT_EQ("/d/f", join_path("/d/", "f"));
  EXPECT_EQ("/f", join_path("/", "f"));

  const std::string t1 = temp_sibling("/dir/data.bin"), t2 = temp_sibling("/dir/data.bin");
  EXPECT_EQ(0u, t1.rfind("/dir/.data.bin.moxfs-", 0)) << t1;
  EXPECT_NE(t1, t2);  // two writers of one target never share a temporary name
  EXPECT_TRUE(is_temp_name(base_name(t1))) << t1;
}

// Temporary names stay within 255 bytes whatever the target's length, and
// a cut never splits a UTF-8 character (here two-byte "\xc3\xa9").
TEST(path_util, temporary_names_fit_the_name_limit) {
  using namespace moxfs::cli;
  struct length_case {
    std::string name;
    std::size_t expected_base;  // bytes of the target's name kept
  };
  const length_case cases[] = {
      {std::string(10, 'a'), 10},
      {std::string(231, 'a'), 231},
      {std::string(232, 'a'), 231},
      {std::string(255, 'a'), 231},
      {std::string(230, 'a') + "\xc3\xa9" + std::string(23, 'b'), 230},  // the cut would fall inside the character
      {std::string(229, 'a') + "\xc3\xa9" + std::string(24, 'b'), 231},
  };
  for (const length_case& c : cases) {
    const std::string t = temp_sibling("/dir/" + c.name);
    const std::string name = base_name(t);
    EXPECT_LE(name.size(), name_max) << c.name.size();
    EXPECT_EQ(c.expected_base + 24, name.size()) << c.name.size();
    EXPECT_EQ("." + c.name.substr(0, c.expected_base) + ".moxfs-", name.substr(0, c.expected_base + 8));
    EXPECT_TRUE(is_temp_name(name));
  }
}

// The words /bin/sh makes of `line` (globbing off; the lines below use no
// unquoted $, ` or ~, the only expansions left), each ended by a NUL. The
// line ends before "do", so that a comment in it ends there too.
std::vector<std::string> words_of_sh(const std::string& line) {
  namespace bp = boost::process;
  bp::ipstream out;
  bp::child sh(bp::search_path("sh"), "-c", "set -f; for w in " + line + "\ndo printf '%s\\0' \"$w\"; done",
               bp::std_out > out, bp::std_err > bp::null);
  std::vector<std::string> words;
  for (std::string w; std::getline(out, w, '\0');) words.push_back(w);
  sh.wait();
  return words;
}

// Each line is split as sh splits it: quotes of one kind inside the other
// are plain characters (the line that once removed /q/its), a backslash
// means in double quotes only what it means to sh, a quoted empty word is
// a word, '#' begins a comment only at the start of a word.
TEST(shell_words, lines_split_as_sh_splits_them) {
  const std::vector<std::string> lines = {
      "rm \"/q/it's here\"",
      "rm -r \"/d/Bob's files\"",
      "cat 'say \"hi\"' x",
      "cat /a\\ b",
      "cat \"a\\\\b\" \"a\\b\" 'a\\b' a\\\\b",
      "cat \"it\\\"s\" \\\"x \\'y",
      "cat \"\" '' x",
      "cat \"a\"'b'c",
      "cat a#b #c d",
      "  ls\t-l   /  ",
      "put \"\\$HOME\" '*' \\*",
  };
  for (const std::string& line : lines) {
    std::vector<std::string> words;
    const moxfs::cli::split_outcome out = moxfs::cli::split_command_line(line, words);
    EXPECT_EQ("", out.error) << line;
    EXPECT_FALSE(out.empty) << line;
    EXPECT_EQ(words_of_sh(line), words) << line;
  }
}

// What sh would not run as one line is refused (a quote left open, a
// backslash at the end asking for more), and blank or comment-only lines
// are no command.
TEST(shell_words, open_quotes_are_refused_and_blank_lines_are_nothing) {
  struct line_case {
    std::string line;
    bool empty;
    bool error;
  };
  const line_case cases[] = {
      {"cat 'unterminated", false, true}, {"rm \"/q/it's", false, true}, {"rm x\\", false, true},
      {"", true, false},                  {"   \t ", true, false},      {"# rm -r /", true, false},
      {"   # note", true, false},
  };
  for (const line_case& c : cases) {
    std::vector<std::string> words{"stale"};
    const moxfs::cli::split_outcome out = moxfs::cli::split_command_line(c.line, words);
    EXPECT_EQ(c.empty, out.empty) << c.line;
    EXPECT_EQ(c.error, !out.error.empty()) << c.line;
    EXPECT_TRUE(words.empty()) << c.line;
  }
}

}  // namespace
