// Throughput and latency of the API against the GlusterFS client library
// called directly, and the CPU cost of the tree itself.
//
//   api_bench volume [seconds-per-case] [file-MiB]
//       On the test volume "moxfstest": 4 KiB random reads and writes and
//       1 MiB sequential reads and writes on one file, through the API
//       (synchronous; asynchronous at queue depth 1, 16, 64) and through
//       libgfapi directly (glfs_pread/glfs_pwrite; their async forms at the
//       same depths), side by side with the ratio API/direct.
//   api_tree_bench tree [seconds-per-case] [one case: stat|read|fstat|async-read|async-fstat] [direct]
//   ("direct": the API with direct calls, moxfs_api::set_direct_calls)
//       (the same program without libgfapi linked in) Run with the
//       client-library test double first on LD_LIBRARY_PATH:
//       microseconds per synchronous round trip and asynchronous requests
//       per second through the tree, with nothing but the double below it.
//
// The log goes to a scratch directory under /tmp (the waited calls' two log
// lines are part of what is measured).
#include <fcntl.h>
#ifndef API_BENCH_TREE_ONLY
#include <glusterfs/api/glfs.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "HostLog.h"
#include "HostRegistry.h"
#include "moxfs_api.h"

namespace {

using moxfs::moxfs_api;
using clk = std::chrono::steady_clock;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::buff_ptr buff_ptr;

const char* const volume = "moxfstest";
const char* const bench_dir = "/api_bench";
const char* const bench_file = "/api_bench/data";

double usec_since(clk::time_point t0) { return std::chrono::duration<double, std::micro>(clk::now() - t0).count(); }

// ---- completions of both sides arrive here (same hand-off cost) ----

struct completion_queue {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::pair<int, long>> done;  // slot, byte count; guarded by lock

  void push(int slot, long ret) {
    {
      std::lock_guard<std::mutex> hold(lock);
      done.emplace_back(slot, ret);
    }
    cv.notify_one();
  }
  std::pair<int, long> pop() {
    std::unique_lock<std::mutex> hold(lock);
    cv.wait(hold, [&] { return !done.empty(); });
    auto v = done.front();
    done.pop_front();
    return v;
  }
};
completion_queue completions;

// The API's callback gets only the result: map it back to its slot.
std::mutex slot_lock;
std::vector<const moxfs::moxfs_aio_result*> slot_results;  // guarded by slot_lock

void api_done(aio_ptr r) {
  int slot = -1;
  {
    // The entry is cleared once found: a later result may reuse the address.
    std::lock_guard<std::mutex> hold(slot_lock);
    for (size_t i = 0; i < slot_results.size() && slot < 0; ++i)
      if (slot_results[i] == r.get()) {
        slot = static_cast<int>(i);
        slot_results[i] = nullptr;
      }
  }
  // Operations without a byte count (fstat) leave ret negative on success.
  long ret = r->get_error() == moxfs::success ? std::max(r->get_ret(), 0L) : -1;
  completions.push(slot, ret);
}

#ifndef API_BENCH_TREE_ONLY
void direct_done(glfs_fd_t*, ssize_t ret, struct glfs_stat*, struct glfs_stat*, void* data) {
  completions.push(static_cast<int>(reinterpret_cast<intptr_t>(data)), static_cast<long>(ret));
}
#endif

// ---- one measured case ----

struct figures {
  double ops = 0, seconds = 0, bytes = 0, mean_us = 0, p99_us = 0;
  long failures = 0;
  double ops_per_s() const { return ops / seconds; }
  double mib_per_s() const { return bytes / seconds / (1 << 20); }
};

// Latencies and time of one side of one case, gathered over several rounds.
struct sample {
  std::vector<double> lat;  // microseconds per operation
  double seconds = 0;
  long failures = 0;
};

figures summarise(sample& s, size_t block) {
  figures f;
  f.ops = static_cast<double>(s.lat.size());
  f.seconds = s.seconds;
  f.bytes = f.ops * static_cast<double>(block);
  f.failures = s.failures;
  if (!s.lat.empty()) {
    double sum = 0;
    for (double v : s.lat) sum += v;
    f.mean_us = sum / f.ops;
    std::sort(s.lat.begin(), s.lat.end());
    f.p99_us = s.lat[std::min(s.lat.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(s.lat.size())))];
  }
  return f;
}

struct workload {
  const char* name;
  size_t block;
  bool write;
  bool random;
};

// Offsets of one side of a case: random block-aligned, or sequential
// wrapping around.
struct offsets {
  offsets(const workload& w, size_t file_bytes) : w(w), blocks(file_bytes / w.block), gen(42) {}
  long next() {
    size_t b = w.random ? gen() % blocks : seq++ % blocks;
    return static_cast<long>(b * w.block);
  }
  const workload& w;
  size_t blocks;
  std::mt19937_64 gen;
  size_t seq = 0;
};

