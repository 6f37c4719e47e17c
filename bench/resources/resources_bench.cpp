// Costs of the memory resources behind every file operation.
//
// Pools (requests and files): allocation plus release through mempool, and
// through the pool as a plain boost::object_pool gives it (ordered release
// that walks the free list, a lock per pool, the shared pointer's control
// block from the heap), single-threaded and from 2 threads, with 0, 1 000
// and 100 000 objects already handed out or already returned. The burst
// figures (N objects made, then released in the order they were made: each
// release finds up to N slots already returned) show how the ordered
// release grows with the free list.
//
// The pool's own cost (an object of a request's size with no constructor)
// and the in-place construction plus destruction of a request and a file
// are shown apart, and so is the floor set by the pointer type: a
// boost::shared_ptr made and dropped over one fixed slot, with no pool.
//
// Buffers: 4 KiB and 1 MiB page-aligned blocks through malloc_intfx (as the
// API allocates them) with jemalloc and with the C library, against plain
// malloc/free and posix_memalign/free, and jemalloc called directly. The
// jemalloc malloc+free pair of a request's and a file's size is the yardstick
// of the pools.
//
// Debian's jemalloc can be opened at run time only with more static TLS than
// glibc keeps by default: the program restarts itself with
// GLIBC_TUNABLES=glibc.rtld.optional_static_tls=4096 when that is not set.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <boost/pool/object_pool.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HostRegistry.h"
#include "iopx_reqpx.h"
#include "malloc_intfx.h"
#include "mempool.h"
#include "moxfs_file.h"

namespace {

using moxfs::iopx_req::iopx_req;
using moxfs::moxfs_file::moxfs_file;
using moxfs::moxfs_mem::buff;
using moxfs::moxfs_mem::malloc_intfx;
using moxfs::moxfs_mem::mempool;

// ---- the pools compared ----

// The pool as boost::object_pool gives it: construct/destroy under a lock
// per pool (the same kind of lock as mempool's), destroy's ordered release,
// and a heap-allocated control block for each shared pointer.
template <typename T>
class ordered_pool {
 public:
  boost::shared_ptr<T> make_shared() {
    T* object;
    {
      std::lock_guard<std::mutex> hold(lock);
      object = pool.construct();
    }
    if (!object) return boost::shared_ptr<T>();
    return boost::shared_ptr<T>(object, [this](T* o) { destroy(o); });
  }
  void destroy(T* object) {
    std::lock_guard<std::mutex> hold(lock);
    pool.destroy(object);
  }

 private:
  std::mutex lock;
  boost::object_pool<T, boost::default_user_allocator_new_delete> pool;
};

// An object of a request's size with nothing to construct: what the pool
// itself costs, without the request's own constructor and destructor.
struct bare_object {
  // User-provided and empty: the pool's T() then writes nothing (an
  // aggregate would be zeroed).
  bare_object() {}
  unsigned char bytes[sizeof(iopx_req)];
};

// Construction plus destruction in place: the objects' own share of a pool
// allocation plus release.
template <typename T>
void BM_construct_destroy(benchmark::State& state) {
  alignas(T) unsigned char room[sizeof(T)];
  for (auto _ : state) {
    T* object = ::new (static_cast<void*>(room)) T();
    benchmark::DoNotOptimize(object);
    object->~T();
  }
}

// What the pointer type alone costs: a boost::shared_ptr whose object and
// control block sit in one fixed slot (no pool, no lock, no bookkeeping).
// Its release takes two atomic read-modify-writes (use count, then weak
// count) and two indirect calls; no pool handing out boost::shared_ptr can
// go below this.
template <typename U>
struct fixed_slot_allocator {
  using value_type = U;
  unsigned char* room;
  explicit fixed_slot_allocator(unsigned char* r) : room(r) {}
  template <typename V>
  fixed_slot_allocator(const fixed_slot_allocator<V>& other) : room(other.room) {}
  U* allocate(std::size_t) { return reinterpret_cast<U*>(room); }
  void deallocate(U*, std::size_t) {}
  template <typename V>
  bool operator==(const fixed_slot_allocator<V>& o) const { return room == o.room; }
  template <typename V>
  bool operator!=(const fixed_slot_allocator<V>& o) const { return room != o.room; }
};
void BM_shared_ptr_floor(benchmark::State& state) {
  alignas(std::max_align_t) static thread_local unsigned char control[64];
  static thread_local bare_object object;
  for (auto _ : state) {
    boost::shared_ptr<bare_object> p(&object, [](bare_object*) {}, fixed_slot_allocator<bare_object>(control));
    benchmark::DoNotOptimize(p.get());
  }
}

enum prefill_mode { HANDED_OUT = 0, RETURNED = 1 };

// One pool shared by the threads of a run, with its prefill, set up before
// the run and taken down after it.
template <typename Pool, typename T>
struct pool_fixture {
  static Pool* pool;
  static std::vector<boost::shared_ptr<T>>* held;

