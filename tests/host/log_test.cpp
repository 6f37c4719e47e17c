// The shared debug log and the logging facade: what reaches the file, level
// filtering, the nine message forms, buffering and concurrent writers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostLog.h"
#include "moxfs_debug.h"
#include "test_env.h"

using moxfs::moxfs_debug::moxfs_debug;
using moxfs_test::scratch_registry;

namespace {

// The newline is dropped from each line and ends it, so "a\nb\n" gives two lines, not three, and
// an empty text gives none. The tests count messages this way.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Logs through a va_list the way moxfs_debug does, for calls straight into
// HostLog.
void host_write(HostLog& log, const char* function, uint32_t number, uint64_t id, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// The attribute on the declaration has the compiler check the arguments against the format
// (parameter 5, arguments from 6), as it does for printf. The level is passed as -1 and the
// function may be null. Number 0 adds no "number=" to the line.
void host_write(HostLog& log, const char* function, uint32_t number, uint64_t id, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log.handleMsgEventDebug_NEW(-1, function, number, -1, id, nullptr, format, args);
  va_end(args);
}

// Splits "YYYY-MM-DD HH:MM:SS.ffffff [thread] rest" and checks the shape of
// the time and the thread; false when the line has another shape.
bool split_line(const std::string& line, std::string* rest) {
  // In the shape, 'd' stands for any digit and every other character for itself. It covers the 28
  // characters up to and including the bracket; the thread number after it has no fixed width.
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd [";
  // Without this check a short line would be indexed past its end in the loop below.
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char
    // above 127 can be.
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  size_t i = shape.size();
  const size_t digits = i;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
  // At least one digit is required, so "[] " is rejected. When the digits run to the end of the
  // line, i equals the size, which compare accepts as a start and reports as a mismatch. On
  // failure *rest keeps its old value.
  if (i == digits || line.compare(i, 2, "] ") != 0) return false;
  *rest = line.substr(i + 2);
  return true;
}

}  // namespace

TEST(HostLog, FileIsNamedAfterLogDirAndPid) {
  scratch_registry reg(0);
  EXPECT_EQ(HostLog::log_file_path(), reg.dir() + "/moxfs." + std::to_string(::getpid()) + ".log");
  // An empty directory setting counts as no setting. Only the path is computed here and nothing is
  // logged, so the test does not write to /var/log.
  reg.set("EventManager", "dEVLOGDIR", "");
  EXPECT_EQ(HostLog::log_file_path(), "/var/log/moxfs." + std::to_string(::getpid()) + ".log");
}

TEST(HostLog, LineCarriesTimeThreadFunctionIdAndText) {
  scratch_registry reg(0);
  moxfs_debug log;
  log.error("gfapi_iopx::open", 42ul, "cannot open %s: %d", "/a/b", 5);
  const auto lines = lines_of(scratch_registry::log_text());
  ASSERT_EQ(lines.size(), 1u);
  std::string rest;
  // ASSERT and not EXPECT, because rest is filled only when the line has the right shape.
  ASSERT_TRUE(split_line(lines[0], &rest)) << lines[0];
  EXPECT_EQ(rest, "gfapi_iopx::open id=42 cannot open /a/b: 5");
}

// The stamp is the local time at which the line was written, to the
// microsecond, and follows the clock from one second to the next.
TEST(HostLog, StampIsTheLocalTimeOfEachLine) {
  using clock = std::chrono::system_clock;
  using std::chrono::microseconds;
  scratch_registry reg(0);
  moxfs_debug log;
  std::vector<std::pair<clock::time_point, clock::time_point>> written;  // before and after each line
  for (int i = 0; i < 4; ++i) {  // 4 lines 450 ms apart: at least two different seconds
    // The stamp has whole microseconds, so the lower bound is cut to them too. A line written at
    // .1234567 s is stamped .123456; an unrounded bound of .1234565 would lie after that stamp and
    // fail a correct line.
    const auto before = std::chrono::floor<microseconds>(clock::now());
    log.error("t::stamp", "line %d", i);
    written.emplace_back(before, clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
  }
  const auto lines = lines_of(scratch_registry::log_text());
  ASSERT_EQ(lines.size(), written.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string rest;
    ASSERT_TRUE(split_line(lines[i], &rest)) << lines[i];
    std::tm local{};
    // strptime reads up to the seconds and returns a pointer to what follows, which must be the
    // point before the microseconds.
    const char* fraction = ::strptime(lines[i].c_str(), "%Y-%m-%d %H:%M:%S", &local);
    ASSERT_TRUE(fraction && *fraction == '.') << lines[i];
    // -1 makes mktime work out whether summer time applies. The 0 left by the initialiser would
    // declare standard time and could move the stamp by an hour.
    local.tm_isdst = -1;
    // Exactly six digits are taken, so they count microseconds directly: ".000450" gives 450. stol
    // reads base 10 by default, so leading zeros do not make the number octal.
    const auto stamp = clock::from_time_t(std::mktime(&local)) + microseconds(std::stol(std::string(fraction + 1, 6)));
    const auto us = [](clock::time_point t) {  // readable in a failure message
      return std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count();
    };
    EXPECT_LE(us(written[i].first), us(stamp)) << lines[i];
    EXPECT_GE(us(written[i].second), us(stamp)) << lines[i];
  }
}

TEST(HostLog, DebugLevelFromRegistry) {
  struct level_case {
    const char* text;
    int level;
  };
  // The text must be an integer as a whole, apart from blanks around it: "3x" gives 0, not 3, and
  // a number too large for an int gives 0 instead of a truncated value.
  const level_case cases[] = {{"0", 0},   {"1", 1},   {"-1", -1},  {"7", 7},          {"abc", 0},
                              {"3x", 0},  {"", 0},    {" 2 ", 2},  {"99999999999", 0}};
  scratch_registry reg(0);
  for (const auto& c : cases) {
    reg.set("EventManager", "dEVDEBUGLEVEL", c.text);
    // The logger is made inside the loop because it reads the level when it is constructed; one
    // made before the loop would keep the level it found then.
    moxfs_debug log;
    EXPECT_EQ(log.debug_level, c.level) << "value \"" << c.text << "\"";
  }
  reg.erase("EventManager", "dEVDEBUGLEVEL");
  EXPECT_EQ(moxfs_debug().debug_level, 0);
}

TEST(HostLog, HostLogLevelIsZeroBeforeInitialize) {
  scratch_registry reg(5);
  HostLog log;
  // The registry already says 5, but this object takes the level over only in initialize().
  EXPECT_EQ(log.getDebugLevel(), 0);
  HostLogFile file;
  EXPECT_EQ(log.initialize(file, 345346560u, 0, false, ""), 0);
  EXPECT_EQ(log.getDebugLevel(), 5);
}

// Every form, with the function, number and id it must hand on and whether
// it writes at configured level 0.
TEST(MoxfsDebug, EachFormPassesItsFields) {
  struct form_case {
    const char* name;
    std::function<void(moxfs_debug&)> call;
    bool written;
    const char* prefix;  // what precedes the text on the line
  };
  // The literal types choose the overload: 77ul is an id, a plain int a level or number. Where
  // both number and level are passed, one is 0 and the other is not, so testing the wrong one
  // shows: debug(9, 0, 78ul) must be written although 9 is above the configured 0, and debug(0, 1,
  // 78ul) must not. An id of -1 must appear as -1, not as a huge unsigned number.
  const form_case cases[] = {
      {"debug(level)", [](moxfs_debug& l) { l.debug(0, "m%d", 1); }, true, "] - id=0 m1"},
      {"debug(level) too high", [](moxfs_debug& l) { l.debug(1, "m%d", 2); }, false, "m2"},
      {"debug(level,id)", [](moxfs_debug& l) { l.debug(0, 77ul, "m%d", 3); }, true, "] - id=77 m3"},
      {"debug(level,id) too high", [](moxfs_debug& l) { l.debug(1, 77ul, "m%d", 4); }, false, "m4"},
      {"debug(number,level,id)", [](moxfs_debug& l) { l.debug(9, 0, 78ul, "m%d", 5); }, true,
       "] - id=78 number=9 m5"},
      {"debug(number,level,id) tests the second integer", [](moxfs_debug& l) { l.debug(0, 1, 78ul, "m%d", 6); },
       false, "m6"},
      {"debug(function,level)", [](moxfs_debug& l) { l.debug("a::f", 0, "m%d", 7); }, true, "] a::f id=0 m7"},
      {"debug(function,level) too high", [](moxfs_debug& l) { l.debug("a::f", 1, "m%d", 8); }, false, "m8"},
      {"debug(function,level,id)", [](moxfs_debug& l) { l.debug("a::g", 0, 5ul, "m%d", 9); }, true,
       "] a::g id=5 m9"},
      {"debug(function,number,level,id)", [](moxfs_debug& l) { l.debug("a::h", 3, 0, 6ul, "m%d", 10); }, true,
       "] a::h id=6 number=3 m10"},
      {"debug(function,number,level,id) tests the level",
       [](moxfs_debug& l) { l.debug("a::h", 0, 1, 6ul, "m%d", 11); }, false, "m11"},
      {"error(function)", [](moxfs_debug& l) { l.error("b::e", "m%d", 12); }, true, "] b::e id=0 m12"},
      {"error(function,id) with id -1", [](moxfs_debug& l) { l.error("b::e", -1, "m%d", 13); }, true,
       "] b::e id=-1 m13"},
      {"error(function,number,id)", [](moxfs_debug& l) { l.error("b::e", 4, 1ul, "m%d", 14); }, true,
       "] b::e id=1 number=4 m14"},
      {"error without function", [](moxfs_debug& l) { l.error(nullptr, "m%d", 15); }, true, "] - id=0 m15"},
  };
  for (const auto& c : cases) {
    // A registry for each case gives each an empty log, so the line count below concerns this call
    // alone. The logger comes after it, since it reads the level from it.
    scratch_registry reg(0);
    moxfs_debug log;
    c.call(log);
    const std::string text = scratch_registry::log_text();
    if (c.written) {
      EXPECT_EQ(lines_of(text).size(), 1u) << c.name << ": " << text;
      // The added newline ties the match to the end of the line; otherwise "m1" would also be
      // found in "m12". A filtered form is checked for an empty log instead, and its prefix is not
      // compared.
      EXPECT_TRUE(contains(text, std::string(c.prefix) + "\n")) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, "") << c.name;
    }
  }
}

TEST(MoxfsDebug, NullFunctionReachesHostLogAsNull) {
  // An empty function name is written as it is, only null becomes "-".
  scratch_registry reg(0);
  HostLog log;
  // The two ids tell the lines apart. This HostLog is never initialized, and messages must reach
  // the file all the same.
  host_write(log, nullptr, 0, 1, "null");
  host_write(log, "", 0, 2, "empty");
  const std::string text = scratch_registry::log_text();
  EXPECT_TRUE(contains(text, "] - id=1 null\n")) << text;
  // Two blanks, because the empty name still has its separators on both sides.
  EXPECT_TRUE(contains(text, "]  id=2 empty\n")) << text;
}

TEST(MoxfsDebug, LevelZeroWrittenAtLevelZeroAndAbove) {
  for (int configured : {0, 1, 5}) {
    scratch_registry reg(configured);
    moxfs_debug log;
    log.debug("t::f", 0, "zero");
    log.debug("t::f", 1, "one");
    const std::string text = scratch_registry::log_text();
    EXPECT_TRUE(contains(text, "zero")) << configured;
    // A message is written when its level is not above the configured one: level 1 is dropped at 0
    // and written at 1 and 5.
    EXPECT_EQ(contains(text, "one"), configured >= 1) << configured;
  }
}

TEST(MoxfsDebug, ErrorWrittenWhenLevelNegative) {
  scratch_registry reg(-1);
  moxfs_debug log;
  // If the negative value were not read as such, the expectations below would fail for a
  // misleading reason, so the test stops here.
  ASSERT_EQ(log.debug_level, -1);
  // The same comparison holds below zero: 0 is above -1 and is dropped, while -1 equals the
  // configured level and is written. Errors are written regardless.
  log.debug("t::f", 0, "debug zero");
  log.debug("t::f", -1, "debug minus one");
  log.error("t::f", "an error");
  const std::string text = scratch_registry::log_text();
  EXPECT_FALSE(contains(text, "debug zero"));
  EXPECT_TRUE(contains(text, "debug minus one"));
  EXPECT_TRUE(contains(text, "an error"));
}

TEST(MoxfsDebug, CopyAndAssignmentReadTheLevelAnew) {
  scratch_registry reg(0);
  moxfs_debug source;
  reg.set_debug_level(3);
  // Each step sets a different level, so the result shows where it came from: the copy has the
  // registry's 3, not the source's 0.
  moxfs_debug copy(source);
  EXPECT_EQ(source.debug_level, 0);
  EXPECT_EQ(copy.debug_level, 3);

  reg.set_debug_level(2);
  moxfs_debug target;
  reg.set_debug_level(-4);
  // Assignment takes neither copy's 3 nor the 2 target had, but the registry's current -4. The
  // object on the right stays as it was.
  target = copy;
  EXPECT_EQ(target.debug_level, -4);
  EXPECT_EQ(copy.debug_level, 3);
}

TEST(MoxfsDebug, LongMessageWrittenWhole) {
  scratch_registry reg(0);
  moxfs_debug log;
  const std::string big(200000, 'x');
  // The "|7>" after the long string shows that the end was not cut off and that the argument
  // following it was still read correctly.
  log.error("t::long", "<%s|%d>", big.c_str(), 7);
  const auto lines = lines_of(scratch_registry::log_text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "t::long id=0 <" + big + "|7>"));
}

TEST(MoxfsDebug, MessageIsAlwaysOneLine) {
  scratch_registry reg(0);
  moxfs_debug log;
  log.error("t::nl", "first\nsecond\n");
  log.error("t::nl", "third");
  const auto lines = lines_of(scratch_registry::log_text());
  // Newlines passed through unchanged would give four lines here: "first", "second", an empty one
  // and "third".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(contains(lines[0], "t::nl id=0 first second")) << lines[0];
  EXPECT_TRUE(contains(lines[1], "t::nl id=0 third")) << lines[1];
}

// Lines stay in the buffer until flush(), or until a message comes more than
// a second after the last flush, which pushes out everything before it.
TEST(HostLog, LinesWaitForFlushOrASecond) {
  scratch_registry reg(0);
  moxfs_debug log;
  const auto file_text = [] {  // the file as it is, without flushing
    std::ifstream in(HostLog::log_file_path());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  log.error("t::buffered", "first");
  EXPECT_EQ(file_text(), "");
  // Longer than the one second after which a new message causes a flush, with some margin.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  log.error("t::buffered", "second");
  EXPECT_TRUE(contains(file_text(), "t::buffered id=0 first"));
  EXPECT_TRUE(contains(file_text(), "t::buffered id=0 second"));
  log.error("t::buffered", "third");  // just flushed: this one waits
  EXPECT_FALSE(contains(file_text(), "t::buffered id=0 third"));
  HostLog::flush();
  EXPECT_TRUE(contains(file_text(), "t::buffered id=0 third"));
}

TEST(HostLog, LongFunctionNamesAndMessagesAreWrittenWhole) {
  scratch_registry reg(0);
  moxfs_debug log;
  const std::string function(2000, 'f');
  const std::string text(5000, 'm');
  log.error(function.c_str(), 7ul, "%s|%d", text.c_str(), 99);
  // An empty message still gives a line, ending in the blank after the id.
  log.error("t::short", "%s", "");
  const auto lines = lines_of(scratch_registry::log_text());
  ASSERT_EQ(lines.size(), 2u);
  std::string rest;
  ASSERT_TRUE(split_line(lines[0], &rest));
  EXPECT_EQ(rest, function + " id=7 " + text + "|99");
  ASSERT_TRUE(split_line(lines[1], &rest));
  EXPECT_EQ(rest, "t::short id=0 ");
}

TEST(HostLog, UnopenableDirectoryDropsMessagesUntilFixed) {
  scratch_registry reg(0);
  // A path below a plain file can be neither created nor opened, whatever the user's rights, so
  // this also works when the tests run as root.
  const std::string blocker = reg.dir() + "/plain-file";
  std::ofstream(blocker) << "x";
  reg.set("EventManager", "dEVLOGDIR", blocker + "/sub");
  moxfs_debug log;
  log.error("t::lost", "dropped");  // must neither throw nor crash
  EXPECT_EQ(scratch_registry::log_text(), "");

  // The same logger object must recover: the directory is looked up again after a failure, and a
  // new message reaches the new place.
  reg.set("EventManager", "dEVLOGDIR", reg.dir());
  log.error("t::found", "written");
  EXPECT_TRUE(contains(scratch_registry::log_text(), "t::found id=0 written"));
}

TEST(HostLog, RollsOverAtTenMiB) {
  scratch_registry reg(0);
  moxfs_debug log;
  const std::string chunk(64 * 1024, 'r');
  for (int i = 0; i < 170; ++i) log.error("t::roll", "%d %s", i, chunk.c_str());  // ~10.6 MiB
  HostLog::flush();
  const std::string base = reg.dir() + "/moxfs." + std::to_string(::getpid());
  ASSERT_TRUE(std::filesystem::exists(base + ".1.log"));
  // Each line is a little longer than 65536 bytes, and 160 of them would pass 10485760, so at most
  // 159 whole lines fit below the limit. The roll must therefore happen before the line that would
  // cross it, and the last one, 169, comes after it.
  EXPECT_LE(std::filesystem::file_size(base + ".1.log"), 10u * 1024 * 1024);
  EXPECT_TRUE(contains(scratch_registry::log_text(), "t::roll id=0 169 "));
}

TEST(HostLog, ConcurrentWritersGiveWholeLines) {
  scratch_registry reg(0);
  moxfs_debug shared;  // one logger used from every thread, as the library does
  constexpr int threads = 4;
  constexpr int per_thread = 2000;
  const std::string payload(300, 'p');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest may go by
    // reference, as it outlives the joins below.
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) shared.error("t::worker", static_cast<unsigned long>(t), "%d %s end", i, payload.c_str());
    });
  }
  for (auto& w : workers) w.join();

  // One mark for each thread and message number. With exactly 8000 lines and no pair marked twice,
  // none can be missing.
  std::vector<std::vector<bool>> seen(threads, std::vector<bool>(per_thread, false));
  const auto lines = lines_of(scratch_registry::log_text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
  for (const auto& line : lines) {
    std::string rest;
    ASSERT_TRUE(split_line(line, &rest)) << line;
    int t = -1, i = -1, used = 0;
    // %n stores how many characters were read and is not counted in the result, hence 2. The blank
    // before it skips the separator, so used is where the payload starts.
    ASSERT_EQ(std::sscanf(rest.c_str(), "t::worker id=%d %d %n", &t, &i, &used), 2) << line;
    ASSERT_EQ(rest.substr(static_cast<size_t>(used)), payload + " end") << line;
    // These bounds must hold before t and i index seen.
    ASSERT_GE(t, 0);
    ASSERT_GE(i, 0);
    ASSERT_LT(t, threads);
    ASSERT_LT(i, per_thread);
    EXPECT_FALSE(seen[t][i]) << line;
    seen[t][i] = true;
  }
}

TEST(TestEnv, SharedScratchRegistryIsIdempotent) {
  auto& first = moxfs_test::use_scratch_registry(2);
  auto& second = moxfs_test::use_scratch_registry(7);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.log_dir(), first.dir());
  // Set explicitly, so that the level checked below does not depend on which of the calls, or
  // which earlier test, came first.
  first.set_debug_level(2);
  EXPECT_EQ(HostRegistry::path(), first.ini_path());
  EXPECT_EQ(moxfs_debug().debug_level, 2);
}

TEST(TestEnv, LocalScratchRegistryNeverFallsBackToSystemFiles) {
  // Once a local scratch registry is gone, the registry is the shared
  // scratch one, never /etc (so the log never goes to /var/log).
  HostRegistry::set_path(HostRegistry::default_path);
  { scratch_registry local(0); }
  // The braces above destroy the local registry at once, so this sees the path its destructor
  // left.
  EXPECT_EQ(HostRegistry::path(), moxfs_test::use_scratch_registry().ini_path());

  // A local one made on top of another file gives that file back.
  const std::string shared = HostRegistry::path();
  { scratch_registry local(0); }
  EXPECT_EQ(HostRegistry::path(), shared);
}
