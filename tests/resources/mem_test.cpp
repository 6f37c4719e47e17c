// The allocator interface: loading of the allocator library (jemalloc, a
// missing library, stand-in libraries with complete and incomplete sets of
// entry points), the byte counts and their statistics line, alignment, and
// the process-wide interface, and buffers given back during the process's
// exit.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "buff.h"
#include "malloc_fops.h"
#include "malloc_intfx.h"
#include "test_env.h"

using moxfs::moxfs_mem::buff;
using moxfs::moxfs_mem::malloc_fops_table;
using moxfs::moxfs_mem::malloc_intfx;

namespace {

const char* const missing_library = "libmoxfs-no-such-allocator.so";

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool table_is_null(const malloc_fops_table* t) {
  return !t->malloc && !t->calloc && !t->posix_memalign && !t->aligned_alloc && !t->realloc && !t->free &&
         !t->malloc_stats_print;
}

// Keeps a stand-in allocator library loaded for the test's duration, so its
// call counters survive the interface's own dlopen/dlclose.
class stand_in {
 public:
  explicit stand_in(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle, nullptr) << dlerror();
    allocations = handle ? static_cast<unsigned long*>(dlsym(handle, "fake_allocations")) : nullptr;
    releases = handle ? static_cast<unsigned long*>(dlsym(handle, "fake_releases")) : nullptr;
  }
  ~stand_in() {
    if (handle) dlclose(handle);
  }
  unsigned long allocated() const { return allocations ? __atomic_load_n(allocations, __ATOMIC_SEQ_CST) : 0; }
  unsigned long released() const { return releases ? __atomic_load_n(releases, __ATOMIC_SEQ_CST) : 0; }

 private:
  void* handle;
  unsigned long* allocations;
  unsigned long* releases;
};

// Every test logs into its own scratch directory at debug level 0, the level
// of the symbol dump.
class MemTest : public ::testing::Test {
 protected:
  MemTest() : registry(0) {}
  std::string log() const { return moxfs_test::scratch_registry::log_text(); }
  moxfs_test::scratch_registry registry;
};

}  // namespace

TEST_F(MemTest, StatisticsLineBeforeAndAfterRelease) {
  malloc_intfx intfx("libjemalloc.so");
  std::string line = "unchanged";
  intfx.getstats(line);
  EXPECT_EQ(line, " memory allocation summary:  allocated memory: 0 released memory: 0");

  boost::shared_ptr<buff> b = intfx.malloc(4096);
  ASSERT_TRUE(b);
  intfx.getstats(line);
  EXPECT_EQ(line, " memory allocation summary:  allocated memory: 4096 released memory: 0");

  boost::shared_ptr<buff> other = b;  // a second holder keeps the block
  b.reset();
  intfx.getstats(line);
  EXPECT_EQ(line, " memory allocation summary:  allocated memory: 4096 released memory: 0");
  other.reset();
  intfx.getstats(line);
  EXPECT_EQ(line, " memory allocation summary:  allocated memory: 4096 released memory: 4096");
}

