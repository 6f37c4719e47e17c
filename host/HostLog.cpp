// The process-wide debug log behind every HostLog.
//
// All HostLog objects share one spdlog logger writing to a rotating file.
// The logger is created on the first message, not with the first HostLog:
// static loggers of the library are constructed while the library is being
// loaded, before the host has had a chance to call HostRegistry::set_path().
#include "HostLog.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/fmt/fmt.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>

#include "HostRegistry.h"
#include "moxfs_log.h"

namespace {

constexpr const char* registry_section = "EventManager";
constexpr const char* log_dir_key = "dEVLOGDIR";
constexpr const char* debug_level_key = "dEVDEBUGLEVEL";
constexpr const char* default_log_dir = "/var/log";
constexpr std::size_t mib = 1024 * 1024;
// The file's stdio buffer. Larger than stdio's default (4 KiB) so that the
// two lines of every waited call do not cost a write(2) every few dozen
// calls; a busy log is still pushed out at least every flush_interval_ms.
constexpr std::size_t stdio_buffer_bytes = 64 * 1024;
constexpr int64_t flush_interval_ms = 1000;

// Shared by every HostLog of the process. Allocated once and never freed, so
// that messages written while the process (or the library) is being torn
// down still find it.
// "<registry's log dir>/moxfs.<pid>.log"; takes no lock of the log.
std::string registry_log_file_path();

// Where messages go, as the host chose (moxfs_log.h).
enum class destination { registry_file, own_file, callback, nowhere };

struct shared_log {
  std::mutex lock;
  // Everything below is guarded by `lock`.
  destination where = destination::registry_file;
  std::shared_ptr<spdlog::logger> logger;  // registry_file: null until opened, or when the file could not be
                                           // opened; own_file: the host's file
  std::string own_path;                    // own_file: its path
  std::shared_ptr<const moxfs::log_callback> callback;  // callback: the host's
  bool open_tried = false;                 // an attempt was made since the last reopen()
  bool exit_flush_registered = false;
  int file_size_mib = 10;
  int max_versions = 10;
  // Written without the lock: when the current file was last flushed
  // (coarse monotonic clock, ms); lines wait at most about this long plus
  // flush_interval_ms while messages keep coming.
  std::atomic<int64_t> last_flush_ms{0};
};

shared_log& state() {
  static shared_log* log = new shared_log;
  return *log;
}

// The level the host set (a moxfs::log_level as int), or -1: the
// registry's debug level decides. Read on every message without a lock.
std::atomic<int> chosen_level{-1};

// Set while this thread runs the host's callback: a message the library
// would log from inside it is dropped instead of delivered recursively.
thread_local bool inside_callback = false;

void flush_at_exit() { HostLog::flush(); }

int64_t coarse_now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Flushes `logger` when the last flush is older than flush_interval_ms; only
// the thread that wins the exchange flushes.
void flush_if_due(spdlog::logger& logger) {
  shared_log& log = state();
  const int64_t now = coarse_now_ms();
  int64_t last = log.last_flush_ms.load(std::memory_order_relaxed);
  if (now - last < flush_interval_ms) return;
  if (!log.last_flush_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  logger.flush();
}

// Writes the message's local date and time to the second, as the pattern
// "%Y-%m-%d %H:%M:%S" would, formatted once per second: every waited call of
// the API writes two lines, and the pattern's eleven separate date and time
// fields cost more than the rest of the line. Each sink formats with its own
// clone, under the sink's lock, so the cached text needs no lock of its own.
class second_stamp final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const int64_t secs =
        std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
    if (length == 0 || secs != cached_secs) {
      const std::time_t t = static_cast<std::time_t>(secs);
      std::tm local{};
      length = ::localtime_r(&t, &local) ? std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) : 0;
      cached_secs = secs;
    }
    dest.append(text, text + length);
  }

  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<second_stamp>();
  }

 private:
  int64_t cached_secs = 0;  // the second `text` shows; meaningful while length > 0
  char text[64] = {};
  std::size_t length = 0;
};

// Gives each file the sink opens a stdio buffer of stdio_buffer_bytes. The
// buffer belongs to the sink's file helper (through the handlers) and is
// freed only after the file using it has been closed; the sink has one file
// open at a time, so one slot suffices.
spdlog::file_event_handlers buffered_file_handlers() {
  auto slot = std::make_shared<std::unique_ptr<char[]>>();
  spdlog::file_event_handlers handlers;
  handlers.after_open = [slot](const spdlog::filename_t&, std::FILE* file) {
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[stdio_buffer_bytes]);
    // Called before anything is written to the file, as setvbuf requires.
    if (buffer && std::setvbuf(file, buffer.get(), _IOFBF, stdio_buffer_bytes) == 0) *slot = std::move(buffer);
  };
  handlers.after_close = [slot](const spdlog::filename_t&) { slot->reset(); };
  return handlers;
}

