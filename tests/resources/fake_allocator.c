/* A stand-in allocator library for the allocator-loading tests. It serves
 * blocks from the C library's own entry points and counts the calls it
 * serves (read by the tests through dlsym on the same library).
 *
 * Built several times: FAKE_OMIT_<NAME> leaves that entry point out, to make
 * libraries with an incomplete set. FAKE_STANDALONE builds one linked
 * against nothing (not even the C library), whose only entry point is a
 * malloc that gives nothing. */
#include <stddef.h>

#ifdef FAKE_STANDALONE
#define __libc_malloc(size) ((void)(size), (void*)0)
#else
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* block);
#endif

#define EXPORT __attribute__((visibility("default")))

EXPORT unsigned long fake_allocations = 0;
EXPORT unsigned long fake_releases = 0;

#ifndef FAKE_OMIT_MALLOC
EXPORT void* malloc(size_t size) {
  __atomic_add_fetch(&fake_allocations, 1, __ATOMIC_SEQ_CST);
  return __libc_malloc(size);
}
#endif

#ifndef FAKE_OMIT_CALLOC
EXPORT void* calloc(size_t count, size_t size) {
  __atomic_add_fetch(&fake_allocations, 1, __ATOMIC_SEQ_CST);
  return __libc_calloc(count, size);
}
#endif

#ifndef FAKE_OMIT_POSIX_MEMALIGN
EXPORT int posix_memalign(void** block, size_t alignment, size_t size) {
  __atomic_add_fetch(&fake_allocations, 1, __ATOMIC_SEQ_CST);
  void* b = __libc_memalign(alignment, size);
  if (!b) return 12; /* ENOMEM */
  *block = b;
  return 0;
}
#endif

#ifndef FAKE_OMIT_ALIGNED_ALLOC
EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  __atomic_add_fetch(&fake_allocations, 1, __ATOMIC_SEQ_CST);
  return __libc_memalign(alignment, size);
}
#endif

#ifndef FAKE_OMIT_FREE
EXPORT void free(void* block) {
  if (!block) return;
  __atomic_add_fetch(&fake_releases, 1, __ATOMIC_SEQ_CST);
  __libc_free(block);
}
#endif
