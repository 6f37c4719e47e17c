/*
 * Passes file operations on to the first child node of the tree and measures how long each takes:
 * a sample count, summed microseconds and a nanosecond histogram per operation type. A synchronous
 * request is timed around the child call. An asynchronous one leaves its start time in req_map
 * under a fresh id, which the request carries under this node's name until default_cbk finds it,
 * measures and tells the host. dir_files remembers which file objects are directories, so that the
 * release of a handle the host never closed is counted under the right type. profile_data()
 * gathers all the figures, and report() and profile() turn them into text.
 */
#include "perf_iopx.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <utility>

#include "moxfs_status.h"
#include "release_thread.h"

namespace moxfs {
namespace perf_iopx {

using moxfs::iopx_req::fop_type;
namespace rq = moxfs::iopx_req;

// latency holds one histogram per type number, indexed directly by it. dup has no type number here
// and records in dup_latency instead.
perf_iopx::perf_iopx(std::string name)
    : moxfs::moxfs_iopx::moxfs_iopx(std::move(name)),
      latency(new latency_histogram[latency_slots]),
      built(std::chrono::steady_clock::now()) {
  // Ids are handed out by fetch_add from 1 upwards, so each asynchronous request gets its own key
  // in req_map, whichever thread starts it.
  next_req_id.store(1);
  // Before C++20 a default-constructed std::atomic holds no defined value, so these stores are
  // what makes the totals start at zero. A counter added to the class has to join one of the two
  // lists unless its declaration initialises it.
  for (std::atomic<unsigned long>* c :
       {&open_samples,       &close_samples,        &pread_samples,        &pwrite_samples,       &fstat_samples,
        &stat_samples,       &ftruncate_samples,    &truncate_samples,     &fsetxattr_samples,    &setxattr_samples,
        &fgetxattr_samples,  &getxattr_samples,     &fremovexattr_samples, &removexattr_samples,  &lseek_samples,
        &mkdir_samples,      &dup_samples,          &pread_bytes,          &pwrite_bytes,         &opendir_samples,
        &readdir_samples,    &closedir_samples,     &unlink_samples,       &rmdir_samples,        &rename_samples,
        &link_samples,       &statvfs_samples,      &flistxattr_samples,   &listxattr_samples,    &open_elapsed,
        &close_elapsed,      &pread_elapsed,        &pwrite_elapsed,       &fstat_elapsed,        &stat_elapsed,
        &ftruncate_elapsed,  &truncate_elapsed,     &fsetxattr_elapsed,    &setxattr_elapsed,     &fgetxattr_elapsed,
        &getxattr_elapsed,   &fremovexattr_elapsed, &removexattr_elapsed,  &lseek_elapsed,        &mkdir_elapsed,
        &dup_elapsed,        &opendir_elapsed,      &readdir_elapsed,      &closedir_elapsed,     &unlink_elapsed,
        &rmdir_elapsed,      &rename_elapsed,       &link_elapsed,         &statvfs_elapsed,      &flistxattr_elapsed,
        &listxattr_elapsed}) {
    c->store(0);
  }
  // The last one, readdir_batch_entries, is neither a count of calls nor a time: it sums the
  // return values of the batched listings.
  for (std::atomic<unsigned long>* c :
       {&lstat_samples, &lstat_elapsed, &readlink_samples, &readlink_elapsed, &symlink_samples, &symlink_elapsed,
        &fsync_samples, &fsync_elapsed, &fdatasync_samples, &fdatasync_elapsed,
        &readdirplus_samples, &readdirplus_elapsed, &readdir_batch_samples, &readdir_batch_elapsed,
        &readdir_batch_entries}) {
    c->store(0);
  }
}

perf_iopx::~perf_iopx() = default;

// ---- operations ----

#define MOXFS_PERF_FOP(op) \
  std::error_code perf_iopx::op(file_ptr file, req_ptr req) { return default_handler(file, req); }

// All of these run the same code. Which child method is called is decided later, in perform_fop,
// from the type stored in the request and not from the method entered here, so the two must agree.
MOXFS_PERF_FOP(open)
MOXFS_PERF_FOP(close)
MOXFS_PERF_FOP(pread)
MOXFS_PERF_FOP(pwrite)
MOXFS_PERF_FOP(fstat)
MOXFS_PERF_FOP(stat)
MOXFS_PERF_FOP(ftruncate)
MOXFS_PERF_FOP(truncate)
MOXFS_PERF_FOP(fsetxattr)
MOXFS_PERF_FOP(setxattr)
MOXFS_PERF_FOP(fgetxattr)
MOXFS_PERF_FOP(getxattr)
MOXFS_PERF_FOP(fremovexattr)
MOXFS_PERF_FOP(removexattr)
MOXFS_PERF_FOP(lseek)
MOXFS_PERF_FOP(flistxattr)
MOXFS_PERF_FOP(listxattr)
MOXFS_PERF_FOP(mkdir)
MOXFS_PERF_FOP(opendir)
MOXFS_PERF_FOP(readdir)
MOXFS_PERF_FOP(closedir)
MOXFS_PERF_FOP(unlink)
MOXFS_PERF_FOP(rmdir)
MOXFS_PERF_FOP(rename)
MOXFS_PERF_FOP(link)
MOXFS_PERF_FOP(statvfs)
MOXFS_PERF_FOP(lstat)
MOXFS_PERF_FOP(readlink)
MOXFS_PERF_FOP(symlink)
MOXFS_PERF_FOP(fsync)
MOXFS_PERF_FOP(fdatasync)
MOXFS_PERF_FOP(readdirplus)
MOXFS_PERF_FOP(readdir_batch)

#undef MOXFS_PERF_FOP

std::error_code perf_iopx::close(moxfs::moxfs_file::moxfs_file& file) {
  auto child = get_first_child();
  // Both read before the child drops its records. Every file object the
  // tree serves comes through here once, as it is destroyed, so its
  // directory entry goes now whatever else happens.
  const bool open_below = holds_handle_below(file);
  // Stays false when dir_files has no entry. Only directories are ever entered there, so a missing
  // entry means the handle is counted as a plain file.
  bool directory = false;
  const bool had_entry = dir_files.extract(&file, directory);
  if (had_entry) dir_files.erase(&file);
  clock::time_point start = clock::now();
  std::error_code ec = child ? child->close(file) : generic_error(EBADSLT);
  const uint64_t ns = elapsed_ns_since(start);
  // Whole microseconds, rounded down: 1999 ns adds 1 and 800 ns adds 0. The histogram receives the
  // nanoseconds, so short calls keep their precision there.
  unsigned long elapsed = static_cast<unsigned long>(ns / 1000);
  // If no node below holds a record, there is no handle left to close. The time is then dropped,
  // as counting it would add a close for a handle that is already gone.
  if (open_below) {
    // The host never closed this handle: its release here is its close.
    if (had_entry && directory) {
      closedir_elapsed.fetch_add(elapsed);
      closedir_samples.fetch_add(1);
      note_latency(rq::CLOSEDIR_FOP, ns);
    } else {
      close_elapsed.fetch_add(elapsed);
      close_samples.fetch_add(1);
      note_latency(rq::CLOSE_FOP, ns);
    }
  }
  return ec;
}

// dup carries no request, so it can't take the default_fop path and is timed here, always
// synchronously. A failed call, even one that fails for want of a child, counts as a sample too.
std::error_code perf_iopx::dup(file_ptr src, file_ptr dst) {
  auto child = get_first_child();
  clock::time_point start = clock::now();
  std::error_code ec = child ? child->dup(src, dst) : generic_error(EBADSLT);
  const uint64_t ns = elapsed_ns_since(start);
  dup_elapsed.fetch_add(static_cast<unsigned long>(ns / 1000));
  dup_samples.fetch_add(1);
  dup_latency.record(ns);
  // A duplicate of a directory handle is a directory as well. Without its own entry, its release
  // in close() would be counted as a file close. A failed dup produced no handle, so it marks
  // nothing.
  bool directory = false;
  if (ec == ok && src && dst && dir_files.extract(src.get(), directory) && directory)
    (void)dir_files.insert(dst.get(), true);
  return ec;
}

// ---- callbacks ----

#define MOXFS_PERF_CBK(op)                                                       \
  std::error_code perf_iopx::op##_cbk(file_ptr file, req_ptr req, std::error_code ec) { \
    return default_cbk(file, req, ec);                                           \
  }

// As with the operations, one body serves every type: default_cbk reads the type from the request.
MOXFS_PERF_CBK(open)
MOXFS_PERF_CBK(close)
MOXFS_PERF_CBK(pread)
MOXFS_PERF_CBK(pwrite)
MOXFS_PERF_CBK(fstat)
MOXFS_PERF_CBK(stat)
MOXFS_PERF_CBK(ftruncate)
MOXFS_PERF_CBK(truncate)
MOXFS_PERF_CBK(fsetxattr)
MOXFS_PERF_CBK(setxattr)
MOXFS_PERF_CBK(fgetxattr)
MOXFS_PERF_CBK(getxattr)
MOXFS_PERF_CBK(fremovexattr)
MOXFS_PERF_CBK(removexattr)
MOXFS_PERF_CBK(lseek)
MOXFS_PERF_CBK(dup)
MOXFS_PERF_CBK(flistxattr)
MOXFS_PERF_CBK(listxattr)
MOXFS_PERF_CBK(mkdir)
MOXFS_PERF_CBK(opendir)
MOXFS_PERF_CBK(readdir)
MOXFS_PERF_CBK(closedir)
MOXFS_PERF_CBK(unlink)
MOXFS_PERF_CBK(rmdir)
MOXFS_PERF_CBK(rename)
MOXFS_PERF_CBK(link)
MOXFS_PERF_CBK(statvfs)
MOXFS_PERF_CBK(lstat)
MOXFS_PERF_CBK(readlink)
MOXFS_PERF_CBK(symlink)
MOXFS_PERF_CBK(fsync)
MOXFS_PERF_CBK(fdatasync)
MOXFS_PERF_CBK(readdirplus)
MOXFS_PERF_CBK(readdir_batch)

#undef MOXFS_PERF_CBK

// ---- the measurement ----

unsigned long perf_iopx::elapsed_since(clock::time_point start) {
  return static_cast<unsigned long>(elapsed_ns_since(start) / 1000);
}

uint64_t perf_iopx::elapsed_ns_since(clock::time_point start) {
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start).count();
  // A wall-clock step backwards between the two readings would otherwise add
  // a huge unsigned value to a counter that only grows.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

void perf_iopx::note_latency(int ftype, uint64_t ns) {
  // Only types the node counts: a request it could not route is measured
  // nowhere. A type that gains counters gains its histogram with them.
  std::atomic<unsigned long>* samples = nullptr;
  // The two addresses are thrown away, as counters_of is called only for its yes or no. The range
  // test comes first because ftype is used as an array index.
  std::atomic<unsigned long>* elapsed = nullptr;
  if (ftype >= 0 && ftype < latency_slots && counters_of(ftype, samples, elapsed)) latency[ftype].record(ns);
}

// Takes -1 for dup and returns null for a number outside the array. Unlike note_latency it doesn't
// ask for counters, so a type without them yields a histogram that is simply empty.
const latency_histogram* perf_iopx::latency_of(int ftype) const {
  if (ftype == -1) return &dup_latency;
  return ftype >= 0 && ftype < latency_slots ? &latency[ftype] : nullptr;
}

// The request's asyncio flag decides who measures: default_fop when the child returns, or
// default_cbk when the answer arrives.
std::error_code perf_iopx::default_handler(file_ptr file, req_ptr req) {
  if (req->get_asyncio()) return default_async(file, req);
  return default_fop(file, req);
}

// The request is counted whatever its outcome, so the averages include failures. Only
// note_handle_kind looks at the error code.
std::error_code perf_iopx::default_fop(file_ptr file, req_ptr req) {
  clock::time_point start = clock::now();
  std::error_code ec = perform_fop(file, req);
  const uint64_t ns = elapsed_ns_since(start);
  fill_fop_information(req, static_cast<unsigned long>(ns / 1000));
  note_latency(req->get_ftype(), ns);
  note_handle_kind(file, req, ec);
  return ec;
}

// The start record and the id must both be in place before the child is called, because the
// completion may run on another thread, or inside the call, before perform_fop returns. The clock
// is read before the map insert, so that bookkeeping is part of the measured time.
std::error_code perf_iopx::default_async(file_ptr file, req_ptr req) {
  unsigned long id = next_req_id.fetch_add(1);
  clock::time_point start = clock::now();
  if (!req_map.insert(id, req_info{start})) return generic_error(EBADSLT);
  if (!req->set_id(get_name(), id)) {
    // The request already carries an id for this node: it is being wound
    // through it a second time. Leave no start record behind for it.
    req_map.erase(id);
    return generic_error(EBADSLT);
  }
  // After an ok the request isn't touched again here: its completion may already have run and the
  // host may be using the result.
  std::error_code ec = perform_fop(file, req);
  if (ec != ok) {
    // An answer that came back through default_cbk has already removed the
    // record and made the child return success; a failure here means the
    // request was refused without an answer, so no completion will consume
    // the start record. Drop it, so that neither the map nor the request
    // keeps it.
    req_map.erase(id);
    req->erase_id(get_name());
  }
  return ec;
}

// Calls the child method that belongs to the request's type. Only the first child is used. A
// missing child and an unknown type both give EBADSLT.
std::error_code perf_iopx::perform_fop(file_ptr file, req_ptr req) {
  auto child = get_first_child();
  if (!child) return generic_error(EBADSLT);
  // This switch and the one in counters_of list the same types. A new type needs a case in both:
  // without this one it is refused, without the other it runs unmeasured.
  switch (req->get_ftype()) {
    case rq::OPEN_FOP: return child->open(file, req);
    case rq::CLOSE_FOP: return child->close(file, req);
    case rq::PREAD_FOP: return child->pread(file, req);
    case rq::PWRITE_FOP: return child->pwrite(file, req);
    case rq::FSTAT_FOP: return child->fstat(file, req);
    case rq::STAT_FOP: return child->stat(file, req);
    case rq::FTRUNCATE_FOP: return child->ftruncate(file, req);
    case rq::TRUNCATE_FOP: return child->truncate(file, req);
    case rq::FSETXATTR_FOP: return child->fsetxattr(file, req);
    case rq::SETXATTR_FOP: return child->setxattr(file, req);
    case rq::FGETXATTR_FOP: return child->fgetxattr(file, req);
    case rq::GETXATTR_FOP: return child->getxattr(file, req);
    case rq::REMOVEXATTR_FOP: return child->removexattr(file, req);
    case rq::FREMOVEXATTR_FOP: return child->fremovexattr(file, req);
    case rq::LSEEK_FOP: return child->lseek(file, req);
    case rq::MKDIR_FOP: return child->mkdir(file, req);
    case rq::OPENDIR_FOP: return child->opendir(file, req);
    case rq::READDIR_FOP: return child->readdir(file, req);
    case rq::CLOSEDIR_FOP: return child->closedir(file, req);
    case rq::UNLINK_FOP: return child->unlink(file, req);
    case rq::RMDIR_FOP: return child->rmdir(file, req);
    case rq::RENAME_FOP: return child->rename(file, req);
    case rq::LINK_FOP: return child->link(file, req);
    case rq::STATVFS_FOP: return child->statvfs(file, req);
    case rq::FLISTXATTR_FOP: return child->flistxattr(file, req);
    case rq::LISTXATTR_FOP: return child->listxattr(file, req);
    case rq::LSTAT_FOP: return child->lstat(file, req);
    case rq::READLINK_FOP: return child->readlink(file, req);
    case rq::SYMLINK_FOP: return child->symlink(file, req);
    case rq::FSYNC_FOP: return child->fsync(file, req);
    case rq::FDATASYNC_FOP: return child->fdatasync(file, req);
    case rq::READDIRPLUS_FOP: return child->readdirplus(file, req);
    case rq::READDIR_BATCH_FOP: return child->readdir_batch(file, req);
    default: return generic_error(EBADSLT);
  }
}

// Maps a type to its pair of counters. It sets both pointers and returns true, or returns false
// and leaves both as they were, which is why callers start them at null.
bool perf_iopx::counters_of(int ftype, std::atomic<unsigned long>*& samples, std::atomic<unsigned long>*& elapsed) {
  switch (ftype) {
    case rq::OPEN_FOP: samples = &open_samples; elapsed = &open_elapsed; return true;
    case rq::CLOSE_FOP: samples = &close_samples; elapsed = &close_elapsed; return true;
    case rq::PREAD_FOP: samples = &pread_samples; elapsed = &pread_elapsed; return true;
    case rq::PWRITE_FOP: samples = &pwrite_samples; elapsed = &pwrite_elapsed; return true;
    case rq::FSTAT_FOP: samples = &fstat_samples; elapsed = &fstat_elapsed; return true;
    case rq::STAT_FOP: samples = &stat_samples; elapsed = &stat_elapsed; return true;
    case rq::FTRUNCATE_FOP: samples = &ftruncate_samples; elapsed = &ftruncate_elapsed; return true;
    case rq::TRUNCATE_FOP: samples = &truncate_samples; elapsed = &truncate_elapsed; return true;
    case rq::FSETXATTR_FOP: samples = &fsetxattr_samples; elapsed = &fsetxattr_elapsed; return true;
    case rq::SETXATTR_FOP: samples = &setxattr_samples; elapsed = &setxattr_elapsed; return true;
    case rq::FGETXATTR_FOP: samples = &fgetxattr_samples; elapsed = &fgetxattr_elapsed; return true;
    case rq::GETXATTR_FOP: samples = &getxattr_samples; elapsed = &getxattr_elapsed; return true;
    case rq::REMOVEXATTR_FOP: samples = &removexattr_samples; elapsed = &removexattr_elapsed; return true;
    case rq::FREMOVEXATTR_FOP: samples = &fremovexattr_samples; elapsed = &fremovexattr_elapsed; return true;
    case rq::LSEEK_FOP: samples = &lseek_samples; elapsed = &lseek_elapsed; return true;
    case rq::MKDIR_FOP: samples = &mkdir_samples; elapsed = &mkdir_elapsed; return true;
    case rq::OPENDIR_FOP: samples = &opendir_samples; elapsed = &opendir_elapsed; return true;
    case rq::READDIR_FOP: samples = &readdir_samples; elapsed = &readdir_elapsed; return true;
    case rq::CLOSEDIR_FOP: samples = &closedir_samples; elapsed = &closedir_elapsed; return true;
    case rq::UNLINK_FOP: samples = &unlink_samples; elapsed = &unlink_elapsed; return true;
    case rq::RMDIR_FOP: samples = &rmdir_samples; elapsed = &rmdir_elapsed; return true;
    case rq::RENAME_FOP: samples = &rename_samples; elapsed = &rename_elapsed; return true;
    case rq::LINK_FOP: samples = &link_samples; elapsed = &link_elapsed; return true;
    case rq::STATVFS_FOP: samples = &statvfs_samples; elapsed = &statvfs_elapsed; return true;
    case rq::FLISTXATTR_FOP: samples = &flistxattr_samples; elapsed = &flistxattr_elapsed; return true;
    case rq::LISTXATTR_FOP: samples = &listxattr_samples; elapsed = &listxattr_elapsed; return true;
    case rq::LSTAT_FOP: samples = &lstat_samples; elapsed = &lstat_elapsed; return true;
    case rq::READLINK_FOP: samples = &readlink_samples; elapsed = &readlink_elapsed; return true;
    case rq::SYMLINK_FOP: samples = &symlink_samples; elapsed = &symlink_elapsed; return true;
    case rq::FSYNC_FOP: samples = &fsync_samples; elapsed = &fsync_elapsed; return true;
    case rq::FDATASYNC_FOP: samples = &fdatasync_samples; elapsed = &fdatasync_elapsed; return true;
    case rq::READDIRPLUS_FOP: samples = &readdirplus_samples; elapsed = &readdirplus_elapsed; return true;
    case rq::READDIR_BATCH_FOP: samples = &readdir_batch_samples; elapsed = &readdir_batch_elapsed; return true;
    default: return false;
  }
}

// Keeps dir_files in step with the handles. Only successes change it: a failed opendir gives no
// handle, and after a failed close the directory mark is still needed for the release.
void perf_iopx::note_handle_kind(file_ptr file, req_ptr req, std::error_code ec) {
  if (ec != ok || !file) return;
  switch (req->get_ftype()) {
    case rq::OPENDIR_FOP: (void)dir_files.insert(file.get(), true); break;
    // A plain close erases the entry as well. The key is the bare address of the file object, so
    // an entry left behind could be taken for a later object at the same address.
    case rq::CLOSE_FOP:
    case rq::CLOSEDIR_FOP: dir_files.erase(file.get()); break;
    default: break;
  }
}

namespace {

// True when `file` holds a record under the name of a node below `node`.
// Each node keeps its handle in the file under its own name. The links are
// fixed once the tree is built and are walked without a lock (a tree is a
// few levels deep); each record is read under the file's own lock.
bool record_below(const moxfs::moxfs_iopx::moxfs_iopx& node, moxfs::moxfs_file::moxfs_file& file,
                  moxfs::moxfs_file::file_info& record) {
  // Depth first, ending at the first record found. A child's own record is tried before its
  // subtree, and null children are skipped.
  for (const auto& child : node.get_children()) {
    if (!child) continue;
    if (file.get_file_info(child->get_name(), record) || record_below(*child, file, record)) return true;
  }
  return false;
}

}  // namespace

// The search starts at the children, so a record under this node's own name would not count. What
// the record contains is ignored; finding one is the whole answer.
bool perf_iopx::holds_handle_below(moxfs::moxfs_file::moxfs_file& file) const {
  moxfs::moxfs_file::file_info record;
  return record_below(*this, file, record);
}

void perf_iopx::fill_fop_information(req_ptr req, unsigned long elapsed) {
  std::atomic<unsigned long>* samples = nullptr;
  std::atomic<unsigned long>* total = nullptr;
  int ftype = req->get_ftype();
  if (!counters_of(ftype, samples, total)) return;
  // Two separate additions, each atomic by itself. A reader in between sees the time of an
  // operation without its sample, which shifts an average by one operation at most per thread
  // caught there.
  total->fetch_add(elapsed);
  samples->fetch_add(1);
  if (ftype == rq::PREAD_FOP || ftype == rq::PWRITE_FOP) {
    long ret = req->get_ret();
    // Counts the bytes moved, not those asked for: a pread of 4096 bytes that returns 1000 adds
    // 1000. A negative result must not get here, since the cast would turn it into a huge unsigned
    // number.
    if (ret > 0) (ftype == rq::PREAD_FOP ? pread_bytes : pwrite_bytes).fetch_add(static_cast<unsigned long>(ret));
  }
  if (ftype == rq::READDIR_BATCH_FOP) {
    long ret = req->get_ret();
    if (ret > 0) readdir_batch_entries.fetch_add(static_cast<unsigned long>(ret));
  }
}

// Completes a request on its way up. The normal path measures, updates dir_files, tells the host
// and then clears the id, in that order.
std::error_code perf_iopx::default_cbk(file_ptr file, req_ptr req, std::error_code ec) {
  unsigned long id = 0;
  if (!req->get_id(get_name(), id)) {
    // Wound below this node (or synchronously through it): nothing to
    // measure, but the completion still belongs to the root.
    note_handle_kind(file, req, ec);
    work_done_cbk(file, req, ec);
    req->erase_id(get_name());
    return ec;
  }
  req_info info;
  // The id has no start record, so there is no time to measure. The id is removed and the error
  // code goes back to the caller without the host being told from here.
  if (!req_map.extract(id, info)) {
    req->erase_id(get_name());
    return ec;
  }
  const uint64_t ns = elapsed_ns_since(info.start_time);
  // The counters are filled before the host is told, so a host that reads the profile from its
  // callback already finds this operation in it.
  fill_fop_information(req, static_cast<unsigned long>(ns / 1000));
  note_latency(req->get_ftype(), ns);
  // Before the host hears of it: its callback may drop the file object.
  note_handle_kind(file, req, ec);
  work_done_cbk(file, req, ec);
  req_map.erase(id);
  // default_async refuses a request that still carries an id for this node, so the id has to go
  // before the request can be wound through it again.
  req->erase_id(get_name());
  // Success even when the operation failed: the host has its answer by now, and default_async
  // would read an error as a request refused without one.
  return success;
}

// Delivers the outcome to whoever waits on the request, then detaches the request from its result
// object.
void perf_iopx::work_done_cbk(file_ptr file, req_ptr req, std::error_code ec) {
  (void)file;
  // Held to the end: the waiter may drop its own reference once woken.
  boost::shared_ptr<moxfs::moxfs_aio_result> result = req->get_asyncio_result();
  if (!result) return;  // nobody to tell; the request is left as it is
  int ftype = req->get_ftype();
  // Only a successful open or opendir has a file to hand over. It is set before the done mark,
  // because a waiter may look at the result as soon as that mark is there.
  if (ec.value() == 0 && (ftype == rq::OPEN_FOP || ftype == rq::OPENDIR_FOP)) req->set_aio_file();
  req->set_aio_done();
  auto callback = result->get_callback();
  if (callback) {
    moxfs_core::callback_scope scope;  // this frame holds `req` until the callback returns
    try {
      // Runs on the completing thread, so a slow callback holds that thread up.
      callback(result);
    } catch (const std::exception& e) {
      // The callback runs on a client-library or worker thread, where an
      // escaping exception would end the process.
      logger.error("perf_iopx::work_done_cbk", "completion callback threw: %s", e.what());
    } catch (...) {
      logger.error("perf_iopx::work_done_cbk", "completion callback threw an unknown exception");
    }
  }
  // Once detached, the request counts as synchronous: wound again as it is, it would take the
  // default_fop path.
  req->set_asyncio(false);
  req->set_asyncio_result(boost::shared_ptr<moxfs::moxfs_aio_result>());
}

// ---- the report ----

namespace {

// The operations of the report, in the order of its lines; -1 is dup.
struct report_op {
  const char* label;
  int ftype;
};
// Being in this table also decides where an operation's average line appears: listed ones come
// before the throughput lines, the rest after them.
const report_op report_order[] = {
    {"open", rq::OPEN_FOP},         {"close", rq::CLOSE_FOP},
    {"pread", rq::PREAD_FOP},       {"pwrite", rq::PWRITE_FOP},
    {"fstat", rq::FSTAT_FOP},       {"stat", rq::STAT_FOP},
    {"ftruncate", rq::FTRUNCATE_FOP}, {"truncate", rq::TRUNCATE_FOP},
    {"fsetxattr", rq::FSETXATTR_FOP}, {"setxattr", rq::SETXATTR_FOP},
    {"fgetxattr", rq::FGETXATTR_FOP}, {"getxattr", rq::GETXATTR_FOP},
    {"fremovexattr", rq::FREMOVEXATTR_FOP}, {"removexattr", rq::REMOVEXATTR_FOP},
    {"lseek", rq::LSEEK_FOP},       {"mkdir", rq::MKDIR_FOP},
    {"dup", -1},                    {"opendir", rq::OPENDIR_FOP},
    {"readdir", rq::READDIR_FOP},   {"closedir", rq::CLOSEDIR_FOP},
    {"unlink", rq::UNLINK_FOP},     {"rmdir", rq::RMDIR_FOP},
    {"rename", rq::RENAME_FOP},     {"link", rq::LINK_FOP},
    {"statvfs", rq::STATVFS_FOP},   {"flistxattr", rq::FLISTXATTR_FOP},
    {"listxattr", rq::LISTXATTR_FOP},
};

// Labels of the types that came after the report's own lines, by number.
const report_op later_ops[] = {
    {"lstat", 31}, {"readlink", 32}, {"symlink", 33}, {"fsync", 34}, {"fdatasync", 35}, {"readdirplus", 36},
    {"readdir_batch", 37},
};

// True for -1 too, as dup is in the table. profile_data relies on this test to avoid adding a type
// twice.
bool in_report_order(int ftype) {
  for (const report_op& op : report_order)
    if (op.ftype == ftype) return true;
  return false;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into 256 bytes and cuts off what doesn't fit. vsnprintf returns the length it would have
// needed, so for a 300-character line the minimum keeps 255. A formatting error gives an empty
// string, which callers treat as no line.
std::string format(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

double us_of(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

}  // namespace

// A type found in neither table is still named, by its number: 90 would become "fop90".
std::string perf_iopx::fop_label(int ftype) {
  for (const report_op& op : report_order)
    if (op.ftype == ftype) return op.label;
  for (const report_op& op : later_ops)
    if (op.ftype == ftype) return op.label;
  return "fop" + std::to_string(ftype);
}

// An empty string stands for an operation that never ran, which also keeps the division away from
// zero. For example, 10 microseconds over 3 samples print as 3.333.
std::string perf_iopx::average_line(const std::string& name, unsigned long elapsed, unsigned long samples) {
  if (samples == 0) return std::string();
  double average = static_cast<double>(elapsed) / static_cast<double>(samples);
  return format("%s samples: %lu elapsed time: %lu microsec average time: %.3f microsec", name.c_str(), samples,
                elapsed, average);
}

std::string perf_iopx::throughput_line(const std::string& name, unsigned long elapsed, unsigned long bytes) {
  // Bytes per microsecond times thfac is the figure printed as MB/Sec.
  const double thfac = 0.95367;
  // The sum can be zero although bytes moved, when every call took less than a microsecond; the
  // line is then left out. Otherwise 2000 bytes in 1000 microseconds print as 1.907. Time is
  // summed over calls, so two reads of 1000 microseconds running side by side count as 2000.
  if (elapsed == 0) return std::string();
  double throughput = static_cast<double>(bytes) * thfac / static_cast<double>(elapsed);
  return format("%s total bytes: %lu elapsed time: %lu throughput: %.3f MB/Sec", name.c_str(), bytes, elapsed,
                throughput);
}

// With samples of 1000 and 2000 ns, p50 has rank 1 and falls in the bucket 992 to 1023, whose
// middle prints as 1.007. p90 has rank 2; its bucket's middle is 2015, which is capped at the
// largest sample and prints as 2.000.
std::string perf_iopx::latency_line(const std::string& name, const latency_histogram::summary& s) {
  if (s.samples == 0) return std::string();
  return format("%s latency p50: %.3f p90: %.3f p99: %.3f max: %.3f microsec", name.c_str(), us_of(s.p50_ns),
                us_of(s.p90_ns), us_of(s.p99_ns), us_of(s.max_ns));
}

void perf_iopx::log_avg_time(std::string name, std::atomic<unsigned long>& elapsed,
                             std::atomic<unsigned long>& samples) {
  unsigned long e = elapsed.load();
  unsigned long s = samples.load();
  std::string line = average_line(name, e, s);
  // The finished line goes in as an argument, not as the format, so a percent sign in the name
  // can't be read as a conversion. Level 0 is written whenever the configured level is 0 or
  // higher.
  if (!line.empty()) logger.debug("perf_iopx::log_avg_time", 0, "%s", line.c_str());
}

void perf_iopx::log_throughput(std::string name, std::atomic<unsigned long>& elapsed,
                               std::atomic<unsigned long>& bytes) {
  unsigned long b = bytes.load();
  unsigned long e = elapsed.load();
  std::string line = throughput_line(name, e, b);
  if (!line.empty()) logger.debug("perf_iopx::log_throughput", 0, "%s", line.c_str());
}

// Collects the figures without stopping traffic. Each value is read atomically, but they aren't
// one snapshot, so an operation's sample count and its histogram may differ by the calls in
// progress.
node_profile perf_iopx::profile_data() const {
  node_profile p;
  p.node = get_name();
  p.seconds_since_built =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count();
  auto add = [&](const std::string& label, int ftype) {
    const latency_histogram* h = latency_of(ftype);
    op_profile op;
    op.name = label;
    op.fop_type = ftype;
    if (h) op.latency = h->summarize();
    std::atomic<unsigned long>* samples = nullptr;
    std::atomic<unsigned long>* elapsed = nullptr;
    // The cast only serves to reach the counters' addresses; they are loaded here and never
    // written.
    auto* self = const_cast<perf_iopx*>(this);  // counters_of only hands out addresses
    if (ftype == -1) {
      samples = &self->dup_samples;
      elapsed = &self->dup_elapsed;
    }
    // dup has its pointers set already, so the test is true without asking counters_of, which has
    // no case for it.
    if (samples || self->counters_of(ftype, samples, elapsed)) {
      op.samples = samples->load();
      op.elapsed_us = elapsed->load();
    } else {
      // A type this node keeps no counters for: its histogram has them.
      op.samples = op.latency.samples;
      op.elapsed_us = op.latency.total_ns / 1000;
    }
    if (ftype == rq::PREAD_FOP || ftype == rq::PWRITE_FOP) {
      op.moves_bytes = true;
      op.bytes = (ftype == rq::PREAD_FOP ? pread_bytes : pwrite_bytes).load();
    }
    // Operations that never ran are left out, which is why find() in report() can return null.
    if (op.samples != 0 || op.latency.samples != 0) p.operations.push_back(op);
  };
  // The fixed order first, then the remaining types by ascending number. report() takes over this
  // order for its later average lines and its latency lines.
  for (const report_op& op : report_order) add(op.label, op.ftype);
  for (int t = 0; t < latency_slots; ++t)
    if (!in_report_order(t)) add(fop_label(t), t);
  return p;
}

// Builds the lines as pairs: the function name each is logged under, then its text. The names are
// string literals, so the bare pointers stay valid after the return.
std::vector<std::pair<const char*, std::string>> perf_iopx::report() const {
  std::vector<std::pair<const char*, std::string>> lines;
  auto push = [&](const char* fn, std::string line) {
    if (!line.empty()) lines.emplace_back(fn, std::move(line));
  };
  node_profile p = profile_data();
  auto find = [&](int ftype) -> const op_profile* {
    for (const op_profile& op : p.operations)
      if (op.fop_type == ftype) return &op;
    return nullptr;
  };
  // The average lines of the report's own operations, then the two
  // throughput lines, then the latency lines of every operation that ran.
  for (const report_op& r : report_order) {
    const op_profile* op = find(r.ftype);
    if (op) push("perf_iopx::log_avg_time", average_line(op->name, op->elapsed_us, op->samples));
  }
  for (int t : {static_cast<int>(rq::PREAD_FOP), static_cast<int>(rq::PWRITE_FOP)}) {
    const op_profile* op = find(t);
    if (op) push("perf_iopx::log_throughput", throughput_line(op->name, op->elapsed_us, op->bytes));
  }
  // Operations added after the report's own: their average lines come after
  // the ones above, which readers of the report take by position.
  for (const op_profile& op : p.operations)
    if (op.fop_type >= 0 && !in_report_order(op.fop_type))
      push("perf_iopx::log_avg_time", average_line(op.name, op.elapsed_us, op.samples));
  // The batched listing's entries per batch, after the average lines.
  unsigned long batches = readdir_batch_samples.load();
  // Guards the division below. 250 entries in 4 batches print an average of 62.500. These two
  // counters are read afresh, so they may be slightly ahead of the figures in p.
  if (batches != 0) {
    unsigned long entries = readdir_batch_entries.load();
    push("perf_iopx::log_entries", format("readdir_batch entries: %lu batches: %lu average entries: %.3f", entries,
                                          batches, static_cast<double>(entries) / static_cast<double>(batches)));
  }
  for (const op_profile& op : p.operations) push("perf_iopx::log_latency", latency_line(op.name, op.latency));
  return lines;
}

std::vector<std::string> perf_iopx::report_lines() const {
  std::vector<std::string> lines;
  // The temporary vector lives until the loop ends, so its strings can be moved out instead of
  // copied.
  for (auto& l : report()) lines.push_back(std::move(l.second));
  return lines;
}


// Logs this node's report, then lets the first child do the same, so reports appear from the top
// of the tree downwards. report_lines() covers this node alone.
void perf_iopx::profile() {
  for (const auto& line : report()) logger.debug(line.first, 0, "%s", line.second.c_str());
  auto child = get_first_child();
  if (child) child->profile();
}

}  // namespace perf_iopx
}  // namespace moxfs
