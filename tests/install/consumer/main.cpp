// A host program built against the installed library only.
#include <cstdio>
#include <string>

#include "moxfs_status.h"
#include "mtmap.h"

int main() {
  moxfs::moxfs_core::mtmap<std::string, unsigned long> m;
  if (!m.insert("perf", 1) || m.insert("perf", 2)) return 1;
  unsigned long v = 0;
  if (!m.extract("perf", v) || v != 1) return 1;
  if (moxfs::generic_error(5) == moxfs::ok) return 1;
  std::puts("consumer: ok");
  return 0;
}
