// Where the library's messages go, chosen by the host.
//
// Until the host chooses, the library logs as it always has: every process
// writes "<log dir>/moxfs.<pid>.log" (log dir from the registry key
// [EventManager] dEVLOGDIR, default /var/log), error messages always and
// debug messages up to the registry's dEVDEBUGLEVEL (default 0).
//
// A host may choose, through the calls below, at any time and from any
// thread (each takes effect for the next message):
//   - the destination: the registry's file (the default), a file of its
//     own, a callback that receives each message, or nowhere;
//   - the level below which messages are dropped (log_level below).
// The choice is process-wide: one host, one log.
//
// Levels. Each message has one: the library's error messages are `error`;
// its debug messages are `info` (debug level 0: one or two lines per call,
// e.g. each waited call's outcome), `debug` (level 1) or `trace` (level 2
// and more). set_log_level(L) keeps the messages of level L and above;
// `off` keeps none. Before the host calls it, the registry's debug level
// decides as described above.
//
// Threads. Messages are written, and a callback is called, on whatever
// thread the library logs from: the host's threads, pool workers, and the
// client library's completion threads. A callback must therefore be quick
// and must not block; it must not call the library (a message the library
// would log from inside the callback is dropped, never delivered
// recursively). After log_to_*() returns, the previous callback may still
// be running on another thread for a message it had already received; it
// is never called again after that message. That thread, which may be one
// of the client library's, then drops the last reference to the old
// callback: what it captures is destroyed there, so it should capture
// nothing whose destruction blocks (a file or tree of the library it holds
// is handed to the release thread, as any drop on such a thread is).
#ifndef MOXFS_COMMON_MOXFS_LOG_H
#define MOXFS_COMMON_MOXFS_LOG_H

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

namespace moxfs {

enum class log_level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// One message: its level, the function that wrote it ("-" when none) and
// its text (one line, without time or thread; not NUL-terminated: use
// `length`). The pointers are valid during the call only.
struct log_record {
  log_level level;
  const char* function;
  const char* text;
  std::size_t length;
};

using log_callback = std::function<void(const log_record&)>;

// Messages go to the registry's file, as when the host chooses nothing.
void log_to_default();

// Messages go to `path` (appended to; made with mode 0644 less the umask if
// missing), one line each with time and thread, as the default file has
// them, without rolling over. Returns the error of opening it (the choice
// is then unchanged); the file is open once this returns.
std::error_code log_to_file(const std::string& path);

// Messages go to `callback` only (see Threads above). An empty callback is
// log_to_nowhere().
void log_to_callback(log_callback callback);

// Messages are dropped; no file is made or written.
void log_to_nowhere();

// Messages of a level below `level` are dropped (before they are
// formatted, so a dropped message costs one comparison).
void set_log_level(log_level level);

// The registry's debug level decides again, as before set_log_level().
void reset_log_level();

}  // namespace moxfs

#endif
