// The Markdown report and the chart's data files of one run.
#ifndef MOXFS_BENCH_REPORT_REPORT_WRITER_H
#define MOXFS_BENCH_REPORT_REPORT_WRITER_H

#include <string>

namespace moxfs_report {

// Reads WORK/results.tsv and writes WORK/report.md (showing the image
// `chart`, expected beside it) and WORK/chart-data.dat, chart-meta.dat,
// chart-scale.dat for bench/report/chart.gp. `machine` names a file of
// "name: value" lines listed under the machine's heading; `notes` a Markdown
// file placed after the goals (either may be empty).
// Returns 0, or 1 when the results cannot be read or the report not written.
int write_report(const std::string& work, const std::string& machine, const std::string& notes,
                 const std::string& chart);

}  // namespace moxfs_report

#endif