// Each allocating operation through each kind of allocator: the block, what
// the handle records, its alignment, the counts, and which allocator served
// and took back the block.
TEST_F(MemTest, AllocatingOperationsRecordSizeAlignmentAndCounts) {
  enum op_kind { MALLOC, CALLOC, POSIX_MEMALIGN, ALIGNED_ALLOC };
  struct op_case {
    const char* name;
    op_kind kind;
    unsigned long a, b;  // (size) | (count, size) | (alignment, size)
    int recorded_size;
    int recorded_align;
  };
  const op_case ops[] = {
      {"malloc(100)", MALLOC, 100, 0, 100, 0},
      {"calloc(4, 16)", CALLOC, 4, 16, 64, 0},
      {"posix_memalign(page, 10000)", POSIX_MEMALIGN, static_cast<unsigned long>(sysconf(_SC_PAGESIZE)), 10000,
       10000, static_cast<int>(sysconf(_SC_PAGESIZE))},
      {"aligned_alloc(64, 128)", ALIGNED_ALLOC, 64, 128, 128, 64},
      {"aligned_alloc(2, 10)", ALIGNED_ALLOC, 2, 10, 10, 2},
      {"posix_memalign(page, 1 MiB)", POSIX_MEMALIGN, static_cast<unsigned long>(sysconf(_SC_PAGESIZE)), 1 << 20,
       1 << 20, static_cast<int>(sysconf(_SC_PAGESIZE))},
  };
  struct library_case {
    const char* name;
    bool counted_by_stand_in;
  };
  const library_case libraries[] = {
      {"libjemalloc.so", false},
      {missing_library, false},
      {MOXFS_FAKE_ALLOC_COMPLETE, true},
  };

  stand_in fake(MOXFS_FAKE_ALLOC_COMPLETE);
  for (const library_case& lib : libraries) {
    malloc_intfx intfx(lib.name);
    uint64_t expected_bytes = 0;
    for (const op_case& op : ops) {
      SCOPED_TRACE(std::string(lib.name) + " " + op.name);
      unsigned long fake_before = fake.allocated(), fake_released_before = fake.released();
      boost::shared_ptr<buff> b;
      switch (op.kind) {
        case MALLOC: b = intfx.malloc(op.a); break;
        case CALLOC: b = intfx.calloc(op.a, op.b); break;
        case POSIX_MEMALIGN: b = intfx.posix_memalign(op.a, op.b); break;
        case ALIGNED_ALLOC: b = intfx.aligned_alloc(op.a, op.b); break;
      }
      ASSERT_TRUE(b);
      ASSERT_NE(b->get_base(), nullptr);
      EXPECT_EQ(b->get_size(), op.recorded_size);
      EXPECT_EQ(b->get_align(), op.recorded_align);
      if (op.recorded_align) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b->get_base()) % static_cast<uintptr_t>(op.recorded_align), 0u);
      }
      if (op.kind == CALLOC) {
        std::vector<char> zeros(static_cast<size_t>(op.recorded_size), 0);
        EXPECT_EQ(std::memcmp(b->get_base(), zeros.data(), zeros.size()), 0);
      }
      std::memset(b->get_base(), 0x5a, static_cast<size_t>(op.recorded_size));  // the block is usable
      expected_bytes += static_cast<uint64_t>(op.recorded_size);
      EXPECT_EQ(intfx.get_allocated(), expected_bytes);
      EXPECT_EQ(intfx.get_released(), expected_bytes - static_cast<uint64_t>(op.recorded_size));
      EXPECT_EQ(fake.allocated() - fake_before, lib.counted_by_stand_in ? 1u : 0u);

      b.reset();
      EXPECT_EQ(intfx.get_released(), expected_bytes);
      EXPECT_EQ(fake.released() - fake_released_before, lib.counted_by_stand_in ? 1u : 0u);
    }
  }
}

TEST_F(MemTest, JemallocIsLoadedAndItsSymbolsDumped) {
  malloc_intfx intfx("libjemalloc.so");
  const malloc_fops_table* t = intfx.get_table();
  if (!t->malloc && log().find("static TLS") != std::string::npos)
    GTEST_SKIP() << "run with GLIBC_TUNABLES=glibc.rtld.optional_static_tls=4096 (as CTest does) to load jemalloc";
  EXPECT_TRUE(t->malloc && t->calloc && t->posix_memalign && t->aligned_alloc && t->realloc && t->free &&
              t->malloc_stats_print);
  // Opened locally: the process's own malloc stays the C library's.
  EXPECT_NE(reinterpret_cast<void*>(t->malloc), dlsym(RTLD_DEFAULT, "malloc"));
  std::string text = log();
  EXPECT_NE(text.find("malloc_fops::dump_all_symbols id=0 Dumping all the symbols from libjemalloc.so"),
            std::string::npos)
      << text;
  for (const char* label : {"malloc:                  0X", "calloc:                  0X",
                            "posix_memalign:          0X", "aligned_alloc:           0X",
                            "realloc:                 0X", "free:                    0X",
                            "malloc_stats_print:      0X"})
    EXPECT_EQ(count_of(text, label), 1u) << label << "\n" << text;
  EXPECT_EQ(text.find("failed to"), std::string::npos) << text;
}

// The stand-in lacks malloc_stats_print, which the interface never calls
// (and its realloc is the C library's, which it never calls either): it is
// accepted, and its null entry is dumped as "0".
TEST_F(MemTest, LibraryWithoutTheUnusedEntryPointsIsAcceptedAndNullsDumpAsZero) {
  malloc_intfx intfx(MOXFS_FAKE_ALLOC_COMPLETE);
  const malloc_fops_table* t = intfx.get_table();
  EXPECT_TRUE(t->malloc && t->calloc && t->posix_memalign && t->aligned_alloc && t->free);
  EXPECT_FALSE(t->malloc_stats_print);
  std::string text = log();
  EXPECT_NE(text.find("malloc_stats_print:      0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("malloc_fops::extract_symbol id=0 failed to find malloc_stats_print in lib " +
                      std::string(MOXFS_FAKE_ALLOC_COMPLETE) + " error desc "),
            std::string::npos)
      << text;
}

