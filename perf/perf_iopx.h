// The profiling node: a pass-through proxy node that times and counts every
// operation it winds to its first child, and, standing at the root of the
// tree, completes asynchronous requests (fills nothing itself: the back end
// already stored the outcome in the request, which forwards it to the
// result; this node sets the result's event, runs its callback and detaches
// it).
//
// Two paths:
//  - synchronous requests (get_asyncio() false) are timed around the call
//    into the child on the calling thread;
//  - asynchronous requests get a fresh id, recorded both in the request
//    (under this node's name) and in req_map with the start time; the span
//    ends when the child's answer comes back up through one of the *_cbk
//    callbacks, on whatever thread produced it.
//
// Threads: callers' threads and pool workers wind; callbacks arrive on the
// thread that answered (the winding thread, or a client-library thread).
// Counters and next_req_id are sequentially consistent atomics; req_map has
// its own spin lock. No lock is held while calling the child or the caller's
// callback.
//
// profile() writes the report of the counters (see perf_iopx.cpp) and then
// asks the first child for its own.
#ifndef MOXFS_PERF_PERF_IOPX_H
#define MOXFS_PERF_PERF_IOPX_H

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "iopx_reqpx.h"
#include "latency_histogram.h"
#include "moxfs_debug.h"
#include "moxfs_file.h"
#include "moxfs_iopx.h"
#include "mtmap.h"

namespace moxfs {
namespace perf_iopx {

// Start record of one asynchronous request in flight through the node.
struct req_info {
  std::chrono::system_clock::time_point start_time;
};

class perf_iopx_test_access;

// One operation's figures in a profile taken as data: what its report lines
// show, cumulative since the node was built.
struct op_profile {
  std::string name;      // the label of its report lines
  int fop_type = 0;      // the request type; -1 for dup, which has none
  uint64_t samples = 0;  // operations counted
  uint64_t elapsed_us = 0;
  bool moves_bytes = false;  // pread and pwrite: `bytes` is meaningful
  uint64_t bytes = 0;
  latency_histogram::summary latency;  // nanoseconds
};

// The profile of one profiling node: every operation that ran at least once,
// in the order of the report.
struct node_profile {
  std::string node;
  double seconds_since_built = 0;
  std::vector<op_profile> operations;
};

class perf_iopx : public moxfs::moxfs_iopx::moxfs_iopx {
 public:
  using file_ptr = boost::shared_ptr<moxfs::moxfs_file::moxfs_file>;
  using req_ptr = boost::shared_ptr<moxfs::iopx_req::iopx_req>;

  explicit perf_iopx(std::string name);
  ~perf_iopx() override;

