// Latency percentiles of the profiling node: the histogram's accuracy on
// known samples, its buckets, concurrent recording, and the node's latency
// lines and profile data over a stub back end.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "iopx_reqpx.h"
#include "latency_histogram.h"
#include "moxfs_file.h"
#include "perf_iopx.h"
#include "stub_node.h"
#include "test_env.h"

namespace {

using moxfs::perf_iopx::latency_histogram;
namespace rq = moxfs::iopx_req;

// The exact nearest-rank percentile: the value of rank ceil(q * n).
uint64_t exact_percentile(std::vector<uint64_t> v, double q) {
  std::sort(v.begin(), v.end());
  // Multiplying before rounding up gives a rank counted from 1. For seven samples and q = 0.50,
  // 3.5 becomes rank 4, which is index 3 after the sort.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  // Rank 0 comes from q = 0, and the smallest value then stands for it. It also comes from an
  // empty vector, which has no element to return, so callers must pass at least one sample.
  if (rank == 0) rank = 1;
  return v[rank - 1];
}

// The samples are kept as a function rather than a vector, so each set is built only when the loop
// reaches its case. The name goes into the failure trace.
struct sample_case {
  const char* name;
  std::function<std::vector<uint64_t>()> make;
};

std::vector<uint64_t> generated(size_t n, const std::function<uint64_t(std::mt19937_64&)>& draw) {
  // The fixed seed makes the engine repeat the same sequence on each run, so a failing case can be
  // reproduced. The distributions may still map that sequence to different values in another
  // standard library.
  std::mt19937_64 rng(12345);
  std::vector<uint64_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(draw(rng));
  return v;
}

const std::vector<sample_case>& sample_cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the caller's loop.
  static const std::vector<sample_case> cases = {
      {"uniform 100-1000 us",
       [] {
         return generated(20000, [](std::mt19937_64& r) {
           return std::uniform_int_distribution<uint64_t>(100000, 1000000)(r);
         });
       }},
      {"log-uniform 1 ns - 100 s",
       [] {
         return generated(50000, [](std::mt19937_64& r) {
           // A uniform exponent gives every decade the same share: 1 to 1e11 spans eleven decades,
           // so about 4500 of the 50000 samples fall in each. The cast drops the fraction.
           return static_cast<uint64_t>(std::exp(std::uniform_real_distribution<double>(0, std::log(1e11))(r)));
         });
       }},
      {"two clusters, 90th in the slow one",
       [] {
         return generated(10000, [](std::mt19937_64& r) {
           // About 15 in 100 draws are slow, so the fast cluster ends near the 85th percentile.
           // The median therefore lies in the fast cluster and p90 in the slow one, with a wide
           // gap between them.
           bool slow = std::uniform_int_distribution<int>(0, 99)(r) < 15;
           return slow ? std::uniform_int_distribution<uint64_t>(9000000, 11000000)(r)
                       : std::uniform_int_distribution<uint64_t>(180000, 220000)(r);
         });
       }},
      {"small values, below the first octave", [] {
         // The median is near 20 here, so five percent allows an error of only about 1 ns.
         return generated(1000, [](std::mt19937_64& r) { return std::uniform_int_distribution<uint64_t>(0, 40)(r); });
       }},
      {"one value", [] { return std::vector<uint64_t>(7, 123456789); }},
      {"one sample", [] { return std::vector<uint64_t>{987654}; }},
      {"a tail of ten in a thousand",
       [] {
         // The 99th percentile has rank 990, the last of the 250000 ns samples, while the maximum
         // is 59000000. A rank one too high would report about 50000000 and fail the check.
         std::vector<uint64_t> v(990, 250000);
         for (int i = 0; i < 10; ++i) v.push_back(50000000 + i * 1000000);
         return v;
       }},
  };
  return cases;
}

