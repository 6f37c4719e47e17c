// A host program built against the installed library only.
#include <cstdio>
#include <string>

#include "moxfs_api.h"
#include "moxfs_status.h"
#include "mtmap.h"

// Built as C++17 and as C++20: a consumer that asks for C++20 must get it,
// whatever the library's build flags say.
#ifdef CONSUMER_EXPECTS_CXX20
#include <span>
static_assert(__cplusplus >= 202002L, "asked for C++20, compiled as an earlier standard");
#endif

int main() {
  moxfs::moxfs_core::mtmap<std::string, unsigned long> m;
  if (!m.insert("perf", 1) || m.insert("perf", 2)) return 1;
  unsigned long v = 0;
  if (!m.extract("perf", v) || v != 1) return 1;
  if (moxfs::generic_error(5) == moxfs::ok) return 1;
  std::puts("consumer: ok");
  return 0;
}
