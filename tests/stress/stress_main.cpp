// moxfs_stress: many host threads drive the API on a real GlusterFS volume
// for a set time with synchronous and asynchronous reads and writes of
// self-describing blocks, plus creates, renames, extended attributes,
// directory listings and unlinks; then every block is read back and checked,
// and the library's books are checked to be balanced.
//
//   moxfs_stress [--seconds N] [--threads N] [--volume NAME] [--volfile PATH | --server HOST[:PORT]...]
//                [--dir /PATH] [--faults] ...      (--help lists them all)
//
// A block carries a header (magic, offset, file, thread, generation) and a
// payload generated from those, whose xxHash is in the header too. Each
// thread owns its files, so it always knows the generation every block must
// hold. At the end:
//  - every block reads back with its expected header and hash (or as a hole
//    when never written);
//  - every asynchronous call that was handed on completed exactly once (its
//    event set and its callback run once), and no callback arrived for a
//    result nobody was waiting on;
//  - the API's request and file pools have nothing handed out, the allocator
//    has taken back every byte it gave, the profiling node and the
//    GlusterFS node have no request in flight, every node's reference
//    count is 0, and the GlusterFS node closed every client-library handle
//    it opened (counted in the node itself, not through references).
//
// --faults is for runs where the volume is disturbed on purpose
// (scripts/fault-volumes.sh): errors from the volume are then counted and
// allowed, a block whose write failed may hold its old or its new content,
// and nothing else is relaxed (no hang, no lost or foreign data, exactly-once
// completion, balanced books). A watchdog ends the process with a report
// when no operation completes for --hang-seconds.
//
// SIGUSR1 sets a mark: volume errors are counted per window between marks
// and printed at the end ("volume errors by mark window"), so that
// scripts/fault-volumes.sh can show that errors reached the caller between
// two moments of its own (after a stop, before the restart).
//
// Exit status: 0 when every check holds, 1 when one fails, 2 when the volume
// cannot be used at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "malloc_intfx.h"
#include "moxfs_api.h"
#include "gfapi_iopx.h"
#include "perf_iopx.h"
#include "api_test_access.h"
#include "perf_test_access.h"
#include "test_env.h"
#include "tree_ops.h"