TEST(LatencyHistogram, PercentilesAreWithinFivePercentOfTheExactOnesAndMaxIsExact) {
  for (const sample_case& c : sample_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> v = c.make();
    latency_histogram h;
    for (uint64_t x : v) h.record(x);
    latency_histogram::summary s = h.summarize();
    EXPECT_EQ(s.samples, v.size());
    EXPECT_EQ(s.max_ns, *std::max_element(v.begin(), v.end()));
    uint64_t total = 0;
    // The largest set is 50000 samples below 1e11, at most 5e15 in total, so the sum cannot
    // overflow 64 bits.
    for (uint64_t x : v) total += x;
    EXPECT_EQ(s.total_ns, total);
    const std::pair<double, uint64_t> got[] = {{0.50, s.p50_ns}, {0.90, s.p90_ns}, {0.99, s.p99_ns}};
    for (const auto& g : got) {
      // For an exact value of 250000 the first check allows an error of 12500 and the second about
      // 8065. The second is the stricter one above roughly 28 ns; below that the first one is.
      const double exact = static_cast<double>(exact_percentile(v, g.first));
      EXPECT_LE(std::fabs(static_cast<double>(g.second) - exact), 0.05 * exact)
          << "p" << g.first * 100 << ": " << g.second << " against " << exact;
      // The bound the buckets promise, tighter than the 5 % asked for.
      EXPECT_LE(std::fabs(static_cast<double>(g.second) - exact), exact / 31.0 + 0.5);
    }
  }
}

TEST(LatencyHistogram, EmptyHistogramSummarisesToZero) {
  // Without samples no rank exists, so the summary has to give zeros instead of picking a bucket.
  latency_histogram h;
  latency_histogram::summary s = h.summarize();
  EXPECT_EQ(s.samples, 0u);
  EXPECT_EQ(s.p50_ns, 0u);
  EXPECT_EQ(s.p99_ns, 0u);
  EXPECT_EQ(s.max_ns, 0u);
}

TEST(LatencyHistogram, EveryValueFallsInsideItsBucketAndBucketsAreOrdered) {
  std::vector<uint64_t> probes;
  // Each power of two is probed with its neighbours and two points further up, since bucket sizes
  // may change at the powers. For e = 4 the probes are 15, 16, 17, 21 and 24. Even at e = 63 the
  // sums fit in 64 bits.
  for (unsigned e = 0; e < 64; ++e) {
    uint64_t p = uint64_t(1) << e;
    for (uint64_t d : {p - 1, p, p + 1, p + p / 3, p + p / 2})
      if (d >= p / 2) probes.push_back(d);
  }
  probes.push_back(UINT64_MAX);
  for (uint64_t v : probes) {
    unsigned b = latency_histogram::bucket_of(v);
    ASSERT_LT(b, latency_histogram::bucket_count) << v;
    if (v < (uint64_t(1) << latency_histogram::top_bits)) {
      // A bucket is the half-open range from its low bound up to, but not including, low plus
      // width. A value equal to that upper end belongs to the next bucket.
      EXPECT_LE(latency_histogram::bucket_low(b), v) << v;
      EXPECT_LT(v, latency_histogram::bucket_low(b) + latency_histogram::bucket_width(b)) << v;
      // Width at most a sixteenth of the bucket's values.
      EXPECT_LE(latency_histogram::bucket_width(b) * 16, std::max<uint64_t>(16, latency_histogram::bucket_low(b)))
          << v;
    } else {
      // Values of 2^top_bits and more all go to the last bucket, so only the index is checked for
      // them.
      EXPECT_EQ(b, latency_histogram::bucket_count - 1) << v;
    }
  }
  // Each bucket must start exactly where the one before it ends. Checked for all neighbours, this
  // rules out gaps and overlaps over the whole table.
  for (unsigned b = 1; b < latency_histogram::bucket_count; ++b)
    EXPECT_EQ(latency_histogram::bucket_low(b),
              latency_histogram::bucket_low(b - 1) + latency_histogram::bucket_width(b - 1))
        << b;
}

