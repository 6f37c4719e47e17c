// Measuring loops of the performance report: one side of one case runs for a
// given time, synchronously or with a fixed number of operations in flight,
// and leaves its operation count, time and latencies in a `sample`.
//
// The loops follow bench/api/api_bench.cpp (alternating rounds, one queue
// through which every asynchronous completion of either side passes, so the
// hand-off costs both sides the same).
#ifndef MOXFS_BENCH_REPORT_BENCH_LOOPS_H
#define MOXFS_BENCH_REPORT_BENCH_LOOPS_H

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace moxfs_report {

using clk = std::chrono::steady_clock;

inline double usec_since(clk::time_point t0) {
  return std::chrono::duration<double, std::micro>(clk::now() - t0).count();
}

// CPU time of the whole process so far (every thread, user and system).
inline double process_cpu_seconds() {
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Context switches of the whole process so far (voluntary and not): a
// hand-off between threads that costs CPU without showing in a profile.
inline double process_switches() {
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

inline clk::time_point deadline(double seconds) {
  return clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
}

// Completions travel from the completing thread (a client-library thread) to
// the issuing thread through one of these: slot and byte count (-1: failed).
class completion_queue {
 public:
  void push(int slot, long ret) {
    {
      std::lock_guard<std::mutex> hold(lock);
      done.emplace_back(slot, ret);
    }
    cv.notify_one();
  }
  // Waits at most `limit`; false when nothing arrived in that time.
  bool pop(std::pair<int, long>& out, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    if (!cv.wait_for(hold, limit, [&] { return !done.empty(); })) return false;
    out = done.front();
    done.pop_front();
    return true;
  }

 private:
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::pair<int, long>> done;  // guarded by lock
};

// One side of one case in one round: what it did and how long it took.
struct sample {
  double ops = 0;
  double seconds = 0;
  double bytes = 0;
  long failures = 0;
  double cpu_seconds = 0;   // the process's CPU time meanwhile (0: not measured)
  double switches = 0;      // the process's context switches meanwhile
  std::vector<double> lat;  // microseconds per operation (data path only)

  double ops_per_s() const { return seconds > 0 ? ops / seconds : 0; }
  double mib_per_s() const { return seconds > 0 ? bytes / seconds / (1 << 20) : 0; }
  double mean_us() const {
    if (lat.empty()) return 0;
    double sum = 0;
    for (double v : lat) sum += v;
    return sum / static_cast<double>(lat.size());
  }
  // Sorts lat.
  double p99_us() {
    if (lat.empty()) return 0;
    std::sort(lat.begin(), lat.end());
    size_t i = static_cast<size_t>(0.99 * static_cast<double>(lat.size()));
    return lat[std::min(lat.size() - 1, i)];
  }
};

// What the report keeps of one side of one case in one round.
struct figures {
  double ops = 0;
  double seconds = 0;
  double bytes = 0;
  double mean_us = 0;
  double p99_us = 0;
  long failures = 0;
  double cpu_seconds = 0;  // the process's CPU time during the case; 0: not measured
  double switches = 0;     // the process's context switches during the case
};

inline figures summarise(sample& s) {
  figures f;
  f.ops = s.ops;
  f.seconds = s.seconds;
  f.bytes = s.bytes;
  f.mean_us = s.mean_us();
  f.p99_us = s.p99_us();
  f.failures = s.failures;
  f.cpu_seconds = s.cpu_seconds;
  f.switches = s.switches;
  return f;
}

// Offsets of one side of a data case: random block-aligned, or sequential
// wrapping around at the end of the file.
class offsets {
 public:
  offsets(size_t block, bool random, size_t file_bytes, unsigned seed)
      : block(block), random(random), blocks(std::max<size_t>(1, file_bytes / block)), gen(seed) {}
  long next() {
    size_t b = random ? gen() % blocks : seq++ % blocks;
    return static_cast<long>(b * block);
  }

 private:
  size_t block;
  bool random;
  size_t blocks;
  std::mt19937_64 gen;
  size_t seq = 0;
};

// Holds a loop to `rate` operations a second (0: no limit): the n-th
// operation may start no earlier than n / rate after the first. Two ways
// held to one rate below both their limits do the same work per second, so
// their CPU per operation compares cost alone; at full speed a slower way
// also pays for fewer replies per wake-up.
class pacer {
 public:
  explicit pacer(double rate) : rate(rate), t0(clk::now()) {}
  void before_next() {
    if (rate <= 0) return;
    clk::time_point due = t0 + std::chrono::duration_cast<clk::duration>(
                                   std::chrono::duration<double>(static_cast<double>(n++) / rate));
    if (clk::now() < due) std::this_thread::sleep_until(due);
  }

 private:
  double rate;
  clk::time_point t0;
  long n = 0;
};

// Calls `op` back to back for `seconds`; `op` answers the byte count it moved
// (anything but `block` counts as a failure).
inline void run_sync(sample& out, double seconds, size_t block, const std::function<long()>& op,
                     double rate = 0) {
  double cpu0 = process_cpu_seconds(), sw0 = process_switches();
  clk::time_point t0 = clk::now(), end = deadline(seconds);
  pacer pace(rate);
  while (clk::now() < end) {
    pace.before_next();
    clk::time_point s = clk::now();
    long r = op();
    out.lat.push_back(usec_since(s));
    out.ops += 1;
    if (r == static_cast<long>(block))
      out.bytes += static_cast<double>(block);
    else
      ++out.failures;
  }
  out.seconds += usec_since(t0) / 1e6;
  out.cpu_seconds += process_cpu_seconds() - cpu0;
  out.switches += process_switches() - sw0;
}

// Keeps `depth` operations in flight for `seconds`, then drains. `issue`
// starts one on a slot and answers false when it could not be started; its
// completion must reach `q`. A completion missing for 60 s ends the case as
// failed (a volume that stopped answering must not hang the report). With
// `rate` above 0, no more than `rate` operations start per second.
inline void run_async(sample& out, completion_queue& q, int depth, double seconds, size_t block,
                      const std::function<bool(int)>& issue, double rate = 0) {
  std::vector<clk::time_point> started(static_cast<size_t>(depth));
  int in_flight = 0;
  double cpu0 = process_cpu_seconds(), sw0 = process_switches();
  clk::time_point t0 = clk::now(), end = deadline(seconds);
  pacer pace(rate);
  for (int s = 0; s < depth; ++s) {
    pace.before_next();
    started[s] = clk::now();
    if (issue(s))
      ++in_flight;
    else
      ++out.failures;
  }
  while (in_flight > 0) {
    std::pair<int, long> c;
    if (!q.pop(c, std::chrono::seconds(60))) {
      out.failures += in_flight;
      break;
    }
    --in_flight;
    if (c.first < 0 || c.first >= depth) {
      ++out.failures;
      continue;
    }
    out.lat.push_back(usec_since(started[c.first]));
    out.ops += 1;
    if (c.second == static_cast<long>(block))
      out.bytes += static_cast<double>(block);
    else
      ++out.failures;
    if (clk::now() < end) {
      pace.before_next();
      started[c.first] = clk::now();
      if (issue(c.first))
        ++in_flight;
      else
        ++out.failures;
    }
  }
  out.seconds += usec_since(t0) / 1e6;
  out.cpu_seconds += process_cpu_seconds() - cpu0;
  out.switches += process_switches() - sw0;
}

// The order of `n` ways in round `r`: rotated, and reversed every other
// round, so that no way always runs first or right after the same one.
inline std::vector<size_t> way_order(size_t n, size_t r) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = (i + r) % n;
  if (r % 2 == 1) std::reverse(order.begin(), order.end());
  return order;
}

}  // namespace moxfs_report

#endif