TEST_F(MemTest, MissingLibraryFallsBackToTheCLibraryAndSaysSoOnce) {
  malloc_intfx intfx(missing_library);
  EXPECT_TRUE(table_is_null(intfx.get_table()));

  const unsigned long page = static_cast<unsigned long>(intfx.get_page_size());
  EXPECT_EQ(page, static_cast<unsigned long>(sysconf(_SC_PAGESIZE)));
  std::vector<boost::shared_ptr<buff>> blocks;
  for (int i = 0; i < 8; ++i) {
    blocks.push_back(intfx.posix_memalign(page, 4096));
    ASSERT_TRUE(blocks.back());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back()->get_base()) % page, 0u);
  }
  blocks.clear();
  EXPECT_EQ(intfx.get_allocated(), 8u * 4096);
  EXPECT_EQ(intfx.get_released(), 8u * 4096);

  std::string text = log();
  EXPECT_EQ(count_of(text, std::string("malloc_fops::malloc_fops id=0 failed to open ") + missing_library +
                               " error "),
            1u)
      << text;
  EXPECT_EQ(text.find("Dumping all the symbols"), std::string::npos) << text;
}

// A library that could give a block from one allocator and take it back
// with another is refused as a whole: every entry goes to the C library, and
// none of the stand-in's functions is called. The stand-ins that omit entry
// points depend on the C library, where the loader finds the omitted ones.
TEST_F(MemTest, IncompleteLibraryIsRefusedAsAWhole) {
  struct incomplete_case {
    const char* path;
    std::vector<std::string> named;  // entry points the refusal names
  };
  const incomplete_case cases[] = {
      {MOXFS_FAKE_ALLOC_ONLY_MALLOC, {"calloc", "posix_memalign", "aligned_alloc", "free"}},
      {MOXFS_FAKE_ALLOC_NO_FREE, {"free"}},
      {MOXFS_FAKE_ALLOC_NO_ALIGNED_ALLOC, {"aligned_alloc"}},
      {MOXFS_FAKE_ALLOC_STANDALONE, {"calloc", "posix_memalign", "aligned_alloc", "free"}},
  };
  for (const incomplete_case& c : cases) {
    SCOPED_TRACE(c.path);
    moxfs_test::scratch_registry own_log(0);
    stand_in fake(c.path);
    {
      malloc_intfx intfx(c.path);
      EXPECT_TRUE(table_is_null(intfx.get_table()));
      boost::shared_ptr<buff> blocks[] = {intfx.malloc(64), intfx.calloc(2, 32), intfx.posix_memalign(4096, 64),
                                          intfx.aligned_alloc(64, 64)};
      for (auto& b : blocks) ASSERT_TRUE(b);
      EXPECT_EQ(intfx.get_allocated(), 4u * 64);
    }  // blocks released before the interface goes
    EXPECT_EQ(fake.allocated(), 0u);
    EXPECT_EQ(fake.released(), 0u);

    std::string text = own_log.log_text();
    const std::string refusal = std::string("malloc_fops::malloc_fops id=0 refusing ") + c.path + ": ";
    size_t at = text.find(refusal);
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at, text.find('\n', at) - at);
    for (const std::string& name : c.named) EXPECT_NE(line.find(name), std::string::npos) << name << ": " << line;
    EXPECT_NE(line.find("; every block is taken from and given back to the C library instead"), std::string::npos)
        << line;
    EXPECT_EQ(text.find("Dumping all the symbols"), std::string::npos) << text;
  }
}

TEST_F(MemTest, DetachedHandleGivesNothingBack) {
  malloc_intfx intfx(missing_library);
  boost::shared_ptr<buff> b = intfx.malloc(256);
  ASSERT_TRUE(b);
  void* block = b->get_base();
  EXPECT_EQ(&b->clear(), b.get());
  EXPECT_EQ(b->get_base(), nullptr);
  b.reset();
  EXPECT_EQ(intfx.get_allocated(), 256u);
  EXPECT_EQ(intfx.get_released(), 0u);
  std::free(block);  // the block is the caller's now (C library: the table is null)
}

TEST_F(MemTest, FailedOrRefusedAllocationCountsNothing) {
  malloc_intfx jemalloc("libjemalloc.so");
  malloc_intfx libc(missing_library);
  for (malloc_intfx* intfx : {&jemalloc, &libc}) {
    // Sizes a handle cannot record (2 GiB and more) and an overflowing calloc.
    EXPECT_FALSE(intfx->malloc(static_cast<unsigned long>(INT_MAX) + 1));
    EXPECT_FALSE(intfx->calloc(2, static_cast<unsigned long>(INT_MAX)));
    EXPECT_FALSE(intfx->calloc(1ul << 33, 1ul << 33));
    EXPECT_FALSE(intfx->posix_memalign(4096, 1ul << 40));
    EXPECT_FALSE(intfx->aligned_alloc(64, 1ul << 31));
    // Alignments the allocators do not accept.
    EXPECT_FALSE(intfx->posix_memalign(3, 64));
    EXPECT_FALSE(intfx->posix_memalign(4, 64));  // smaller than a pointer
    EXPECT_FALSE(intfx->posix_memalign(0, 64));
    EXPECT_FALSE(intfx->aligned_alloc(48, 64));
    EXPECT_FALSE(intfx->aligned_alloc(0, 64));
    std::string line;
    intfx->getstats(line);
    EXPECT_EQ(line, " memory allocation summary:  allocated memory: 0 released memory: 0");
  }
}

