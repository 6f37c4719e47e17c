// A one-line progress bar with throughput for a transfer, drawn on standard
// error only when standard error is a terminal (never into a pipe or a log),
// and the one-line summary printed when the transfer is done.
//
// Used from one thread: the thread that drives the transfer.
#ifndef MOXFS_TOOLS_PROGRESS_METER_H
#define MOXFS_TOOLS_PROGRESS_METER_H

#include <chrono>
#include <cstdint>
#include <string>

namespace moxfs {
namespace cli {

class progress_meter {
 public:
  // `enabled` false draws nothing (quiet mode, or not a terminal: see
  // stderr_is_terminal()). `total` is the expected byte count, 0 when unknown.
  progress_meter(bool enabled, uint64_t total, std::string label);
  ~progress_meter();
  progress_meter(const progress_meter&) = delete;
  progress_meter& operator=(const progress_meter&) = delete;

  // `done` bytes are through. Redraws at most ten times a second.
  void update(uint64_t done);
  // Removes the bar from the terminal line. Idempotent.
  void finish();
  // Seconds since construction.
  double elapsed() const;

  static bool stderr_is_terminal();

  // "20971520 bytes (20.0 MiB) copied, 0.412 s, 48.5 MiB/s"; "1000 bytes
  // (1000 B) copied, 0.010 s, 97.7 KiB/s"; "0 bytes copied, 0.004 s"
  static std::string summary(uint64_t bytes, double seconds);
  // "20.0 MiB", "512 B", "3.1 GiB"
  static std::string human_bytes(double bytes);

 private:
  void draw(uint64_t done);

  bool enabled;
  bool drawn;  // a bar is on the terminal line now
  uint64_t total;
  std::string label;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_draw;
};

}  // namespace cli
}  // namespace moxfs

#endif
