// The library's logging facade over the host's debug log.
//
// A logger reads the configured debug level once, when it is constructed or
// copy-assigned. `debug` forms write only when their level is at most that
// level (signed comparison); `error` forms always write. Every form hands
// its printf-style arguments to HostLog as one argument list. Forms without a
// function name pass null, forms without a number or id pass 0.
//
// No lock is taken here: one logger may be used from many threads at once,
// HostLog serialises the writing.
#ifndef MOXFS_HOST_MOXFS_DEBUG_H
#define MOXFS_HOST_MOXFS_DEBUG_H

#include <cstdint>

#include "HostLog.h"

#define MOXFS_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace moxfs {
namespace moxfs_debug {

class moxfs_debug : public HostLog {
 public:
  moxfs_debug();
  // A copy is a fresh logger: nothing is taken from `other`, the level is
  // read anew.
  moxfs_debug(const moxfs_debug& other);
  // Reads the level anew; nothing is taken from `other`.
  moxfs_debug& operator=(const moxfs_debug& other);
  ~moxfs_debug();

  // Initialises the host log (fixed settings: 10 MiB per file, 10 files
  // kept) and stores the configured level in debug_level.
  void init();

  // Argument positions in the attributes count the implicit `this` as 1.
  void debug(int level, const char* format, ...) MOXFS_PRINTF_FORMAT(3, 4);
  void debug(int level, unsigned long id, const char* format, ...) MOXFS_PRINTF_FORMAT(4, 5);
  void debug(int number, int level, unsigned long id, const char* format, ...) MOXFS_PRINTF_FORMAT(5, 6);
  void debug(const char* function, int level, const char* format, ...) MOXFS_PRINTF_FORMAT(4, 5);
  void debug(const char* function, int level, unsigned long id, const char* format, ...) MOXFS_PRINTF_FORMAT(5, 6);
  void debug(const char* function, int number, int level, unsigned long id, const char* format, ...)
      MOXFS_PRINTF_FORMAT(6, 7);
  void error(const char* function, const char* format, ...) MOXFS_PRINTF_FORMAT(3, 4);
  void error(const char* function, unsigned long id, const char* format, ...) MOXFS_PRINTF_FORMAT(4, 5);
  void error(const char* function, int number, unsigned long id, const char* format, ...) MOXFS_PRINTF_FORMAT(5, 6);

  HostLogFile log_file;  // handed to HostLog by init()
  int32_t debug_level;   // set by init(); read-only afterwards
};

}  // namespace moxfs_debug
}  // namespace moxfs

#undef MOXFS_PRINTF_FORMAT

#endif
