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
static void* take(size_t alignment, size_t size) {
  (void)alignment;
  (void)size;
  return (void*)0;
}
#else
/* The C library's own entry points, which the sanitizers leave alone (they
 * take over memalign, so aligned blocks are carved out of __libc_malloc
 * here). Every block carries the address __libc_malloc gave just before
 * it. */
extern void* __libc_malloc(size_t size);
extern void __libc_free(void* block);

static void* take(size_t alignment, size_t size) {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if ((alignment & (alignment - 1)) != 0) return (void*)0;
  if (size > (size_t)-1 - alignment - sizeof(void*)) return (void*)0;
  char* raw = (char*)__libc_malloc(size + alignment + sizeof(void*));
  if (!raw) return (void*)0;
  size_t at = ((size_t)(raw + sizeof(void*)) + alignment - 1) & ~(alignment - 1);
  ((void**)at)[-1] = raw;
  return (void*)at;
}

__attribute__((unused)) static void give(void* block) { __libc_free(((void**)block)[-1]); }
#endif

#define EXPORT __attribute__((visibility("default")))

EXPORT unsigned long fake_allocations = 0;
EXPORT unsigned long fake_releases = 0;

static void* counted(void* block) {
  if (block) __atomic_add_fetch(&fake_allocations, 1, __ATOMIC_SEQ_CST);
  return block;
}

#ifndef FAKE_OMIT_MALLOC
EXPORT void* malloc(size_t size) { return counted(take(16, size)); }
#endif

#ifndef FAKE_OMIT_CALLOC
EXPORT void* calloc(size_t count, size_t size) {
  if (size != 0 && count > (size_t)-1 / size) return (void*)0;
  char* block = (char*)take(16, count * size);
  for (size_t i = 0; block && i < count * size; ++i) block[i] = 0;
  return counted(block);
}
#endif

#ifndef FAKE_OMIT_POSIX_MEMALIGN
EXPORT int posix_memalign(void** block, size_t alignment, size_t size) {
  void* b = take(alignment, size);
  if (!b) return 12; /* ENOMEM */
  *block = counted(b);
  return 0;
}
#endif

#ifndef FAKE_OMIT_ALIGNED_ALLOC
EXPORT void* aligned_alloc(size_t alignment, size_t size) { return counted(take(alignment, size)); }
#endif

#ifndef FAKE_OMIT_FREE
EXPORT void free(void* block) {
  if (!block) return;
  __atomic_add_fetch(&fake_releases, 1, __ATOMIC_SEQ_CST);
  give(block);
}
#endif
