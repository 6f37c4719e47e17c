// moxfs_utils: registry lookups, commands, snapshot volume files (against a
// stand-in `gluster` program first on PATH), host names and string helpers.
#include <gtest/gtest.h>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "command_lines.h"
#include "HostRegistry.h"
#include "moxfs_utils.h"

using moxfs::moxfs_utils::moxfs_utils;

namespace {

// mkdtemp rewrites the X's in place, so the template has to be a writable local array. A failure
// is recorded with EXPECT because ASSERT works only in functions that return void. The caller
// empties and removes the directory.
std::string make_temp_dir() {
  char name[] = "/tmp/moxfs_utils_test.XXXXXX";
  const char* made = mkdtemp(name);
  EXPECT_NE(made, nullptr);
  return made ? made : "";
}

// Replaces an earlier file of that name whole. The stream closes on return, so the text is
// complete for whoever opens the file next.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as empty text; arguments() therefore answers an empty list
// when the script never ran.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// ---------------------------------------------------------------- strings

struct trim_case {
  const char* text;
  const char* trimmed;
};

// TEST_P needs a fixture class that names the row type, so each table of cases has an empty one of
// its own.
class Trim : public ::testing::TestWithParam<trim_case> {};

TEST_P(Trim, BothEnds) { EXPECT_EQ(moxfs_utils::trim(GetParam().text), GetParam().trimmed); }

// The rows pin the trimmed set to blank, tab, carriage return and newline, and show that blanks
// between words survive.
INSTANTIATE_TEST_SUITE_P(Strings, Trim,
                         ::testing::Values(trim_case{"", ""}, trim_case{" \t \t", ""}, trim_case{" a b\n", "a b"},
                                           trim_case{"\r\n\tx\r\n", "x"}, trim_case{"abc", "abc"},
                                           trim_case{"\fa\v", "\fa\v"},  // form feed, vertical tab stay
                                           trim_case{"  a \t b  ", "a \t b"}));

// The second argument is the set of characters to strip, and each function works on its own end
// only: the inner x of "xxaxb" stays. An empty set strips nothing, and a text made only of such
// characters becomes empty.
TEST(Strings, TrimLeftAndRightWithGivenCharacters) {
  EXPECT_EQ(moxfs_utils::trim_left("xxaxb", "x"), "axb");
  EXPECT_EQ(moxfs_utils::trim_right("axbxx", "x"), "axb");
  EXPECT_EQ(moxfs_utils::trim_left("xyxy", "xy"), "");
  EXPECT_EQ(moxfs_utils::trim_right("xyxy", "xy"), "");
  EXPECT_EQ(moxfs_utils::trim_left("ab", ""), "ab");
  EXPECT_EQ(moxfs_utils::trim_right("", "x"), "");
}

// The text is a std::string, not a char pointer, so that a row can hold an embedded NUL or 100000
// digits.
struct number_case {
  std::string text;
  int value;
};

class StringToUint : public ::testing::TestWithParam<number_case> {};

TEST_P(StringToUint, AtoiSemantics) { EXPECT_EQ(moxfs_utils::string_to_uint(GetParam().text), GetParam().value); }

// Despite the name, the result is signed: -7 stays -7. Leading blanks and a plus sign are skipped,
// and reading stops at the first non-digit, which may be a NUL. 1099511627776 is 2 to the 40th, so
// mere truncation to 32 bits would give 0; expecting INT_MAX tells clamping from wrapping.
INSTANTIATE_TEST_SUITE_P(Strings, StringToUint,
                         ::testing::Values(number_case{"42abc", 42}, number_case{"-7", -7}, number_case{"abc", 0},
                                           number_case{"", 0}, number_case{"  \t+13", 13}, number_case{"0", 0},
                                           number_case{"2147483647", 2147483647},
                                           number_case{"99999999999999999999", 2147483647},
                                           number_case{"-99999999999999999999", -2147483647 - 1},
                                           // Hostile texts: clamped, or 0 where no digit leads.
                                           number_case{"-", 0}, number_case{"1099511627776", INT_MAX},
                                           number_case{"-1099511627776", INT_MIN},
                                           number_case{std::string(100000, '9'), INT_MAX},
                                           number_case{"  42abc", 42}, number_case{std::string("7\0" "8", 3), 7},
                                           number_case{"0x10", 0}));

// 4294967295 is the largest 32-bit unsigned value; a detour through a signed int would print it as
// -1.
TEST(Strings, UintToString) {
  EXPECT_EQ(moxfs_utils::uint_to_string(4294967295u), "4294967295");
  EXPECT_EQ(moxfs_utils::uint_to_string(0), "0");
  EXPECT_EQ(moxfs_utils::uint_to_string(1234567), "1234567");
}

// One table for every name/value line, ordinary and hostile: split at the
// first separator, both sides trimmed; no separator (or an empty line)
// answers -2 and leaves name and value untouched.
TEST(Strings, NameValuePair) {
  struct line_case {
    std::string line;
    char separator;
    int status;
    std::string name, value;
  };
  // One mebibyte, 1048576 characters, used on one side and on both sides of the separator.
  const std::string huge(1u << 20, 'n');
  // Rows with a NUL pass their length, since a plain literal would end there. "a:b" split at NUL
  // must answer -2: the string's hidden terminator is not part of the text. In ":::::" the first
  // colon splits, leaving an empty name and four colons as value. Bytes above 0x7f come through
  // unchanged.
  const std::vector<line_case> cases = {
      {"a : b : c", ':', 0, "a", "b : c"},
      {"\tSnap Volume Name :  ", ':', 0, "Snap Volume Name", ""},
      {"no separator here", ':', -2, "keep", "keep"},
      {"k=v=w", '=', 0, "k", "v=w"},
      {"k:v", '=', -2, "keep", "keep"},
      {"", ':', -2, "keep", "keep"},
      {":", ':', 0, "", ""},
      {":::::", ':', 0, "", "::::"},
      {std::string("a\0b:c\0d", 7), ':', 0, std::string("a\0b", 3), std::string("c\0d", 3)},
      {std::string("a:b", 3), '\0', -2, "keep", "keep"},
      {std::string("a\0b", 3), '\0', 0, "a", "b"},
      {" \t\r\n:\n\t ", ':', 0, "", ""},
      {huge + ":" + huge, ':', 0, huge, huge},
      {huge, ':', -2, "keep", "keep"},
      {"\xff\xfe:\x80", ':', 0, "\xff\xfe", "\x80"},
  };
  for (const line_case& c : cases) {
    // Only the first 40 characters go into the trace, so a failing huge row does not flood the
    // output.
    SCOPED_TRACE(c.line.substr(0, 40));
    // Starting from "keep" tells a value left alone (-2) from one set to the empty string (0).
    std::string name = "keep", value = "keep";
    EXPECT_EQ(moxfs_utils::get_name_value_pair(c.line, c.separator, name, value), c.status);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(value, c.value);
    if (c.separator == ':') {  // the form without a separator splits at ':'
      std::string n2 = "keep", v2 = "keep";
      EXPECT_EQ(moxfs_utils::get_name_value_pair(c.line, n2, v2), c.status);
      EXPECT_EQ(n2, c.name);
      EXPECT_EQ(v2, c.value);
    }
  }
}

// ---------------------------------------------------------------- registry

class Registry : public ::testing::Test {
 protected:
  // The registry path is set through static calls and so outlives the fixture; the old one is
  // saved here for TearDown to put back before other tests run.
  void SetUp() override {
    dir = make_temp_dir();
    saved = HostRegistry::path();
    HostRegistry::set_path(dir + "/registry.ini");
  }
  // The file goes first because rmdir removes only an empty directory. Removing it is harmless
  // when the test never wrote one.
  void TearDown() override {
    HostRegistry::set_path(saved);
    std::remove((dir + "/registry.ini").c_str());
    rmdir(dir.c_str());
  }
  void registry(const std::string& text) { write_file(dir + "/registry.ini", text); }

