// The host's debug log, as the library uses it.
//
// Every HostLog of a process writes to one shared rotating log file
// "<log dir>/moxfs.<pid>.log" (log dir from the registry key
// [EventManager] dEVLOGDIR, default /var/log). The file is opened lazily on
// the first message, so a host may point HostRegistry at its own file before
// anything is written. Lines are buffered (64 KiB): writing a line flushes
// only when the last flush is more than a second old, so a busy log reaches
// the file within about a second; flush() forces what was written out to the
// file (tests, shutdown; it also runs at exit). Thread-safe.
//
// The configured debug level is read by initialize() from the registry key
// [EventManager] dEVDEBUGLEVEL (an integer, default 0; a value that is not
// an integer counts as 0).
//
// When the file cannot be opened, messages are dropped until reopen(); the
// library never sees an error from its log.
//
// The host may send messages elsewhere and choose their level through
// moxfs_log.h; `severity` of handleMsgEventDebug_NEW is then the message's
// moxfs::log_level (-1: info).
#ifndef MOXFS_HOST_HOSTLOG_H
#define MOXFS_HOST_HOSTLOG_H

#include <cstdarg>
#include <cstdint>
#include <string>

// Record describing the log file; owned by the logger, handed to initialize().
class HostLogFile {
 public:
  HostLogFile() = default;
};

class HostLog {
 public:
  // `file` may be null; initialize() supplies the record later.
  explicit HostLog(HostLogFile* file = nullptr);
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // Reads the configured debug level. The numeric arguments are accepted for
  // the host's calling convention and otherwise ignored. Returns 0.
  int initialize(HostLogFile& file, uint32_t mask, uint64_t options, bool console, const std::string& name);
  // Size of one log file in MiB (before it rolls over). Returns 0; a value
  // below 1 is ignored. The shared file takes the values in force when it is
  // opened (the last ones set by any HostLog of the process).
  int setLogFileSize(int mib);
  // Number of rolled-over files kept. Returns 0; a value below 1 is ignored.
  int setMaxVersion(int versions);
  // The level read by initialize() (0 before it).
  int getDebugLevel() const;

  // Writes one line: time, thread id, function (or "-"), id (as a signed
  // 64-bit value, so -1 reads as -1) and the printf-style message.
  // `severity`, `category` and `reserved` are accepted for the calling
  // convention; `number` is written when not 0. Newlines inside the message
  // become blanks and trailing ones are dropped, so a message is always one
  // line. A null format writes nothing. Never throws; a message that cannot
  // be written (no file, out of memory) is dropped.
  void handleMsgEventDebug_NEW(int severity, const char* function, uint32_t number, int category, uint64_t id,
                               void* reserved, const char* format, va_list args)
      __attribute__((format(printf, 8, 0)));

  // Path of this process's log file as it is (or will be) opened: the
  // registry's, or the host's own file (moxfs_log.h).
  static std::string log_file_path();
  // The level the host chose with moxfs::set_log_level (a moxfs::log_level
  // as int), or -1 when the registry's debug level decides. No lock.
  static int chosen_level();
  // Writes buffered lines out to the file (tests, shutdown).
  static void flush();
  // Closes the shared file so that the next message opens it anew, reading
  // the registry again (tests that change the log directory). Nothing
  // happens while the host has chosen another destination (moxfs_log.h).
  static void reopen();

 private:
  HostLogFile* file;
  int level;
  int file_size_mib;
  int max_versions;
};

#endif
