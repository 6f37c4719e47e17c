// The process-wide debug log behind every HostLog.
//
// All HostLog objects share one spdlog logger writing to a rotating file.
// The logger is created on the first message, not with the first HostLog:
// static loggers of the library are constructed while the library is being
// loaded, before the host has had a chance to call HostRegistry::set_path().
#include "HostLog.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "HostRegistry.h"

namespace {

constexpr const char* registry_section = "EventManager";
constexpr const char* log_dir_key = "dEVLOGDIR";
constexpr const char* debug_level_key = "dEVDEBUGLEVEL";
constexpr const char* default_log_dir = "/var/log";
constexpr std::size_t mib = 1024 * 1024;

// Shared by every HostLog of the process. Allocated once and never freed, so
// that messages written while the process (or the library) is being torn
// down still find it.
struct shared_log {
  std::mutex lock;
  // Everything below is guarded by `lock`.
  std::shared_ptr<spdlog::logger> logger;  // null until opened, or when the file could not be opened
  bool open_tried = false;                 // an attempt was made since the last reopen()
  bool exit_flush_registered = false;
  int file_size_mib = 10;
  int max_versions = 10;
};

shared_log& state() {
  static shared_log* log = new shared_log;
  return *log;
}

void flush_at_exit() { HostLog::flush(); }

// Opens the file named by the registry. Caller holds state().lock.
void open_locked(shared_log& log) {
  log.open_tried = true;
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        HostLog::log_file_path(), static_cast<std::size_t>(log.file_size_mib) * mib,
        static_cast<std::size_t>(log.max_versions));
    auto logger = std::make_shared<spdlog::logger>("moxfs", std::move(sink));
    // The message is fully formatted by HostLog; spdlog adds time and thread.
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%f [%t] %v");
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::off);  // never flush per line
    logger->set_error_handler([](const std::string&) {});  // drop silently
    log.logger = std::move(logger);
    if (!log.exit_flush_registered) {
      log.exit_flush_registered = true;
      std::atexit(flush_at_exit);
    }
  } catch (...) {
    log.logger.reset();  // no file: messages are dropped until reopen()
  }
}

std::shared_ptr<spdlog::logger> current_logger() {
  shared_log& log = state();
  std::lock_guard<std::mutex> guard(log.lock);
  if (!log.logger && !log.open_tried) open_locked(log);
  return log.logger;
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

// Replaces embedded line breaks with blanks and drops trailing ones.
void make_one_line(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
}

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

void HostLog::handleMsgEventDebug_NEW(int /*severity*/, const char* function, uint32_t number, int /*category*/,
                                      uint64_t id, void* /*reserved*/, const char* format, va_list args) {
  if (!format) return;
  try {
    std::shared_ptr<spdlog::logger> logger = current_logger();
    if (!logger) return;

    // Format into a stack buffer; a longer message is formatted again into
    // a buffer of the size the first pass reported.
    char small[1024];
    va_list retry;
    va_copy(retry, args);
    struct va_guard {
      va_list& list;
      ~va_guard() { va_end(list); }
    } retry_guard{retry};
    int needed = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (needed < 0) {
      text = "(message could not be formatted)";
    } else if (static_cast<std::size_t>(needed) < sizeof small) {
      text.assign(small, static_cast<std::size_t>(needed));
    } else {
      std::vector<char> large(static_cast<std::size_t>(needed) + 1);
      std::vsnprintf(large.data(), large.size(), format, retry);
      text.assign(large.data(), static_cast<std::size_t>(needed));
    }
    make_one_line(text);

    std::string line = function ? function : "-";
    line += " id=";
    line += std::to_string(static_cast<int64_t>(id));
    if (number != 0) {
      line += " number=";
      line += std::to_string(number);
    }
    line += ' ';
    line += text;
    logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // Never let the log fail the caller.
  }
}

std::string HostLog::log_file_path() {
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

void HostLog::reopen() {
  std::shared_ptr<spdlog::logger> old;
  {
    shared_log& log = state();
    std::lock_guard<std::mutex> guard(log.lock);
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
