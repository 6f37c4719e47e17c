// Recursive commands: put -r, get -r, rm -r and cp (-r) on the volume.
//
// Many requests in flight: the tree is walked by a pool of host threads
// (work_pool), each running synchronous API calls, so a directory of small
// files keeps up to `threads` creates, writes, renames or unlinks in flight.
// A job that finds a directory makes it (or lists it) and posts one job per
// entry; a directory is removed by the job that finishes its last entry.
//
// Symbolic links are never followed, on either side and for the operands
// too (as cp -r and rm -r): a link is copied as a link (readlink, symlink)
// and removed as a link (lstat tells it from what it points to).
//
// A failure on one entry is reported (one line) and the walk goes on with
// the others; the command then fails (status 1). Files are written as put
// and get write them: under a hidden temporary name, renamed into place
// when complete, so a target is always the old file or the whole new one.
//
// Threads: the command's thread posts the first job, then waits and draws
// the one progress line; pool threads run the jobs. Shared state is the
// atomic counters of `walk` and the pool's queue; stderr lines are written
// whole by stdio's own lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli_report.h"
#include "commands.h"
#include "copy_engine.h"
#include "interrupt_guard.h"
#include "local_file.h"
#include "local_output.h"
#include "path_resolve.h"
#include "path_util.h"
#include "progress_meter.h"

namespace moxfs {
namespace cli {

namespace {

// Host threads running posted jobs; jobs may post more. wait() returns once
// every job posted so far (and every job those posted) has run.
class work_pool {
 public:
  explicit work_pool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { loop(); });
  }
  ~work_pool() {
    {
      std::lock_guard<std::mutex> g(lock);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
  }
  work_pool(const work_pool&) = delete;
  work_pool& operator=(const work_pool&) = delete;

  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(lock);
      jobs.push_back(std::move(job));
      ++pending;
    }
    wake.notify_one();
  }

  // Calls `tick` about ten times a second until every job ran.
  void wait(const std::function<void()>& tick) {
    std::unique_lock<std::mutex> g(lock);
    while (pending > 0) {
      idle.wait_for(g, std::chrono::milliseconds(100));
      g.unlock();
      tick();
      g.lock();
    }
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      wake.wait(g, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;  // stopping, and nothing left
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      g.unlock();
      job();
      job = nullptr;  // what the job held goes on this thread, before the count drops
      g.lock();
      if (--pending == 0) idle.notify_all();
    }
  }

  std::mutex lock;
  std::condition_variable wake;  // a job was posted, or stopping
  std::condition_variable idle;  // pending reached 0
  std::deque<std::function<void()>> jobs;
  std::size_t pending = 0;  // posted and not yet finished
  bool stopping = false;
  std::vector<std::thread> threads;
};

// Requests in flight for small-file trees: enough to hide the round trips,
// few enough for the client library's completion threads.
constexpr unsigned walk_threads = 16;

// What one recursive command shares between its jobs.
struct walk {
  walk(volume_session& vs, const command_args& a) : vs(vs), a(a) {}

  volume_session& vs;
  const command_args& a;
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> entries{0};

  moxfs_api& api() { return vs.api(); }
  const root_ptr& root() { return vs.root(); }
  bool stopped() const { return interrupt_guard::interrupted(); }

  void fail(const std::string& op, const std::string& subject, std::error_code ec) {
    failed = true;
    if (ec == copy_engine::interrupted_code() && interrupt_guard::interrupted()) return;  // said once, at the end
    report_failure(op, subject, ec);
  }
  void fail_message(const std::string& text) {
    failed = true;
    report_message(text);
  }

  copy_settings settings() const {
    copy_settings s;
    s.queue_depth = std::max(1u, std::min(a.queue_depth, 4u));  // per file; the threads give the rest
    s.block_size = static_cast<unsigned long>(a.block_size);
    return s;
  }
};