  static void setup(const benchmark::State& state) {
    pool = new Pool();
    held = new std::vector<boost::shared_ptr<T>>();
    const auto n = static_cast<size_t>(state.range(0));
    held->reserve(n);
    for (size_t i = 0; i < n; ++i) held->push_back(pool->make_shared());
    if (state.range(1) == RETURNED) release_all();
  }
  static void teardown(const benchmark::State&) {
    release_all();
    delete held;
    delete pool;
  }
  // Last made first: cheap for the ordered pool too (each slot goes to the
  // front of its free list).
  static void release_all() {
    while (!held->empty()) held->pop_back();
  }
};
template <typename Pool, typename T>
Pool* pool_fixture<Pool, T>::pool = nullptr;
template <typename Pool, typename T>
std::vector<boost::shared_ptr<T>>* pool_fixture<Pool, T>::held = nullptr;

// Allocation plus release of one object.
template <typename Pool, typename T>
void BM_pool_alloc_release(benchmark::State& state) {
  Pool* pool = pool_fixture<Pool, T>::pool;
  for (auto _ : state) {
    boost::shared_ptr<T> object = pool->make_shared();
    benchmark::DoNotOptimize(object.get());
  }
  state.SetLabel(state.range(1) == HANDED_OUT ? "handed out" : "returned");
}

// N objects made, then released in the order they were made; per object.
template <typename Pool, typename T>
void BM_pool_burst(benchmark::State& state) {
  Pool* pool = pool_fixture<Pool, T>::pool;
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<boost::shared_ptr<T>> burst(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) burst[i] = pool->make_shared();
    for (size_t i = 0; i < n; ++i) burst[i].reset();
  }
  state.counters["per_object"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// `largest_burst`: the largest burst measured (the ordered pool takes about
// two minutes per type for a burst of 100 000 on two cores).
template <typename Pool, typename T>
void register_pool(const std::string& pool_name, const std::string& type_name, long largest_burst = 100000) {
  const std::string name = "pool_alloc_release/" + pool_name + "/" + type_name;
  for (int threads : {1, 2}) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_pool_alloc_release<Pool, T>);
    b->ArgNames({"prefill", "mode"});
    for (long n : {0L, 1000L, 100000L})
      for (long mode : {long(HANDED_OUT), long(RETURNED)}) b->Args({n, mode});
    b->Threads(threads)->UseRealTime();
    b->Setup(pool_fixture<Pool, T>::setup)->Teardown(pool_fixture<Pool, T>::teardown);
  }
  auto* burst = benchmark::RegisterBenchmark(("pool_burst_fifo/" + pool_name + "/" + type_name).c_str(),
                                             BM_pool_burst<Pool, T>);
  burst->ArgNames({"objects", "mode"});
  for (long n : {1000L, 10000L, 100000L})
    if (n <= largest_burst) burst->Args({n, long(RETURNED)});
  burst->Setup(pool_fixture<Pool, T>::setup)->Teardown(pool_fixture<Pool, T>::teardown);
  burst->Unit(benchmark::kMillisecond);
}

// ---- allocators ----

struct jemalloc_direct {
  void* handle = nullptr;
  void* (*malloc)(size_t) = nullptr;
  void (*free)(void*) = nullptr;
  int (*posix_memalign)(void**, size_t, size_t) = nullptr;

