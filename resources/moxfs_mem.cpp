// The allocator library loaded at run time, the allocator interface with its
// byte counts, and the buffer handle.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "buff.h"
#include "malloc_fops.h"
#include "malloc_intfx.h"

namespace moxfs {

std::string libmalloc = "libjemalloc.so";
moxfs_core::spinlock mem_lock;

namespace moxfs_mem {

// ---- buff ----

buff::buff(void* b, int s, int a, malloc_intfx* o) : base(b), size(s), align(a), owner(o) {}

buff::~buff() {
  if (base != nullptr) {
    owner->free(this);
    base = nullptr;
  }
}

// ---- malloc_fops ----

namespace {

// Symbol names in table order.
const char* const symbol_names[] = {"malloc",        "calloc", "posix_memalign",    "aligned_alloc",
                                    "realloc",       "free",   "malloc_stats_print"};

template <typename F>
void set_entry(F& entry, void* address) {
  entry = reinterpret_cast<F>(address);
}

template <typename F>
uint32_t dump_value(F entry) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
}

const char* loader_error_text() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

malloc_fops::malloc_fops(std::string name) : loaded(false), lib_handle(nullptr), libname(std::move(name)) {
  const char* function = "malloc_fops::malloc_fops";
  init_fops();
  (void)dlerror();
  lib_handle = dlopen(libname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib_handle == nullptr) {
    std::string error_text = loader_error_text();
    logger.error(function, "failed to open %s error %s", libname.c_str(), error_text.c_str());
    // jemalloc as Debian builds it needs more static TLS than glibc keeps for
    // libraries opened after start-up.
    if (error_text.find("static TLS") != std::string::npos)
      logger.error(function,
                   "%s needs static TLS: start the process with "
                   "GLIBC_TUNABLES=glibc.rtld.optional_static_tls=4096 (or preload the library) to use it",
                   libname.c_str());
    return;
  }
  extract_all_symbols();
  std::string reason = incomplete_reason();
  if (!reason.empty()) {
    logger.error(function, "refusing %s: %s; every block is taken from and given back to the C library instead",
                 libname.c_str(), reason.c_str());
    init_fops();
    dlclose(lib_handle);
    lib_handle = nullptr;
    return;
  }
  dump_all_symbols();
  loaded = true;
}

malloc_fops::~malloc_fops() {
  if (lib_handle != nullptr) {
    dlclose(lib_handle);
    lib_handle = nullptr;
  }
}

void malloc_fops::init_fops() { table = malloc_fops_table{}; }

void* malloc_fops::extract_symbol(std::string name) {
  (void)dlerror();
  void* address = dlsym(lib_handle, name.c_str());
  const char* error_text = dlerror();
  if (error_text == nullptr) return address;
  logger.error("malloc_fops::extract_symbol", "failed to find %s in lib %s error desc %s", name.c_str(),
               libname.c_str(), error_text);
  return nullptr;
}

void malloc_fops::extract_all_symbols() {
  set_entry(table.malloc, extract_symbol(symbol_names[0]));
  set_entry(table.calloc, extract_symbol(symbol_names[1]));
  set_entry(table.posix_memalign, extract_symbol(symbol_names[2]));
  set_entry(table.aligned_alloc, extract_symbol(symbol_names[3]));
  set_entry(table.realloc, extract_symbol(symbol_names[4]));
  set_entry(table.free, extract_symbol(symbol_names[5]));
  set_entry(table.malloc_stats_print, extract_symbol(symbol_names[6]));
}

void malloc_fops::dump_all_symbols() {
  const char* function = "malloc_fops::dump_all_symbols";
  logger.debug(function, 0, "Dumping all the symbols from %s", libname.c_str());
  logger.debug(function, 0, "malloc:                  %#X", dump_value(table.malloc));
  logger.debug(function, 0, "calloc:                  %#X", dump_value(table.calloc));
  logger.debug(function, 0, "posix_memalign:          %#X", dump_value(table.posix_memalign));
  logger.debug(function, 0, "aligned_alloc:           %#X", dump_value(table.aligned_alloc));
  logger.debug(function, 0, "realloc:                 %#X", dump_value(table.realloc));
  logger.debug(function, 0, "free:                    %#X", dump_value(table.free));
  logger.debug(function, 0, "malloc_stats_print:      %#X", dump_value(table.malloc_stats_print));
}

std::string malloc_fops::incomplete_reason() const {
  struct entry {
    const char* name;
    void* address;
  };
  const entry used[] = {{symbol_names[0], reinterpret_cast<void*>(table.malloc)},
                        {symbol_names[1], reinterpret_cast<void*>(table.calloc)},
                        {symbol_names[2], reinterpret_cast<void*>(table.posix_memalign)},
                        {symbol_names[3], reinterpret_cast<void*>(table.aligned_alloc)},
                        {symbol_names[5], reinterpret_cast<void*>(table.free)}};
  std::string lacking;
  for (const entry& e : used) {
    if (e.address != nullptr) continue;
    if (!lacking.empty()) lacking += ", ";
    lacking += e.name;
  }
  if (!lacking.empty()) return "it lacks " + lacking;

  // dlsym also searches the library's dependencies, so an entry point the
  // library does not define itself resolves to another allocator (the C
  // library's, typically). Every entry must come from malloc's object.
  Dl_info reference{};
  if (dladdr(used[0].address, &reference) == 0) return "the object providing malloc cannot be identified";
  std::string foreign;
  for (const entry& e : used) {
    Dl_info info{};
    if (dladdr(e.address, &info) != 0 && info.dli_fbase == reference.dli_fbase) continue;
    if (!foreign.empty()) foreign += ", ";
    foreign += std::string(e.name) + " from " + ((info.dli_fname != nullptr) ? info.dli_fname : "an unknown object");
  }
  if (!foreign.empty()) {
    foreign += " while malloc is from ";
    foreign += (reference.dli_fname != nullptr) ? reference.dli_fname : "an unknown object";
  }
  return foreign;
}

// ---- malloc_intfx ----

malloc_intfx::malloc_intfx(std::string libname) : fops(std::move(libname)), table(fops.get_fops()) {
  allocated.store(0);
  released.store(0);
}

malloc_intfx::~malloc_intfx() = default;

boost::shared_ptr<buff> malloc_intfx::wrap(void* block, unsigned long size, unsigned long align) {
  if (block == nullptr) return boost::shared_ptr<buff>();
  boost::shared_ptr<buff> handle;
  try {
    handle = boost::make_shared<buff>(block, static_cast<int>(size), static_cast<int>(align), this);
  } catch (const std::bad_alloc&) {
    // No handle: give the block straight back, nothing was counted.
    if (table->free)
      table->free(block);
    else
      std::free(block);
    return boost::shared_ptr<buff>();
  }
  allocated.fetch_add(size);
  return handle;
}

// The handle records sizes and alignments as int.
static bool fits_record(unsigned long value) { return value <= static_cast<unsigned long>(INT_MAX); }

static bool power_of_two(unsigned long value) { return value != 0 && (value & (value - 1)) == 0; }

boost::shared_ptr<buff> malloc_intfx::malloc(unsigned long size) {
  if (!fits_record(size)) return boost::shared_ptr<buff>();
  void* block = table->malloc ? table->malloc(size) : std::malloc(size);
  return wrap(block, size, 0);
}

boost::shared_ptr<buff> malloc_intfx::calloc(unsigned long count, unsigned long size) {
  unsigned long total = 0;
  if (__builtin_mul_overflow(count, size, &total) || !fits_record(total)) return boost::shared_ptr<buff>();
  void* block = table->calloc ? table->calloc(count, size) : std::calloc(count, size);
  return wrap(block, total, 0);
}

boost::shared_ptr<buff> malloc_intfx::posix_memalign(unsigned long alignment, unsigned long size) {
  // What posix_memalign accepts as an alignment; anything else is refused
  // here rather than by whichever allocator serves the call.
  if (!fits_record(size) || !fits_record(alignment) || !power_of_two(alignment) || alignment % sizeof(void*) != 0)
    return boost::shared_ptr<buff>();
  void* block = nullptr;
  int rc = table->posix_memalign ? table->posix_memalign(&block, alignment, size)
                                 : ::posix_memalign(&block, alignment, size);
  if (rc != 0) block = nullptr;
  return wrap(block, size, alignment);
}

boost::shared_ptr<buff> malloc_intfx::aligned_alloc(unsigned long alignment, unsigned long size) {
  if (!fits_record(size) || !fits_record(alignment) || !power_of_two(alignment)) return boost::shared_ptr<buff>();
  void* block = nullptr;
  if (table->aligned_alloc) {
    block = table->aligned_alloc(alignment, size);
  } else if (::posix_memalign(&block, std::max<unsigned long>(alignment, sizeof(void*)), size) != 0) {
    // posix_memalign wants at least a pointer's alignment; a block aligned
    // to that is aligned to every smaller power of two too.
    block = nullptr;
  }
  return wrap(block, size, alignment);
}

void malloc_intfx::free(buff* b) {
  void* block = b->get_base();
  if (block == nullptr) return;
  if (table->free)
    table->free(block);
  else
    std::free(block);
  b->clear();
  released.fetch_add(static_cast<uint64_t>(static_cast<int64_t>(b->get_size())));
}

void malloc_intfx::getstats(std::string& out) {
  uint64_t released_bytes = released.load();
  uint64_t allocated_bytes = allocated.load();
  out = std::string(" memory allocation summary: ") + " allocated memory: " + std::to_string(allocated_bytes) +
        " released memory: " + std::to_string(released_bytes);
}

long malloc_intfx::get_page_size() { return sysconf(_SC_PAGESIZE); }

// ---- the process-wide interface ----

namespace {

// The process-wide interface, made once and never destroyed (nor the
// allocator library it opened closed). Its buffers hold a plain pointer to
// it and may be given back at any point of the process's exit: by a static
// object of the host, or by a request completing on a client-library thread
// while the static objects are being destroyed. A destroyed interface would
// turn that into a call through a freed object into an unmapped library.
// The holder lives on the heap behind a pointer that needs no destructor;
// once published it is only read, without the lock.
std::atomic<boost::shared_ptr<malloc_intfx>*> process_intfx{nullptr};

}  // namespace

boost::shared_ptr<malloc_intfx> get_malloc_intfx() {
  boost::shared_ptr<malloc_intfx>* made = process_intfx.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  moxfs_core::spinlock_handle hold(mem_lock);
  made = process_intfx.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  try {
    made = new boost::shared_ptr<malloc_intfx>(boost::make_shared<malloc_intfx>(std::string(libmalloc)));
  } catch (const std::bad_alloc&) {
    return boost::shared_ptr<malloc_intfx>();
  }
  process_intfx.store(made, std::memory_order_release);
  return *made;
}

}  // namespace moxfs_mem
}  // namespace moxfs