// A logger over `sink` with the log's line form and buffering. Throws what
// spdlog throws.
std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("moxfs", std::move(sink));
    // The message is fully formatted by HostLog; spdlog adds time and thread:
    // "%Y-%m-%d %H:%M:%S.%f [%t] %v", the date and time to the second
    // written by second_stamp.
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<second_stamp>('*').set_pattern("%*.%f [%t] %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::off);  // never flush per line
    logger->set_error_handler([](const std::string&) {});  // drop silently
  return logger;
}

// Takes `logger` as the log's file. Caller holds state().lock.
void adopt_locked(shared_log& log, std::shared_ptr<spdlog::logger> logger) {
  log.logger = std::move(logger);
  log.last_flush_ms.store(coarse_now_ms(), std::memory_order_relaxed);
  if (!log.exit_flush_registered) {
    log.exit_flush_registered = true;
    std::atexit(flush_at_exit);
  }
}

// Opens the file named by the registry. Caller holds state().lock.
void open_locked(shared_log& log) {
  log.open_tried = true;
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        registry_log_file_path(), static_cast<std::size_t>(log.file_size_mib) * mib,
        static_cast<std::size_t>(log.max_versions), false, buffered_file_handlers());
    adopt_locked(log, make_logger(std::move(sink)));
  } catch (...) {
    log.logger.reset();  // no file: messages are dropped until reopen()
  }
}

// Where the next message goes: a file's logger, or the host's callback, or
// neither (the message is dropped before it is formatted).
struct target {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<const moxfs::log_callback> callback;
};

target current_target() {
  shared_log& log = state();
  std::lock_guard<std::mutex> guard(log.lock);
  target t;
  switch (log.where) {
    case destination::registry_file:
      if (!log.logger && !log.open_tried) open_locked(log);
      t.logger = log.logger;
      break;
    case destination::own_file:
      t.logger = log.logger;
      break;
    case destination::callback:
      t.callback = log.callback;
      break;
    case destination::nowhere:
      break;
  }
  return t;
}

// Switches the destination; the old file (if any) is flushed and closes
// when its last writer lets go.
void switch_to(destination where, std::shared_ptr<spdlog::logger> logger, const std::string& path,
               std::shared_ptr<const moxfs::log_callback> callback) {
  std::shared_ptr<spdlog::logger> old;
  {
    shared_log& log = state();
    std::lock_guard<std::mutex> guard(log.lock);
    old = std::move(log.logger);
    log.logger.reset();
    log.where = where;
    log.own_path = path;
    log.callback = std::move(callback);
    log.open_tried = false;
    if (logger) adopt_locked(log, std::move(logger));
  }
  if (old) {
    try {
      old->flush();
    } catch (...) {
    }
  }
}

// Reads a registry value as an int; anything but a whole integer in range
// (blanks around it allowed) gives `fallback`.
int parse_int(const std::string& text, int fallback) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return fallback;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return fallback;
  return static_cast<int>(value);
}

// Replaces line breaks in the message (from `start` on) with blanks and
// drops trailing ones.
template <typename Buffer>
void make_one_line(Buffer& line, std::size_t start) {
  std::size_t end = line.size();
  while (end > start && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  line.resize(end);
  for (std::size_t i = start; i < end; ++i) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
}

int chosen_level_value() { return chosen_level.load(std::memory_order_relaxed); }

}  // namespace

HostLog::HostLog(HostLogFile* file) : file(file), level(0), file_size_mib(10), max_versions(10) {}

HostLog::~HostLog() = default;

int HostLog::initialize(HostLogFile& log_file, uint32_t /*mask*/, uint64_t /*options*/, bool /*console*/,
                        const std::string& /*name*/) {
  file = &log_file;
  level = 0;
  try {
    HostRegistry registry;
    std::string text;
    if (registry.getString(registry_section, debug_level_key, &text)) level = parse_int(text, 0);
  } catch (...) {
    level = 0;  // out of memory reading the registry: keep the default
  }
  return 0;
}

int HostLog::setLogFileSize(int mib_count) {
  if (mib_count < 1) return 0;
  file_size_mib = mib_count;
  shared_log& log = state();
  std::lock_guard<std::mutex> guard(log.lock);
  log.file_size_mib = mib_count;
  return 0;
}

int HostLog::setMaxVersion(int versions) {
  if (versions < 1) return 0;
  max_versions = versions;
  shared_log& log = state();
  std::lock_guard<std::mutex> guard(log.lock);
  log.max_versions = versions;
  return 0;
}

int HostLog::getDebugLevel() const { return level; }

