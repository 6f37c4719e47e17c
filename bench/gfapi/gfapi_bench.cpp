// The GlusterFS node against the client library called directly, on the
// test volume (scripts/test-volume.sh start): what the node adds to a
// synchronous read, write or stat, and to batches of asynchronous reads.
//
//   gfapi_bench [--volume=NAME] [Google Benchmark flags]
//
// Both sides use the same library, loaded once through gfapi_fops, each with
// its own volume instance. Logs go to a scratch directory under /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "HostLog.h"
#include "HostRegistry.h"
#include "gfapi_fops.h"
#include "gfapi_iopx.h"
#include "iopx_reqpx.h"
#include "moxfs_file.h"

namespace {

namespace rq = moxfs::iopx_req;
using moxfs::gfapi_iopx::gfapi_iopx;
typedef boost::shared_ptr<moxfs::moxfs_file::moxfs_file> file_ptr;
typedef boost::shared_ptr<rq::iopx_req> req_ptr;

// Replaced by --volume= in main, which has to happen before setup() connects either side.
std::string volume = "moxfstest";
const std::string bench_dir = "/gfapi_bench";
// 64 MiB, a whole multiple of the 1 MiB chunks setup() writes and of both request sizes registered
// below.
const size_t file_size = 64 << 20;

// Counts asynchronous answers.
class counting_parent : public moxfs::moxfs_iopx::moxfs_iopx {
 public:
  // Sits above the node as its parent, so the node's answers to asynchronous requests arrive in
  // the callbacks here. A batch is expect(n), then n requests, then wait().
  counting_parent() : moxfs_iopx("bench") {}
  std::error_code pread_cbk(file_ptr, req_ptr, std::error_code ec) override { return done(ec); }
  std::error_code pwrite_cbk(file_ptr, req_ptr, std::error_code ec) override { return done(ec); }
  // Overwrites the count instead of adding to it, so one batch must be drained by wait() before
  // the next is announced.
  void expect(int n) {
    std::lock_guard<std::mutex> g(mutex);
    pending = n;
  }
  void wait() {
    std::unique_lock<std::mutex> lk(mutex);
    // The predicate also covers a batch whose last answer came before wait() was entered: pending
    // is already 0 and the call returns at once.
    cond.wait(lk, [&] { return pending == 0; });
  }
  // Atomic because done() raises it before taking the mutex.
  std::atomic<long> failures{0};