// Blocks allocated on one thread and released on another, from two threads
// at once: the counts add up.
TEST_F(MemTest, CountsAddUpAcrossThreads) {
  malloc_intfx intfx("libjemalloc.so");
  constexpr int per_thread = 20000;
  std::vector<boost::shared_ptr<buff>> handed[2];
  auto allocate = [&](int t) {
    for (int i = 0; i < per_thread; ++i) {
      boost::shared_ptr<buff> b = intfx.malloc(static_cast<unsigned long>(1 + (i % 512)));
      ASSERT_TRUE(b);
      if (i % 2) handed[t].push_back(b);  // released later by the other thread
    }
  };
  std::thread a(allocate, 0), b(allocate, 1);
  a.join();
  b.join();
  std::thread ra([&] { handed[1].clear(); }), rb([&] { handed[0].clear(); });
  ra.join();
  rb.join();
  uint64_t expected = 0;
  for (int i = 0; i < per_thread; ++i) expected += static_cast<uint64_t>(1 + (i % 512));
  EXPECT_EQ(intfx.get_allocated(), 2 * expected);
  EXPECT_EQ(intfx.get_released(), 2 * expected);
}

// The process-wide interface opens `libmalloc` once, at its creation. No
// other test of this binary touches it.
TEST_F(MemTest, ProcessWideInterfaceReadsTheLibraryNameOnce) {
  stand_in fake(MOXFS_FAKE_ALLOC_COMPLETE);
  const std::string saved = moxfs::libmalloc;
  EXPECT_EQ(saved, "libjemalloc.so");
  moxfs::libmalloc = MOXFS_FAKE_ALLOC_COMPLETE;
  boost::shared_ptr<malloc_intfx> first = moxfs::moxfs_mem::get_malloc_intfx();
  moxfs::libmalloc = missing_library;
  boost::shared_ptr<malloc_intfx> second = moxfs::moxfs_mem::get_malloc_intfx();
  moxfs::libmalloc = saved;
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_TRUE(first->get_table()->malloc);  // the stand-in, not the missing library

  unsigned long before = fake.allocated();
  boost::shared_ptr<buff> b = first->posix_memalign(static_cast<unsigned long>(first->get_page_size()), 4096);
  ASSERT_TRUE(b);
  EXPECT_EQ(fake.allocated() - before, 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->get_base()) % static_cast<uintptr_t>(first->get_page_size()), 0u);
  b.reset();
  EXPECT_EQ(first->get_allocated(), first->get_released());
}

// A buffer held by a static object is given back after main has returned,
// while the process's static objects are destroyed: the process-wide
// interface (and the allocator library it opened) must still be there. The
// helper program holds such a buffer; each row runs it in a child process of
// its own and asserts that the child ended normally with status 0 (not with
// a signal, nor with a sanitizer's report under the sanitizer builds).
TEST_F(MemTest, BufferHeldByAStaticObjectIsGivenBackAtExitWithoutHarm) {
  namespace bp = boost::process;
  struct exit_case {
    const char* name;
    const char* library;
    const char* required;  // what must serve the block: "loaded" or "fallback"
  };
  const exit_case cases[] = {
      {"jemalloc", "libjemalloc.so", "loaded"},
      {"stand-in allocator library", MOXFS_FAKE_ALLOC_COMPLETE, "loaded"},
      {"C library (no allocator library)", missing_library, "fallback"},
  };
  for (const exit_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err_path = registry.dir() + "/buffer_at_exit.err";
    bp::environment env = boost::this_process::environment();
    // Debian's jemalloc needs it to be opened after start-up.
    env["GLIBC_TUNABLES"] = "glibc.rtld.optional_static_tls=4096";
    bp::child child(bp::exe = MOXFS_BUFFER_AT_EXIT, bp::args = {c.library, c.required}, env,
                    bp::std_out > bp::null, bp::std_err > err_path, bp::std_in < bp::null);
    // A child that hangs during exit fails the row instead of the whole run.
    if (!child.wait_for(std::chrono::seconds(60))) {
      child.terminate();
      ADD_FAILURE() << "still running after 60 s; killed";
      continue;
    }
    const int status = child.native_exit_code();
    std::ifstream err_file(err_path);
    std::stringstream err;
    err << err_file.rdbuf();
    if (WIFSIGNALED(status)) {
      ADD_FAILURE() << "ended by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status)) << ")\n"
                    << err.str();
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err.str();
  }
}