void HostLog::handleMsgEventDebug_NEW(int severity, const char* function, uint32_t number, int /*category*/,
                                      uint64_t id, void* /*reserved*/, const char* format, va_list args) {
  if (!format || inside_callback) return;
  try {
    const target to = current_target();
    if (!to.logger && !to.callback) return;
    std::shared_ptr<spdlog::logger> logger = to.logger;

    // The line is assembled in one buffer that lives on the stack for
    // messages of ordinary length: every waited call of the API writes two
    // lines, so this path stays free of heap allocations.
    fmt::basic_memory_buffer<char, 1024> line;
    const char* name = function ? function : "-";
    line.append(name, name + std::strlen(name));
    fmt::format_to(std::back_inserter(line), " id={}", static_cast<int64_t>(id));
    if (number != 0) fmt::format_to(std::back_inserter(line), " number={}", number);
    line.push_back(' ');
    const std::size_t text_start = line.size();

    // Format into the space left; a longer message is formatted again into
    // room of the size the first pass reported.
    va_list retry;
    va_copy(retry, args);
    struct va_guard {
      va_list& list;
      ~va_guard() { va_end(list); }
    } retry_guard{retry};
    line.resize(std::max(line.capacity(), text_start + 256));
    std::size_t room = line.size() - text_start;
    int needed = std::vsnprintf(line.data() + text_start, room, format, args);
    if (needed < 0) {
      static const char unformatted[] = "(message could not be formatted)";
      line.resize(text_start);
      line.append(unformatted, unformatted + sizeof unformatted - 1);
    } else {
      if (static_cast<std::size_t>(needed) >= room) {
        line.resize(text_start + static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(line.data() + text_start, static_cast<std::size_t>(needed) + 1, format, retry);
      }
      line.resize(text_start + static_cast<std::size_t>(needed));
    }
    make_one_line(line, text_start);
    if (to.callback) {
      const int level = severity >= static_cast<int>(moxfs::log_level::trace) &&
                                severity < static_cast<int>(moxfs::log_level::off)
                            ? severity
                            : static_cast<int>(moxfs::log_level::info);
      moxfs::log_record record{static_cast<moxfs::log_level>(level), name, line.data() + text_start,
                               line.size() - text_start};
      struct callback_mark {
        callback_mark() { inside_callback = true; }
        ~callback_mark() { inside_callback = false; }
      } mark;
      (*to.callback)(record);
      return;
    }
    logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
    flush_if_due(*logger);
  } catch (...) {
    // Never let the log fail the caller.
  }
}

std::string HostLog::log_file_path() {
  {
    shared_log& log = state();
    std::lock_guard<std::mutex> guard(log.lock);
    if (log.where == destination::own_file) return log.own_path;
  }
  return registry_log_file_path();
}

namespace {

std::string registry_log_file_path() {
  std::string dir;
  try {
    HostRegistry registry;
    if (!registry.getString(registry_section, log_dir_key, &dir)) dir.clear();
  } catch (...) {
    dir.clear();
  }
  if (dir.empty()) dir = default_log_dir;
  if (dir.back() != '/') dir += '/';
  return dir + "moxfs." + std::to_string(::getpid()) + ".log";
}

}  // namespace

void HostLog::flush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    shared_log& log = state();
    std::lock_guard<std::mutex> guard(log.lock);
    logger = log.logger;
  }
  if (!logger) return;
  try {
    logger->flush();
  } catch (...) {
  }
}

int HostLog::chosen_level() { return chosen_level_value(); }

void HostLog::reopen() {
  std::shared_ptr<spdlog::logger> old;
  {
    shared_log& log = state();
    std::lock_guard<std::mutex> guard(log.lock);
    if (log.where != destination::registry_file) return;  // the host's choice stands
    old = std::move(log.logger);
    log.logger.reset();
    log.open_tried = false;
  }
  // Writers still holding `old` finish their line into the old file; the
  // file closes when the last of them lets go.
  if (old) {
    try {
      old->flush();
    } catch (...) {
    }
  }
}

namespace moxfs {

void log_to_default() { switch_to(destination::registry_file, nullptr, std::string(), nullptr); }

std::error_code log_to_file(const std::string& path) {
  if (path.empty()) return std::error_code(ENOENT, std::generic_category());
  // Opened here first: spdlog would make missing directories on the way,
  // and the host named a file, not a tree to create.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  ::close(fd);
  std::shared_ptr<spdlog::logger> logger;
  try {
    errno = 0;
    logger = make_logger(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false, buffered_file_handlers()));
  } catch (...) {
    return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  }
  switch_to(destination::own_file, std::move(logger), path, nullptr);
  return std::error_code();
}

void log_to_callback(log_callback callback) {
  if (!callback) {
    log_to_nowhere();
    return;
  }
  switch_to(destination::callback, nullptr, std::string(),
            std::make_shared<const log_callback>(std::move(callback)));
}

void log_to_nowhere() { switch_to(destination::nowhere, nullptr, std::string(), nullptr); }

void set_log_level(log_level level) { chosen_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void reset_log_level() { chosen_level.store(-1, std::memory_order_relaxed); }

}  // namespace moxfs
