// The cases of the performance report and the ways each is run, shared by the
// run and the report.
#ifndef MOXFS_BENCH_REPORT_CASES_H
#define MOXFS_BENCH_REPORT_CASES_H

#include <cstddef>
#include <string>
#include <vector>

namespace moxfs_report {

// A data-path case. Depth 1 runs every way synchronously (the API without a
// result, glfs_pread/glfs_pwrite, fio's gfapi engine, fio psync on the FUSE
// mount); a greater depth runs every way asynchronously with that many
// operations in flight (the API with results, glfs_p*_async, fio's
// gfapi_async engine, fio libaio on the FUSE mount).
struct data_case {
  const char* name;    // row key in the results
  const char* label;   // row label in the report
  size_t block;
  bool write;
  bool random;
  int depth;
  const char* fio_rw;  // fio's --rw
};

inline const std::vector<data_case>& data_cases() {
  static const std::vector<data_case> cases = {
      {"4k-randread-qd1", "4 KiB random read, QD 1", 4096, false, true, 1, "randread"},
      {"4k-randread-qd16", "4 KiB random read, QD 16", 4096, false, true, 16, "randread"},
      {"4k-randwrite-qd1", "4 KiB random write, QD 1", 4096, true, true, 1, "randwrite"},
      {"4k-randwrite-qd16", "4 KiB random write, QD 16", 4096, true, true, 16, "randwrite"},
      {"1m-seqread-qd1", "1 MiB sequential read, QD 1", 1 << 20, false, false, 1, "read"},
      {"1m-seqread-qd16", "1 MiB sequential read, QD 16", 1 << 20, false, false, 16, "read"},
      {"1m-seqwrite-qd1", "1 MiB sequential write, QD 1", 1 << 20, true, false, 1, "write"},
      {"1m-seqwrite-qd16", "1 MiB sequential write, QD 16", 1 << 20, true, false, 16, "write"},
  };
  return cases;
}

// Ways of running a case (keys in the results).
constexpr const char* way_api = "api";            // moxfs_api
constexpr const char* way_gfapi = "libgfapi";     // libgfapi called directly
constexpr const char* way_fio = "fio-gfapi";      // fio gfapi / gfapi_async
constexpr const char* way_fuse = "fuse";          // the FUSE mount (fio, or POSIX calls)

// Metadata operations, in the order they run on one directory of files.
inline const std::vector<std::string>& meta_ops() {
  static const std::vector<std::string> ops = {"create", "stat", "setxattr", "getxattr", "readdir", "unlink"};
  return ops;
}

}  // namespace moxfs_report

#endif