  std::string dir, saved;
};

TEST_F(Registry, KeySet) {
  registry("[EventManager]\ndEVLOGDIR = /srv/logs\n[Other]\nk = v\n");
  std::string value = "keep";
  EXPECT_EQ(moxfs_utils::get_reg_key("Other", "k", value), 0);
  EXPECT_EQ(value, "v");
  // Starts empty, so the expected directory can only have come from the registry file.
  std::string dir_found;
  moxfs_utils::get_log_dir(dir_found);
  EXPECT_EQ(dir_found, "/srv/logs");
}

struct registry_case {
  const char* name;
  const char* ini;  // null: no registry file at all
};

// Registry is already a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class RegistryFallback : public Registry, public ::testing::WithParamInterface<registry_case> {};

TEST_P(RegistryFallback, ValueUntouchedAndLogDirDefaults) {
  if (GetParam().ini) registry(GetParam().ini);
  std::string value = "keep";
  // An empty value counts as a missing key: the row "dEVLOGDIR =" also has to answer -1.
  EXPECT_EQ(moxfs_utils::get_reg_key("EventManager", "dEVLOGDIR", value), -1);
  EXPECT_EQ(value, "keep");
  // Unlike get_reg_key, get_log_dir has to overwrite what the caller passed, here with its
  // default.
  std::string dir_found = "keep";
  moxfs_utils::get_log_dir(dir_found);
  EXPECT_EQ(dir_found, "/var/log");
}

// The last argument turns each row's name into the test's suffix. gtest accepts only unique names
// of letters, digits and underscores there, which a new row has to respect.
INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryFallback,
    ::testing::Values(registry_case{"no_file", nullptr}, registry_case{"missing_key", "[EventManager]\nother = 1\n"},
                      registry_case{"missing_section", "[Elsewhere]\ndEVLOGDIR = /x\n"},
                      registry_case{"empty_value", "[EventManager]\ndEVLOGDIR =\n"}),
    [](const ::testing::TestParamInfo<registry_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- host names

TEST(HostNames, ResolveLocalhost) {
  // The answer has to be the IPv4 address, even where localhost also resolves to ::1.
  std::string address = "keep";
  EXPECT_EQ(moxfs_utils::resolve_hname("localhost", address), 0);
  EXPECT_EQ(address, "127.0.0.1");
}

// The top-level domain invalid is reserved and never resolves, so the lookup fails on a machine
// with network access too.
TEST(HostNames, ResolveBadNameLeavesAddress) {
  std::string address = "keep";
  EXPECT_EQ(moxfs_utils::resolve_hname("no-such-host.invalid", address), -1);
  EXPECT_EQ(address, "keep");
  EXPECT_EQ(moxfs_utils::resolve_hname("", address), -1);
  EXPECT_EQ(address, "keep");
}

TEST(HostNames, LocalHostName) {
  // gethostname need not terminate a name it cuts short; the zeroed buffer and the size less one
  // guarantee a final NUL.
  char expected[4096] = {};
  ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
  std::string name, address = "keep";
  // Whether a machine can resolve its own name depends on its setup, so both results pass, each
  // with its own rule for the address.
  int status = moxfs_utils::get_hname(name, address);
  EXPECT_EQ(name, expected);  // set even when the name does not resolve
  if (status == 0)
    EXPECT_FALSE(address.empty());
  else
    EXPECT_EQ(address, "keep");
}

// ---------------------------------------------------------------- commands

TEST(Command, OutputSplitIntoTrimmedLines) {
  // The old entry shows that the output replaces the list instead of being appended to it.
  std::list<std::string> lines{"stale"};
  std::string err;
  int status = moxfs_utils::execute_command({"printf", "a\r\n\n  \nb c  \n\nlast"}, lines, err, 0);
  EXPECT_EQ(status, 0);
  // Empty lines are dropped before trimming, lines of blanks are not: the newline pair after a
  // yields nothing, while the line of two blanks is trimmed to the one empty entry. The last line
  // counts without a newline.
  EXPECT_EQ(lines, (std::list<std::string>{"a", "", "b c", "last"}));
}

TEST(Command, FailureWithoutOutputLeavesLines) {
  std::list<std::string> lines{"stale"};
  std::string err;
  // The program runs and fails but prints nothing, so the old lines stay.
  EXPECT_NE(moxfs_utils::execute_command({"false"}, lines, err, 0), 0);
  EXPECT_EQ(lines, std::list<std::string>{"stale"});
  EXPECT_EQ(moxfs_utils::execute_command({"/nonexistent/program"}, lines, err, 0), -1);
  EXPECT_EQ(err, "cannot start /nonexistent/program: No such file or directory\n") << "the reason reaches the caller";
  // The vector type is spelled out because a bare pair of braces would fit the overload that takes
  // a command line as well.
  EXPECT_EQ(moxfs_utils::execute_command(std::vector<std::string>{}, lines, err, 0), -1);
  EXPECT_EQ(lines, std::list<std::string>{"stale"});
}

TEST(Command, FailureWithOutputStillFillsLines) {
  std::list<std::string> lines{"stale"};
  std::string err;
  // The exit status comes back as it is, and the two streams stay apart: standard output fills the
  // lines, standard error the message text.
  int status = moxfs_utils::execute_command({"sh", "-c", "echo partial; echo oops >&2; exit 3"}, lines, err, 10);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(lines, std::list<std::string>{"partial"});
  EXPECT_NE(err.find("oops"), std::string::npos);
}

TEST(Command, CommandLineSplitIntoWordsWithoutShell) {
  std::string dir = make_temp_dir();
  std::list<std::string> lines;
  std::string err;
  // Every word reaches printf as it stands: the quoted blank, the escaped
  // blank, ';', '$(...)', backquotes and '>' are not interpreted.
  std::string command = "printf \"%s|\\n\" \"a b\" c\\ d e;f $(touch " + dir + "/pwned) `touch " + dir +
                        "/pwned2` >" + dir + "/out '";
  // printf repeats its format for every operand, so each word comes back as one line ending in
  // '|'. Quotes and a backslash group blanks into "a b" and "c d", while the lone single quote at
  // the end is an ordinary character.
  EXPECT_EQ(moxfs_utils::execute_command(command, lines, err, 0), 0) << err;
  EXPECT_EQ(lines, (std::list<std::string>{"a b|", "c d|", "e;f|", "$(touch|", dir + "/pwned)|", "`touch|",
                                           dir + "/pwned2`|", ">" + dir + "/out|", "'|"}));
  EXPECT_FALSE(exists(dir + "/pwned"));
  EXPECT_FALSE(exists(dir + "/pwned2"));
  EXPECT_FALSE(exists(dir + "/out"));
  rmdir(dir.c_str());
}

TEST(Command, CommandLineThatCannotBeSplit) {
  std::list<std::string> lines{"stale"};
  for (const std::string& bad : moxfs_test::unsplittable_command_lines()) {
    // Fresh for each line, so a message left by the previous one cannot satisfy the check below.
    std::string err;
    EXPECT_EQ(moxfs_utils::execute_command(bad, lines, err, 0), -1) << bad;
    EXPECT_FALSE(err.empty()) << bad;
    EXPECT_EQ(lines, std::list<std::string>{"stale"});
  }
}

// ---------------------------------------------------------------- snapshots

// Puts a stand-in `gluster` first on PATH: it records its arguments
// (NUL-terminated) in <dir>/args, prints <dir>/answer and exits with the
// number in <dir>/status (0 when absent).
class SnapVolfile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    // The script finds its directory through $0, which holds the full path because PATH names the
    // directory absolutely. It records its arguments before anything else, so they can be read
    // even when it exits with a failure.
    write_file(dir + "/gluster",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "printf '%s\\0' \"$@\" > \"$d/args\"\n"
               "[ -f \"$d/answer\" ] && cat \"$d/answer\"\n"
               "[ -f \"$d/status\" ] && exit \"$(cat \"$d/status\")\"\n"
               "exit 0\n");
    // A file made by write_file has no execute permission, and the PATH search would pass over it.
    chmod((dir + "/gluster").c_str(), 0755);
    const char* path = getenv("PATH");
    saved_path = path ? path : "";
    // The old PATH stays behind the new directory, since the script itself needs dirname and cat.
    setenv("PATH", (dir + ":" + saved_path).c_str(), 1);
  }
  // The list covers what the script and the tests may create, pwned included, so that a failed
  // test still leaves an empty directory for rmdir.
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    for (const char* f : {"gluster", "args", "answer", "status", "pwned"}) std::remove((dir + "/" + f).c_str());
    rmdir(dir.c_str());
  }
  // The status file is written only for a failure. A later call with 0 does not remove an earlier
  // one, so call this once per test.
  void answer(const std::string& text, int status = 0) {
    write_file(dir + "/answer", text);
    if (status) write_file(dir + "/status", std::to_string(status));
  }
  // Splitting at NUL keeps arguments with newlines whole and empty ones visible: "snap", "info"
  // and an empty name, each followed by a NUL, give three entries. A tail without its NUL is
  // dropped.
  std::vector<std::string> arguments() {
    std::vector<std::string> args;
    std::string all = read_file(dir + "/args");
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\0', at);
      if (end == std::string::npos) break;
      args.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

  std::string dir, saved_path;
};

