#include "progress_meter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace moxfs {
namespace cli {

namespace {

constexpr double mib = 1024.0 * 1024.0;

int terminal_width() {
  struct winsize ws;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
  return 80;
}

}  // namespace

progress_meter::progress_meter(bool enabled, uint64_t total, std::string label)
    : enabled(enabled),
      drawn(false),
      total(total),
      label(std::move(label)),
      start(std::chrono::steady_clock::now()),
      last_draw() {}

progress_meter::~progress_meter() { finish(); }

bool progress_meter::stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

double progress_meter::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string progress_meter::human_bytes(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024.0 && u < 4) {
    bytes /= 1024.0;
    ++u;
  }
  char text[32];
  if (u == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", bytes, units[u]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[u]);
  }
  return text;
}

std::string progress_meter::summary(uint64_t bytes, double seconds) {
  char text[160];
  if (bytes == 0 || seconds <= 0) {
    std::snprintf(text, sizeof text, "%llu bytes copied, %.3f s", static_cast<unsigned long long>(bytes), seconds);
    return text;
  }
  // The rate in the unit that suits it: a small copy reads "40.0 KiB/s",
  // never "0.0 MiB/s".
  std::snprintf(text, sizeof text, "%llu bytes (%s) copied, %.3f s, %s/s", static_cast<unsigned long long>(bytes),
                human_bytes(static_cast<double>(bytes)).c_str(), seconds,
                human_bytes(static_cast<double>(bytes) / seconds).c_str());
  return text;
}

void progress_meter::update(uint64_t done) {
  if (!enabled) return;
  auto now = std::chrono::steady_clock::now();
  if (drawn && now - last_draw < std::chrono::milliseconds(100)) return;
  last_draw = now;
  draw(done);
}

void progress_meter::draw(uint64_t done) {
  double seconds = elapsed();
  double rate = seconds > 0 ? static_cast<double>(done) / mib / seconds : 0.0;
  // Fixed-width figures, so the bar does not jump as the numbers grow.
  char figures[96];
  if (total > 0) {
    int percent = static_cast<int>(done >= total ? 100 : done * 100 / total);
    std::snprintf(figures, sizeof figures, " %10s / %-10s %3d%% %8.1f MiB/s",
                  human_bytes(static_cast<double>(done)).c_str(), human_bytes(static_cast<double>(total)).c_str(),
                  percent, rate);
  } else {
    std::snprintf(figures, sizeof figures, " %10s %8.1f MiB/s", human_bytes(static_cast<double>(done)).c_str(), rate);
  }
  const int figures_len = static_cast<int>(std::string(figures).size());

  // Name, bar, figures; the bar takes what the name leaves (10 to 30
  // columns), the name is shortened from the left when the room is short.
  const int width = terminal_width() - 1;  // never touch the last column: no wrap
  const int bar_frame = 3;                 // " [" and "]"
  int room = width - figures_len;
  int bar = 0;
  if (total > 0) {
    bar = room - bar_frame - static_cast<int>(label.size());
    if (bar > 30) bar = 30;
    if (bar < 10) bar = 10;
    if (room - bar - bar_frame < 8) bar = 0;  // a very narrow terminal: figures only
  }
  int name_room = room - (bar > 0 ? bar + bar_frame : 0);
  std::string name = label;
  if (name_room < 4) {
    name.clear();
  } else if (static_cast<int>(name.size()) > name_room) {
    name = "..." + name.substr(name.size() - static_cast<std::size_t>(name_room - 3));
  }

  std::string line = "\r" + name;
  if (bar > 0) {
    int filled = done >= total ? bar : static_cast<int>(done * static_cast<uint64_t>(bar) / total);
    line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(bar - filled), '.') + "]";
  }
  line += figures;
  line += "\033[K";  // clear what an earlier, longer line left
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn = true;
}

void progress_meter::finish() {
  if (!drawn) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn = false;
}

}  // namespace cli
}  // namespace moxfs