// The names in a volume directory, "." and ".." left out. False (reported)
// when it cannot be read whole.
bool list_remote(walk& w, const std::string& path, std::vector<std::string>& names) {
  errno = 0;
  file_ptr dir = w.api().opendir(w.root(), path.c_str());
  if (!dir) {
    w.fail("opendir", path, errno_code());
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* e = w.api().readdir(dir);
    if (!e) {
      if (errno != 0) {
        w.fail("readdir", path, errno_code());
        ok = false;
      }
      break;
    }
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (std::error_code ec = w.api().closedir(dir)) {
    w.fail("closedir", path, ec);
    ok = false;
  }
  return ok;
}

bool list_local(walk& w, const std::string& path, std::vector<std::string>& names) {
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    w.fail("opendir", path, errno_code());
    return false;
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  const bool ok = errno == 0;
  if (!ok) w.fail("readdir", path, errno_code());
  ::closedir(d);
  return ok;
}

// ---- making volume entries ----

// A new file's data on stable storage before it is renamed into place, so
// that a name that exists always names a complete file, also after a crash
// of the servers; a write error held back by write-behind arrives here.
std::error_code sync_remote_file(moxfs_api& api, const file_ptr& file) { return api.fsync(file); }

// A directory in the volume for the walk to fill: made, or already one.
bool make_remote_dir(walk& w, const std::string& path, mode_t mode) {
  std::error_code ec = w.api().mkdir(w.root(), path.c_str(), mode);
  if (!ec) return true;
  if (ec.value() == EEXIST) {
    struct stat st;
    if (!w.api().lstat(w.root(), path.c_str(), &st) && S_ISDIR(st.st_mode)) return true;
    w.fail_message("cannot overwrite non-directory " + path + " with a directory");
    return false;
  }
  w.fail("mkdir", path, ec);
  return false;
}

// Whether a non-directory may be written at `path` in the volume: true when
// nothing is there, or something that -n does not keep and that is no
// directory. `skip` is set when -n keeps what is there.
// `same_side_source`, when the source is on the volume too: a target that
// is the source itself (a hard link of it) is refused, never replaced.
bool remote_slot_free(walk& w, const std::string& path, bool& exists, bool& skip,
                      const struct stat* same_side_source = nullptr) {
  struct stat st;
  std::error_code ec = w.api().lstat(w.root(), path.c_str(), &st);
  exists = !ec;
  skip = false;
  if (ec && ec.value() != ENOENT) {
    w.fail("stat", path, ec);
    return false;
  }
  if (!exists) return true;
  if (w.a.no_clobber) {
    skip = true;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    w.fail_message("cannot overwrite directory " + path + " with non-directory");
    return false;
  }
  if (same_side_source && same_file(st, *same_side_source)) {
    w.fail_message("'" + path + "' is the same file as its source");
    return false;
  }
  return true;
}

bool make_remote_link(walk& w, const std::string& target, const std::string& path) {
  bool exists = false, skip = false;
  if (!remote_slot_free(w, path, exists, skip)) return skip;
  if (exists) {
    if (std::error_code ec = w.api().unlink(w.root(), path.c_str())) {
      w.fail("unlink", path, ec);
      return false;
    }
  }
  if (std::error_code ec = w.api().symlink(w.root(), target.c_str(), path.c_str())) {
    w.fail("symlink", path, ec);
    return false;
  }
  w.entries++;
  return true;
}

// Writes what `fill` produces into a new volume file beside `path` and
// renames it into place once complete and on stable storage.
bool write_remote_file(walk& w, const std::string& path, mode_t mode,
                       const std::function<std::error_code(const file_ptr&, uint64_t&, copy_failure&)>& fill,
                       const struct stat* same_side_source = nullptr) {
  bool exists = false, skip = false;
  if (!remote_slot_free(w, path, exists, skip, same_side_source)) return skip;
  const std::string temp = temp_sibling(path);
  errno = 0;
  file_ptr dest = w.api().creat(w.root(), temp.c_str(), O_WRONLY | O_EXCL, mode);
  if (!dest) {
    w.fail("creat", path, errno_code());
    return false;
  }
  uint64_t bytes = 0;
  copy_failure where;
  std::error_code ec = fill(dest, bytes, where);
  if (!ec) {
    ec = sync_remote_file(w.api(), dest);
    if (ec) where = {"fsync", path};
  }
  std::error_code cec = w.api().close(dest);
  dest.reset();
  if (!ec && cec) {
    ec = cec;
    where = {"close", path};
  }
  if (!ec) {
    ec = w.api().rename(w.root(), temp.c_str(), path.c_str());
    if (ec) where = {"rename", temp + " to " + path};
  }
  if (ec) {
    w.api().unlink(w.root(), temp.c_str());
    w.fail(where.op, where.subject, ec);
    return false;
  }
  w.bytes += bytes;
  w.entries++;
  return true;
}

// ---- put -r ----

// `follow`: the operand itself, when the user asked for what its link
// points to ("LINK/"); entries below are never followed.
void put_entry(walk& w, work_pool& pool, const std::string& local, const std::string& remote, bool follow = false) {
  if (w.stopped()) return;
  struct stat st;
  if ((follow ? ::stat(local.c_str(), &st) : ::lstat(local.c_str(), &st)) != 0) {
    return w.fail("stat", local, errno_code());
  }
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> text(PATH_MAX + 1);
    ssize_t n = ::readlink(local.c_str(), text.data(), text.size());
    if (n < 0) return w.fail("readlink", local, errno_code());
    make_remote_link(w, std::string(text.data(), static_cast<std::size_t>(n)), remote);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!make_remote_dir(w, remote, (st.st_mode & 07777) & ~current_umask())) return;
    w.entries++;
    std::vector<std::string> names;
    list_local(w, local, names);
    for (const std::string& n : names) {
      const std::string from = join_path(local, n), to = join_path(remote, n);
      pool.post([&w, &pool, from, to] { put_entry(w, pool, from, to); });
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) return w.fail_message("put: skipping " + local + ": not a regular file, directory or link");
  local_file source;
  if (std::error_code ec = local_file::open_read(local, source)) return w.fail("open", local, ec);
  write_remote_file(w, remote, st.st_mode & 0777 & ~current_umask(),
                    [&](const file_ptr& dest, uint64_t& bytes, copy_failure& where) {
                      progress_meter quiet(false, 0, "");
                      copy_settings one = w.settings();
                      one.skip_zero_blocks = leave_holes(w.a.sparse, st);  // dest is new and empty
                      copy_engine engine(w.api(), one, quiet);
                      return engine.upload(source, local, dest, remote, bytes, where);
                    });
}