namespace {

using moxfs::moxfs_api;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::buff_ptr buff_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;

// ---------------------------------------------------------------------------
// Options

struct options {
  int seconds = 20;
  int threads = 8;
  std::string volume = "moxfstest";
  std::string volfile;
  std::vector<std::string> servers;  // volume-file servers, in order
  std::string dir = "/moxfs_stress";
  unsigned block = 8192;
  unsigned blocks = 64;  // per file
  unsigned files = 3;    // per thread
  unsigned inflight = 8;  // asynchronous calls a thread keeps in flight
  bool faults = false;
  bool strict_verify = false;  // with faults: the read-back must see no error
  int hang_seconds = 120;
  uint64_t seed = 1;
  bool keep = false;
  int report_every = 5;
};

// Parses the command line into `o`. Returns -1 to go on, otherwise the exit
// status (0 after --help, 2 for a bad command line, with the reason printed).
int parse(int argc, char** argv, options& o) {
  CLI::App app{"Stress with verification on a GlusterFS volume through the moxfs API"};
  app.add_option("--seconds", o.seconds, "run time of the mixed phase")->check(CLI::Range(0, 7 * 24 * 3600))->capture_default_str();
  app.add_option("--threads", o.threads, "host threads")->check(CLI::Range(1, 256))->capture_default_str();
  app.add_option("--volume", o.volume, "volume")->capture_default_str();
  app.add_option("--volfile", o.volfile, "connect through this volume file instead of glusterd");
  app.add_option("--server", o.servers, "volume-file server HOST[:PORT] (tcp), repeatable, asked in order")
      ->allow_extra_args(false);
  app.add_option("--dir", o.dir, "working directory inside the volume")->capture_default_str();
  app.add_option("--block", o.block, "block size in bytes, at least 64")->check(CLI::Range(64u, 16u << 20))->capture_default_str();
  app.add_option("--blocks", o.blocks, "blocks per file")->check(CLI::Range(1u, 1u << 20))->capture_default_str();
  app.add_option("--files", o.files, "data files per thread")->check(CLI::Range(1u, 1024u))->capture_default_str();
  app.add_option("--inflight", o.inflight, "asynchronous calls in flight per thread")->check(CLI::Range(1u, 1024u))->capture_default_str();
  app.add_flag("--faults", o.faults, "the volume is disturbed on purpose: count its errors");
  app.add_flag("--strict-verify", o.strict_verify,
               "with --faults: the volume is whole again by the read-back (it may take a minute to answer "
               "again), which must then see no error (the host goes on)");
  app.add_option("--hang-seconds", o.hang_seconds, "no completion for this long is a hang")->check(CLI::Range(1, 86400))->capture_default_str();
  app.add_option("--seed", o.seed, "random seed")->check(CLI::Range(uint64_t{0}, uint64_t{1} << 62))->capture_default_str();
  app.add_option("--report-every", o.report_every, "progress line every N seconds, 0 for none")->check(CLI::Range(0, 86400))->capture_default_str();
  app.add_flag("--keep", o.keep, "leave the working directory in the volume");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  if (o.dir.size() < 2 || o.dir[0] != '/' || o.dir.find("..") != std::string::npos) {
    std::fprintf(stderr, "moxfs_stress: --dir must be an absolute path below the volume's root\n");
    return 2;
  }
  return -1;
}

options opt;

// ---------------------------------------------------------------------------
// Counters (all threads)

struct counters {
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> sync_ops{0};
  std::atomic<uint64_t> async_ops{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> namespace_ops{0};
  std::atomic<uint64_t> xattr_ops{0};
  std::atomic<uint64_t> readdirs{0};
  std::atomic<uint64_t> renames{0};
  std::atomic<uint64_t> bytes_written{0};
  std::atomic<uint64_t> bytes_verified{0};
  std::atomic<uint64_t> blocks_verified{0};
  std::atomic<uint64_t> mismatches{0};
  std::atomic<uint64_t> errors{0};      // failures from the volume
  std::atomic<uint64_t> failures{0};    // broken promises of the library (never allowed)
  std::atomic<uint64_t> async_done{0};  // retired asynchronous calls, each checked once
  std::atomic<uint64_t> completions{0};  // progress, for the watchdog
};
counters count;

// Set once the mixed phase is over; with --strict-verify, volume errors
// from then on are failures.
std::atomic<bool> verifying{false};

std::mutex report_lock;
// The longest time between two completions anywhere in the process: how long
// callers saw the volume stand still (a server gone, a link cut).
std::atomic<int64_t> last_completion_ns{0};
std::atomic<int64_t> longest_gap_ns{0};

void note_completion() {
  count.completions.fetch_add(1);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t prev = last_completion_ns.exchange(now);
  if (prev == 0 || now <= prev) return;
  int64_t seen = longest_gap_ns.load();
  while (now - prev > seen && !longest_gap_ns.compare_exchange_weak(seen, now - prev)) {
  }
}

// A check that does not hold: always fatal for the run's verdict.
void failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void failure(const char* fmt, ...) {
  count.failures.fetch_add(1);
  std::lock_guard<std::mutex> hold(report_lock);
  std::fprintf(stderr, "moxfs_stress: FAILURE: ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// Marks set by SIGUSR1 and the volume errors of each window: window k
// holds the errors counted after the k-th mark and before the next one.
constexpr unsigned max_marks = 8;
std::atomic<unsigned> marks{0};
std::atomic<uint64_t> errors_by_window[max_marks + 1];

// Signal handler: lock-free atomics only. Marks past max_marks are ignored.
void on_mark(int) {
  unsigned m = marks.load();
  if (m < max_marks) marks.store(m + 1);
}

// An error answered by the volume: a failure unless faults are expected.
void volume_error(const char* what, const std::string& path, int e) {
  count.errors.fetch_add(1);
  errors_by_window[std::min(marks.load(), max_marks)].fetch_add(1);
  if (!opt.faults || (opt.strict_verify && verifying.load())) {
    failure("%s %s: %s (%d)", what, path.c_str(), std::strerror(e), e);
  } else if (count.errors.load() <= 20) {
    std::lock_guard<std::mutex> hold(report_lock);
    std::fprintf(stderr, "moxfs_stress: volume error (expected under faults): %s %s: %s (%d)\n", what, path.c_str(),
                 std::strerror(e), e);
  }
}

// ---------------------------------------------------------------------------
// Asynchronous results: each gets a callback that counts its calls.

std::mutex callback_lock;
std::unordered_map<const moxfs::moxfs_aio_result*, int> callback_calls;  // guarded by callback_lock
std::atomic<uint64_t> stray_callbacks{0};

void count_callback(aio_ptr r) {
  {
    std::lock_guard<std::mutex> hold(callback_lock);
    auto it = callback_calls.find(r.get());
    if (it == callback_calls.end()) {
      stray_callbacks.fetch_add(1);
    } else {
      ++it->second;
    }
  }
  note_completion();
}

// One asynchronous call: its event, its result (registered for callbacks)
// and what it needs to be checked when it is retired.
struct pending {
  enum kind_t { READ, WRITE, STAT, SETXATTR } kind;
  MoxEvent event{true};
  aio_ptr result;
  buff_ptr buf;
  unsigned file = 0;
  unsigned block = 0;
  uint64_t gen = 0;           // WRITE: the generation written
  struct stat st {};          // STAT
  std::string path;           // STAT, SETXATTR
  iovec value{};              // SETXATTR
  std::string value_text;     // SETXATTR

  pending() {
    result = boost::make_shared<moxfs::moxfs_aio_result>(&event);
    result->callback = count_callback;
    std::lock_guard<std::mutex> hold(callback_lock);
    callback_calls[result.get()] = 0;
  }
  // Number of callbacks so far; unregisters when `forget`.
  int callbacks(bool forget) {
    std::lock_guard<std::mutex> hold(callback_lock);
    auto it = callback_calls.find(result.get());
    int n = it == callback_calls.end() ? -1 : it->second;
    if (forget && it != callback_calls.end()) callback_calls.erase(it);
    return n;
  }
};

// ---------------------------------------------------------------------------
// Blocks

constexpr uint64_t block_magic = 0x53534552544d584dULL;  // "MXMTRESS" little-endian-ish tag

struct block_header {
  uint64_t magic;
  uint64_t offset;
  uint32_t file;
  uint32_t thread;
  uint64_t gen;
  uint64_t hash;  // XXH64 of the payload, seeded with `gen`
};
static_assert(sizeof(block_header) == 40, "header layout");

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

void fill_block(char* p, unsigned thread, unsigned file, unsigned block, uint64_t gen) {
  block_header h;
  h.magic = block_magic;
  h.offset = static_cast<uint64_t>(block) * opt.block;
  h.file = file;
  h.thread = thread;
  h.gen = gen;
  char* payload = p + sizeof(h);
  size_t n = opt.block - sizeof(h);
  uint64_t state = mix(opt.seed ^ (uint64_t(thread) << 48) ^ (uint64_t(file) << 32) ^ (uint64_t(block) << 8) ^ gen);
  for (size_t i = 0; i < n; i += 8) {
    state = mix(state);
    std::memcpy(payload + i, &state, std::min<size_t>(8, n - i));
  }
  h.hash = XXH64(payload, n, gen);
  std::memcpy(p, &h, sizeof(h));
}

// What a block may hold: a generation (0 = never written: a hole or the end
// of the file), or, after a failed write under --faults, either of two.
//
// Under --faults a write the volume acknowledged is not yet safe: with
// write-behind the brick may still lose it, and the failure is reported by
// a later call on the same handle (at the latest its close). Such a write
// becomes certain only when its handle is closed without any call on it
// having failed; until then the block may also hold what it held before.
struct block_state {
  uint64_t gen = 0;
  std::vector<uint64_t> maybe;  // other generations it may hold (faults only)
  uint64_t epoch = 0;           // handle epoch of the file when last written
  bool uncertain() const { return !maybe.empty(); }
  bool accepts(uint64_t g) const { return g == gen || std::find(maybe.begin(), maybe.end(), g) != maybe.end(); }
};

// Checks `n` bytes read from a block. Returns true when they are acceptable.
bool check_block(const char* p, long n, unsigned thread, unsigned file, unsigned block, const block_state& want,
                 const std::string& path) {
  auto accept_gen = [&](uint64_t g) { return want.accepts(g); };
  auto fail = [&](const char* why) {
    count.mismatches.fetch_add(1);
    failure("mismatch in %s block %u (offset %llu): %s (expected generation %llu%s)", path.c_str(), block,
            static_cast<unsigned long long>(block) * opt.block, why, static_cast<unsigned long long>(want.gen),
            want.uncertain() ? " or one a failed write tried" : "");
    return false;
  };
  bool may_be_hole = accept_gen(0);
  if (n == 0) return may_be_hole ? true : fail("end of file where data should be");
  if (n != static_cast<long>(opt.block)) return fail("short read");
  block_header h;
  std::memcpy(&h, p, sizeof(h));
  if (h.magic == 0 && may_be_hole) {
    for (long i = 0; i < n; ++i)
      if (p[i] != 0) return fail("hole with data in it");
    return true;
  }
  if (h.magic != block_magic) return fail("no block header");
  if (h.offset != static_cast<uint64_t>(block) * opt.block) return fail("block of another offset");
  if (h.file != file || h.thread != thread) return fail("block of another file or thread");
  if (!accept_gen(h.gen)) return fail("stale or unknown generation");
  if (XXH64(p + sizeof(h), opt.block - sizeof(h), h.gen) != h.hash) return fail("payload hash differs");
  count.bytes_verified.fetch_add(static_cast<uint64_t>(n));
  count.blocks_verified.fetch_add(1);
  return true;
}

// ---------------------------------------------------------------------------
// The shared API and tree

moxfs_api* api = nullptr;
iopx_ptr root;

std::string thread_dir(unsigned t) { return opt.dir + "/t" + std::to_string(t); }

// Removes `path` and everything below it (tree_ops.h: a link is never
// followed, a missing path is fine). A listing that fails on the way is a
// volume error, like any other answer of the volume.
void remove_tree(const std::string& path) {
  moxfs_test::tree_removal r = moxfs_test::remove_api_tree(*api, root, path);
  if (!r && r.listing_failed()) volume_error(r.failed_call.c_str(), r.path, r.error.value());
}

// Names in a directory without "." and ".."; false when it cannot be read
// (the failed call counted as a volume error).
bool list_dir(const std::string& path, std::set<std::string>& names) {
  moxfs_test::dir_listing l = moxfs_test::read_names(*api, root, path);
  names.insert(l.names.begin(), l.names.end());
  if (std::strcmp(l.failed_call, "opendir") != 0) count.readdirs.fetch_add(1);
  if (!l) volume_error(l.failed_call, path, l.error.value());
  return static_cast<bool>(l) || std::strcmp(l.failed_call, "closedir") == 0;
}

// ---------------------------------------------------------------------------
// One host thread's work

class worker {
 public:
  explicit worker(unsigned index)
      : id(index), rng(mix(opt.seed * 1000003 + index)), files(opt.files), dir(thread_dir(index)) {
    for (unsigned f = 0; f < opt.files; ++f) {
      files[f].blocks.resize(opt.blocks);
      files[f].name = "data" + std::to_string(f) + ".r0";
    }
  }

  bool setup() {
    std::error_code ec = api->mkdir(root, dir.c_str(), 0755);
    if (ec) {
      failure("mkdir %s: %s", dir.c_str(), ec.message().c_str());
      return false;
    }
    for (unsigned f = 0; f < opt.files; ++f) {
      errno = 0;
      files[f].fp = api->creat(root, path_of(f).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      if (!files[f].fp) {
        failure("creat %s: %s", path_of(f).c_str(), std::strerror(errno));
        return false;
      }
    }
    return true;
  }

  void run(std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      unsigned dice = rng() % 100;
      if (dice < 40) write_block(rng() % 2 == 0);
      else if (dice < 75) read_block(rng() % 2 == 0);
      else if (dice < 82) data_xattr();
      else if (dice < 85) data_fstat();
      else if (dice < 95) namespace_cycle();
      else if (dice < 97) rename_data_file();
      else async_path_ops();
    }
    drain();
  }

  // Closes the data files (the end of the mixed phase).
  void close_all() {
    drain();
    for (unsigned f = 0; f < opt.files; ++f) {
      if (files[f].fp) close_file(f);
    }
  }

  // Reads every block of every file through a fresh handle, half of them
  // asynchronously, and checks the directory holds exactly the data files.
  void verify_all() {
    std::set<std::string> names;
    if (list_dir(dir, names)) {
      // A rename that failed under faults may still have happened.
      for (unsigned f = 0; f < opt.files; ++f) {
        if (names.count(files[f].name)) continue;
        for (const std::string& n : files[f].other_names)
          if (names.count(n)) files[f].name = n;
      }
      std::set<std::string> want;
      for (unsigned f = 0; f < opt.files; ++f) want.insert(files[f].name);
      std::set<std::string> extra;
      for (const std::string& n : names)
        if (!want.count(n)) extra.insert(n);
      bool missing = false;
      for (const std::string& n : want) missing = missing || !names.count(n);
      // Under faults a scratch file whose unlink failed may stay behind.
      bool extra_allowed = opt.faults;
      for (const std::string& n : extra)
        extra_allowed = extra_allowed && (n.compare(0, 3, "tmp") == 0 || n.compare(0, 5, "moved") == 0);
      if (missing || (!extra.empty() && !extra_allowed))
        failure("directory %s does not hold exactly its data files (%zu names, %zu expected)", dir.c_str(),
                names.size(), want.size());
    }
    for (unsigned f = 0; f < opt.files; ++f) {
      errno = 0;
      file_ptr fp = api->open(root, path_of(f).c_str(), O_RDONLY);
      if (!fp) {
        file_error(f, "open for verification", errno);
        continue;
      }
      files[f].fp = fp;
      for (unsigned b = 0; b < opt.blocks; ++b) read_block(b % 2 == 1, f, b);
      drain();
      fp.reset();
      close_file(f);
    }
  }

 private:
  struct data_file {
    file_ptr fp;
    std::string name;
    unsigned renames = 0;
    std::vector<block_state> blocks;
    uint64_t xattr_counter = 0;
    uint64_t epoch = 0;    // counts the handles opened on the file
    bool tainted = false;  // a call on the current handle failed
    std::vector<std::string> other_names;  // targets of renames that failed (faults only)
  };

  // A call on data file f failed.
  void file_error(unsigned f, const char* what, int e) {
    files[f].tainted = true;
    volume_error(what, path_of(f), e);
  }

  // Closes data file f's handle. A clean close (nothing on the handle
  // failed) makes the writes through it certain.
  void close_file(unsigned f) {
    data_file& d = files[f];
    std::error_code ec = api->close(d.fp);
    d.fp.reset();
    if (ec) file_error(f, "close", ec.value());
    if (!d.tainted) {
      for (block_state& b : d.blocks)
        if (b.epoch == d.epoch) b.maybe.clear();
    }
    ++d.epoch;
    d.tainted = false;
  }

  std::string path_of(unsigned f) const { return dir + "/" + files[f].name; }

  buff_ptr buffer(size_t size) {
    buff_ptr b = api->alloc_io_buffer(size);
    if (!b) failure("alloc_io_buffer(%zu) gave nothing", size);
    return b;
  }

  bool busy(unsigned f, unsigned b) const {
    for (const auto& p : inflight)
      if ((p->kind == pending::READ || p->kind == pending::WRITE) && p->file == f && p->block == b) return true;
    return false;
  }

  // A file whose handle was lost to an error (only under --faults) is
  // opened again before it is used.
  bool usable(unsigned f) {
    if (files[f].fp) return true;
    errno = 0;
    files[f].fp = api->open(root, path_of(f).c_str(), O_RDWR);
    if (!files[f].fp) {
      file_error(f, "reopen", errno);
      return false;
    }
    return true;
  }

  void write_block(bool async) {
    unsigned f = rng() % opt.files, b = rng() % opt.blocks;
    if (busy(f, b) || inflight.size() >= opt.inflight) drain();
    if (!usable(f)) return;
    uint64_t gen = ++next_gen;
    buff_ptr buf = buffer(opt.block);
    if (!buf) return;
    fill_block(static_cast<char*>(buf->get_base()), id, f, b, gen);
    long offset = static_cast<long>(b) * opt.block;
    count.ops.fetch_add(1);
    count.writes.fetch_add(1);
    if (!async) {
      count.sync_ops.fetch_add(1);
      errno = 0;
      long n = api->write(files[f].fp, buf, opt.block, offset, 0);
      note_completion();
      write_done(f, b, gen, n, errno);
      return;
    }
    auto p = std::make_unique<pending>();
    p->kind = pending::WRITE;
    p->buf = buf;
    p->file = f;
    p->block = b;
    p->gen = gen;
    count.async_ops.fetch_add(1);
    errno = 0;
    long r = api->write(files[f].fp, buf, opt.block, offset, 0, p->result);
    if (r != 0) {
      // Refused before it was handed on: the result must never complete.
      int e = errno;
      refused.push_back(std::move(p));
      write_done(f, b, gen, -1, e);
      return;
    }
    inflight.push_back(std::move(p));
  }

  void write_done(unsigned f, unsigned b, uint64_t gen, long n, int e) {
    block_state& st = files[f].blocks[b];
    if (n == static_cast<long>(opt.block)) {
      if (opt.faults) {
        // Acknowledged, not yet safe (see block_state).
        if (std::find(st.maybe.begin(), st.maybe.end(), st.gen) == st.maybe.end()) st.maybe.push_back(st.gen);
      } else {
        st.maybe.clear();
      }
      st.gen = gen;
      st.epoch = files[f].epoch;
      count.bytes_written.fetch_add(opt.block);
      return;
    }
    if (n >= 0) {
      failure("short write of %ld bytes to %s block %u", n, path_of(f).c_str(), b);
    } else {
      file_error(f, "write", e);
    }
    // The block may now hold what it held or what the failed write tried.
    st.maybe.push_back(gen);
  }

  void read_block(bool async) {
    unsigned f = rng() % opt.files, b = rng() % opt.blocks;
    if (busy(f, b) || inflight.size() >= opt.inflight) drain();
    if (!usable(f)) return;
    read_block(async, f, b);
  }

  void read_block(bool async, unsigned f, unsigned b) {
    if (busy(f, b) || inflight.size() >= opt.inflight) drain();
    buff_ptr buf = buffer(opt.block);
    if (!buf) return;
    std::memset(buf->get_base(), 0xA5, opt.block);
    long offset = static_cast<long>(b) * opt.block;
    count.ops.fetch_add(1);
    count.reads.fetch_add(1);
    if (!async) {
      count.sync_ops.fetch_add(1);
      errno = 0;
      long n = api->read(files[f].fp, buf, opt.block, offset, 0);
      note_completion();
      if (n < 0) {
        file_error(f, "read", errno);
        return;
      }
      check_block(static_cast<const char*>(buf->get_base()), n, id, f, b, files[f].blocks[b], path_of(f));
      return;
    }
    auto p = std::make_unique<pending>();
    p->kind = pending::READ;
    p->buf = buf;
    p->file = f;
    p->block = b;
    count.async_ops.fetch_add(1);
    errno = 0;
    long r = api->read(files[f].fp, buf, opt.block, offset, 0, p->result);
    if (r != 0) {
      file_error(f, "read (handing on)", errno);
      refused.push_back(std::move(p));
      return;
    }
    inflight.push_back(std::move(p));
  }

  // Waits for every asynchronous call in flight and checks its outcome.
  void drain() {
    for (auto& p : inflight) retire(*p);
    inflight.clear();
  }

  void retire(pending& p) {
    p.result->wait();
    // The callback runs after the event is set, on the completing thread.
    int calls = 0;
    for (int i = 0; i < 20000; ++i) {
      calls = p.callbacks(false);
      if (calls != 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // A second callback would come right after the first: give it a moment.
    calls = p.callbacks(true);
    if (calls != 1) failure("asynchronous result completed %d times (operation %d)", calls, static_cast<int>(p.kind));
    count.async_done.fetch_add(1);
    std::error_code ec = p.result->get_error();
    long ret = p.result->get_ret();
    switch (p.kind) {
      case pending::WRITE:
        write_done(p.file, p.block, p.gen, ec ? -1 : ret, ec.value());
        break;
      case pending::READ:
        if (ec) {
          file_error(p.file, "read (asynchronous)", ec.value());
        } else {
          check_block(static_cast<const char*>(p.buf->get_base()), ret, id, p.file, p.block,
                      files[p.file].blocks[p.block], path_of(p.file));
        }
        break;
      case pending::STAT:
        if (ec) volume_error("stat (asynchronous)", p.path, ec.value());
        else if (!S_ISDIR(p.st.st_mode)) failure("stat of directory %s says it is none", p.path.c_str());
        break;
      case pending::SETXATTR:
        if (ec) {
          volume_error("setxattr (asynchronous)", p.path, ec.value());
        } else {
          char back[128];
          iovec v{back, sizeof(back)};
          errno = 0;
          long n = api->getxattr(root, p.path.c_str(), "user.moxfs.async", &v);
          if (n < 0) volume_error("getxattr", p.path, errno);
          else if (std::string(back, static_cast<size_t>(n)) != p.value_text)
            failure("extended attribute of %s reads back wrong", p.path.c_str());
        }
        break;
    }
  }

  void data_xattr() {
    unsigned f = rng() % opt.files;
    if (!usable(f)) return;
    std::string value = "t" + std::to_string(id) + ".f" + std::to_string(f) + "." +
                        std::to_string(++files[f].xattr_counter);
    iovec v{const_cast<char*>(value.data()), value.size()};
    count.ops.fetch_add(2);
    count.sync_ops.fetch_add(2);
    count.xattr_ops.fetch_add(2);
    std::error_code ec = api->fsetxattr(files[f].fp, "user.moxfs.stress", &v, 0);
    note_completion();
    if (ec) {
      file_error(f, "fsetxattr", ec.value());
      return;
    }
    char back[128];
    iovec r{back, sizeof(back)};
    errno = 0;
    long n = api->fgetxattr(files[f].fp, "user.moxfs.stress", &r);
    if (n < 0) {
      file_error(f, "fgetxattr", errno);
      return;
    }
    if (std::string(back, static_cast<size_t>(n)) != value)
      failure("extended attribute of %s reads back wrong", path_of(f).c_str());
  }

  void data_fstat() {
    unsigned f = rng() % opt.files;
    drain();  // sizes depend on the writes in flight
    if (!usable(f)) return;
    struct stat st;
    count.ops.fetch_add(1);
    count.sync_ops.fetch_add(1);
    std::error_code ec = api->fstat(files[f].fp, &st);
    note_completion();
    if (ec) {
      file_error(f, "fstat", ec.value());
      return;
    }
    uint64_t end = 0;
    for (unsigned b = 0; b < opt.blocks; ++b) {
      const block_state& s = files[f].blocks[b];
      if (s.gen != 0 && !s.uncertain()) end = uint64_t(b + 1) * opt.block;
    }
    if (!opt.faults && static_cast<uint64_t>(st.st_size) < end)
      failure("%s is %lld bytes, shorter than its data (%llu)", path_of(f).c_str(),
              static_cast<long long>(st.st_size), static_cast<unsigned long long>(end));
  }

  // creat, write, setxattr, getxattr, listxattr, rename, stat, readdir,
  // unlink, stat again: on a scratch file of this thread.
  void namespace_cycle() {
    std::string a = dir + "/tmp" + std::to_string(++scratch);
    std::string b = dir + "/moved" + std::to_string(scratch);
    count.namespace_ops.fetch_add(1);
    count.ops.fetch_add(10);
    count.sync_ops.fetch_add(10);
    errno = 0;
    file_ptr fp = api->creat(root, a.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    note_completion();
    if (!fp) {
      volume_error("creat", a, errno);
      return;
    }
    buff_ptr buf = buffer(100);
    if (!buf) return;
    // All 100 bytes are written: none may be left uninitialised (memcheck
    // sees them go out on the brick's socket).
    std::memset(buf->get_base(), 0, 100);
    std::snprintf(static_cast<char*>(buf->get_base()), 100, "%s", a.c_str());
    errno = 0;
    long n = api->write(fp, buf, 100, 0, 0);
    if (n != 100) {
      volume_error("write", a, n < 0 ? errno : EIO);
    }
    std::error_code ec = api->close(fp);
    if (ec) volume_error("close", a, ec.value());
    fp.reset();

    std::string value = "cycle" + std::to_string(scratch);
    iovec v{const_cast<char*>(value.data()), value.size()};
    ec = api->setxattr(root, a.c_str(), "user.moxfs.cycle", &v, 0);
    if (ec) volume_error("setxattr", a, ec.value());
    char back[128];
    iovec r{back, sizeof(back)};
    errno = 0;
    n = api->getxattr(root, a.c_str(), "user.moxfs.cycle", &r);
    if (n < 0) volume_error("getxattr", a, errno);
    else if (!ec && std::string(back, static_cast<size_t>(n)) != value)
      failure("extended attribute of %s reads back wrong", a.c_str());
    char list[4096];
    iovec l{list, sizeof(list)};
    errno = 0;
    n = api->listxattr(root, a.c_str(), &l);
    if (n < 0) {
      volume_error("listxattr", a, errno);
    } else if (!ec) {
      bool found = false;
      for (long i = 0; i < n;) {
        std::string name(list + i, strnlen(list + i, static_cast<size_t>(n - i)));
        if (name == "user.moxfs.cycle") found = true;
        i += static_cast<long>(name.size()) + 1;
      }
      if (!found) failure("listxattr of %s lacks user.moxfs.cycle", a.c_str());
    }
    count.xattr_ops.fetch_add(3);

    ec = api->rename(root, a.c_str(), b.c_str());
    count.renames.fetch_add(1);
    if (ec) {
      volume_error("rename", a, ec.value());
      api->unlink(root, a.c_str());
      return;
    }
    struct stat st;
    ec = api->stat(root, b.c_str(), &st);
    if (ec) volume_error("stat", b, ec.value());
    else if (st.st_size != 100) failure("%s is %lld bytes after rename, not 100", b.c_str(), (long long)st.st_size);

    std::set<std::string> names;
    if (list_dir(dir, names)) {
      if (!names.count("moved" + std::to_string(scratch)) || names.count("tmp" + std::to_string(scratch)))
        failure("listing of %s does not show the rename of %s", dir.c_str(), a.c_str());
      for (unsigned f = 0; f < opt.files; ++f)
        if (!names.count(files[f].name)) failure("listing of %s lacks %s", dir.c_str(), files[f].name.c_str());
    }
    ec = api->unlink(root, b.c_str());
    if (ec) {
      volume_error("unlink", b, ec.value());
      return;
    }
    ec = api->stat(root, b.c_str(), &st);
    if (ec != moxfs::generic_error(ENOENT)) {
      if (ec) volume_error("stat after unlink", b, ec.value());
      else failure("%s still there after unlink", b.c_str());
    }
    note_completion();
  }

  // Close, rename, open again: the data must follow the name.
  void rename_data_file() {
    unsigned f = rng() % opt.files;
    drain();
    if (files[f].fp) close_file(f);
    std::string from = path_of(f);
    std::string name = "data" + std::to_string(f) + ".r" + std::to_string(++files[f].renames);
    std::string to = dir + "/" + name;
    count.ops.fetch_add(2);
    count.sync_ops.fetch_add(2);
    count.renames.fetch_add(1);
    std::error_code ec = api->rename(root, from.c_str(), to.c_str());
    note_completion();
    if (ec) {
      volume_error("rename", from, ec.value());
      files[f].other_names.push_back(name);
    } else {
      files[f].name = name;
    }
    if (!usable(f) && opt.faults) {
      // The failed rename may have happened after all.
      for (const std::string& n : files[f].other_names) {
        std::string old = files[f].name;
        files[f].name = n;
        errno = 0;
        files[f].fp = api->open(root, path_of(f).c_str(), O_RDWR);
        if (files[f].fp) break;
        files[f].name = old;
      }
    }
  }

  // Asynchronous path operations: stat of the thread's directory and an
  // extended attribute on it.
  void async_path_ops() {
    if (inflight.size() + 2 > opt.inflight) drain();
    for (int i = 0; i < 2; ++i) {
      auto p = std::make_unique<pending>();
      p->path = dir;
      count.ops.fetch_add(1);
      count.async_ops.fetch_add(1);
      std::error_code ec;
      if (i == 0) {
        p->kind = pending::STAT;
        ec = api->stat(root, dir.c_str(), &p->st, p->result);
      } else {
        // Only one such call per drain: the value read back must be this one.
        bool other = false;
        for (const auto& q : inflight) other = other || q->kind == pending::SETXATTR;
        if (other) drain();
        p->kind = pending::SETXATTR;
        p->value_text = "async" + std::to_string(++scratch);
        p->value = iovec{const_cast<char*>(p->value_text.data()), p->value_text.size()};
        count.xattr_ops.fetch_add(1);
        ec = api->setxattr(root, dir.c_str(), "user.moxfs.async", &p->value, 0, p->result);
      }
      if (ec) {
        volume_error("asynchronous path operation (handing on)", dir, ec.value());
        refused.push_back(std::move(p));
        continue;
      }
      inflight.push_back(std::move(p));
    }
  }

 public:
  // Results of calls refused before they were handed on: none of them may
  // ever complete.
  void check_refused() {
    for (auto& p : refused) {
      int calls = p->callbacks(true);
      if (calls != 0) failure("a refused asynchronous call completed %d times", calls);
    }
    refused.clear();
  }

  unsigned id;

 private:
  std::mt19937_64 rng;
  std::vector<data_file> files;
  std::string dir;
  std::vector<std::unique_ptr<pending>> inflight;
  std::vector<std::unique_ptr<pending>> refused;
  uint64_t next_gen = 0;
  uint64_t scratch = 0;
};

// ---------------------------------------------------------------------------
// Watchdog: a run that stops completing operations is a hang.

class watchdog {
 public:
  watchdog() : thread([this] { loop(); }) {}
  ~watchdog() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    wake.notify_all();
    thread.join();
  }
  void phase(const char* name) {
    std::lock_guard<std::mutex> hold(lock);
    current = name;
  }

 private:
  void loop() {
    auto start = std::chrono::steady_clock::now();
    auto last_progress = start;
    auto last_report = start;
    uint64_t last = count.completions.load();
    std::unique_lock<std::mutex> hold(lock);
    while (!stop) {
      wake.wait_for(hold, std::chrono::seconds(1));
      if (stop) break;
      auto now = std::chrono::steady_clock::now();
      uint64_t c = count.completions.load();
      if (c != last) {
        last = c;
        last_progress = now;
      }
      if (opt.report_every > 0 && now - last_report >= std::chrono::seconds(opt.report_every)) {
        last_report = now;
        std::lock_guard<std::mutex> out(report_lock);
        std::printf("moxfs_stress: [%s] %4llds: operations %llu, bytes verified %llu, mismatches %llu, "
                    "volume errors %llu\n",
                    current, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                    static_cast<unsigned long long>(count.ops.load()),
                    static_cast<unsigned long long>(count.bytes_verified.load()),
                    static_cast<unsigned long long>(count.mismatches.load()),
                    static_cast<unsigned long long>(count.errors.load()));
        std::fflush(stdout);
      }
      if (now - last_progress >= std::chrono::seconds(opt.hang_seconds)) {
        std::fprintf(stderr,
                     "moxfs_stress: FAILURE: HANG: no operation completed for %d s in phase '%s' "
                     "(operations %llu, requests in flight in the GlusterFS node %zu)\n",
                     opt.hang_seconds, current, static_cast<unsigned long long>(count.ops.load()),
                     moxfs::gfapi_iopx::gfapi_iopx::req_obj_map.size());
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  std::mutex lock;
  std::condition_variable wake;
  bool stop = false;
  const char* current = "setup";  // guarded by lock
  std::thread thread;
};

uint64_t allocator_outstanding() {
  boost::shared_ptr<moxfs::moxfs_mem::malloc_intfx> m = moxfs::moxfs_mem::get_malloc_intfx();
  return m ? m->get_allocated() - m->get_released() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = parse(argc, argv, opt);
  if (status >= 0) return status;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction mark_action {};
  mark_action.sa_handler = on_mark;
  sigemptyset(&mark_action.sa_mask);
  mark_action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &mark_action, nullptr);
  moxfs_test::use_scratch_registry(0);

  auto t0 = std::chrono::steady_clock::now();
  std::printf("moxfs_stress: volume %s%s%s, %d threads, %d s, block %u bytes, %u files x %u blocks per thread%s\n",
              opt.volume.c_str(), opt.volfile.empty() ? "" : " via ", opt.volfile.c_str(), opt.threads, opt.seconds,
              opt.block, opt.files, opt.blocks, opt.faults ? ", faults expected" : "");

  api = new moxfs_api();
  watchdog dog;
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = opt.volume;
  cfg.volfile_path = opt.volfile;
  cfg.volfile_servers = opt.servers;
  // Set-up retries, bounded and logged (tree_ops.h); nothing after this does.
  root = moxfs_test::connect_tree(*api, cfg);
  if (!root) {
    std::fprintf(stderr, "moxfs_stress: volume %s not reachable\n", opt.volume.c_str());
    delete api;
    return 2;
  }
  std::string why;
  if (api->readiness(root, &why)) std::fprintf(stderr, "moxfs_stress: volume %s not connected: %s\n", opt.volume.c_str(), why.c_str());
  uint64_t allocator_before = allocator_outstanding();

  remove_tree(opt.dir);
  if (std::error_code ec = api->mkdir(root, opt.dir.c_str(), 0755)) {
    std::fprintf(stderr, "moxfs_stress: mkdir %s: %s\n", opt.dir.c_str(), ec.message().c_str());
    return 2;
  }

  std::vector<std::unique_ptr<worker>> workers;
  for (int i = 0; i < opt.threads; ++i) workers.push_back(std::make_unique<worker>(static_cast<unsigned>(i)));
  for (auto& w : workers)
    if (!w->setup()) return 2;

  dog.phase("mixed");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(opt.seconds);
  {
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w, until] {
      w->run(until);
      w->close_all();
    });
    for (auto& t : threads) t.join();
  }
  uint64_t mixed_ops = count.ops.load();
  uint64_t mixed_verified = count.bytes_verified.load();

  dog.phase("verify");
  if (opt.faults && opt.strict_verify) {
    // The volume was disturbed and brought back: the client library
    // reconnects on its own (it asks the daemon for the brick's new port).
    // Give it up to a minute before the read-back must be clean.
    auto until_back = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    struct stat probe_st;
    while (api->stat(root, opt.dir.c_str(), &probe_st) != moxfs::success &&
           std::chrono::steady_clock::now() < until_back)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    note_completion();
  }
  verifying = true;
  {
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w] { w->verify_all(); });
    for (auto& t : threads) t.join();
  }
  for (auto& w : workers) w->check_refused();

  dog.phase("cleanup");
  if (!opt.keep) remove_tree(opt.dir);
  workers.clear();

  // The books: nothing handed out, nothing in flight, no handle held.
  // Callbacks of late completions would show up as strays: give them a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint64_t requests_out = moxfs::moxfs_api_test_access::requests_out(*api);
  uint64_t files_out = moxfs::moxfs_api_test_access::files_out(*api);
  uint64_t allocator_left = allocator_outstanding() - allocator_before;
  size_t gfapi_in_flight = moxfs::gfapi_iopx::gfapi_iopx::req_obj_map.size();
  size_t perf_in_flight = 0;
  if (auto* perf = dynamic_cast<moxfs::perf_iopx::perf_iopx*>(root.get()))
    perf_in_flight = moxfs::perf_iopx::perf_iopx_test_access::in_flight(*perf);
  else
    failure("the root is not the profiling node");
  uint64_t refs = root->get_refcount();
  for (const iopx_ptr& child : root->get_children()) refs += child->get_refcount();
  // Reference counts follow the file objects; these count the client
  // library's own handles: one never closed stays reachable from the volume
  // instance, where no leak checker can see it.
  uint64_t handles_opened = moxfs::gfapi_iopx::gfapi_iopx::handles_opened();
  uint64_t handles_closed = moxfs::gfapi_iopx::gfapi_iopx::handles_closed();
  if (requests_out != 0) failure("%llu requests still handed out by the pool", (unsigned long long)requests_out);
  if (files_out != 0) failure("%llu file objects still handed out by the pool", (unsigned long long)files_out);
  if (allocator_left != 0) failure("%llu bytes not given back to the allocator", (unsigned long long)allocator_left);
  if (gfapi_in_flight != 0) failure("%zu requests still registered in the GlusterFS node", gfapi_in_flight);
  if (perf_in_flight != 0) failure("%zu requests still timed by the profiling node", perf_in_flight);
  if (refs != 0) failure("node reference counts add up to %llu, not 0", (unsigned long long)refs);
  if (handles_opened == 0) failure("the GlusterFS node counted no handle opened: the handle check saw nothing");
  if (handles_closed != handles_opened)
    failure("client-library handles: %llu opened, %llu closed", (unsigned long long)handles_opened,
            (unsigned long long)handles_closed);
  if (stray_callbacks.load() != 0)
    failure("%llu callbacks for results nobody waited on", (unsigned long long)stray_callbacks.load());
  {
    std::lock_guard<std::mutex> hold(callback_lock);
    if (!callback_calls.empty()) failure("%zu asynchronous results never retired", callback_calls.size());
  }

  dog.phase("teardown");
  auto fini = std::chrono::steady_clock::now();
  root->reset_links();
  root.reset();  // finalises the volume instance
  delete api;
  api = nullptr;
  double fini_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - fini).count();
  double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf("moxfs_stress: operations %llu (synchronous %llu, asynchronous %llu; writes %llu, reads %llu, "
              "namespace cycles %llu, xattr calls %llu, readdirs %llu, renames %llu) in the mixed phase: %llu\n",
              (unsigned long long)count.ops.load(), (unsigned long long)count.sync_ops.load(),
              (unsigned long long)count.async_ops.load(), (unsigned long long)count.writes.load(),
              (unsigned long long)count.reads.load(), (unsigned long long)count.namespace_ops.load(),
              (unsigned long long)count.xattr_ops.load(), (unsigned long long)count.readdirs.load(),
              (unsigned long long)count.renames.load(), (unsigned long long)mixed_ops);
  std::printf("moxfs_stress: bytes written %llu, bytes verified %llu (%llu blocks; %llu in the final pass), "
              "mismatches %llu\n",
              (unsigned long long)count.bytes_written.load(), (unsigned long long)count.bytes_verified.load(),
              (unsigned long long)count.blocks_verified.load(),
              (unsigned long long)(count.bytes_verified.load() - mixed_verified),
              (unsigned long long)count.mismatches.load());
  std::printf("moxfs_stress: asynchronous results retired %llu, each completed exactly once: %s; stray callbacks %llu\n",
              (unsigned long long)count.async_done.load(), count.failures.load() == 0 ? "yes" : "see failures",
              (unsigned long long)stray_callbacks.load());
  std::printf("moxfs_stress: outstanding at the end: requests %llu, files %llu, allocator bytes %llu, "
              "GlusterFS node requests %zu, profiling node requests %zu, node references %llu\n",
              (unsigned long long)requests_out, (unsigned long long)files_out, (unsigned long long)allocator_left,
              gfapi_in_flight, perf_in_flight, (unsigned long long)refs);
  std::printf("moxfs_stress: client-library handles opened %llu, closed %llu\n", (unsigned long long)handles_opened,
              (unsigned long long)handles_closed);
  std::printf("moxfs_stress: volume errors %llu%s, failures %llu; teardown %.1f s, total %.1f s\n",
              (unsigned long long)count.errors.load(), opt.faults ? " (allowed: faults injected)" : "",
              (unsigned long long)count.failures.load(), fini_s, total_s);
  {
    unsigned n = std::min(marks.load(), max_marks);
    std::string windows;
    for (unsigned k = 0; k <= n; ++k) windows += " " + std::to_string(errors_by_window[k].load());
    std::printf("moxfs_stress: marks %u; volume errors by mark window:%s\n", n, windows.c_str());
  }
  std::printf("moxfs_stress: longest time without a completion: %.3f s\n", longest_gap_ns.load() / 1e9);
  bool good = count.failures.load() == 0 && count.mismatches.load() == 0;
  std::printf("moxfs_stress: %s\n", good ? "PASS" : "FAIL");
  return good ? 0 : 1;
}
