// results: the figures of one report run, as the run writes them (one
// tab-separated line per measured case and round, appended as they come, so
// an interrupted run keeps what it measured) and as the report reads them.
//
// Line forms (fields separated by one tab):
//   param   KEY VALUE                      a parameter of the run
//   SECTION ROW WAY ROUND OPS SECONDS BYTES MEAN_US P99_US FAILURES CPU_SECONDS
//                                          SECTION: data, meta, scale;
//                                          CPU_SECONDS: the process's CPU time
//                                          during the case, 0 when unknown
//   memory  COUNT WAY IDLE_KIB PEAK_KIB COMPLETED
//   error   SECTION ROW WAY ROUND MESSAGE  a case that gave no figures
#ifndef MOXFS_BENCH_REPORT_RESULTS_H
#define MOXFS_BENCH_REPORT_RESULTS_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_loops.h"

namespace moxfs_report {

struct case_line {
  std::string section, row, way;
  int round = 0;
  figures f;
};

struct memory_line {
  long count = 0;
  std::string way;
  double idle_kib = 0, peak_kib = 0;
  long completed = 0;
};

struct error_line {
  std::string section, row, way;
  int round = 0;
  std::string message;
};

struct results {
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<case_line> cases;
  std::vector<memory_line> memory;
  std::vector<error_line> errors;

  // The value of the parameter `key`, or `fallback`.
  std::string param(const std::string& key, const std::string& fallback = "") const;
  // False when the file cannot be read; lines of unknown form are skipped.
  bool read(const std::string& path);
};

// Appends lines to a results file, flushing each one.
class results_writer {
 public:
  explicit results_writer(const std::string& path);
  ~results_writer();
  results_writer(const results_writer&) = delete;
  results_writer& operator=(const results_writer&) = delete;

  bool ok() const { return out != nullptr; }
  void param(const std::string& key, const std::string& value);
  void add(const case_line& c);
  void add(const memory_line& m);
  void add(const error_line& e);

 private:
  std::FILE* out;
};

}  // namespace moxfs_report

#endif