TEST(LatencyHistogram, ConcurrentRecordersLoseNoSample) {
  latency_histogram h;
  // Both are constants with constant initialisers, so the lambda can use per_thread without
  // capturing it. The loop variable t is captured by value because it changes while the threads
  // start.
  const int threads = 4, per_thread = 100000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&h, t] {
      for (int i = 0; i < per_thread; ++i) h.record(static_cast<uint64_t>(1000 + (i % 5000) + t));
    });
  // A reader while they record: never more than were recorded.
  for (int i = 0; i < 50; ++i) EXPECT_LE(h.summarize().samples, static_cast<uint64_t>(threads * per_thread));
  // The joins must come before the last summary: only then has every record() call finished, and
  // the count can be compared for equality.
  for (auto& t : ts) t.join();
  latency_histogram::summary s = h.summarize();
  EXPECT_EQ(s.samples, static_cast<uint64_t>(threads * per_thread));
  // i % 5000 reaches 4999 in every thread and the highest t is 3, so the largest recorded value is
  // 6002.
  EXPECT_EQ(s.max_ns, 1000u + 4999u + 3u);
}

// ---- the node ----

using moxfs_test::stub_node;
typedef boost::shared_ptr<moxfs::moxfs_file::moxfs_file> file_ptr;
typedef boost::shared_ptr<rq::iopx_req> req_ptr;
typedef boost::shared_ptr<moxfs::moxfs_aio_result> aio_ptr;

// TEST_F derives each test from this class, so the node, stub, file and request() remain reachable
// through the protected base.
class PerfLatency : public ::testing::Test, protected moxfs_test::perf_over_stub {
 protected:
  static void SetUpTestSuite() { moxfs_test::use_scratch_registry(0); }
  // Returns a pointer into p, or null when the name is absent, so the profile must outlive the
  // result.
  const moxfs::perf_iopx::op_profile* find(const moxfs::perf_iopx::node_profile& p, const std::string& name) {
    for (const auto& op : p.operations)
      if (op.name == name) return &op;
    return nullptr;
  }
};

TEST_F(PerfLatency, EveryTimedPathFeedsTheHistogramOfItsOperation) {
  // Synchronous: timed around the child.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(node->pread(file, request(rq::PREAD_FOP)), moxfs::success);
  // Asynchronous, answered later on another thread.
  stub->mode = stub_node::answer_later;
  MoxEvent ev(true);
  aio_ptr result = boost::make_shared<moxfs::moxfs_aio_result>(&ev);
  // The result makes this request asynchronous, and in answer_later mode the stub keeps only such
  // requests. The call thus returns success before any answer exists, and the timed span stays
  // open until answer_pending() calls the parent back.
  ASSERT_EQ(node->stat(file, request(rq::STAT_FOP, result)), moxfs::success);
  std::thread([this] {
    // The sleep sets a lower bound for the span. The thread is joined at once, so the answer is
    // complete before the profile is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stub->answer_pending();
  }).join();
  stub->mode = stub_node::answer_now;
  // Dup, timed directly.
  file_ptr other = boost::make_shared<moxfs::moxfs_file::moxfs_file>();
  (void)node->dup(file, other);
  // A type without a route is counted nowhere.
  (void)node->open(file, request(rq::GETUUID_FOP));

  moxfs::perf_iopx::node_profile p = node->profile_data();
  EXPECT_EQ(p.node, "perf");
  // The three are pread, stat and dup; the GETUUID_FOP request must not add a fourth.
  ASSERT_EQ(p.operations.size(), 3u);
  const auto* pread = find(p, "pread");
  ASSERT_TRUE(pread);
  EXPECT_EQ(pread->samples, 3u);
  EXPECT_EQ(pread->latency.samples, 3u);
  EXPECT_TRUE(pread->moves_bytes);
  // The counters and the histogram saw the same spans (each counter sample
  // is the span's whole microseconds).
  EXPECT_LE(pread->elapsed_us, pread->latency.total_ns / 1000);
  // Each of the three samples loses less than a microsecond to rounding, hence the allowance of 3.
  // Three spans of 1.9 us would count as 3 in the counter and 5 in the histogram total.
  EXPECT_GE(pread->elapsed_us + 3, pread->latency.total_ns / 1000);
  EXPECT_LE(pread->latency.p50_ns, pread->latency.p90_ns);
  EXPECT_LE(pread->latency.p90_ns, pread->latency.p99_ns);
  EXPECT_LE(pread->latency.p99_ns, pread->latency.max_ns);
  const auto* stat = find(p, "stat");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->latency.samples, 1u);
  // Only a lower bound can be checked, because a sleep may last longer than asked.
  EXPECT_GE(stat->latency.max_ns, 20000000u);  // the 20 ms the answer took
  EXPECT_GE(stat->elapsed_us, 20000u);
  const auto* dup = find(p, "dup");
  ASSERT_TRUE(dup);
  // dup takes two files and no request, so there is no request type to report.
  EXPECT_EQ(dup->fop_type, -1);
  EXPECT_EQ(dup->latency.samples, 1u);
  EXPECT_FALSE(find(p, "fop17"));
}