  jemalloc_direct() {
    handle = dlopen("libjemalloc.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    malloc = reinterpret_cast<void* (*)(size_t)>(dlsym(handle, "malloc"));
    free = reinterpret_cast<void (*)(void*)>(dlsym(handle, "free"));
    posix_memalign = reinterpret_cast<int (*)(void**, size_t, size_t)>(dlsym(handle, "posix_memalign"));
  }
  bool usable() const { return malloc && free && posix_memalign; }
};

jemalloc_direct& jemalloc() {
  static jemalloc_direct* j = new jemalloc_direct();
  return *j;
}

// The interfaces live for the whole program: a handle refers to its interface.
malloc_intfx& intfx_jemalloc() {
  static malloc_intfx* m = new malloc_intfx("libjemalloc.so");
  return *m;
}
malloc_intfx& intfx_libc() {
  static malloc_intfx* m = new malloc_intfx("libmoxfs-no-such-allocator.so");
  return *m;
}

const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

void BM_intfx_posix_memalign(benchmark::State& state, malloc_intfx* (*which)()) {
  malloc_intfx* m = which();
  const auto size = static_cast<unsigned long>(state.range(0));
  for (auto _ : state) {
    boost::shared_ptr<buff> b = m->posix_memalign(page, size);
    benchmark::DoNotOptimize(b->get_base());
  }
}
malloc_intfx* pick_jemalloc() {
  malloc_intfx* m = &intfx_jemalloc();
  return m;
}
malloc_intfx* pick_libc() { return &intfx_libc(); }

void BM_libc_malloc_free(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void BM_libc_posix_memalign_free(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = nullptr;
    if (::posix_memalign(&p, page, size) != 0) state.SkipWithError("posix_memalign failed");
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void BM_jemalloc_malloc_free(benchmark::State& state) {
  jemalloc_direct& j = jemalloc();
  if (!j.usable()) {
    state.SkipWithError("jemalloc could not be opened");
    return;
  }
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = j.malloc(size);
    benchmark::DoNotOptimize(p);
    j.free(p);
  }
}

void BM_jemalloc_posix_memalign_free(benchmark::State& state) {
  jemalloc_direct& j = jemalloc();
  if (!j.usable()) {
    state.SkipWithError("jemalloc could not be opened");
    return;
  }
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = nullptr;
    if (j.posix_memalign(&p, page, size) != 0) state.SkipWithError("posix_memalign failed");
    benchmark::DoNotOptimize(p);
    j.free(p);
  }
}

void register_all() {
  register_pool<mempool<iopx_req>, iopx_req>("mempool", "iopx_req");
  register_pool<ordered_pool<iopx_req>, iopx_req>("ordered_object_pool", "iopx_req");
  register_pool<mempool<moxfs_file>, moxfs_file>("mempool", "moxfs_file");
  register_pool<ordered_pool<moxfs_file>, moxfs_file>("ordered_object_pool", "moxfs_file");
  register_pool<mempool<bare_object>, bare_object>("mempool", "bare_object");
  register_pool<ordered_pool<bare_object>, bare_object>("ordered_object_pool", "bare_object", 10000);
  benchmark::RegisterBenchmark("shared_ptr_floor/bare_object", BM_shared_ptr_floor)->Threads(1)->Threads(2)->UseRealTime();
  benchmark::RegisterBenchmark("construct_destroy/iopx_req", BM_construct_destroy<iopx_req>);
  benchmark::RegisterBenchmark("construct_destroy/moxfs_file", BM_construct_destroy<moxfs_file>);

  // Yardstick of the pools: a jemalloc (and C library) malloc+free pair of
  // an object's size.
  for (auto* b : {benchmark::RegisterBenchmark("object_size_pair/jemalloc_malloc_free", BM_jemalloc_malloc_free),
                  benchmark::RegisterBenchmark("object_size_pair/libc_malloc_free", BM_libc_malloc_free)})
    b->ArgName("bytes")->Arg(sizeof(iopx_req))->Arg(sizeof(moxfs_file));

  const long kib4 = 4096, mib1 = 1 << 20;
  for (auto* b : {benchmark::RegisterBenchmark("buffer/malloc_intfx_jemalloc_posix_memalign", BM_intfx_posix_memalign,
                                               pick_jemalloc),
                  benchmark::RegisterBenchmark("buffer/malloc_intfx_libc_posix_memalign", BM_intfx_posix_memalign,
                                               pick_libc),
                  benchmark::RegisterBenchmark("buffer/jemalloc_posix_memalign_free", BM_jemalloc_posix_memalign_free),
                  benchmark::RegisterBenchmark("buffer/jemalloc_malloc_free", BM_jemalloc_malloc_free),
                  benchmark::RegisterBenchmark("buffer/libc_posix_memalign_free", BM_libc_posix_memalign_free),
                  benchmark::RegisterBenchmark("buffer/libc_malloc_free", BM_libc_malloc_free)})
    b->ArgName("bytes")->Arg(kib4)->Arg(mib1);
}

// Restarts the program with enough static TLS for jemalloc, once.
void ensure_static_tls(char** argv) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.rtld.optional_static_tls")) return;
  std::string value = "glibc.rtld.optional_static_tls=4096";
  if (tunables && *tunables) value = std::string(tunables) + ":" + value;
  setenv("GLIBC_TUNABLES", value.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::perror("resources_bench: restart with GLIBC_TUNABLES failed; jemalloc figures will be missing");
}

// Logs into a fresh directory under /tmp instead of the host's log directory.
void use_scratch_log() {
  char dir[] = "/tmp/moxfs-bench-XXXXXX";
  if (!mkdtemp(dir)) return;
  const std::string ini = std::string(dir) + "/registry.ini";
  std::ofstream(ini) << "[EventManager]\ndEVLOGDIR = " << dir << "\n";
  HostRegistry::set_path(ini);
  std::printf("log directory: %s\n", dir);
}

}  // namespace

int main(int argc, char** argv) {
  ensure_static_tls(argv);
  use_scratch_log();
  std::printf("sizeof(iopx_req) = %zu, sizeof(moxfs_file) = %zu, jemalloc %s, malloc_intfx on jemalloc: %s\n",
              sizeof(iopx_req), sizeof(moxfs_file), jemalloc().usable() ? "opened" : "NOT opened",
              intfx_jemalloc().get_table()->malloc ? "yes" : "NO (C library)");
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