// ---- get -r ----

void get_entry(walk& w, work_pool& pool, const std::string& remote, const std::string& local, bool follow = false) {
  if (w.stopped()) return;
  struct stat st;
  std::error_code sec = follow ? w.vs.stat(remote, &st) : w.api().lstat(w.root(), remote.c_str(), &st);
  if (sec) return w.fail("stat", remote, sec);
  struct stat lst;
  const bool exists = ::lstat(local.c_str(), &lst) == 0;
  if (S_ISDIR(st.st_mode)) {
    if (exists && !S_ISDIR(lst.st_mode)) {
      return w.fail_message("cannot overwrite non-directory " + local + " with a directory");
    }
    if (!exists && ::mkdir(local.c_str(), (st.st_mode & 07777) | 0700) != 0) return w.fail("mkdir", local, errno_code());
    w.entries++;
    std::vector<std::string> names;
    list_remote(w, remote, names);
    for (const std::string& n : names) {
      const std::string from = join_path(remote, n), to = join_path(local, n);
      pool.post([&w, &pool, from, to] { get_entry(w, pool, from, to); });
    }
    return;
  }
  if (exists && w.a.no_clobber) return;
  if (exists && S_ISDIR(lst.st_mode)) return w.fail_message("cannot overwrite directory " + local + " with non-directory");
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    if (std::error_code ec = w.vs.readlink(remote, target)) return w.fail("readlink", remote, ec);
    if (exists && ::unlink(local.c_str()) != 0) return w.fail("unlink", local, errno_code());
    if (::symlink(target.c_str(), local.c_str()) != 0) return w.fail("symlink", local, errno_code());
    w.entries++;
    return;
  }
  if (!S_ISREG(st.st_mode)) return w.fail_message("get: skipping " + remote + ": not a regular file, directory or link");
  // Only a regular file (or nothing) is replaced; a link in the local tree
  // is replaced as a link, never written through.
  if (exists && !S_ISREG(lst.st_mode) && !S_ISLNK(lst.st_mode)) {
    return w.fail_message("get: not replacing " + local + ": not a regular file");
  }
  errno = 0;
  file_ptr source = w.api().open(w.root(), remote.c_str(), O_RDONLY);
  if (!source) return w.fail("open", remote, errno_code());
  local_output out;
  if (std::error_code ec = out.create(local, st.st_mode & 0777)) {
    w.api().close(source);
    return w.fail("open", local, ec);
  }
  progress_meter quiet(false, 0, "");
  copy_engine engine(w.api(), w.settings(), quiet);
  uint64_t bytes = 0;
  copy_failure where;
  local_file& sink = out.file();
  std::error_code ec = engine.download(
      source, remote, 0, copy_engine::to_end, static_cast<uint64_t>(st.st_size),
      [&sink](const char* data, std::size_t len) { return sink.write_full(data, len); }, local, bytes, where);
  std::error_code cec = w.api().close(source);
  if (!ec && cec) {
    ec = cec;
    where = {"close", remote};
  }
  if (!ec) {
    ec = out.commit();
    if (ec) where = {"rename", "to " + local};
  }
  if (ec) {
    out.discard();
    return w.fail(where.op, where.subject, ec);
  }
  w.bytes += bytes;
  w.entries++;
}