TEST_F(PerfLatency, LatencyLinesFollowTheReportsOwnLinesInItsOrder) {
  // The calls are made in a different order from the one expected below, so a report that merely
  // followed call order would fail.
  for (int type : {rq::STAT_FOP, rq::OPEN_FOP, rq::PREAD_FOP, rq::LISTXATTR_FOP})
    ASSERT_EQ(node->default_handler(file, request(type)), moxfs::success);
  std::vector<std::string> lines = node->report_lines();
  // Four average lines, the pread throughput line when its elapsed time
  // reached a microsecond, then the four latency lines.
  ASSERT_GE(lines.size(), 8u) << ::testing::PrintToString(lines);
  ASSERT_LE(lines.size(), 9u) << ::testing::PrintToString(lines);
  // With start position 0, rfind can match only at the beginning, so a result of 0 means the line
  // has this prefix.
  EXPECT_EQ(lines[0].rfind("open samples: 1 ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("listxattr samples: 1 ", 0), 0u);
  if (lines.size() == 9u) {
    EXPECT_EQ(lines[4].rfind("pread total bytes: 0 ", 0), 0u);
  }
  // Counting from the end finds the latency lines with or without the throughput line: index 4 of
  // 8 lines, index 5 of 9.
  const size_t first_latency = lines.size() - 4;
  const char* order[] = {"open", "pread", "stat", "listxattr"};
  for (size_t i = 0; i < 4; ++i) {
    const std::string& l = lines[first_latency + i];
    EXPECT_EQ(l.rfind(std::string(order[i]) + " latency p50: ", 0), 0u) << l;
    EXPECT_NE(l.find(" p90: "), std::string::npos) << l;
    EXPECT_NE(l.find(" p99: "), std::string::npos) << l;
    // The line must end in this text: the distance from its last occurrence to the end equals its
    // own length.
    EXPECT_EQ(l.size() - l.rfind(" microsec"), std::string(" microsec").size()) << l;
  }
  // The log gets the same lines, the latency ones under their own name.
  size_t from = moxfs_test::scratch_registry::log_text().size();
  // The log length was taken before this call, so text logged earlier cannot satisfy the searches
  // below.
  node->profile();
  std::string logged = moxfs_test::scratch_registry::log_text().substr(from);
  // No request runs between report_lines() and profile(), so the figures are unchanged and whole
  // lines can be compared.
  for (const std::string& l : lines) EXPECT_NE(logged.find(l), std::string::npos) << l;
  EXPECT_NE(logged.find("perf_iopx::log_latency"), std::string::npos);
}

}  // namespace
