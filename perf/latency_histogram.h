// Latency histogram of one operation: a fixed array of log-linear buckets
// over nanoseconds, filled with atomic increments.
//
// Buckets: values below 2^(sub_bits+1) each have a bucket of their own; above
// that every power of two is cut into 2^sub_bits buckets of equal width, so a
// bucket is at most 1/2^sub_bits of its lower bound wide. A percentile is
// read as the middle of the bucket that holds the sample of its rank, which
// is within half a bucket, 1/2^(sub_bits+1) (3.2 %), of the exact value. The
// largest sample is kept exactly. Values of 2^top_bits ns (about 18 minutes)
// and more share the last bucket.
//
// Threads: record() may run on any number of threads at once (request
// threads, client-library completion threads); it allocates nothing, takes
// no lock and costs a few instructions plus two atomic additions (and a
// compare-and-swap when it raises the maximum). summarize() may run at the same time; it
// reads every bucket once without a lock, so a summary taken under traffic
// is a few samples behind, never torn within one bucket. Relaxed ordering
// is enough: no other data is published through these counters.
#ifndef MOXFS_PERF_LATENCY_HISTOGRAM_H
#define MOXFS_PERF_LATENCY_HISTOGRAM_H

#include <array>
#include <atomic>
#include <cstdint>

namespace moxfs {
namespace perf_iopx {

class latency_histogram {
 public:
  static constexpr unsigned sub_bits = 4;
  static constexpr uint64_t sub_count = uint64_t(1) << sub_bits;
  static constexpr unsigned top_bits = 40;
  static constexpr unsigned bucket_count = (top_bits - sub_bits + 1) * sub_count;

  // What a report shows of one histogram; nanoseconds, 0 without samples.
  struct summary {
    uint64_t samples = 0;
    uint64_t total_ns = 0;
    uint64_t p50_ns = 0;
    uint64_t p90_ns = 0;
    uint64_t p99_ns = 0;
    uint64_t max_ns = 0;
  };

  latency_histogram() {
    for (auto& b : buckets) b.store(0, std::memory_order_relaxed);
    max_seen.store(0, std::memory_order_relaxed);
    sum.store(0, std::memory_order_relaxed);
  }
  latency_histogram(const latency_histogram&) = delete;
  latency_histogram& operator=(const latency_histogram&) = delete;

  void record(uint64_t ns) {
    buckets[bucket_of(ns)].fetch_add(1, std::memory_order_relaxed);
    sum.fetch_add(ns, std::memory_order_relaxed);
    uint64_t seen = max_seen.load(std::memory_order_relaxed);
    while (ns > seen && !max_seen.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
  }

  // The value of nearest rank ceil(q * n) (q in (0, 1]), read as the middle
  // of its bucket and never above the largest sample; 0 without samples.
  uint64_t percentile(double q) const {
    uint64_t counts[bucket_count];
    uint64_t n = load(counts);
    return percentile_of(counts, n, q, max_seen.load(std::memory_order_relaxed));
  }

  summary summarize() const {
    uint64_t counts[bucket_count];
    summary s;
    s.samples = load(counts);
    s.max_ns = max_seen.load(std::memory_order_relaxed);
    s.total_ns = sum.load(std::memory_order_relaxed);
    s.p50_ns = percentile_of(counts, s.samples, 0.50, s.max_ns);
    s.p90_ns = percentile_of(counts, s.samples, 0.90, s.max_ns);
    s.p99_ns = percentile_of(counts, s.samples, 0.99, s.max_ns);
    return s;
  }

  static unsigned bucket_of(uint64_t v) {
    if (v < 2 * sub_count) return static_cast<unsigned>(v);
    const unsigned e = 63u - static_cast<unsigned>(__builtin_clzll(v));  // v in [2^e, 2^(e+1))
    if (e >= top_bits) return bucket_count - 1;
    return static_cast<unsigned>((e - sub_bits + 1) * sub_count + ((v >> (e - sub_bits)) - sub_count));
  }
  // The smallest value of bucket `b`, and its width.
  static uint64_t bucket_low(unsigned b) {
    if (b < 2 * sub_count) return b;
    const unsigned e = b / static_cast<unsigned>(sub_count) + sub_bits - 1;
    return (sub_count + b % sub_count) << (e - sub_bits);
  }
  static uint64_t bucket_width(unsigned b) {
    if (b < 2 * sub_count) return 1;
    return uint64_t(1) << (b / static_cast<unsigned>(sub_count) - 1);
  }

 private:
  uint64_t load(uint64_t* counts) const {
    uint64_t n = 0;
    for (unsigned b = 0; b < bucket_count; ++b) n += counts[b] = buckets[b].load(std::memory_order_relaxed);
    return n;
  }
  static uint64_t percentile_of(const uint64_t* counts, uint64_t n, double q, uint64_t max_ns) {
    if (n == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n));
    if (static_cast<double>(rank) < q * static_cast<double>(n)) ++rank;  // ceil
    if (rank == 0) rank = 1;
    if (rank > n) rank = n;
    uint64_t below = 0;
    for (unsigned b = 0; b < bucket_count; ++b) {
      below += counts[b];
      if (below >= rank) {
        uint64_t mid = bucket_low(b) + (bucket_width(b) - 1) / 2;
        return mid < max_ns ? mid : max_ns;
      }
    }
    return max_ns;
  }

  std::array<std::atomic<uint64_t>, bucket_count> buckets;
  std::atomic<uint64_t> max_seen;
  std::atomic<uint64_t> sum;  // of every sample, nanoseconds
};

}  // namespace perf_iopx
}  // namespace moxfs

#endif