// ---- cp: volume to volume ----

void cp_entry(walk& w, work_pool& pool, const std::string& from, const std::string& to, bool follow = false) {
  if (w.stopped()) return;
  struct stat st;
  std::error_code sec = follow ? w.vs.stat(from, &st) : w.api().lstat(w.root(), from.c_str(), &st);
  if (sec) return w.fail("stat", from, sec);
  if (S_ISDIR(st.st_mode)) {
    if (!w.a.recursive) return w.fail_message("cp: -r not specified; omitting directory " + from);
    if (!make_remote_dir(w, to, (st.st_mode & 07777) & ~current_umask())) return;
    w.entries++;
    std::vector<std::string> names;
    list_remote(w, from, names);
    for (const std::string& n : names) {
      const std::string a = join_path(from, n), b = join_path(to, n);
      pool.post([&w, &pool, a, b] { cp_entry(w, pool, a, b); });
    }
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    if (std::error_code ec = w.vs.readlink(from, target)) return w.fail("readlink", from, ec);
    make_remote_link(w, target, to);
    return;
  }
  if (!S_ISREG(st.st_mode)) return w.fail_message("cp: skipping " + from + ": not a regular file, directory or link");
  errno = 0;
  file_ptr source = w.api().open(w.root(), from.c_str(), O_RDONLY);
  if (!source) return w.fail("open", from, errno_code());
  write_remote_file(w, to, st.st_mode & 0777 & ~current_umask(),
                    [&](const file_ptr& dest, uint64_t& bytes, copy_failure& where) {
                      progress_meter quiet(false, 0, "");
                      copy_settings one = w.settings();
                      copy_engine engine(w.api(), one, quiet);
                      buff_ptr block = w.api().alloc_io_buffer(one.block_size);
                      if (!block || !block->get_base()) {
                        where = {"allocate buffers for", to};
                        return generic_error(ENOMEM);
                      }
                      uint64_t written = 0;
                      std::error_code ec = engine.download(
                          source, from, 0, copy_engine::to_end, static_cast<uint64_t>(st.st_size),
                          [&](const char* data, std::size_t len) {
                            std::memcpy(block->get_base(), data, len);
                            errno = 0;
                            long n = w.api().write(dest, block, len, static_cast<long>(written), 0);
                            if (n < 0 || static_cast<std::size_t>(n) != len) return n < 0 ? errno_code() : generic_error(EIO);
                            written += len;
                            return success;
                          },
                          to, bytes, where);
                      std::error_code cec = w.api().close(source);
                      if (!ec && cec) {
                        ec = cec;
                        where = {"close", from};
                      }
                      return ec;
                    },
                    &st);
}

// ---- rm -r ----

// A directory being emptied: removed by whichever job finishes its last
// entry (or by its own listing job when it was empty).
struct rm_dir {
  std::string path;
  std::shared_ptr<rm_dir> parent;
  std::atomic<long> pending{1};  // entries not yet done, plus the listing job's hold
  std::atomic<bool> kept{false};  // an entry stayed: the directory cannot go
};

void rm_done(walk& w, std::shared_ptr<rm_dir> dir, bool removed) {
  while (dir) {
    if (!removed) dir->kept = true;
    if (--dir->pending != 0) return;
    removed = false;
    if (!dir->kept && !w.stopped()) {
      if (std::error_code ec = w.api().rmdir(w.root(), dir->path.c_str())) {
        w.fail("rmdir", dir->path, ec);
      } else {
        removed = true;
        w.entries++;
      }
    }
    dir = dir->parent;
  }
}