 private:
  std::error_code done(std::error_code ec) {
    if (ec) ++failures;
    std::lock_guard<std::mutex> g(mutex);
    // Only the answer that brings pending to 0 wakes the waiter. With 16 expected, the first 15
    // just count down.
    if (--pending == 0) cond.notify_all();
    return ec;
  }
  std::mutex mutex;
  std::condition_variable cond;
  int pending = 0;  // guarded by mutex
};

struct node_side {
  boost::shared_ptr<counting_parent> parent;
  boost::shared_ptr<gfapi_iopx> node;
  file_ptr file;
};

struct direct_side {
  // Declared before f, whose initialiser calls lib.get_fops(): members are initialised in
  // declaration order.
  moxfs::gfapi_fops::gfapi_fops lib{moxfs::gfapi_iopx::gfapilib};
  moxfs::gfapi_fops::gfapi_fops_table* f = lib.get_fops();
  glfs* fs = nullptr;
  glfs_fd* fd = nullptr;
  std::mutex mutex;
  std::condition_variable cond;
  // Reads still unanswered in the current batch; guarded by mutex once reads are in flight.
  int pending = 0;
};

// Both contexts are allocated once in setup() and not deleted, since main leaves through _exit.
node_side* node_ctx = nullptr;
direct_side* direct_ctx = nullptr;
// Empty means the benchmarks may run. Otherwise ready() reports this text in each of them.
std::string setup_error;

// Builds the node side first and has it create and fill the data file, then connects the direct
// side and opens that same file. On false, setup_error may still be empty; main then fills in a
// general message.
bool setup() {
  char dir[] = "/tmp/moxfs-gfapi-bench-XXXXXX";
  if (!mkdtemp(dir)) return false;
  std::string ini = std::string(dir) + "/registry.ini";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before set_path() names it.
  std::ofstream(ini) << "[EventManager]\ndEVLOGDIR = " << dir << "\ndEVDEBUGLEVEL = 0\n";
  HostRegistry::set_path(ini);
  HostLog::reopen();
  gfapi_iopx::logger = moxfs::moxfs_debug::moxfs_debug();

  node_ctx = new node_side();
  node_ctx->parent = boost::make_shared<counting_parent>();
  node_ctx->node = boost::make_shared<gfapi_iopx>("gfapi", volume);
  // The link is made in both directions: the parent gets its child here, and the node learns below
  // where to send its answers.
  node_ctx->parent->add_child(node_ctx->node);
  node_ctx->node->set_parent(node_ctx->parent);

  auto mk = boost::make_shared<moxfs::moxfs_file::moxfs_file>(moxfs::moxfs_loc::moxfs_loc("", "", bench_dir));
  auto r = boost::make_shared<rq::iopx_req>();
  rq::init_mkdir_req(mk, r, 0755);
  std::error_code ec = node_ctx->node->mkdir(mk, r);
  // EEXIST is expected from the second run on, because the directory is left in place at exit. Any
  // other error ends the setup.
  if (ec && ec != moxfs::generic_error(EEXIST)) {
    setup_error = "volume " + volume + " not usable (" + ec.message() + "): run scripts/test-volume.sh start";
    return false;
  }
  node_ctx->file = boost::make_shared<moxfs::moxfs_file::moxfs_file>(
      moxfs::moxfs_loc::moxfs_loc("", "", bench_dir + "/data"));
  node_ctx->file->set_iopx(node_ctx->parent);
  auto o = boost::make_shared<rq::iopx_req>();
  // A create request handed to the node's open(), so the file need not exist beforehand.
  rq::init_creat_req(node_ctx->file, o, O_RDWR, 0644);
  if ((ec = node_ctx->node->open(node_ctx->file, o))) {
    setup_error = "open failed: " + ec.message();
    return false;
  }
  std::vector<char> chunk(1 << 20, 'b');
  for (size_t off = 0; off < file_size; off += chunk.size()) {
    auto w = boost::make_shared<rq::iopx_req>();
    rq::init_write_req(node_ctx->file, w, off, chunk.size(), 0, static_cast<void*>(chunk.data()));
    node_ctx->node->pwrite(node_ctx->file, w);
  }

  direct_ctx = new direct_side();
  auto* f = direct_ctx->f;
  direct_ctx->fs = f->glfs_new(volume.c_str());
  // The chain stops at the first call that returns non-zero. Server and logging have to be set
  // before glfs_init, which makes the connection.
  if (!direct_ctx->fs || f->glfs_set_volfile_server(direct_ctx->fs, "unix", "/var/run/glusterd.socket", 0) ||
      f->glfs_set_logging(direct_ctx->fs, (std::string(dir) + "/direct.log").c_str(), 7) ||
      f->glfs_init(direct_ctx->fs)) {
    setup_error = "direct glfs_init failed";
    return false;
  }
  // Opens without creating, so it relies on the node side having made the file above.
  direct_ctx->fd = f->glfs_open(direct_ctx->fs, (bench_dir + "/data").c_str(), O_RDWR);
  return direct_ctx->fd != nullptr;
}

// Steps through the file by len and keeps offset + len within file_size. For len 4096 the modulus
// is 67104769: i = 16383 gives 67104768, the last full block, and i = 16384 wraps to 4095, not to
// 0.
size_t offset_for(int64_t i, size_t len) { return (static_cast<size_t>(i) * len) % (file_size - len + 1); }

// Called first in each benchmark: the contexts may be null or half built after a failed setup, so
// a false answer must end the function before they are touched.
bool ready(benchmark::State& state) {
  if (setup_error.empty()) return true;
  state.SkipWithError(setup_error.c_str());
  return false;
}

// ---- synchronous ----

void node_io(benchmark::State& state, bool write) {
  if (!ready(state)) return;
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<char> buf(len, 'n');
  int64_t i = 0;
  for (auto _ : state) {
    // A new request is built for each call, so its allocation and set-up count as part of the
    // node's cost.
    auto r = boost::make_shared<rq::iopx_req>();
    if (write) {
      rq::init_write_req(node_ctx->file, r, offset_for(i++, len), len, 0, static_cast<void*>(buf.data()));
      if (node_ctx->node->pwrite(node_ctx->file, r)) state.SkipWithError("pwrite failed");
    } else {
      rq::init_read_req(node_ctx->file, r, offset_for(i++, len), len, 0, static_cast<void*>(buf.data()));
      if (node_ctx->node->pread(node_ctx->file, r)) state.SkipWithError("pread failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}

// Walks the same offsets as node_io, since i starts at 0 in both, and differs only in calling the
// library's function table directly.
void direct_io(benchmark::State& state, bool write) {
  if (!ready(state)) return;
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<char> buf(len, 'd');
  int64_t i = 0;
  for (auto _ : state) {
    ssize_t n = write ? direct_ctx->f->glfs_pwrite(direct_ctx->fd, buf.data(), len,
                                                   static_cast<off_t>(offset_for(i++, len)), 0, nullptr, nullptr)
                      : direct_ctx->f->glfs_pread(direct_ctx->fd, buf.data(), len,
                                                  static_cast<off_t>(offset_for(i++, len)), 0, nullptr);
    if (n < 0) state.SkipWithError("direct call failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}

void BM_node_pread(benchmark::State& s) { node_io(s, false); }
void BM_direct_pread(benchmark::State& s) { direct_io(s, false); }
void BM_node_pwrite(benchmark::State& s) { node_io(s, true); }
void BM_direct_pwrite(benchmark::State& s) { direct_io(s, true); }

void BM_node_stat(benchmark::State& state) {
  if (!ready(state)) return;
  struct stat sb;
  // One file object, made outside the timed loop, serves all iterations; only the request is new
  // each time.
  auto f = boost::make_shared<moxfs::moxfs_file::moxfs_file>(moxfs::moxfs_loc::moxfs_loc("", "", bench_dir + "/data"));
  for (auto _ : state) {
    auto r = boost::make_shared<rq::iopx_req>();
    rq::init_stat_req(f, r, &sb);
    if (node_ctx->node->stat(f, r)) state.SkipWithError("stat failed");
  }
}

void BM_direct_stat(benchmark::State& state) {
  if (!ready(state)) return;
  struct stat sb;
  std::string p = bench_dir + "/data";
  for (auto _ : state)
    if (direct_ctx->f->glfs_stat(direct_ctx->fs, p.c_str(), &sb) < 0) state.SkipWithError("glfs_stat failed");
}

// ---- asynchronous: batches of `depth` reads in flight ----

void BM_node_pread_async(benchmark::State& state) {
  if (!ready(state)) return;
  const size_t len = static_cast<size_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  std::vector<std::vector<char>> bufs(depth, std::vector<char>(len));
  int64_t i = 0;
  for (auto _ : state) {
    // Must precede the first request: an answer may arrive while the loop is still issuing, and it
    // counts down from this number.
    node_ctx->parent->expect(depth);
    for (int k = 0; k < depth; ++k) {
      auto r = boost::make_shared<rq::iopx_req>();
      // Marks the request as asynchronous, so its result comes through the parent's pread_cbk and
      // is counted there.
      r->set_asyncio(true);
      rq::init_read_req(node_ctx->file, r, offset_for(i++, len), len, 0, static_cast<void*>(bufs[k].data()));
      node_ctx->node->pread(node_ctx->file, r);
    }
    // Each slot's buffer is used again in the next iteration, so the whole batch has to be
    // answered first.
    node_ctx->parent->wait();
  }
  if (node_ctx->parent->failures) state.SkipWithError("asynchronous reads failed");
  state.SetBytesProcessed(state.iterations() * depth * static_cast<int64_t>(len));
  state.SetItemsProcessed(state.iterations() * depth);
}

// Counterpart of counting_parent::done(). The context is global, so no user data is passed with
// the read.
void direct_cbk(glfs_fd*, ssize_t, glfs_stat*, glfs_stat*, void*) {
  std::lock_guard<std::mutex> g(direct_ctx->mutex);
  if (--direct_ctx->pending == 0) direct_ctx->cond.notify_all();
}

void BM_direct_pread_async(benchmark::State& state) {
  if (!ready(state)) return;
  const size_t len = static_cast<size_t>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  std::vector<std::vector<char>> bufs(depth, std::vector<char>(len));
  int64_t i = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> g(direct_ctx->mutex);
      direct_ctx->pending = depth;
    }
    for (int k = 0; k < depth; ++k)
      direct_ctx->f->glfs_pread_async(direct_ctx->fd, bufs[k].data(), len, static_cast<off_t>(offset_for(i++, len)),
                                      0, direct_cbk, nullptr);
    // Taken only after the whole batch is issued, leaving direct_cbk free to lock the mutex in the
    // meantime.
    std::unique_lock<std::mutex> lk(direct_ctx->mutex);
    direct_ctx->cond.wait(lk, [] { return direct_ctx->pending == 0; });
  }
  // One iteration is a whole batch: at depth 16 and 4096 bytes it counts 65536 bytes and 16 items,
  // and the reported time is per batch, not per read.
  state.SetBytesProcessed(state.iterations() * depth * static_cast<int64_t>(len));
  state.SetItemsProcessed(state.iterations() * depth);
}

// The argument is the request length. Wall-clock time is used because a call may wait on work done
// by other threads or processes, which this thread's CPU time would miss.
BENCHMARK(BM_node_pread)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_direct_pread)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_node_pwrite)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_direct_pwrite)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_node_stat)->UseRealTime();
BENCHMARK(BM_direct_stat)->UseRealTime();
// The pairs are request length and batch depth.
BENCHMARK(BM_node_pread_async)->Args({4096, 16})->Args({1 << 20, 16})->UseRealTime();
BENCHMARK(BM_direct_pread_async)->Args({4096, 16})->Args({1 << 20, 16})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Nine is the length of "--volume=", so "--volume=test1" yields "test1". If the flag is
  // repeated, the last one wins.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--volume=", 9) == 0) volume = argv[i] + 9;
  benchmark::Initialize(&argc, argv);
  // A failed setup does not stop the run: each benchmark then reports setup_error as its own
  // error.
  if (!setup() && setup_error.empty()) setup_error = "setup failed";
  if (!setup_error.empty()) std::fprintf(stderr, "gfapi_bench: %s\n", setup_error.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Leave without finalising the two volume instances (~10 s each); the
  // daemon and the brick take the disconnect in their stride. The data file
  // stays for the next run.
  std::fflush(nullptr);
  // _exit runs no destructors or exit handlers and flushes no stdio buffers, so pending output and
  // log lines must be written out first.
  HostLog::flush();
  _exit(0);
}
