#include "moxfs_walk.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace moxfs {

namespace {

// A directory found but not yet listed, with the inode number its entry's
// attributes showed (0: it came without). GlusterFS derives inode numbers
// from the gfid, so the number alone names one directory of the volume.
struct pending_dir {
  std::string path;
  unsigned depth;
  ino_t ino;
};

// The inode number of an entry's attributes, 0 without. Not the listing's
// d_ino: a plain listing gives the brick's own inode number there, which
// is not the one stat answers.
ino_t ino_of(const moxfs_direntplus& e) { return e.stat_valid ? e.st.st_ino : 0; }

unsigned char dtype_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return DT_REG;
    case S_IFDIR: return DT_DIR;
    case S_IFLNK: return DT_LNK;
    case S_IFIFO: return DT_FIFO;
    case S_IFSOCK: return DT_SOCK;
    case S_IFCHR: return DT_CHR;
    case S_IFBLK: return DT_BLK;
    default: return DT_UNKNOWN;
  }
}

std::string child_path(const std::string& dir, const char* name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

bool is_directory(const moxfs_direntplus& e) {
  return e.stat_valid ? S_ISDIR(e.st.st_mode) : e.entry.d_type == DT_DIR;
}

// The file type a directory entry's d_type names, 0 for none we can check.
mode_t type_of(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    default: return 0;
  }
}

// One walk: the shared work list and the callers' callbacks. Threads: the
// walk's workers touch `todo`, `busy`, `stop` and `failure` under `lock`;
// the callbacks run under `report_lock`, one at a time; counters are
// written under `report_lock` too.
class walker {
 public:
  walker(moxfs_api& api, moxfs_api::iopx_ptr root, const walk_options& o, const walk_visitor& visit,
         const walk_error_reporter& on_error)
      : api(api), root(std::move(root)), options(o), visit(visit), on_error(on_error) {}

  std::error_code run(const std::string& start, walk_counts& counts_out) {
    moxfs_direntplus first;
    std::error_code ec = look_up_start(start, first);
    if (ec) return ec;
    if (deliver(start, first, 0) == walk_action::CONTINUE && is_directory(first) && options.max_depth != 0)
      todo.push_back(pending_dir{start, 0, ino_of(first)});
    const unsigned jobs = std::max(1u, options.jobs);
    // The process may not have room for `jobs` threads (an address-space
    // or thread-count limit): the walk goes on with those that started,
    // and on the calling thread alone when none did.
    std::vector<std::thread> threads;
    try {
      threads.reserve(jobs);
      for (unsigned i = 0; i < jobs; ++i) threads.emplace_back([this] { work(); });
    } catch (const std::exception&) {
    }
    const unsigned long started = threads.size();
    if (threads.empty()) work();
    for (std::thread& t : threads) t.join();
    counts_out = counts;
    counts_out.threads = std::max(1ul, started);
    if (failure) std::rethrow_exception(failure);
    return success;
  }

 private:
  void work() {
    for (;;) {
      pending_dir next;
      {
        std::unique_lock<std::mutex> l(lock);
        wake.wait(l, [this] { return stop || !todo.empty() || busy == 0; });
        if (stop || todo.empty()) {
          wake.notify_all();
          return;
        }
        next = std::move(todo.back());
        todo.pop_back();
        ++busy;
      }
      try {
        list(next);
      } catch (...) {
        std::lock_guard<std::mutex> l(lock);
        if (!failure) failure = std::current_exception();
        stop = true;
      }
      {
        std::lock_guard<std::mutex> l(lock);
        --busy;
      }
      wake.notify_all();
    }
  }

  bool stopped() {
    std::lock_guard<std::mutex> l(lock);
    return stop;
  }

  // Reads one directory in batches and visits its entries; subdirectories
  // go on the work list as they are met.
  void list(const pending_dir& dir) {
    moxfs_api::file_ptr handle = api.opendir(root, dir.path.c_str());
    if (!handle) {
      report(dir.path, generic_error(errno != 0 ? errno : EIO));
      return;
    }
    // opendir follows a link: when the name was replaced by a link since
    // the listing showed a directory, the handle is of another directory
    // (the link's target), which is not read.
    if (std::error_code ec = check_same_directory(dir, handle)) {
      report(dir.path, ec);
      (void)api.closedir(handle);
      return;
    }
    {
      std::lock_guard<std::mutex> l(report_lock);
      ++counts.directories;
    }
    std::vector<moxfs_direntplus> batch(std::max(1ul, options.batch));
    while (!stopped()) {
      long n = api.readdir_batch(handle, batch.data(), batch.size(), options.with_stat);
      if (n < 0) {
        report(dir.path, generic_error(errno != 0 ? errno : EIO));
        break;
      }
      if (n == 0) break;
      for (long i = 0; i < n && !stopped(); ++i) {
        moxfs_direntplus& e = batch[static_cast<std::size_t>(i)];
        const char* name = e.entry.d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::string path = child_path(dir.path, name);
        if (options.with_stat && !e.stat_valid && !complete_attributes(path, e)) continue;
        const unsigned depth = dir.depth + 1;
        walk_action a = deliver(path, e, depth);
        if (a == walk_action::STOP) break;
        if (a == walk_action::CONTINUE && is_directory(e) &&
            (options.max_depth < 0 || depth < static_cast<unsigned>(options.max_depth))) {
          {
            std::lock_guard<std::mutex> l(lock);
            todo.push_back(pending_dir{std::move(path), depth, ino_of(e)});
          }
          wake.notify_one();
        }
      }
    }
    if (std::error_code ec = api.closedir(handle)) report(dir.path, ec);
  }

