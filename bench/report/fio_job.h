// fio_job: one run of fio as a child process, and its figures.
//
// fio is started from an argument vector (never through a shell) with its
// JSON report going to a file. A job is started, then waited on in two steps:
//  - wait_measured(): until its measured part is over. fio runs the command
//    of --exec_postrun once the job's I/O has ended and before its engine is
//    torn down; the command given here creates a marker file. The gfapi
//    engines spend ~10 s finalising their volume instance after that, which
//    is no part of fio's figures, so the next case may start meanwhile.
//  - finish(): until the process has ended (ending it, by its own id, when
//    it overruns), then reads the figures of its JSON report.
//
// Threads: one thread drives a job.
#ifndef MOXFS_BENCH_REPORT_FIO_JOB_H
#define MOXFS_BENCH_REPORT_FIO_JOB_H

#include <boost/process/child.hpp>
#include <string>
#include <vector>

#include "bench_loops.h"

namespace moxfs_report {

class fio_job {
 public:
  // `args` are fio's options; the job adds --output-format=json, --output,
  // --exec_postrun. `work_path` is the stem of the job's files (".json",
  // ".log", ".done"); it must consist of characters that need no quoting
  // (letters, digits, '_', '-', '.', '/'), since fio hands the postrun
  // command to the shell.
  fio_job(std::string fio, std::vector<std::string> args, std::string work_path);
  ~fio_job();
  fio_job(const fio_job&) = delete;
  fio_job& operator=(const fio_job&) = delete;

  // False (with the reason in error()) when fio could not be started or the
  // work path is unusable.
  bool start();
  // True once the measured part is over or the process has ended; false
  // after `timeout_s` seconds.
  bool wait_measured(double timeout_s);
  // Waits for the process (at most `timeout_s`, then ends it) and reads the
  // figures of the side `rw` ("read" or "write") into `out`. False with
  // error() set when fio failed or its report is unreadable.
  bool finish(double timeout_s, const std::string& rw, figures& out);

  const std::string& error() const { return why; }

  // True when `path` needs no quoting in a shell command.
  static bool plain_path(const std::string& path);

 private:
  std::string fio;
  std::vector<std::string> args;
  std::string work_path;
  boost::process::child child;
  bool started = false;
  std::string why;
};

}  // namespace moxfs_report

#endif