  // ---- operations: each hands the request to default_handler; the
  // request's own type, not the method called, decides what is wound ----
  std::error_code open(file_ptr file, req_ptr req) override;
  std::error_code close(file_ptr file, req_ptr req) override;
  // The first child's close of a file object that is being destroyed. It is
  // timed and counted only when a node below this one still holds a handle
  // of the file (a record in the file under a descendant's name), whatever
  // the child answers: once, into closedir_* when the handle came from a
  // successful opendir through this node (or a dup of one), else into
  // close_*. A file object without a handle (a path operation's, a failed
  // open's, a file closed before) counts nothing.
  std::error_code close(moxfs::moxfs_file::moxfs_file& file) override;
  std::error_code pread(file_ptr file, req_ptr req) override;
  std::error_code pwrite(file_ptr file, req_ptr req) override;
  std::error_code fstat(file_ptr file, req_ptr req) override;
  std::error_code stat(file_ptr file, req_ptr req) override;
  std::error_code ftruncate(file_ptr file, req_ptr req) override;
  std::error_code truncate(file_ptr file, req_ptr req) override;
  std::error_code fsetxattr(file_ptr file, req_ptr req) override;
  std::error_code setxattr(file_ptr file, req_ptr req) override;
  std::error_code fgetxattr(file_ptr file, req_ptr req) override;
  std::error_code getxattr(file_ptr file, req_ptr req) override;
  std::error_code fremovexattr(file_ptr file, req_ptr req) override;
  std::error_code removexattr(file_ptr file, req_ptr req) override;
  std::error_code lseek(file_ptr file, req_ptr req) override;
  // Timed directly around the first child's dup; counts into dup_*. A
  // successful dup of a directory handle makes `dst` a directory too.
  std::error_code dup(file_ptr src, file_ptr dst) override;
  std::error_code flistxattr(file_ptr file, req_ptr req) override;
  std::error_code listxattr(file_ptr file, req_ptr req) override;
  std::error_code mkdir(file_ptr file, req_ptr req) override;
  std::error_code opendir(file_ptr file, req_ptr req) override;
  std::error_code readdir(file_ptr file, req_ptr req) override;
  std::error_code closedir(file_ptr file, req_ptr req) override;
  std::error_code unlink(file_ptr file, req_ptr req) override;
  std::error_code rmdir(file_ptr file, req_ptr req) override;
  std::error_code rename(file_ptr file, req_ptr req) override;
  std::error_code link(file_ptr file, req_ptr req) override;
  std::error_code statvfs(file_ptr file, req_ptr req) override;
  std::error_code lstat(file_ptr file, req_ptr req) override;
  std::error_code readlink(file_ptr file, req_ptr req) override;
  std::error_code symlink(file_ptr file, req_ptr req) override;
  std::error_code fsync(file_ptr file, req_ptr req) override;
  std::error_code fdatasync(file_ptr file, req_ptr req) override;
  std::error_code readdirplus(file_ptr file, req_ptr req) override;
  std::error_code readdir_batch(file_ptr file, req_ptr req) override;

  // Writes this node's report lines, then asks the first child for its own.
  // After the average and throughput lines come the latency lines, one per
  // operation that ran: "<name> latency p50: ... max: ... microsec".
  void profile() override;

  // The same lines as profile() writes for this node (without the child's),
  // returned instead of logged. Any thread, no lock; see the report's
  // concurrency note.
  std::vector<std::string> report_lines() const;
  // This node's profile as data. Any thread, no lock.
  node_profile profile_data() const;
  // Label of an operation type in the report ("pread"); "fop<N>" for a type
  // without one.
  static std::string fop_label(int ftype);

  // ---- callbacks: each finishes the measurement through default_cbk ----
  std::error_code open_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code close_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code pread_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code pwrite_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code fstat_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code stat_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code ftruncate_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code truncate_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code fsetxattr_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code setxattr_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code fgetxattr_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code getxattr_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code fremovexattr_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code removexattr_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code lseek_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code flistxattr_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code listxattr_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code mkdir_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code opendir_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code readdir_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code closedir_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code unlink_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code rmdir_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code rename_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code link_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code statvfs_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code lstat_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code readlink_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code symlink_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code fsync_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code fdatasync_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code readdirplus_cbk(file_ptr file, req_ptr req, std::error_code ec) override;
  std::error_code readdir_batch_cbk(file_ptr file, req_ptr req, std::error_code ec) override;

  // A dup answer carrying a request; nothing in the library calls it.
  virtual std::error_code dup_cbk(file_ptr file, req_ptr req, std::error_code ec);
  using moxfs::moxfs_iopx::moxfs_iopx::dup_cbk;

  // ---- the measurement ----

  // Synchronous or asynchronous path, by the request's get_asyncio().
  std::error_code default_handler(file_ptr file, req_ptr req);
  // Times the child's synchronous work; counts even when it fails.
  std::error_code default_fop(file_ptr file, req_ptr req);
  // Records a start under a fresh id and winds. The result says only
  // whether the request was handed on; the outcome reaches the caller's
  // asynchronous result. EBADSLT when the id cannot be recorded.
  std::error_code default_async(file_ptr file, req_ptr req);
  // Winds the request to the first child's method for its type (not through
  // the child's run_fop). EBADSLT for a type without a route, or when the
  // node has no child.
  std::error_code perform_fop(file_ptr file, req_ptr req);
  // Adds one measurement to the counters of the request's type.
  void fill_fop_information(req_ptr req, unsigned long elapsed);
  // Ends an asynchronous measurement and delivers the completion.
  std::error_code default_cbk(file_ptr file, req_ptr req, std::error_code ec);
  // Hands the completion to the request's asynchronous result: file for a
  // successful open/opendir, event, callback, then detaches the result. A
  // request without a result is left as it is.
  void work_done_cbk(file_ptr file, req_ptr req, std::error_code ec);

