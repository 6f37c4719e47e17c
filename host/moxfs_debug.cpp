#include "moxfs_debug.h"

#include <cstdarg>
#include <string>

namespace moxfs {
namespace moxfs_debug {

namespace {
// Values of the host's calling convention (see HostLog).
constexpr uint32_t log_mask = 345346560u;
constexpr int host_severity = -1;
constexpr int host_category = -1;
}  // namespace

moxfs_debug::moxfs_debug() : HostLog(nullptr), log_file(), debug_level(0) { init(); }

moxfs_debug::moxfs_debug(const moxfs_debug& /*other*/) : HostLog(nullptr), log_file(), debug_level(0) { init(); }

moxfs_debug& moxfs_debug::operator=(const moxfs_debug& /*other*/) {
  init();
  return *this;
}

moxfs_debug::~moxfs_debug() = default;

void moxfs_debug::init() {
  initialize(log_file, log_mask, uint64_t{0}, false, std::string(""));
  setLogFileSize(10);
  setMaxVersion(10);
  debug_level = getDebugLevel();
}

// Each form ends in one call of handleMsgEventDebug_NEW with its own
// argument list.
#define MOXFS_WRITE(function, number, id, format)                                                     \
  do {                                                                                                \
    va_list args;                                                                                     \
    va_start(args, format);                                                                           \
    handleMsgEventDebug_NEW(host_severity, function, static_cast<uint32_t>(number), host_category,    \
                            static_cast<uint64_t>(id), nullptr, format, args);                        \
    va_end(args);                                                                                     \
  } while (0)

void moxfs_debug::debug(int level, const char* format, ...) {
  if (level > debug_level) return;
  MOXFS_WRITE(nullptr, 0, 0, format);
}

void moxfs_debug::debug(int level, unsigned long id, const char* format, ...) {
  if (level > debug_level) return;
  MOXFS_WRITE(nullptr, 0, id, format);
}

void moxfs_debug::debug(int number, int level, unsigned long id, const char* format, ...) {
  if (level > debug_level) return;
  MOXFS_WRITE(nullptr, number, id, format);
}

void moxfs_debug::debug(const char* function, int level, const char* format, ...) {
  if (level > debug_level) return;
  MOXFS_WRITE(function, 0, 0, format);
}

void moxfs_debug::debug(const char* function, int level, unsigned long id, const char* format, ...) {
  if (level > debug_level) return;
  MOXFS_WRITE(function, 0, id, format);
}

void moxfs_debug::debug(const char* function, int number, int level, unsigned long id, const char* format, ...) {
  if (level > debug_level) return;
  MOXFS_WRITE(function, number, id, format);
}

void moxfs_debug::error(const char* function, const char* format, ...) { MOXFS_WRITE(function, 0, 0, format); }

void moxfs_debug::error(const char* function, unsigned long id, const char* format, ...) {
  MOXFS_WRITE(function, 0, id, format);
}

void moxfs_debug::error(const char* function, int number, unsigned long id, const char* format, ...) {
  MOXFS_WRITE(function, number, id, format);
}

#undef MOXFS_WRITE

}  // namespace moxfs_debug
}  // namespace moxfs