// Carries the traps for the reader: carriage returns, leading tabs, values with colons of their
// own, "Snap Volumes:" with no value, and a second volume name that must not win.
const char* const snap_info_answer =
    "Snapshot                  : s1\r\n"
    "Snap UUID                 : 6a1c0d4e-0000-4000-8000-000000000001\r\n"
    "Created                   : 2024-05-01 10:00:00\r\n"
    "Snap Volumes:\r\n"
    "\r\n"
    "\tSnap Volume Name : 3f2a\r\n"
    "\tOrigin Volume name        : vol\r\n"
    "\tSnap Volume Name : second\r\n";

TEST_F(SnapVolfile, BuildsPathFromFirstSnapVolumeName) {
  answer(snap_info_answer);
  std::string volfile;
  EXPECT_EQ(moxfs_utils::get_snap_volfile("s1", volfile), 0);
  EXPECT_EQ(volfile, "/var/lib/glusterd/snaps/s1/3f2a/trusted-3f2a.tcp-fuse.vol");
  EXPECT_EQ(arguments(), (std::vector<std::string>{"snap", "info", "s1"}));
}

TEST_F(SnapVolfile, EmptyVolumeNameAccepted) {
  answer("Snap Volume Name:\n");
  std::string volfile;
  EXPECT_EQ(moxfs_utils::get_snap_volfile("s1", volfile), 0);
  // The volume name appears twice in the path, as directory and inside the file name; when empty
  // it leaves a double slash and "trusted-.".
  EXPECT_EQ(volfile, "/var/lib/glusterd/snaps/s1//trusted-.tcp-fuse.vol");
}