  // One report line "<name> samples: ..." when samples is not 0.
  void log_avg_time(std::string name, std::atomic<unsigned long>& elapsed, std::atomic<unsigned long>& samples);
  // One report line "<name> total bytes: ..." when elapsed is not 0.
  void log_throughput(std::string name, std::atomic<unsigned long>& elapsed, std::atomic<unsigned long>& bytes);

  // Histogram slots: one per request type below latency_slots (types above
  // have none), and one for dup, which has no request.
  static constexpr int latency_slots = 64;

 private:
  friend class perf_iopx_test_access;


  using clock = std::chrono::system_clock;
  // Whole microseconds from start to now; a backwards clock step counts 0.
  static unsigned long elapsed_since(clock::time_point start);
  // The same span in nanoseconds; the microseconds are this divided by 1000.
  static uint64_t elapsed_ns_since(clock::time_point start);
  // Adds one span to the histogram of `ftype` (nothing for a type without
  // counters or a slot). No allocation, no lock.
  void note_latency(int ftype, uint64_t ns);
  const latency_histogram* latency_of(int ftype) const;
  // The text of one average / throughput / latency line; empty when the
  // line's guard fails (no samples, no elapsed time).
  static std::string average_line(const std::string& name, unsigned long elapsed, unsigned long samples);
  static std::string throughput_line(const std::string& name, unsigned long elapsed, unsigned long bytes);
  static std::string latency_line(const std::string& name, const latency_histogram::summary& s);
  // Every line of this node's report, each with the function name it is
  // logged under.
  std::vector<std::pair<const char*, std::string>> report() const;
  // The sample and elapsed counters of an operation type; false for a type
  // without counters.
  bool counters_of(int ftype, std::atomic<unsigned long>*& samples, std::atomic<unsigned long>*& elapsed);
  // Keeps dir_files current from an operation's outcome: a successful
  // opendir adds the file, a successful close or closedir removes it.
  void note_handle_kind(file_ptr file, req_ptr req, std::error_code ec);
  // True when a node below this one holds a record (a handle) in `file`.
  bool holds_handle_below(moxfs::moxfs_file::moxfs_file& file) const;

  std::atomic<unsigned long> next_req_id;
  moxfs::moxfs_core::mtmap<unsigned long, req_info> req_map;  // own spin lock
  // File objects whose handle below came from opendir (or a dup of one),
  // from the opendir's success to the closedir's, or to the file object's
  // destruction. Written by whichever thread completes the operation; own
  // spin lock. Only the address is kept: an entry never outlives its file
  // object, since every destruction passes through close(moxfs_file&).
  moxfs::moxfs_core::mtmap<const moxfs::moxfs_file::moxfs_file*, bool> dir_files;
  moxfs::moxfs_debug::moxfs_debug logger;
  // Latency histograms by request type (latency_slots of them, allocated
  // with the node) and dup's; filled by whichever thread ends a measurement.
  std::unique_ptr<latency_histogram[]> latency;
  latency_histogram dup_latency;
  std::chrono::steady_clock::time_point built;

