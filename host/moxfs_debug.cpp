/*
 * Filters printf-style debug and error messages by level and passes those that remain to the
 * HostLog base as one line each. The registry's level is cached when an object is constructed or
 * assigned to, while the host's chosen level is asked for on every message and overrides the
 * cached one. The overloads differ only in which of function, number and id they supply; absent
 * ones go down as null or 0.
 */
#include "moxfs_debug.h"

#include <cstdarg>
#include <string>

#include "moxfs_log.h"

namespace moxfs {
namespace moxfs_debug {

namespace {
// Values of the host's calling convention (see HostLog).
constexpr uint32_t log_mask = 345346560u;
constexpr int host_category = -1;

// The host's scale (moxfs_log.h): debug level 0 is info, 1 debug, 2 and
// more trace; error messages are error.
constexpr int error_severity = static_cast<int>(log_level::error);
int severity_of(int level) {
  return static_cast<int>(level <= 0 ? log_level::info : level == 1 ? log_level::debug : log_level::trace);
}

// Whether a debug message of `level` is written: by the host's chosen
// level when it chose one, by the registry's debug level otherwise.
inline bool wanted(int level, int32_t registry_level) {
  // The two scales run in opposite directions: a higher debug level is more detailed but maps to a
  // lower severity. With no chosen level and a registry level of 1, levels 0 and 1 are written and
  // 2 is dropped.
  const int chosen = HostLog::chosen_level();
  return chosen >= 0 ? severity_of(level) >= chosen : level <= registry_level;
}

inline bool error_wanted() {
  // The registry's level is not consulted, so errors are written even at debug level 0; only a
  // chosen level above error silences them.
  const int chosen = HostLog::chosen_level();
  return chosen < 0 || error_severity >= chosen;
}
}  // namespace

// The base is constructed before log_file, so it starts with null and receives the record in
// init().
moxfs_debug::moxfs_debug() : HostLog(nullptr), log_file(), debug_level(0) { init(); }

// Nothing is taken from the source: the copy has its own record and reads the configured level
// afresh.
moxfs_debug::moxfs_debug(const moxfs_debug& /*other*/) : HostLog(nullptr), log_file(), debug_level(0) { init(); }

moxfs_debug& moxfs_debug::operator=(const moxfs_debug& /*other*/) {
  init();
  return *this;
}

moxfs_debug::~moxfs_debug() = default;

void moxfs_debug::init() {
  // Must come before getDebugLevel(), which returns 0 until the level has been read.
  initialize(log_file, log_mask, uint64_t{0}, false, std::string(""));
  setLogFileSize(10);
  setMaxVersion(10);
  debug_level = getDebugLevel();
}

// Each form ends in one call of handleMsgEventDebug_NEW with its own
// argument list.
#define MOXFS_WRITE(severity, function, number, id, format)                                           \
  do {                                                                                                \
    va_list args;                                                                                     \
    va_start(args, format);                                                                           \
    handleMsgEventDebug_NEW(severity, function, static_cast<uint32_t>(number), host_category,    \
                            static_cast<uint64_t>(id), nullptr, format, args);                        \
    va_end(args);                                                                                     \
  } while (0)

void moxfs_debug::debug(int level, const char* format, ...) {
  // Checked before the arguments are touched, so a dropped message is never formatted.
  if (!wanted(level, debug_level)) return;
  MOXFS_WRITE(severity_of(level), nullptr, 0, 0, format);
}

void moxfs_debug::debug(int level, unsigned long id, const char* format, ...) {
  if (!wanted(level, debug_level)) return;
  MOXFS_WRITE(severity_of(level), nullptr, 0, id, format);
}

// Here the number precedes the level. It is cast to unsigned, so -1 is passed on as 4294967295,
// and 0 leaves it out of the line.
void moxfs_debug::debug(int number, int level, unsigned long id, const char* format, ...) {
  if (!wanted(level, debug_level)) return;
  MOXFS_WRITE(severity_of(level), nullptr, number, id, format);
}

void moxfs_debug::debug(const char* function, int level, const char* format, ...) {
  if (!wanted(level, debug_level)) return;
  MOXFS_WRITE(severity_of(level), function, 0, 0, format);
}

void moxfs_debug::debug(const char* function, int level, unsigned long id, const char* format, ...) {
  if (!wanted(level, debug_level)) return;
  MOXFS_WRITE(severity_of(level), function, 0, id, format);
}

void moxfs_debug::debug(const char* function, int number, int level, unsigned long id, const char* format, ...) {
  if (!wanted(level, debug_level)) return;
  MOXFS_WRITE(severity_of(level), function, number, id, format);
}

void moxfs_debug::error(const char* function, const char* format, ...) {
  if (!error_wanted()) return;
  MOXFS_WRITE(error_severity, function, 0, 0, format);
}

void moxfs_debug::error(const char* function, unsigned long id, const char* format, ...) {
  if (!error_wanted()) return;
  MOXFS_WRITE(error_severity, function, 0, id, format);
}

void moxfs_debug::error(const char* function, int number, unsigned long id, const char* format, ...) {
  if (!error_wanted()) return;
  MOXFS_WRITE(error_severity, function, number, id, format);
}

#undef MOXFS_WRITE

}  // namespace moxfs_debug
}  // namespace moxfs