TEST_F(SnapVolfile, NoVolumeNameLine) {
  // The name is compared whole, so "Snap Volume Names" is no match, and a line without a separator
  // is passed over.
  answer("Snapshot : s1\nno separator\nSnap Volume Names : x\n");
  std::string volfile = "keep";
  EXPECT_EQ(moxfs_utils::get_snap_volfile("s1", volfile), -1);
  EXPECT_EQ(volfile, "keep");
}

TEST_F(SnapVolfile, FailingToolGivesItsStatus) {
  answer("", 2);
  std::string volfile = "keep";
  EXPECT_EQ(moxfs_utils::get_snap_volfile("s1", volfile), 2);
  EXPECT_EQ(volfile, "keep");
}

TEST_F(SnapVolfile, FailingToolWithOutputStops) {
  // The output holds a usable volume name, yet the failure status decides and nothing is built
  // from it.
  answer(snap_info_answer, 1);
  std::string volfile = "keep";
  EXPECT_EQ(moxfs_utils::get_snap_volfile("s1", volfile), 1);
  EXPECT_EQ(volfile, "keep");
}

TEST_F(SnapVolfile, MissingToolFails) {
  std::remove((dir + "/gluster").c_str());
  setenv("PATH", dir.c_str(), 1);  // no real gluster either
  std::string volfile = "keep";
  EXPECT_NE(moxfs_utils::get_snap_volfile("s1", volfile), 0);
  EXPECT_EQ(volfile, "keep");
}

