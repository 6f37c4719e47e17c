// The entry points of a general-purpose allocator library opened at run time
// (by default jemalloc), resolved into a table.
//
// A library is used all or nothing: the entry points that hand out or take
// back blocks (malloc, calloc, posix_memalign, aligned_alloc, free) must all
// be present and all come from one object (the loader's lookup also searches
// the library's dependencies, so a library lacking `free` would otherwise get
// the C library's). Else a block could be taken from one allocator and given
// back to another: such a library is refused (logged), closed, and the table
// left all null, so every caller uses the C library for everything. realloc
// and malloc_stats_print are resolved when present and never called.
//
// Note: Debian's jemalloc needs static TLS, which glibc grants a library
// opened after start-up only when the process was started with
// GLIBC_TUNABLES=glibc.rtld.optional_static_tls=4096 (or with the library
// preloaded or linked); otherwise opening it fails, is logged with that hint,
// and the C library serves everything.
//
// Threads: the table is written only by the constructor and read without a
// lock afterwards.
#ifndef MOXFS_RESOURCES_MALLOC_FOPS_H
#define MOXFS_RESOURCES_MALLOC_FOPS_H

#include <cstddef>
#include <string>

#include "moxfs_debug.h"

namespace moxfs {
namespace moxfs_mem {

// One entry per symbol, in the order of resolution and of the dump; a null
// entry means "use the C library's function".
struct malloc_fops_table {
  void* (*malloc)(std::size_t size);
  void* (*calloc)(std::size_t count, std::size_t size);
  int (*posix_memalign)(void** block, std::size_t alignment, std::size_t size);
  void* (*aligned_alloc)(std::size_t alignment, std::size_t size);
  void* (*realloc)(void* block, std::size_t size);
  void (*free)(void* block);
  void (*malloc_stats_print)(void (*write_cb)(void*, const char*), void* cbopaque, const char* opts);
};

class malloc_fops {
 public:
  // Opens `libname` with the dynamic loader (immediate binding) and resolves
  // the table. A library that cannot be opened, or that is refused (see
  // above), is logged once here and leaves the table all null.
  explicit malloc_fops(std::string libname);
  // Closes the library when it is open. Every block it handed out must have
  // been given back before.
  ~malloc_fops();
  malloc_fops(const malloc_fops&) = delete;
  malloc_fops& operator=(const malloc_fops&) = delete;

  void init_fops();
  // The symbol's address, or null (logged) when the library lacks it.
  void* extract_symbol(std::string name);
  void extract_all_symbols();
  void dump_all_symbols();
  malloc_fops_table* get_fops() { return &table; }

  // True when the library was opened, resolved and accepted.
  bool is_loaded() const { return loaded; }
  const std::string& get_libname() const { return libname; }

 private:
  // Why the allocating and releasing entry points do not form one
  // allocator's complete set (some are absent, or resolve to another
  // library); empty when they do.
  std::string incomplete_reason() const;

  bool loaded;
  void* lib_handle;  // null when not open
  std::string libname;
  malloc_fops_table table;
  moxfs_debug::moxfs_debug logger;
};

}  // namespace moxfs_mem
}  // namespace moxfs

#endif