void rm_entry(walk& w, work_pool& pool, const std::string& path, std::shared_ptr<rm_dir> parent) {
  if (w.stopped()) return rm_done(w, parent, false);
  struct stat st;
  if (std::error_code ec = w.api().lstat(w.root(), path.c_str(), &st)) {
    if (!(ec.value() == ENOENT && w.a.force)) w.fail("stat", path, ec);
    return rm_done(w, parent, ec.value() == ENOENT);
  }
  if (!S_ISDIR(st.st_mode)) {
    std::error_code ec = w.api().unlink(w.root(), path.c_str());
    if (ec) w.fail("unlink", path, ec);
    if (!ec) w.entries++;
    return rm_done(w, parent, !ec);
  }
  auto dir = std::make_shared<rm_dir>();
  dir->path = path;
  dir->parent = parent;
  std::vector<std::string> names;
  if (!list_remote(w, path, names)) dir->kept = true;
  dir->pending += static_cast<long>(names.size());
  for (const std::string& n : names) {
    const std::string child = join_path(path, n);
    pool.post([&w, &pool, child, dir] { rm_entry(w, pool, child, dir); });
  }
  rm_done(w, dir, true);  // the listing job's hold
}

// Runs the walk that `start` posts and draws the one progress line; a
// copy (`summary`) ends with one line on standard error, as put and get.
std::error_code run_walk(walk& w, const std::string& label, bool summary,
                         const std::function<void(work_pool&)>& start) {
  const bool show = !w.a.quiet && progress_meter::stderr_is_terminal();
  progress_meter progress(show, 0, label);
  {
    work_pool pool(walk_threads);
    start(pool);
    pool.wait([&] { progress.update(w.bytes.load()); });
  }
  progress.finish();
  if (interrupt_guard::interrupted()) {
    report_message("interrupted");
    return copy_engine::interrupted_code();
  }
  if (summary && !w.a.quiet) {
    std::fprintf(stderr, "%llu entries, %s\n", static_cast<unsigned long long>(w.entries.load()),
                 progress_meter::summary(w.bytes.load(), progress.elapsed()).c_str());
  }
  return w.failed ? generic_error(EIO) : success;
}

}  // namespace

std::error_code run_put_recursive(volume_session& vs, const command_args& a) {
  interrupt_guard guard;
  local_side from;
  volume_side to(vs);
  copy_operands plan;
  if (std::error_code ec = resolve_copy("put", from, a.first, to, a.second, true, false, plan)) return ec;
  walk w(vs, a);
  const std::string local = a.first, target = plan.dest;
  const bool follow = plan.follow_source;
  return run_walk(w, "put " + target, true, [&](work_pool& pool) {
    pool.post([&w, &pool, local, target, follow] { put_entry(w, pool, local, target, follow); });
  });
}

std::error_code run_get_recursive(volume_session& vs, const command_args& a) {
  interrupt_guard guard;
  volume_side from(vs);
  local_side to;
  copy_operands plan;
  if (std::error_code ec = resolve_copy("get", from, a.first, to, a.second, true, false, plan)) return ec;
  walk w(vs, a);
  const std::string remote = a.first, target = plan.dest;
  const bool follow = plan.follow_source;
  return run_walk(w, "get " + remote, true, [&](work_pool& pool) {
    pool.post([&w, &pool, remote, target, follow] { get_entry(w, pool, remote, target, follow); });
  });
}

// cp inside the volume, with or without -r: the operands resolve as GNU cp
// resolves them (path_resolve.h), so a copy into itself or onto itself is
// refused before anything is made.
std::error_code run_cp(volume_session& vs, const command_args& a) {
  interrupt_guard guard;
  volume_side side(vs);
  copy_operands plan;
  if (std::error_code ec = resolve_copy("cp", side, a.first, side, a.second, a.recursive, true, plan)) return ec;
  walk w(vs, a);
  const std::string from = a.first, target = plan.dest;
  const bool follow = plan.follow_source;
  return run_walk(w, "cp " + from, true, [&](work_pool& pool) {
    pool.post([&w, &pool, from, target, follow] { cp_entry(w, pool, from, target, follow); });
  });
}

std::error_code run_rm_recursive(volume_session& vs, const command_args& a) {
  interrupt_guard guard;
  walk w(vs, a);
  return run_walk(w, "rm -r", false, [&](work_pool& pool) {
    for (const std::string& path : a.operands) {
      if (refuse_root_operand(path) || refuse_dot_operand("rm", path)) {
        w.failed = true;
        continue;
      }
      if (std::error_code ec = vs.check_operand(path)) {
        w.fail("remove", path, ec);
        continue;
      }
      pool.post([&w, &pool, path] { rm_entry(w, pool, path, nullptr); });
    }
  });
}

}  // namespace cli
}  // namespace moxfs