TEST_F(SnapVolfile, HostileNamesArriveAsOneUntouchedArgument) {
  answer("Snap Volume Name : v\n");
  const std::string pwned = dir + "/pwned";
  const std::vector<std::string> names = {"my snap",
                                          "it's \"quoted\"",
                                          "x; touch " + pwned,
                                          "$(touch " + pwned + ")",
                                          "`touch " + pwned + "`",
                                          "a && touch " + pwned + " || b",
                                          "> " + pwned,
                                          "-rf",
                                          "--remote-host=elsewhere",
                                          "--",
                                          "",
                                          "tab\there",
                                          "new\nline",
                                          "*",
                                          "\\",
                                          "$HOME"};
  for (const std::string& name : names) {
    // Without this, the record of the previous name could pass for this one if the script did not
    // run.
    std::remove((dir + "/args").c_str());
    std::string volfile;
    EXPECT_EQ(moxfs_utils::get_snap_volfile(name, volfile), 0) << name;
    // A leading '-' would make the real tool read the name as its option.
    if (!name.empty() && name[0] == '-')
      EXPECT_EQ(arguments(), (std::vector<std::string>{"snap", "info", "--", name})) << name;
    else
      EXPECT_EQ(arguments(), (std::vector<std::string>{"snap", "info", name})) << name;
    // The snapshot name enters the path unchanged, whatever characters it holds.
    EXPECT_EQ(volfile, "/var/lib/glusterd/snaps/" + name + "/v/trusted-v.tcp-fuse.vol");
    EXPECT_FALSE(exists(pwned)) << name;
  }
}

}  // namespace