clk::time_point deadline(double seconds) {
  return clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
}

// Keeps `depth` operations in flight for `seconds`, then drains; `issue`
// starts one on a slot and answers false when it could not be started.
void run_async(sample& out, int depth, double seconds, size_t block, const std::function<bool(int)>& issue) {
  std::vector<clk::time_point> started(static_cast<size_t>(depth));
  int in_flight = 0;
  clk::time_point t0 = clk::now(), end = deadline(seconds);
  for (int s = 0; s < depth; ++s) {
    started[s] = clk::now();
    if (issue(s))
      ++in_flight;
    else
      ++out.failures;
  }
  while (in_flight > 0) {
    auto c = completions.pop();
    --in_flight;
    if (c.first < 0) {
      ++out.failures;
      continue;
    }
    out.lat.push_back(usec_since(started[c.first]));
    if (c.second != static_cast<long>(block)) ++out.failures;
    if (clk::now() < end) {
      started[c.first] = clk::now();
      if (issue(c.first))
        ++in_flight;
      else
        ++out.failures;
    }
  }
  out.seconds += usec_since(t0) / 1e6;
}

void run_sync(sample& out, double seconds, size_t block, const std::function<long()>& op) {
  clk::time_point t0 = clk::now(), end = deadline(seconds);
  while (clk::now() < end) {
    clk::time_point s = clk::now();
    long r = op();
    out.lat.push_back(usec_since(s));
    if (r != static_cast<long>(block)) ++out.failures;
  }
  out.seconds += usec_since(t0) / 1e6;
}

// Both sides of a case in `rounds` alternating rounds (direct first, then
// API first, ...), so that drift of the volume or the machine hits both.
[[maybe_unused]] void alternate(int rounds, const std::function<void()>& direct, const std::function<void()>& api) {
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      direct();
      api();
    } else {
      api();
      direct();
    }
  }
}

[[maybe_unused]] void print_header() {
  std::printf("%-14s %-6s %-7s %11s %9s %10s %10s %6s\n", "workload", "mode", "side", "ops/s", "MiB/s", "mean(us)",
              "p99(us)", "fail");
}
[[maybe_unused]] void print_row(const char* w, const char* mode, const char* side, const figures& f) {
  std::printf("%-14s %-6s %-7s %11.0f %9.1f %10.1f %10.1f %6ld\n", w, mode, side, f.ops_per_s(), f.mib_per_s(),
              f.mean_us, f.p99_us, f.failures);
}

// Points the host registry at a scratch directory for the log.
std::string scratch_log_dir() {
  char pattern[] = "/tmp/moxfs-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  std::string dir = pattern;
  std::ofstream(dir + "/registry.ini") << "[EventManager]\ndEVLOGDIR = " << dir << "\ndEVDEBUGLEVEL = 0\n";
  HostRegistry::set_path(dir + "/registry.ini");
  HostLog::reopen();
  return dir;
}

#ifndef API_BENCH_TREE_ONLY
// ---- volume: API against libgfapi ----

