// Test support: reads and sets the profiling node's private state (its
// counters, the requests it is timing). The one definition of the friend
// class that perf_iopx names, for the node's own tests and for the stress
// driver's end-of-run books.
//
// Header-only; needs the moxfs library.
#ifndef MOXFS_TEST_SUPPORT_PERF_TEST_ACCESS_H
#define MOXFS_TEST_SUPPORT_PERF_TEST_ACCESS_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include "perf_iopx.h"

namespace moxfs {
namespace perf_iopx {
class perf_iopx_test_access {
 public:
  using counter = std::atomic<unsigned long>;
  static counter& samples(perf_iopx& n, int ftype) {
    counter *s = nullptr, *e = nullptr;
    n.counters_of(ftype, s, e);
    return *s;
  }
  static counter& elapsed(perf_iopx& n, int ftype) {
    counter *s = nullptr, *e = nullptr;
    n.counters_of(ftype, s, e);
    return *e;
  }
  static counter& pread_bytes(perf_iopx& n) { return n.pread_bytes; }
  static counter& pwrite_bytes(perf_iopx& n) { return n.pwrite_bytes; }
  static counter& dup_samples(perf_iopx& n) { return n.dup_samples; }
  static counter& dup_elapsed(perf_iopx& n) { return n.dup_elapsed; }
  static size_t in_flight(perf_iopx& n) { return n.req_map.size(); }
  static unsigned long next_id(perf_iopx& n) { return n.next_req_id.load(); }
  static bool record_start(perf_iopx& n, unsigned long id) {
    return n.req_map.insert(id, req_info{std::chrono::system_clock::now()});
  }
  static unsigned long elapsed_since(std::chrono::system_clock::time_point start) {
    return perf_iopx::elapsed_since(start);
  }
  // Every counter, in the order they stand in the node.
  static std::vector<unsigned long> all(perf_iopx& n) {
    std::vector<unsigned long> v;
    for (counter* c :
         {&n.open_samples,         &n.close_samples,       &n.pread_samples,       &n.pwrite_samples,
          &n.fstat_samples,        &n.stat_samples,        &n.ftruncate_samples,   &n.truncate_samples,
          &n.fsetxattr_samples,    &n.setxattr_samples,    &n.fgetxattr_samples,   &n.getxattr_samples,
          &n.fremovexattr_samples, &n.removexattr_samples, &n.lseek_samples,       &n.mkdir_samples,
          &n.dup_samples,          &n.pread_bytes,         &n.pwrite_bytes,        &n.opendir_samples,
          &n.readdir_samples,      &n.closedir_samples,    &n.unlink_samples,      &n.rmdir_samples,
          &n.rename_samples,       &n.link_samples,        &n.statvfs_samples,     &n.flistxattr_samples,
          &n.listxattr_samples,    &n.open_elapsed,        &n.close_elapsed,       &n.pread_elapsed,
          &n.pwrite_elapsed,       &n.fstat_elapsed,       &n.stat_elapsed,        &n.ftruncate_elapsed,
          &n.truncate_elapsed,     &n.fsetxattr_elapsed,   &n.setxattr_elapsed,    &n.fgetxattr_elapsed,
          &n.getxattr_elapsed,     &n.fremovexattr_elapsed, &n.removexattr_elapsed, &n.lseek_elapsed,
          &n.mkdir_elapsed,        &n.dup_elapsed,         &n.opendir_elapsed,     &n.readdir_elapsed,
          &n.closedir_elapsed,     &n.unlink_elapsed,      &n.rmdir_elapsed,       &n.rename_elapsed,
          &n.link_elapsed,         &n.statvfs_elapsed,     &n.flistxattr_elapsed,  &n.listxattr_elapsed,
          // added operations: samples, elapsed for each
          &n.lstat_samples,        &n.lstat_elapsed,       &n.readlink_samples,    &n.readlink_elapsed,
          &n.symlink_samples,      &n.symlink_elapsed,     &n.fsync_samples,       &n.fsync_elapsed,
          &n.fdatasync_samples,    &n.fdatasync_elapsed})
      v.push_back(c->load());
    return v;
  }
  // True for the positions of all() that hold a sample counter.
  static bool is_sample(size_t i) { return (i < 29 && i != 17 && i != 18) || (i >= first_added && (i - first_added) % 2 == 0); }
  static constexpr size_t first_added = 56;
};
}  // namespace perf_iopx
}  // namespace moxfs

#endif