namespace {

// The installed gluster tool reads a "--" word anywhere as its own option and
// honours "--" as the end of its options; get_snap_volfile relies on both.
TEST(GlusterTool, DoubleDashEndsItsOptions) {
  std::list<std::string> lines;
  std::string err;
  // command is a shell builtin, so this one lookup has to go through sh.
  if (moxfs_utils::execute_command({"sh", "-c", "command -v gluster"}, lines, err, 0) != 0)
    GTEST_SKIP() << "no gluster tool on this machine";
  const std::string option = "--log-level=NOT-A-LEVEL";
  // The tool prints its complaint about an option on standard output.
  auto complains = [&](const std::vector<std::string>& argv) {
    std::list<std::string> out;
    std::string error_output;
    // The status is ignored because the tool may fail for other reasons, such as an unknown
    // snapshot; only the complaint about the option counts.
    moxfs_utils::execute_command(argv, out, error_output, 0, 60);
    for (const std::string& line : out)
      if (line.find("unrecognized option") != std::string::npos) return true;
    return error_output.find("unrecognized option") != std::string::npos;
  };
  // The two calls differ only in the "--" word, so a different answer can only come from it.
  EXPECT_TRUE(complains({"gluster", "--mode=script", "--log-file=/dev/null", "snap", "info", option}));
  EXPECT_FALSE(complains({"gluster", "--mode=script", "--log-file=/dev/null", "snap", "info", "--", option}));
}

}  // namespace