int bench_volume(double seconds, size_t file_mib) {
  std::string logdir = scratch_log_dir();
  const size_t file_bytes = file_mib << 20;

  moxfs_api api;
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = volume;
  moxfs_api::iopx_ptr root = api.init(cfg);
  struct stat st;
  if (!root || api.stat(root, "/", &st) != moxfs::success) {
    std::fprintf(stderr, "volume %s not reachable (scripts/test-volume.sh start)\n", volume);
    return 1;
  }

  glfs_t* fs = glfs_new(volume);
  if (!fs || glfs_set_volfile_server(fs, "unix", "/var/run/glusterd.socket", 0) != 0 ||
      glfs_set_logging(fs, (logdir + "/direct-gfapi.log").c_str(), 7) != 0 || glfs_init(fs) != 0) {
    std::fprintf(stderr, "direct libgfapi could not connect to %s\n", volume);
    return 1;
  }

  // The data file, written once through libgfapi.
  glfs_mkdir(fs, bench_dir, 0755);
  glfs_fd_t* dfd = glfs_creat(fs, bench_file, O_RDWR, 0644);
  if (!dfd) {
    std::perror("glfs_creat");
    return 1;
  }
  {
    std::vector<char> mib(1 << 20);
    std::mt19937 gen(7);
    for (char& c : mib) c = static_cast<char>(gen());
    for (size_t off = 0; off < file_bytes; off += mib.size())
      if (glfs_pwrite(dfd, mib.data(), mib.size(), static_cast<off_t>(off), 0, nullptr, nullptr) !=
          static_cast<ssize_t>(mib.size())) {
        std::perror("glfs_pwrite");
        return 1;
      }
  }
  file_ptr afile = api.open(root, bench_file, O_RDWR);
  if (!afile) {
    std::perror("moxfs_api::open");
    return 1;
  }

  const workload workloads[] = {
      {"4k-randread", 4096, false, true},
      {"4k-randwrite", 4096, true, true},
      {"1m-seqread", 1 << 20, false, false},
      {"1m-seqwrite", 1 << 20, true, false},
  };
  const int depths[] = {1, 16, 64};
  const int rounds = 4;  // alternating rounds per case, seconds/rounds each

  std::printf("volume %s, file %zu MiB, %.1f s per case, API workers: %s\n", volume, file_mib, seconds,
              api.is_thpool_enabled() ? "yes" : "no");
  print_header();
  std::vector<std::string> summary;
  for (const workload& w : workloads) {
    // Buffers for the deepest queue, for both sides.
    std::vector<buff_ptr> abufs;
    std::vector<std::vector<char>> dbufs;
    for (int i = 0; i < 64; ++i) {
      abufs.push_back(api.alloc_io_buffer(w.block));
      std::memset(abufs.back()->get_base(), 'a' + i % 26, w.block);
      dbufs.emplace_back(w.block, static_cast<char>('a' + i % 26));
    }
    auto ratio_line = [&](const char* mode, const figures& a, const figures& d) {
      char line[200];
      std::snprintf(line, sizeof line, "%-14s %-6s ops/s %.3f  MiB/s %.3f  mean %.3f  p99 %.3f", w.name, mode,
                    a.ops_per_s() / d.ops_per_s(), a.mib_per_s() / d.mib_per_s(), a.mean_us / d.mean_us,
                    a.p99_us / d.p99_us);
      summary.emplace_back(line);
    };

    // Synchronous.
    {
      offsets od(w, file_bytes), oa(w, file_bytes);
      sample sd, sa;
      alternate(
          rounds,
          [&] {
            run_sync(sd, seconds / rounds, w.block, [&] {
              long off = od.next();
              return static_cast<long>(w.write ? glfs_pwrite(dfd, dbufs[0].data(), w.block, off, 0, nullptr, nullptr)
                                               : glfs_pread(dfd, dbufs[0].data(), w.block, off, 0, nullptr));
            });
          },
          [&] {
            run_sync(sa, seconds / rounds, w.block, [&] {
              long off = oa.next();
              return w.write ? api.write(afile, abufs[0], w.block, off, 0) : api.read(afile, abufs[0], w.block, off, 0);
            });
          });
      figures d = summarise(sd, w.block), a = summarise(sa, w.block);
      print_row(w.name, "sync", "direct", d);
      print_row(w.name, "sync", "api", a);
      ratio_line("sync", a, d);
    }
    // Asynchronous at each depth.
    for (int depth : depths) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "qd%d", depth);
      offsets od(w, file_bytes), oa(w, file_bytes);
      sample sd, sa;
      alternate(
          rounds,
          [&] {
            run_async(sd, depth, seconds / rounds, w.block, [&](int s) {
              long off = od.next();
              void* tag = reinterpret_cast<void*>(static_cast<intptr_t>(s));
              int r = w.write
                          ? glfs_pwrite_async(dfd, dbufs[s].data(), static_cast<int>(w.block), off, 0, direct_done, tag)
                          : glfs_pread_async(dfd, dbufs[s].data(), w.block, off, 0, direct_done, tag);
              return r == 0;
            });
          },
          [&] {
            {
              std::lock_guard<std::mutex> hold(slot_lock);
              slot_results.assign(static_cast<size_t>(depth), nullptr);
            }
            run_async(sa, depth, seconds / rounds, w.block, [&](int s) {
              long off = oa.next();
              aio_ptr r = boost::make_shared<moxfs::moxfs_aio_result>(nullptr);
              r->callback = api_done;
              {
                std::lock_guard<std::mutex> hold(slot_lock);
                slot_results[s] = r.get();
              }
              long rc = w.write ? api.write(afile, abufs[s], w.block, off, 0, r)
                                : api.read(afile, abufs[s], w.block, off, 0, r);
              return rc == 0;
            });
          });
      figures d = summarise(sd, w.block), a = summarise(sa, w.block);
      print_row(w.name, mode, "direct", d);
      print_row(w.name, mode, "api", a);
      ratio_line(mode, a, d);
    }
    std::fflush(stdout);
  }
  std::printf("\nratio API/direct (throughput: higher is better; latency: lower is better)\n");
  for (const std::string& s : summary) std::printf("%s\n", s.c_str());

  api.close(afile);
  afile.reset();
  glfs_close(dfd);
  glfs_unlink(fs, bench_file);
  glfs_rmdir(fs, bench_dir);
  std::printf("\nfinalising both volume instances...\n");
  std::fflush(stdout);
  glfs_fini(fs);
  root->reset_links();
  root.reset();
  return 0;
}

