// Helper program of mem_test: a buffer of the process-wide allocator
// interface held by a static object, so that it is given back only while
// the process's static objects are destroyed, after main has returned.
//
//   buffer_at_exit LIBRARY loaded|fallback
//
// LIBRARY becomes `libmalloc` before the interface is created; "loaded"
// requires that it was opened and serves the block, "fallback" that the C
// library does. Exit status: 0 when the process ends normally, 2 for bad
// arguments, 3 when the allocator is not the one required, 4 when no block
// was obtained. A crash or a sanitizer report during exit gives another
// status (a signal, or the sanitizer's exit code).
#include <unistd.h>

#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include "buff.h"
#include "malloc_intfx.h"
#include "test_env.h"

namespace {

// Constructed before main, so destroyed after every static object made
// later, the interface's own included.
struct buffer_holder {
  boost::shared_ptr<moxfs::moxfs_mem::buff> buffer;
} held;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY loaded|fallback\n", argv[0]);
    return 2;
  }
  const std::string required = argv[2];
  if (required != "loaded" && required != "fallback") return 2;
  moxfs_test::use_scratch_registry(0);
  moxfs::libmalloc = argv[1];
  boost::shared_ptr<moxfs::moxfs_mem::malloc_intfx> intfx = moxfs::moxfs_mem::get_malloc_intfx();
  if (!intfx) return 4;
  const bool loaded = intfx->get_table()->malloc != nullptr;
  if (loaded != (required == "loaded")) {
    std::fprintf(stderr, "%s: allocator %s\n", argv[1], loaded ? "loaded" : "not loaded");
    return 3;
  }
  held.buffer = intfx->posix_memalign(static_cast<unsigned long>(intfx->get_page_size()), 4096);
  if (!held.buffer) return 4;
  std::memset(held.buffer->get_base(), 0x5a, 4096);
  return 0;
}