  // Sample counters, open .. dup.
  std::atomic<unsigned long> open_samples;
  std::atomic<unsigned long> close_samples;
  std::atomic<unsigned long> pread_samples;
  std::atomic<unsigned long> pwrite_samples;
  std::atomic<unsigned long> fstat_samples;
  std::atomic<unsigned long> stat_samples;
  std::atomic<unsigned long> ftruncate_samples;
  std::atomic<unsigned long> truncate_samples;
  std::atomic<unsigned long> fsetxattr_samples;
  std::atomic<unsigned long> setxattr_samples;
  std::atomic<unsigned long> fgetxattr_samples;
  std::atomic<unsigned long> getxattr_samples;
  std::atomic<unsigned long> fremovexattr_samples;
  std::atomic<unsigned long> removexattr_samples;
  std::atomic<unsigned long> lseek_samples;
  std::atomic<unsigned long> mkdir_samples;
  std::atomic<unsigned long> dup_samples;
  // Bytes moved by successful reads and writes.
  std::atomic<unsigned long> pread_bytes;
  std::atomic<unsigned long> pwrite_bytes;
  // Sample counters, opendir .. listxattr.
  std::atomic<unsigned long> opendir_samples;
  std::atomic<unsigned long> readdir_samples;
  std::atomic<unsigned long> closedir_samples;
  std::atomic<unsigned long> unlink_samples;
  std::atomic<unsigned long> rmdir_samples;
  std::atomic<unsigned long> rename_samples;
  std::atomic<unsigned long> link_samples;
  std::atomic<unsigned long> statvfs_samples;
  std::atomic<unsigned long> flistxattr_samples;
  std::atomic<unsigned long> listxattr_samples;
  // Elapsed microseconds, in the same operation order.
  std::atomic<unsigned long> open_elapsed;
  std::atomic<unsigned long> close_elapsed;
  std::atomic<unsigned long> pread_elapsed;
  std::atomic<unsigned long> pwrite_elapsed;
  std::atomic<unsigned long> fstat_elapsed;
  std::atomic<unsigned long> stat_elapsed;
  std::atomic<unsigned long> ftruncate_elapsed;
  std::atomic<unsigned long> truncate_elapsed;
  std::atomic<unsigned long> fsetxattr_elapsed;
  std::atomic<unsigned long> setxattr_elapsed;
  std::atomic<unsigned long> fgetxattr_elapsed;
  std::atomic<unsigned long> getxattr_elapsed;
  std::atomic<unsigned long> fremovexattr_elapsed;
  std::atomic<unsigned long> removexattr_elapsed;
  std::atomic<unsigned long> lseek_elapsed;
  std::atomic<unsigned long> mkdir_elapsed;
  std::atomic<unsigned long> dup_elapsed;
  std::atomic<unsigned long> opendir_elapsed;
  std::atomic<unsigned long> readdir_elapsed;
  std::atomic<unsigned long> closedir_elapsed;
  std::atomic<unsigned long> unlink_elapsed;
  std::atomic<unsigned long> rmdir_elapsed;
  std::atomic<unsigned long> rename_elapsed;
  std::atomic<unsigned long> link_elapsed;
  std::atomic<unsigned long> statvfs_elapsed;
  std::atomic<unsigned long> flistxattr_elapsed;
  std::atomic<unsigned long> listxattr_elapsed;
  // Operations added later, each with its samples and elapsed time; their
  // report lines follow the throughput lines.
  std::atomic<unsigned long> lstat_samples;
  std::atomic<unsigned long> lstat_elapsed;
  std::atomic<unsigned long> readlink_samples;
  std::atomic<unsigned long> readlink_elapsed;
  std::atomic<unsigned long> symlink_samples;
  std::atomic<unsigned long> symlink_elapsed;
  std::atomic<unsigned long> fsync_samples;
  std::atomic<unsigned long> fsync_elapsed;
  std::atomic<unsigned long> fdatasync_samples;
  std::atomic<unsigned long> fdatasync_elapsed;
  // Entries with attributes (one per request) and batched listings, after
  // the counters above; readdir_batch_entries adds the entries each batch
  // delivered (its ret when positive).
  std::atomic<unsigned long> readdirplus_samples;
  std::atomic<unsigned long> readdirplus_elapsed;
  std::atomic<unsigned long> readdir_batch_samples;
  std::atomic<unsigned long> readdir_batch_elapsed;
  std::atomic<unsigned long> readdir_batch_entries;
};

}  // namespace perf_iopx
}  // namespace moxfs

#endif