#endif

// ---- tree: the library's own CPU cost over the test double ----

int bench_tree(double seconds, const std::string& only, bool direct) {
  auto wanted = [&](const char* c) { return only.empty() || only == c; };
  scratch_log_dir();
  moxfs_api api;
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = "benchvol";
  moxfs_api::iopx_ptr root = api.init(cfg);
  if (!root) return 1;
  api.set_direct_calls(direct);
  file_ptr file = api.creat(root, "/tree-bench", O_RDWR, 0644);
  if (!file) {
    std::fprintf(stderr, "no file on the double: run with the test double on LD_LIBRARY_PATH\n");
    return 1;
  }
  buff_ptr buf = api.alloc_io_buffer(4096);
  std::memset(buf->get_base(), 'z', 4096);
  if (api.write(file, buf, 4096, 0, 0) != 4096) return 1;

  std::printf("tree over the client-library double, %.1f s per case\n", seconds);
  struct stat st;
  sample x1, x2, x3, x4, x5;
  if (wanted("stat")) {
    run_sync(x1, seconds, 0, [&] { return api.stat(root, "/tree-bench", &st) == moxfs::success ? 0L : -1L; });
    figures s1 = summarise(x1, 0);
    std::printf("sync stat  (completes on the calling thread): %8.2f us per round trip, p99 %.2f us\n", s1.mean_us,
                s1.p99_us);
  }
  if (wanted("read")) {
    run_sync(x2, seconds, 4096, [&] { return api.read(file, buf, 4096, 0, 0); });
    figures s2 = summarise(x2, 4096);
    std::printf("sync read  (completes on the double's thread): %8.2f us per round trip, p99 %.2f us, %zu reads\n",
                s2.mean_us, s2.p99_us, x2.lat.size());
  }
  if (wanted("fstat")) {
    run_sync(x3, seconds, 0, [&] { return api.fstat(file, &st) == moxfs::success ? 0L : -1L; });
    figures s3 = summarise(x3, 0);
    std::printf("sync fstat (completes on the calling thread): %8.2f us per round trip, p99 %.2f us\n", s3.mean_us,
                s3.p99_us);
  }

  std::vector<buff_ptr> bufs;
  for (int i = 0; i < 64; ++i) bufs.push_back(api.alloc_io_buffer(4096));
  {
    std::lock_guard<std::mutex> hold(slot_lock);
    slot_results.assign(64, nullptr);
  }
  if (wanted("async-read")) {
    run_async(x4, 64, seconds, 4096, [&](int s) {
      aio_ptr r = boost::make_shared<moxfs::moxfs_aio_result>(nullptr);
      r->callback = api_done;
      {
        std::lock_guard<std::mutex> hold(slot_lock);
        slot_results[s] = r.get();
      }
      return api.read(file, bufs[s], 4096, 0, 0, r) == 0;
    });
    figures a = summarise(x4, 4096);
    std::printf("async read qd64: %10.0f requests/s (%ld failed)\n", a.ops_per_s(), a.failures);
  }
  if (wanted("async-fstat")) {
    {
      std::lock_guard<std::mutex> hold(slot_lock);
      slot_results.assign(64, nullptr);
    }
    run_async(x5, 64, seconds, 0, [&](int s) {
      aio_ptr r = boost::make_shared<moxfs::moxfs_aio_result>(nullptr);
      r->callback = api_done;
      {
        std::lock_guard<std::mutex> hold(slot_lock);
        slot_results[s] = r.get();
      }
      return api.fstat(file, &st, r) == moxfs::success;
    });
    figures b = summarise(x5, 0);
    std::printf("async fstat qd64: %9.0f requests/s (%ld failed)\n", b.ops_per_s(), b.failures);
  }
  api.close(file);
  file.reset();
  root->reset_links();
  root.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
#ifndef API_BENCH_TREE_ONLY
  if (mode == "volume") return bench_volume(seconds, argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 256);
#endif
  if (mode == "tree")
    return bench_tree(seconds, argc > 3 ? argv[3] : "", argc > 4 && std::string(argv[4]) == "direct");
  std::fprintf(stderr,
               "usage: %s volume [seconds-per-case] [file-MiB] | tree [seconds-per-case] "
               "[stat|read|fstat|async-read|async-fstat]\n",
               argv[0]);
  return 2;
}