  // ESTALE when the directory `handle` opened is not the one the listing
  // showed at `dir.path`; the lookup's own failure when it has none. An
  // entry without attributes is compared with what the path names now,
  // without following a link (lstat): a link there is ESTALE too.
  std::error_code check_same_directory(const pending_dir& dir, const moxfs_api::file_ptr& handle) {
    struct stat opened;
    if (std::error_code ec = api.fstat(handle, &opened)) return ec;
    if (dir.ino != 0) return opened.st_ino == dir.ino ? success : generic_error(ESTALE);
    struct stat named;
    if (std::error_code ec = api.lstat(root, dir.path.c_str(), &named)) return ec;
    return S_ISDIR(named.st_mode) && named.st_ino == opened.st_ino ? success : generic_error(ESTALE);
  }

  // Looks up an entry the listing brought without attributes, without
  // following a link (lstat): what the name is now is what is visited, so a
  // directory replaced by a link meanwhile is visited as the link. False
  // (after a report) when it vanished; otherwise true, with or without them.
  bool complete_attributes(const std::string& path, moxfs_direntplus& e) {
    if (type_of(e.entry.d_type) == 0) return true;  // a link or an unknown kind: visited as listed
    struct stat st;
    if (std::error_code ec = api.lstat(root, path.c_str(), &st)) {
      report(path, ec);
      return ec != generic_error(ENOENT);
    }
    take_attributes(e, st);
    return true;
  }

  static void take_attributes(moxfs_direntplus& e, const struct stat& st) {
    e.st = st;
    e.stat_valid = 1;
    e.entry.d_ino = st.st_ino;
    e.entry.d_type = dtype_of(st.st_mode);
  }

  // The start's entry, from its parent's listing (so that a link is seen
  // as one); a lookup by path when the parent cannot be listed or does not
  // show the name.
  std::error_code look_up_start(const std::string& start, moxfs_direntplus& out) {
    std::memset(&out, 0, sizeof out);
    if (start != "/") {
      const std::string::size_type slash = start.rfind('/');
      const std::string parent = slash == 0 ? "/" : start.substr(0, slash);
      const std::string name = start.substr(slash + 1);
      if (find_in_parent(parent, name, out)) {
        if (options.with_stat && !out.stat_valid && type_of(out.entry.d_type) != 0) {
          struct stat st;
          if (std::error_code ec = api.lstat(root, start.c_str(), &st)) return ec;
          take_attributes(out, st);
        }
        return success;
      }
    }
    struct stat st;
    if (std::error_code ec = api.lstat(root, start.c_str(), &st)) return ec;
    std::snprintf(out.entry.d_name, sizeof out.entry.d_name, "%s",
                  start == "/" ? "/" : start.substr(start.rfind('/') + 1).c_str());
    out.entry.d_ino = st.st_ino;
    out.entry.d_type = dtype_of(st.st_mode);
    if (options.with_stat) {
      out.st = st;
      out.stat_valid = 1;
    }
    return success;
  }

  bool find_in_parent(const std::string& parent, const std::string& name, moxfs_direntplus& out) {
    moxfs_api::file_ptr handle = api.opendir(root, parent.c_str());
    if (!handle) return false;
    std::vector<moxfs_direntplus> batch(std::max(1ul, std::min(options.batch, 512ul)));
    bool found = false;
    for (;;) {
      long n = api.readdir_batch(handle, batch.data(), batch.size(), options.with_stat);
      if (n <= 0) break;
      for (long i = 0; i < n && !found; ++i) {
        if (name == batch[static_cast<std::size_t>(i)].entry.d_name) {
          out = batch[static_cast<std::size_t>(i)];
          found = true;
        }
      }
      if (found) break;
    }
    (void)api.closedir(handle);
    return found;
  }

  walk_action deliver(const std::string& path, const moxfs_direntplus& e, unsigned depth) {
    std::lock_guard<std::mutex> r(report_lock);
    if (stopped()) return walk_action::STOP;
    ++counts.entries;
    walk_action a = visit(walk_entry{path, e, depth});
    if (a == walk_action::STOP) {
      std::lock_guard<std::mutex> l(lock);
      stop = true;
    }
    return a;
  }

  void report(const std::string& path, std::error_code ec) {
    std::lock_guard<std::mutex> r(report_lock);
    ++counts.errors;
    if (on_error) on_error(path, ec);
  }

  moxfs_api& api;
  const moxfs_api::iopx_ptr root;
  const walk_options options;
  const walk_visitor& visit;
  const walk_error_reporter& on_error;

  std::mutex lock;  // todo, busy, stop, failure
  std::condition_variable wake;
  std::vector<pending_dir> todo;  // last in, first out: depth first
  unsigned busy = 0;              // directories being listed
  bool stop = false;
  std::exception_ptr failure;

  std::mutex report_lock;  // the callbacks and counts
  walk_counts counts;
};

// "/a/b/" -> "/a/b"; "/" and "//" -> "/".
std::string trim_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::error_code walk(moxfs_api& api, moxfs_api::iopx_ptr root, const std::string& start,
                     const walk_options& options, const walk_visitor& visit, const walk_error_reporter& on_error,
                     walk_counts* counts) {
  if (!root || !visit || start.empty() || start[0] != '/') return generic_error(EINVAL);
  walker w(api, std::move(root), options, visit, on_error);
  walk_counts c;
  std::error_code ec = w.run(trim_slashes(start), c);
  if (counts) *counts = c;
  return ec;
}

}  // namespace moxfs
