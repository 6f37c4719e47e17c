// A stand-in for the GlusterFS client library: the entry points the library
// under test resolves, over one in-memory file tree per process, with
// switches that make calls fail on demand (see gfapi_double.h).
//
// Compile-time variants (each built as its own libgfapi.so):
//   GFAPI_DOUBLE_NO_CREAT     glfs_creat is not exported
//   GFAPI_DOUBLE_NO_LOOKUPAT  glfs_h_lookupat is not exported
//   GFAPI_DOUBLE_UNLOADABLE   needs a symbol nobody defines, so an immediate-
//                             binding dlopen fails
// Symbol versions come from the version script the build generates.
//
// Threads: every entry point may be called from any thread. One mutex guards
// the tree, the handles' shared state, the switches and the call log.
// Asynchronous completions run on one worker thread of the double's own,
// started at the first submission; the library pins itself in memory then,
// so unloading it can never pull code from under that thread.
#include <dlfcn.h>
#include <errno.h>
#include <glusterfs/api/glfs-handles.h>
#include <glusterfs/api/glfs.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gfapi_double.h"

// Emulates a volume in memory behind the C interface of the client library. A typical entry point
// logs its call with record(), takes the mutex in st(), normalises the path, works on the shared
// inodes and reports failure through errno with fail(). Handles made by new_fd() hold their inode
// directly, so they outlive the name they were opened by. Asynchronous reads and writes go through
// submit() to worker_loop(), which runs the operation and then the caller's callback. Tests steer
// all this through the switches in gfapi_double_set() and observe it through gfapi_double_get()
// and the call log.
struct glfs {
  std::string volname;
};

namespace {

// One file, directory or link, without its name: names are the keys of state::tree. Hard links are
// several keys that share one inode, and an unlinked inode lives on while a handle still points to
// it.
struct inode {
  bool dir = false;
  bool symlink = false;  // then `target` is the text the link holds
  std::string target;
  std::string data;
  std::map<std::string, std::string> xattrs;
  // Permission bits only; fill_stat() adds the file type from `dir` and `symlink`.
  mode_t mode = 0644;
  ino_t ino = 0;
  nlink_t nlink = 1;
};
typedef std::shared_ptr<inode> inode_ptr;

// Everything the process shares. The constructor runs while st() is still initialising its static,
// so the methods here use the members directly and must not call st(), which would enter that
// initialisation again.
struct state {
  std::mutex mutex;
  std::map<std::string, inode_ptr> tree;  // normalised path -> inode; "/" always there
  // Starts at 2 because the root takes number 1. A reset does not rewind it, so files made after a
  // reset get numbers not handed out before.
  ino_t next_ino = 2;
  std::vector<std::string> calls;
  // A switch that is absent reads as 0, which means off.
  std::map<std::string, long> switches;
  // Raised by new_fd() and lowered by a glfs_close() or glfs_closedir() that frees the handle, so
  // a value above its starting point shows handles left open.
  long open_fds = 0;
  long instances = 0;
  std::vector<glfs*> unfinalised;  // instances whose glfs_fini was made to fail

  // Completion worker.
  std::deque<std::function<void()>> queue;
  std::condition_variable queue_cv;
  // Completions queued and not yet finished. It falls only after the callback has returned, so 0
  // means that no queued callback is waiting or running.
  long pending = 0;
  bool worker_started = false;
  // Kernel thread id, 0 until the worker has begun to run; on_worker_locked() relies on that 0.
  long worker_tid = 0;
  // Handle closes and finalisations made on the completion thread: the
  // library under test must never make them there.
  long close_on_worker = 0;
  long fini_on_worker = 0;

  // The tree is reset first, because a reset afterwards would wipe the files that the environment
  // asks for.
  state() {
    reset_tree();
    setup_from_environment();
  }
  // GFAPI_DOUBLE_SETUP="file:/a:4096,pread_errno=5,...": files of that many
  // bytes (each byte its offset modulo 251) and switches, for a program
  // that runs over the double in a process of its own (the moxfs tool),
  // where no test can reach the control functions. Malformed items are
  // ignored.
  void setup_from_environment() {
    const char* setup = getenv("GFAPI_DOUBLE_SETUP");
    if (!setup) return;
    std::string all(setup);
    // For "file:/a:4096,pread_errno=5" the first item ends at the comma at 12, so the next one
    // starts at 13. After the last item `at` becomes size + 1, which ends the loop; an empty item
    // matches neither form and is passed over.
    for (size_t at = 0; at <= all.size();) {
      size_t end = all.find(',', at);
      if (end == std::string::npos) end = all.size();
      std::string item = all.substr(at, end - at);
      at = end + 1;
      if (item.compare(0, 5, "file:") == 0) {
        // The last colon separates the size, so a path may contain colons itself. In
        // "file:/a:4096" it is at 7, which gives the path "/a" (two characters from position 5)
        // and the size 4096. A position of 5 or less means there is no path.
        size_t colon = item.rfind(':');
        if (colon <= 5) continue;
        auto n = std::make_shared<inode>();
        n->ino = next_ino++;
        n->data.resize(std::strtoul(item.c_str() + colon + 1, nullptr, 10));
        for (size_t i = 0; i < n->data.size(); ++i) n->data[i] = static_cast<char>(i % 251);
        // The path becomes the key as written, so it has to be in the form norm() produces, and no
        // parent directory is created for it.
        tree[item.substr(5, colon - 5)] = n;
      } else if (size_t eq = item.find('='); eq != std::string::npos) {
        // Unlike gfapi_double_set(), this accepts a switch of any name, so a misspelt one has no
        // effect and gives no error.
        switches[item.substr(0, eq)] = std::strtol(item.c_str() + eq + 1, nullptr, 10);
      }
    }
  }
  // Leaves just the root. Handles that are still open keep their old inodes through their own
  // pointers, so they stay usable but are no longer reachable by path.
  void reset_tree() {
    tree.clear();
    auto root = std::make_shared<inode>();
    root->dir = true;
    root->mode = 0755;
    root->ino = 1;
    tree["/"] = root;
  }
  // Caller holds the mutex, except during construction. It uses find() so that asking for a switch
  // does not create it.
  long sw(const char* key) {
    auto it = switches.find(key);
    return it == switches.end() ? 0 : it->second;
  }
};

state& st() {
  static state* s = new state();  // never destroyed: the worker may outlive static destruction
  return *s;
}

// The attribute lets the compiler check arguments against the format as it does for printf. Text
// beyond 1023 characters is cut off, which can shorten a logged line with very long paths.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Takes the mutex itself, and the mutex is not recursive, so an entry point must call this before
// it locks. Calls are therefore logged even when they go on to fail.
void record(const std::string& line) {
  std::lock_guard<std::mutex> g(st().mutex);
  st().calls.push_back(line);
}

// Gives the one spelling under which a path is stored: a leading slash, single slashes between
// names and none at the end. "//a//b/" becomes "/a/b", and null, "" and "/" all become "/". The
// names "." and ".." are kept as ordinary text.
std::string norm(const char* path) {
  std::string out = "/";
  if (path == nullptr) return out;
  std::string p(path);
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) {
      if (out.size() > 1) out += '/';
      out += p.substr(i, j - i);
    }
    i = j;
  }
  return out;
}

// Expects a path from norm(), which contains at least one slash. "/a/b" gives "/a", "/a" gives
// "/", and the root is its own parent, which code that looks for children has to exclude.
std::string parent_of(const std::string& p) {
  size_t k = p.rfind('/');
  return k == 0 ? "/" : p.substr(0, k);
}

std::string base_of(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// Caller holds the mutex.
inode_ptr find(const std::string& p) {
  auto it = st().tree.find(p);
  return it == st().tree.end() ? nullptr : it->second;
}

// Caller holds the mutex. 0, or the errno for a missing or non-directory parent.
int check_parent(const std::string& p) {
  // The root has no parent to check and exists already, hence EEXIST; glfs_rename() treats this
  // code as a special case. A parent that is a symbolic link is not followed and counts as no
  // directory.
  if (p == "/") return EEXIST;
  inode_ptr parent = find(parent_of(p));
  if (!parent) return ENOENT;
  if (!parent->dir) return ENOTDIR;
  return 0;
}

bool has_children(const std::string& p) {
  std::string prefix = p == "/" ? "/" : p + "/";
  auto it = st().tree.upper_bound(p);
  return it != st().tree.end() && it->first.compare(0, prefix.size(), prefix) == 0 && it->first != p;
}

// Sizes follow the kind: 4096 for a directory, the length of the target for a link, the data
// length for a file. Blocks are units of 512 bytes rounded up, so 4097 bytes give (4097 + 511) /
// 512 = 9.
void fill_stat(const inode& n, struct stat* buf) {
  memset(buf, 0, sizeof *buf);
  buf->st_mode = (n.dir ? S_IFDIR : n.symlink ? S_IFLNK : S_IFREG) | n.mode;
  buf->st_size = n.dir ? 4096 : n.symlink ? static_cast<off_t>(n.target.size()) : static_cast<off_t>(n.data.size());
  buf->st_ino = n.ino;
  buf->st_nlink = n.nlink;
  buf->st_blksize = 4096;
  buf->st_blocks = (buf->st_size + 511) / 512;
}

// Lets a function set errno and return in one statement. The -1 converts to ssize_t and off_t as
// well, but functions that return pointers must set errno themselves.
int fail(int e) {
  errno = e;
  return -1;
}

// Caller holds the mutex. The inode `p` names with symbolic links in its
// last component followed (relative targets from the link's directory);
// null with `e` set to ENOENT (dangling) or ELOOP. Links in the middle of a
// path are not followed: the tests do not put them there.
inode_ptr find_following(std::string p, int& e) {
  // The limit is what ends a loop of links that point at each other; after 40 steps the answer is
  // ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    inode_ptr n = find(p);
    if (!n) {
      e = ENOENT;
      return nullptr;
    }
    if (!n->symlink) return n;
    // The link "/d/l" with target "f" leads to "/d/f". In the root the joined text is "//f", which
    // norm() turns into "/f". Looking at target[0] needs a target that is not empty, which
    // glfs_symlink() ensures.
    p = norm((n->target[0] == '/' ? n->target : parent_of(p) + "/" + n->target).c_str());
  }
  e = ELOOP;
  return nullptr;
}

void start_worker_locked();

// The d_type of a listed inode ("..", null: a directory).
unsigned char entry_type(const inode_ptr& n) {
  return !n || n->dir ? DT_DIR : n->symlink ? DT_LNK : DT_REG;
}

}  // namespace

// Defined outside the unnamed namespace because the library's header declares this type globally.
// The handle owns a share of the inode but only borrows `fs`; `path` is the name at opening time
// and does not follow a rename.
struct glfs_fd {
  glfs* fs = nullptr;
  inode_ptr node;
  std::string path;
  int flags = 0;
  // Moved by glfs_lseek() and copied by glfs_dup(). Reads and writes take an explicit offset and
  // leave it alone.
  off_t pos = 0;
  bool is_dir = false;
  // Directory listing taken at opendir: each name with the inode it named
  // then (null for "..": the double gives it no attributes).
  std::vector<std::pair<std::string, inode_ptr>> names;
  // Index in `names` of the entry to hand out next; equal to its size at the end of the listing.
  size_t next = 0;
  struct dirent entry;
  // Error of a write acknowledged but not stored ("late_write_errno"),
  // answered by the next fsync, fdatasync or close of this handle.
  int late_error = 0;
};

namespace {

// Caller holds the mutex and passes an inode that is not null. Each handle made here counts in
// open_fds until it is closed. The flags are only kept for glfs_dup(): reads and writes do not
// check the access mode.
glfs_fd* new_fd(glfs* fs, inode_ptr n, const std::string& path, int flags) {
  glfs_fd* fd = new glfs_fd();
  fd->fs = fs;
  fd->node = n;
  fd->path = path;
  fd->flags = flags;
  fd->is_dir = n->dir;
  ++st().open_fds;
  return fd;
}

// The part that waited and asynchronous reads share. It takes the mutex itself, so callers must
// not hold it.
ssize_t read_at(glfs_fd* fd, void* buf, size_t count, off_t offset) {
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fd || fd->is_dir) return fail(EBADF);
  if (long e = st().sw("pread_errno")) {
    // "pread_ok_calls" lets that many reads through first (a brick that
    // goes away in the middle of a file).
    long& ok = st().switches["pread_ok_calls"];
    // `ok` refers to the stored switch, so the countdown lasts across calls. With pread_errno 5
    // and pread_ok_calls 2, two reads go through and each later one fails with EIO; without the
    // second switch the first read fails already.
    if (ok > 0) {
      --ok;
    } else {
      return fail(static_cast<int>(e));
    }
  }
  const std::string& d = fd->node->data;
  // Negative offsets must be refused before the casts below, where they would turn into huge
  // unsigned values.
  if (offset < 0) return fail(EINVAL);
  if (static_cast<size_t>(offset) >= d.size()) return 0;
  // Short read at the end of the file: 10 bytes of data, offset 8 and count 16 give 2 bytes.
  size_t n = std::min(count, d.size() - static_cast<size_t>(offset));
  memcpy(buf, d.data() + offset, n);
  return static_cast<ssize_t>(n);
}

// Counterpart of read_at() for both kinds of write. Data goes to the shared inode, so other
// handles and hard links see it at once.
ssize_t write_at(glfs_fd* fd, const void* buf, size_t count, off_t offset) {
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fd || fd->is_dir) return fail(EBADF);
  if (long e = st().sw("pwrite_errno")) {
    // "pwrite_ok_calls" lets that many writes through first (a disk that
    // fills up part of the way through a file).
    long& ok = st().switches["pwrite_ok_calls"];
    if (ok > 0) {
      --ok;
    } else {
      return fail(static_cast<int>(e));
    }
  }
  if (offset < 0) return fail(EINVAL);
  // Comes after the pwrite_errno check, so a write that is to fail immediately is never
  // acknowledged as a late one. The error is kept per handle: other handles of the same file do
  // not report it.
  if (long e = st().sw("late_write_errno")) {
    // Write-behind: acknowledged in full, never stored.
    fd->late_error = static_cast<int>(e);
    return static_cast<ssize_t>(count);
  }
  std::string& d = fd->node->data;
  // Fills a gap with zero bytes: writing 2 bytes at offset 10 to a file of 4 gives 12 bytes, with
  // 4 to 9 zero.
  if (d.size() < static_cast<size_t>(offset) + count) d.resize(static_cast<size_t>(offset) + count, '\0');
  memcpy(&d[static_cast<size_t>(offset)], buf, count);
  return static_cast<ssize_t>(count);
}

// Caller holds the mutex.
bool on_worker_locked() { return st().worker_tid != 0 && st().worker_tid == static_cast<long>(syscall(SYS_gettid)); }

// Runs jobs one at a time in the order they were queued, and never returns.
void worker_loop() {
  state& s = st();
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.worker_tid = static_cast<long>(syscall(SYS_gettid));
  }
  s.queue_cv.notify_all();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lk(s.mutex);
      // With "async_hold" set, queued jobs stay where they are. The wait ends only on a
      // notification, so whoever changes that switch has to signal queue_cv, as gfapi_double_set()
      // does.
      s.queue_cv.wait(lk, [&] { return !s.queue.empty() && s.sw("async_hold") == 0; });
      job = std::move(s.queue.front());
      s.queue.pop_front();
    }
    // Runs without the mutex, because the operation locks it again and the callback may call other
    // entry points.
    job();
    {
      std::lock_guard<std::mutex> g(s.mutex);
      --s.pending;
    }
  }
}

// Caller holds the mutex, which makes the check and the start one step: two first submissions
// cannot start two workers. The new thread blocks on its first lock until the caller lets go.
void start_worker_locked() {
  state& s = st();
  if (s.worker_started) return;
  s.worker_started = true;
  // Pin the library: the worker runs its code until the process ends.
  Dl_info info;
  // dladdr() finds the file this code was loaded from. RTLD_NOLOAD then opens no second copy but
  // adds RTLD_NODELETE to the one in memory, so a later dlclose() does not unmap it.
  if (dladdr(reinterpret_cast<void*>(&worker_loop), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  std::thread(worker_loop).detach();
}

// Queues a completion; the operation itself runs on the worker, like the
// real library's, which reads or writes when the brick answers.
// With "async_inline" the completion runs at once on the submitting
// thread, before the submission returns (as a translator that answers from
// its cache may make it).
int submit(std::function<ssize_t()> op, glfs_fd* fd, glfs_io_cbk fn, void* data) {
  // Captures by value, since the job usually runs after submit() has returned and its arguments
  // are gone. The memory behind `fd` and `data` still has to stay valid until the callback has
  // run.
  std::function<void()> job = [op, fd, fn, data] {
    errno = 0;
    ssize_t ret = op();
    // Saved at once, before later calls can change errno. The callback then finds the operation's
    // error in errno after a failure and 0 after a success.
    int saved = errno;
    // Zeroed attributes on this stack frame: the callback may read them while it runs but must not
    // keep the pointers.
    struct glfs_stat pre, post;
    memset(&pre, 0, sizeof pre);
    memset(&post, 0, sizeof post);
    errno = ret < 0 ? saved : 0;
    fn(fd, ret, &pre, &post, data);
  };
  {
    std::lock_guard<std::mutex> g(st().mutex);
    if (st().sw("async_inline") == 0) {
      start_worker_locked();
      // Counted under the same lock as the queueing, so the worker cannot finish the job and lower
      // the count before it was raised.
      ++st().pending;
      st().queue.push_back(std::move(job));
      st().queue_cv.notify_all();
      return 0;
    }
  }
  // Only the "async_inline" case gets here, after the lock's scope has ended; running the job
  // inside it would deadlock in read_at() or write_at(). A return of 0 means the submission was
  // accepted, not that the operation succeeded.
  job();
  return 0;
}

}  // namespace

// ---- control ----

extern "C" int gfapi_double_set(const char* key, long value) {
  // A name outside this list is answered with -1, so a misspelt switch is noticed. A new switch
  // has to be added here as well as where it is read.
  static const char* known[] = {"init_failures", "new_fail",     "set_volfile_fail", "set_logging_fail",
                                "fini_fail",     "pwrite_errno", "pread_async_errno", "fstat_errno",
                                "readdir_errno", "closedir_errno", "async_hold", "stat_delay_ms",
                                "fgetxattr_errno", "mkdir_errno", "pwrite_ok_calls", "rename_errno",
                                "pread_errno", "pread_ok_calls", "readdirplus_nostat",
                                "late_write_errno", "fsync_errno", "set_xlator_option_fail", "async_inline"};
  state& s = st();
  std::lock_guard<std::mutex> g(s.mutex);
  std::string k(key ? key : "");
  // Returns switches, call log and tree to a bare start. Counts of handles, instances and pending
  // completions stay, since what they count still exists. Clearing "async_hold" may make queued
  // jobs runnable, hence the signal.
  if (k == "reset") {
    s.switches.clear();
    s.calls.clear();
    s.reset_tree();
    s.queue_cv.notify_all();
    return 0;
  }
  for (const char* n : known) {
    if (k == n) {
      s.switches[k] = value;
      s.queue_cv.notify_all();
      return 0;
    }
  }
  return -1;
}

// Reads counters only, not switches; an unknown name gives -1. "worker_tid" is 0 before the first
// queued submission has started the worker.
extern "C" long gfapi_double_get(const char* key) {
  state& s = st();
  std::lock_guard<std::mutex> g(s.mutex);
  std::string k(key ? key : "");
  if (k == "open_fds") return s.open_fds;
  if (k == "pending_async") return s.pending;
  if (k == "worker_tid") return s.worker_tid;
  if (k == "instances") return s.instances;
  if (k == "close_on_worker") return s.close_on_worker;
  if (k == "fini_on_worker") return s.fini_on_worker;
  return -1;
}

extern "C" void gfapi_double_calls(void (*sink)(const char*, void*), void* ctx) {
  std::vector<std::string> copy;
  {
    // Works from a copy so that the sink runs without the mutex and may itself call into the
    // double. The text passed to it is valid only for the duration of that call.
    std::lock_guard<std::mutex> g(st().mutex);
    copy = st().calls;
  }
  for (const std::string& line : copy) sink(line.c_str(), ctx);
}

extern "C" void gfapi_double_clear_calls() {
  std::lock_guard<std::mutex> g(st().mutex);
  st().calls.clear();
}

#ifdef GFAPI_DOUBLE_UNLOADABLE
extern "C" void gfapi_double_symbol_nobody_defines();
// The reference is enough to break an immediate-binding load; nothing has to call this function.
extern "C" void gfapi_double_unloadable() { gfapi_double_symbol_nobody_defines(); }
#endif

// ---- volume instance ----

glfs_t* glfs_new(const char* volname) noexcept {
  record(fmt("glfs_new(%s)", volname ? volname : ""));
  std::lock_guard<std::mutex> g(st().mutex);
  // Fails before the instance is counted, so "instances" covers only those that were really handed
  // out.
  if (st().sw("new_fail")) {
    errno = ENOMEM;
    return nullptr;
  }
  ++st().instances;
  glfs* fs = new glfs();
  fs->volname = volname ? volname : "";
  return fs;
}

int glfs_set_volfile(glfs_t* fs, const char* volfile) noexcept {
  record(fmt("glfs_set_volfile(%s)", volfile ? volfile : ""));
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fs) return fail(EINVAL);
  return st().sw("set_volfile_fail") ? fail(EINVAL) : 0;
}

int glfs_set_volfile_server(glfs_t* fs, const char* transport, const char* host, int port) noexcept {
  record(fmt("glfs_set_volfile_server(%s,%s,%d)", transport ? transport : "", host ? host : "", port));
  return fs ? 0 : fail(EINVAL);
}

int glfs_unset_volfile_server(glfs_t* fs, const char* transport, const char* host, int port) noexcept {
  record(fmt("glfs_unset_volfile_server(%s,%s,%d)", transport ? transport : "", host ? host : "", port));
  return fs ? 0 : fail(EINVAL);
}

int glfs_set_logging(glfs_t* fs, const char* logfile, int loglevel) noexcept {
  record(fmt("glfs_set_logging(%s,%d)", logfile ? logfile : "", loglevel));
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fs) return fail(EINVAL);
  return st().sw("set_logging_fail") ? fail(EINVAL) : 0;
}

int glfs_set_xlator_option(glfs_t* fs, const char* xlator, const char* key, const char* value) noexcept {
  record(fmt("glfs_set_xlator_option(%s,%s,%s)", xlator ? xlator : "", key ? key : "", value ? value : ""));
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fs || !xlator || !key || !value) return fail(EINVAL);
  return st().sw("set_xlator_option_fail") ? fail(ENOMEM) : 0;
}

int glfs_init(glfs_t* fs) noexcept {
  record("glfs_init");
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fs) return fail(EINVAL);
  // `left` refers to the stored switch. With init_failures 2, two calls fail with ENOTCONN and the
  // third succeeds, which lets a test exercise retries.
  long& left = st().switches["init_failures"];
  if (left > 0) {
    --left;
    return fail(ENOTCONN);
  }
  return 0;
}

int glfs_fini(glfs_t* fs) noexcept {
  record("glfs_fini");
  std::lock_guard<std::mutex> g(st().mutex);
  // Counted before the other checks, so a finalisation attempted on the worker shows up even if it
  // then fails.
  if (on_worker_locked()) ++st().fini_on_worker;
  if (!fs) return fail(EINVAL);
  if (st().sw("fini_fail")) {
    // The instance also stays in the "instances" count. Keeping the pointer in the state leaves
    // the memory reachable.
    st().unfinalised.push_back(fs);  // stays allocated, as the real library's would
    return fail(EIO);
  }
  --st().instances;
  delete fs;
  return 0;
}

ssize_t glfs_get_volfile(glfs_t* fs, void* buf, size_t len) noexcept {
  record("glfs_get_volfile");
  (void)buf;
  (void)len;
  // A length of 0: the double has no volume file to give out, and the buffer is left untouched.
  return fs ? 0 : fail(EINVAL);
}

// ---- files ----

glfs_fd_t* glfs_open(glfs_t* fs, const char* path, int flags) noexcept {
  record(fmt("glfs_open(%s,%d)", path ? path : "", flags));
  std::lock_guard<std::mutex> g(st().mutex);
  std::string p = norm(path);
  inode_ptr n = find(p);
  if (!n) {
    errno = ENOENT;
    return nullptr;
  }
  // A directory may be opened for reading only, and read_at() still refuses such a handle with
  // EBADF.
  if (n->dir && (flags & O_ACCMODE) != O_RDONLY) {
    errno = EISDIR;
    return nullptr;
  }
  // Empties the shared inode, so handles that are already open and other hard links see the file
  // as empty too.
  if ((flags & O_TRUNC) && !n->dir) n->data.clear();
  return new_fd(fs, n, p, flags);
}

#ifndef GFAPI_DOUBLE_NO_CREAT
glfs_fd_t* glfs_creat(glfs_t* fs, const char* path, int flags, mode_t mode) noexcept {
  record(fmt("glfs_creat(%s,%#x,%04o)", path ? path : "", static_cast<unsigned>(flags), static_cast<unsigned>(mode)));
  std::lock_guard<std::mutex> g(st().mutex);
  std::string p = norm(path);
  inode_ptr n = find(p);
  if (n) {
    // Tested before the directory check, so an exclusive create on an existing directory answers
    // EEXIST rather than EISDIR.
    if (flags & O_EXCL) {
      errno = EEXIST;
      return nullptr;
    }
    if (n->dir) {
      errno = EISDIR;
      return nullptr;
    }
    if (flags & O_TRUNC) n->data.clear();
  } else {
    if (int e = check_parent(p)) {
      errno = e;
      return nullptr;
    }
    n = std::make_shared<inode>();
    // Keeps permission and special bits and drops any file type bits. No umask is applied, and the
    // mode of a file that already exists is left as it is.
    n->mode = mode & 07777;
    n->ino = st().next_ino++;
    st().tree[p] = n;
  }
  return new_fd(fs, n, p, flags);
}
#endif

int glfs_close(glfs_fd_t* fd) noexcept {
  record("glfs_close");
  std::lock_guard<std::mutex> g(st().mutex);
  if (on_worker_locked()) ++st().close_on_worker;
  if (!fd) return fail(EBADF);
  --st().open_fds;
  // Copied out before the handle is deleted. The handle is gone whether or not a late error is
  // reported, so a caller must not close it again after such a failure.
  int late = fd->late_error;
  delete fd;
  return late ? fail(late) : 0;
}

// Needs no lock, because new_fd() sets `fs` before the handle is given out and nothing changes it
// afterwards.
glfs_t* glfs_from_glfd(glfs_fd_t* fd) noexcept { return fd ? fd->fs : nullptr; }

// This client library's limits on one call's length (GlusterFS 10.3): a
// waited write of 1 GiB or more fails with EINVAL, an asynchronous one
// answers the full count and stores nothing, and a read of 2 GiB or more
// fails with ENOMEM.
constexpr size_t write_limit = size_t(1) << 30;
// The comparison is "at least", so 2147483647 bytes still go to read_at() and 2147483648 do not.
constexpr size_t read_limit = size_t(2) << 30;

ssize_t glfs_pread(glfs_fd_t* fd, void* buf, size_t count, off_t offset, int flags,
                   struct glfs_stat* poststat) noexcept {
  record(fmt("glfs_pread(%zu)", count));
  (void)flags;
  (void)poststat;
  if (count >= read_limit) return fail(ENOMEM);
  return read_at(fd, buf, count, offset);
}

ssize_t glfs_pwrite(glfs_fd_t* fd, const void* buf, size_t count, off_t offset, int flags, struct glfs_stat* prestat,
                    struct glfs_stat* poststat) noexcept {
  record(fmt("glfs_pwrite(%zu)", count));
  (void)flags;
  (void)prestat;
  (void)poststat;
  // Refused before the buffer is touched or the handle looked at.
  if (count >= write_limit) return fail(EINVAL);
  return write_at(fd, buf, count, offset);
}

int glfs_pread_async(glfs_fd_t* fd, void* buf, size_t count, off_t offset, int flags, glfs_io_cbk fn,
                     void* data) noexcept {
  record(fmt("glfs_pread_async(%zu)", count));
  (void)flags;
  {
    std::lock_guard<std::mutex> g(st().mutex);
    // Makes the submission itself fail: -1 comes back and the callback never runs. "pread_errno"
    // acts in read_at() instead, so there the submission succeeds and the callback gets the error.
    // The block ends before submit(), which takes the same mutex.
    if (long e = st().sw("pread_async_errno")) return fail(static_cast<int>(e));
  }
  if (!fd || !fn) return fail(EINVAL);
  // Too long a read is accepted and fails in its completion, so the caller has to handle this
  // error in the callback.
  if (count >= read_limit) return submit([] { return fail(ENOMEM); }, fd, fn, data);
  // Only the pointer is captured, so the buffer must stay valid until the callback has run.
  return submit([=] { return read_at(fd, buf, count, offset); }, fd, fn, data);
}

int glfs_pwrite_async(glfs_fd_t* fd, const void* buf, int count, off_t offset, int flags, glfs_io_cbk fn,
                      void* data) noexcept {
  record(fmt("glfs_pwrite_async(%d)", count));
  (void)flags;
  // The length is a signed int in this signature, so a negative value has to be refused before it
  // is converted to size_t.
  if (!fd || !fn || count < 0) return fail(EINVAL);
  if (static_cast<size_t>(count) >= write_limit) return submit([=] { return static_cast<ssize_t>(count); }, fd, fn, data);
  return submit([=] { return write_at(fd, buf, static_cast<size_t>(count), offset); }, fd, fn, data);
}

off_t glfs_lseek(glfs_fd_t* fd, off_t offset, int whence) noexcept {
  record(fmt("glfs_lseek(%ld,%d)", static_cast<long>(offset), whence));
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fd) return fail(EBADF);
  // Any other `whence` gives a base of -1 and so EINVAL. With 100 bytes of data, SEEK_END and -10
  // lead to 90; a position past the end is allowed.
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? fd->pos
               : whence == SEEK_END ? static_cast<off_t>(fd->node->data.size())
                                    : -1;
  if (base < 0 || base + offset < 0) return fail(EINVAL);
  fd->pos = base + offset;
  return fd->pos;
}

int glfs_truncate(glfs_t* fs, const char* path, off_t length) noexcept {
  record(fmt("glfs_truncate(%s,%ld)", path ? path : "", static_cast<long>(length)));
  std::lock_guard<std::mutex> g(st().mutex);
  (void)fs;
  // Looks up the path itself and does not follow a link in its last component.
  inode_ptr n = find(norm(path));
  if (!n) return fail(ENOENT);
  if (n->dir) return fail(EISDIR);
  if (length < 0) return fail(EINVAL);
  n->data.resize(static_cast<size_t>(length), '\0');
  return 0;
}

int glfs_ftruncate(glfs_fd_t* fd, off_t length, struct glfs_stat* prestat, struct glfs_stat* poststat) noexcept {
  record(fmt("glfs_ftruncate(%ld)", static_cast<long>(length)));
  (void)prestat;
  (void)poststat;
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fd || fd->is_dir) return fail(EBADF);
  if (length < 0) return fail(EINVAL);
  // Works through the handle's inode, so it also reaches a file whose name is already gone.
  // Growing fills with zero bytes.
  fd->node->data.resize(static_cast<size_t>(length), '\0');
  return 0;
}

int glfs_stat(glfs_t* fs, const char* path, struct stat* buf) noexcept {
  record(fmt("glfs_stat(%s)", path ? path : ""));
  // The switch is read under the lock but the sleep is done without it; otherwise a slow stat
  // would hold up every other call and the worker. The tree may change during the sleep, and the
  // answer reflects its state afterwards.
  long delay;
  {
    std::lock_guard<std::mutex> g(st().mutex);
    delay = st().sw("stat_delay_ms");
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard<std::mutex> g(st().mutex);
  (void)fs;
  int e = 0;
  // Follows links, so a dangling one answers ENOENT here although glfs_lstat() finds it.
  inode_ptr n = find_following(norm(path), e);
  if (!n) return fail(e);
  fill_stat(*n, buf);
  return 0;
}

int glfs_lstat(glfs_t* fs, const char* path, struct stat* buf) noexcept {
  record(fmt("glfs_lstat(%s)", path ? path : ""));
  long delay;
  {
    std::lock_guard<std::mutex> g(st().mutex);
    delay = st().sw("stat_delay_ms");
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard<std::mutex> g(st().mutex);
  (void)fs;
  // Plain find(): a link is described itself, with the length of its target as its size.
  inode_ptr n = find(norm(path));
  if (!n) return fail(ENOENT);
  fill_stat(*n, buf);
  return 0;
}

int glfs_fstat(glfs_fd_t* fd, struct stat* buf) noexcept {
  record("glfs_fstat");
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fd) return fail(EBADF);
  // Applies to handles only; stat and lstat by path are not affected by this switch.
  if (long e = st().sw("fstat_errno")) return fail(static_cast<int>(e));
  fill_stat(*fd->node, buf);
  return 0;
}

// ---- extended attributes ----

namespace {

// Caller holds the mutex, as for the three helpers below. For a 5-byte value, size 0 only asks for
// the length and returns 5, size 3 fails with ERANGE, and size 8 copies 5 bytes without a
// terminating NUL.
ssize_t get_x(inode& n, const char* name, void* value, size_t size) {
  auto it = n.xattrs.find(name ? name : "");
  if (it == n.xattrs.end()) return fail(ENODATA);
  if (size == 0) return static_cast<ssize_t>(it->second.size());
  if (size < it->second.size()) return fail(ERANGE);
  memcpy(value, it->second.data(), it->second.size());
  return static_cast<ssize_t>(it->second.size());
}

int set_x(inode& n, const char* name, const void* value, size_t size, int flags) {
  if (!name || !*name) return fail(EINVAL);
  bool present = n.xattrs.count(name) != 0;
  // With neither flag the attribute is created or replaced. XATTR_CREATE insists that it is new,
  // XATTR_REPLACE that it exists.
  if ((flags & XATTR_CREATE) && present) return fail(EEXIST);
  if ((flags & XATTR_REPLACE) && !present) return fail(ENODATA);
  // Built with an explicit length, so values with zero bytes inside are stored whole.
  n.xattrs[name] = std::string(static_cast<const char*>(value), size);
  return 0;
}

int remove_x(inode& n, const char* name) {
  if (n.xattrs.erase(name ? name : "") == 0) return fail(ENODATA);
  return 0;
}

// Names follow each other, each ended by a NUL that counts towards the length: "user.a" and
// "user.b" take 14 bytes. Size 0 asks for that length without touching the buffer.
ssize_t list_x(inode& n, void* value, size_t size) {
  std::string all;
  for (auto& kv : n.xattrs) {
    all += kv.first;
    all += '\0';
  }
  if (size == 0) return static_cast<ssize_t>(all.size());
  if (size < all.size()) return fail(ERANGE);
  memcpy(value, all.data(), all.size());
  return static_cast<ssize_t>(all.size());
}

}  // namespace

// Declares the lock guard and `n` in the function that uses it, so the mutex stays held until that
// function returns. It therefore cannot be wrapped in a block, and it has to come after record(),
// which locks the same mutex.
#define GFAPI_DOUBLE_PATH_NODE(path)             \
  std::lock_guard<std::mutex> g(st().mutex);     \
  inode_ptr n = find(norm(path));                \
  if (!n) return fail(ENOENT)
// Same contract as the macro above; the null check has to come before the handle is dereferenced.
#define GFAPI_DOUBLE_FD_NODE(fd)             \
  std::lock_guard<std::mutex> g(st().mutex); \
  if (!fd) return fail(EBADF);               \
  inode_ptr n = fd->node

ssize_t glfs_getxattr(glfs_t* fs, const char* path, const char* name, void* value, size_t size) noexcept {
  record(fmt("glfs_getxattr(%s,%s)", path ? path : "", name ? name : ""));
  (void)fs;
  GFAPI_DOUBLE_PATH_NODE(path);
  return get_x(*n, name, value, size);
}

ssize_t glfs_fgetxattr(glfs_fd_t* fd, const char* name, void* value, size_t size) noexcept {
  record(fmt("glfs_fgetxattr(%s)", name ? name : ""));
  GFAPI_DOUBLE_FD_NODE(fd);
  // Affects only reads through a handle; glfs_getxattr() by path ignores this switch.
  if (long e = st().sw("fgetxattr_errno")) return fail(static_cast<int>(e));
  return get_x(*n, name, value, size);
}

int glfs_setxattr(glfs_t* fs, const char* path, const char* name, const void* value, size_t size, int flags) noexcept {
  record(fmt("glfs_setxattr(%s,%s,%d)", path ? path : "", name ? name : "", flags));
  (void)fs;
  GFAPI_DOUBLE_PATH_NODE(path);
  return set_x(*n, name, value, size, flags);
}

int glfs_fsetxattr(glfs_fd_t* fd, const char* name, const void* value, size_t size, int flags) noexcept {
  record(fmt("glfs_fsetxattr(%s,%d)", name ? name : "", flags));
  GFAPI_DOUBLE_FD_NODE(fd);
  return set_x(*n, name, value, size, flags);
}

int glfs_removexattr(glfs_t* fs, const char* path, const char* name) noexcept {
  record(fmt("glfs_removexattr(%s,%s)", path ? path : "", name ? name : ""));
  (void)fs;
  GFAPI_DOUBLE_PATH_NODE(path);
  return remove_x(*n, name);
}

int glfs_fremovexattr(glfs_fd_t* fd, const char* name) noexcept {
  record(fmt("glfs_fremovexattr(%s)", name ? name : ""));
  GFAPI_DOUBLE_FD_NODE(fd);
  return remove_x(*n, name);
}

ssize_t glfs_listxattr(glfs_t* fs, const char* path, void* value, size_t size) noexcept {
  record(fmt("glfs_listxattr(%s)", path ? path : ""));
  (void)fs;
  GFAPI_DOUBLE_PATH_NODE(path);
  return list_x(*n, value, size);
}

ssize_t glfs_flistxattr(glfs_fd_t* fd, void* value, size_t size) noexcept {
  record("glfs_flistxattr");
  GFAPI_DOUBLE_FD_NODE(fd);
  return list_x(*n, value, size);
}

// Expects memory from malloc() or a relative, or null, which free() ignores.
void glfs_free(void* ptr) noexcept { free(ptr); }

// ---- handles API (resolved, never called by the library under test) ----

ssize_t glfs_h_extract_handle(glfs_object_t* object, unsigned char* handle, int len) noexcept {
  (void)object;
  (void)handle;
  (void)len;
  return fail(ENOTSUP);
}

#ifndef GFAPI_DOUBLE_NO_LOOKUPAT
glfs_object_t* glfs_h_lookupat(glfs_t* fs, glfs_object_t* parent, const char* path, struct stat* stat,
                               int follow) noexcept {
  (void)fs;
  (void)parent;
  (void)path;
  (void)stat;
  (void)follow;
  errno = ENOTSUP;
  return nullptr;
}
#endif

// ---- namespace ----

int glfs_mkdir(glfs_t* fs, const char* path, mode_t mode) noexcept {
  record(fmt("glfs_mkdir(%s,%04o)", path ? path : "", static_cast<unsigned>(mode)));
  (void)fs;
  std::lock_guard<std::mutex> g(st().mutex);
  if (long e = st().sw("mkdir_errno")) return fail(static_cast<int>(e));
  std::string p = norm(path);
  // Also covers the root, which is always in the tree. An existing name is reported before a
  // problem with the parent.
  if (find(p)) return fail(EEXIST);
  if (int e = check_parent(p)) return fail(e);
  auto n = std::make_shared<inode>();
  n->dir = true;
  n->mode = mode & 07777;
  n->ino = st().next_ino++;
  n->nlink = 2;
  st().tree[p] = n;
  return 0;
}

glfs_fd_t* glfs_dup(glfs_fd_t* fd) noexcept {
  record("glfs_dup");
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fd) {
    errno = EBADF;
    return nullptr;
  }
  // A second handle on the same inode, counted separately and needing its own close. It starts at
  // the original's position and then moves independently; a late write error stays with the
  // original.
  glfs_fd* copy = new_fd(fd->fs, fd->node, fd->path, fd->flags);
  copy->pos = fd->pos;
  return copy;
}

int glfs_unlink(glfs_t* fs, const char* path) noexcept {
  record(fmt("glfs_unlink(%s)", path ? path : ""));
  (void)fs;
  std::lock_guard<std::mutex> g(st().mutex);
  std::string p = norm(path);
  inode_ptr n = find(p);
  if (!n) return fail(ENOENT);
  if (n->dir) return fail(EISDIR);
  // Only the name goes: the data remains for other hard links and open handles. A symbolic link is
  // removed itself, since find() does not follow it.
  --n->nlink;
  st().tree.erase(p);
  return 0;
}

glfs_fd_t* glfs_opendir(glfs_t* fs, const char* path) noexcept {
  record(fmt("glfs_opendir(%s)", path ? path : ""));
  std::lock_guard<std::mutex> g(st().mutex);
  // As the real library: a link in the last component is followed, so the
  // handle is of the link's target.
  int e = 0;
  inode_ptr n = find_following(norm(path), e);
  if (!n || !n->dir) {
    errno = n ? ENOTDIR : e;
    return nullptr;
  }
  // The path given may have been a link, so the target's own path is found by comparing inodes.
  // That is unambiguous because glfs_link() refuses directories, leaving a single name for each.
  std::string p;
  for (auto& kv : st().tree)
    if (kv.second == n) p = kv.first;
  glfs_fd* fd = new_fd(fs, n, p, O_RDONLY);
  fd->names.push_back({".", n});
  fd->names.push_back({"..", nullptr});
  // Takes direct children only: for "/a" that includes "/a/x" but not "/a/x/y", whose parent is
  // "/a/x". The root is left out because parent_of() names it as its own parent. The list is a
  // snapshot, so later creations and removals do not show in it.
  for (auto& kv : st().tree)
    if (kv.first != p && kv.first != "/" && parent_of(kv.first) == p)
      fd->names.push_back({base_of(kv.first), kv.second});
  return fd;
}

struct dirent* glfs_readdir(glfs_fd_t* fd) noexcept {
  record("glfs_readdir");
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fd || !fd->is_dir) {
    errno = EBADF;
    return nullptr;
  }
  // Checked before the end of the listing, so the switch turns even the final call into an error.
  if (long e = st().sw("readdir_errno")) {
    errno = static_cast<int>(e);
    return nullptr;
  }
  // End of the directory: null, errno left as it was (as the real library).
  if (fd->next >= fd->names.size()) return nullptr;
  // The entry returned lives in the handle: the next call overwrites it and closing frees it.
  // Since null also marks the end, a caller has to set errno to 0 beforehand to tell the end from
  // a failure.
  const auto& e = fd->names[fd->next++];
  memset(&fd->entry, 0, sizeof fd->entry);
  fd->entry.d_ino = e.second ? e.second->ino : 1;
  fd->entry.d_type = entry_type(e.second);
  snprintf(fd->entry.d_name, sizeof fd->entry.d_name, "%s", e.first.c_str());
  return &fd->entry;
}

// Entries with attributes into the caller's dirent (readdirplus_r). The
// switch "readdirplus_nostat" n gives every n-th entry zeroed attributes,
// as the real library does for an entry it could not link; "readdir_errno"
// fails it as it fails glfs_readdir.
int glfs_readdirplus_r(glfs_fd_t* fd, struct stat* stat, struct dirent* ext, struct dirent** res) noexcept {
  record(stat ? "glfs_readdirplus_r(stat)" : "glfs_readdirplus_r");
  std::lock_guard<std::mutex> g(st().mutex);
  // Cleared first, so an error and the end both leave null there. The return value tells them
  // apart: -1 for an error, 0 for the end.
  if (res) *res = nullptr;
  if (!fd || !fd->is_dir || !ext) return fail(EBADF);
  if (long e = st().sw("readdir_errno")) return fail(static_cast<int>(e));
  if (fd->next >= fd->names.size()) return 0;
  const auto& e = fd->names[fd->next++];
  memset(ext, 0, sizeof *ext);
  ext->d_ino = e.second ? e.second->ino : 1;
  ext->d_type = entry_type(e.second);
  snprintf(ext->d_name, sizeof ext->d_name, "%s", e.first.c_str());
  if (stat) {
    memset(stat, 0, sizeof *stat);
    long every = st().sw("readdirplus_nostat");
    const inode_ptr& n = e.second;  // as listed, like the real library's batch
    // `next` has already moved on, so it is the entry's position counted from 1: with a switch
    // value of 3, entries 3, 6 and 9 stay zeroed. The entry ".." stays zeroed regardless, having
    // no inode.
    if (n && !(every > 0 && fd->next % static_cast<size_t>(every) == 0)) fill_stat(*n, stat);
  }
  if (res) *res = ext;
  return 0;
}

int glfs_closedir(glfs_fd_t* fd) noexcept {
  record("glfs_closedir");
  std::lock_guard<std::mutex> g(st().mutex);
  if (on_worker_locked()) ++st().close_on_worker;
  if (!fd) return fail(EBADF);
  // Returns before the handle is freed, so it remains open and counted, and can be closed once the
  // switch is off. A late error in glfs_close() is different: there the handle is gone.
  if (long e = st().sw("closedir_errno")) return fail(static_cast<int>(e));
  --st().open_fds;
  delete fd;
  return 0;
}

int glfs_rmdir(glfs_t* fs, const char* path) noexcept {
  record(fmt("glfs_rmdir(%s)", path ? path : ""));
  (void)fs;
  std::lock_guard<std::mutex> g(st().mutex);
  std::string p = norm(path);
  inode_ptr n = find(p);
  if (!n) return fail(ENOENT);
  if (!n->dir) return fail(ENOTDIR);
  // The root must stay, since check_parent() needs it for each top-level name.
  if (p == "/") return fail(EBUSY);
  if (has_children(p)) return fail(ENOTEMPTY);
  st().tree.erase(p);
  return 0;
}

int glfs_rename(glfs_t* fs, const char* oldpath, const char* newpath) noexcept {
  record(fmt("glfs_rename(%s,%s)", oldpath ? oldpath : "", newpath ? newpath : ""));
  (void)fs;
  std::lock_guard<std::mutex> g(st().mutex);
  if (long e = st().sw("rename_errno")) return fail(static_cast<int>(e));
  std::string from = norm(oldpath), to = norm(newpath);
  inode_ptr n = find(from);
  if (!n) return fail(ENOENT);
  // Renaming to the same name succeeds without change, but only after the source was found to
  // exist.
  if (from == to) return 0;
  // EEXIST from check_parent() only says that the destination is the root; it is let through
  // because the checks on an existing target below deal with that case.
  if (int e = check_parent(to); e && e != EEXIST) return fail(e);
  // A directory cannot move into itself: "/a" to "/a/b" is refused. The slash is part of the
  // comparison, so "/a" to "/ab" is allowed.
  if (to.compare(0, from.size() + 1, from + "/") == 0) return fail(EINVAL);
  if (inode_ptr target = find(to)) {
    if (target->dir != n->dir) return fail(target->dir ? EISDIR : ENOTDIR);
    if (target->dir && has_children(to)) return fail(ENOTEMPTY);
  }
  // Moved entries are collected here and inserted after the loop, so that the loop cannot come
  // across a new key while it walks the map.
  std::map<std::string, inode_ptr> moved;
  std::string prefix = from + "/";
  for (auto it = st().tree.begin(); it != st().tree.end();) {
    if (it->first == from || it->first.compare(0, prefix.size(), prefix) == 0) {
      // Keeps the part after the old name: moving "/a" to "/b" turns "/a/x" into "/b/x". The
      // prefix ends in a slash, so "/ab" is left alone.
      moved[to + it->first.substr(from.size())] = it->second;
      it = st().tree.erase(it);
    } else {
      ++it;
    }
  }
  // Assignment replaces an existing destination; handles open on the replaced inode keep it alive.
  for (auto& kv : moved) st().tree[kv.first] = kv.second;
  return 0;
}

int glfs_link(glfs_t* fs, const char* oldpath, const char* newpath) noexcept {
  record(fmt("glfs_link(%s,%s)", oldpath ? oldpath : "", newpath ? newpath : ""));
  (void)fs;
  std::lock_guard<std::mutex> g(st().mutex);
  // Shares the switch of glfs_rename(), so setting "rename_errno" fails both calls.
  if (long e = st().sw("rename_errno")) return fail(static_cast<int>(e));
  std::string from = norm(oldpath), to = norm(newpath);
  inode_ptr n = find(from);
  if (!n) return fail(ENOENT);
  if (n->dir) return fail(EPERM);
  if (find(to)) return fail(EEXIST);
  if (int e = check_parent(to)) return fail(e);
  ++n->nlink;
  // Both names now share one inode, so data, mode and attributes changed through one show through
  // the other.
  st().tree[to] = n;
  return 0;
}

int glfs_statvfs(glfs_t* fs, const char* path, struct statvfs* buf) noexcept {
  record(fmt("glfs_statvfs(%s)", path ? path : ""));
  (void)fs;
  std::lock_guard<std::mutex> g(st().mutex);
  if (!find(norm(path))) return fail(ENOENT);
  memset(buf, 0, sizeof *buf);
  buf->f_bsize = 4096;
  buf->f_frsize = 4096;
  // Fixed figures: 1048576 blocks of 4096 bytes make 4 GiB, and writing data does not change the
  // free space. Only the free file count moves, by one per path: 65535 with nothing but the root.
  buf->f_blocks = 1 << 20;
  buf->f_bfree = (1 << 20) - 1000;
  buf->f_bavail = (1 << 20) - 1000;
  buf->f_files = 1 << 16;
  buf->f_ffree = (1 << 16) - st().tree.size();
  buf->f_favail = buf->f_ffree;
  buf->f_namemax = 255;
  return 0;
}

// ---- symbolic links ----

int glfs_symlink(glfs_t* fs, const char* target, const char* linkpath) noexcept {
  record(fmt("glfs_symlink(%s,%s)", target ? target : "", linkpath ? linkpath : ""));
  (void)fs;
  std::lock_guard<std::mutex> g(st().mutex);
  // An empty target is refused here because find_following() looks at the first character without
  // checking. A target that does not exist is accepted and gives a dangling link.
  if (!target || !*target) return fail(ENOENT);
  std::string p = norm(linkpath);
  if (find(p)) return fail(EEXIST);
  if (int e = check_parent(p)) return fail(e);
  auto n = std::make_shared<inode>();
  n->symlink = true;
  n->target = target;
  n->mode = 0777;
  n->ino = st().next_ino++;
  st().tree[p] = n;
  return 0;
}

// As the client library: at most `bufsiz` bytes of the target, no NUL.
int glfs_readlink(glfs_t* fs, const char* path, char* buf, size_t bufsiz) noexcept {
  record(fmt("glfs_readlink(%s,%zu)", path ? path : "", bufsiz));
  (void)fs;
  std::lock_guard<std::mutex> g(st().mutex);
  inode_ptr n = find(norm(path));
  if (!n) return fail(ENOENT);
  if (!n->symlink || bufsiz == 0) return fail(EINVAL);
  // A target of 10 characters read with a size of 4 gives its first 4 and returns 4. A result
  // equal to the buffer size may therefore be a cut one, and the caller has to add the terminator.
  size_t len = std::min(bufsiz, n->target.size());
  memcpy(buf, n->target.data(), len);
  return static_cast<int>(len);
}

// ---- durability ----

namespace {

// An fsync or fdatasync: the pending late write error first (and only once),
// then "fsync_errno".
int sync_fd(glfs_fd_t* fd) {
  std::lock_guard<std::mutex> g(st().mutex);
  if (!fd) return fail(EBADF);
  if (int e = fd->late_error) {
    // Clearing it keeps a later close of this handle from reporting the same error again.
    // "fsync_errno", in contrast, fails each sync for as long as it is set.
    fd->late_error = 0;
    return fail(e);
  }
  if (long e = st().sw("fsync_errno")) return fail(static_cast<int>(e));
  return 0;
}

}  // namespace

int glfs_fsync(glfs_fd_t* fd, struct glfs_stat* prestat, struct glfs_stat* poststat) noexcept {
  // The path may be read without the lock because it is set when the handle is made and not
  // changed later; it shows a test which file was synced.
  record(fmt("glfs_fsync(%s)", fd ? fd->path.c_str() : ""));
  (void)prestat;
  (void)poststat;
  return sync_fd(fd);
}

int glfs_fdatasync(glfs_fd_t* fd, struct glfs_stat* prestat, struct glfs_stat* poststat) noexcept {
  record(fmt("glfs_fdatasync(%s)", fd ? fd->path.c_str() : ""));
  (void)prestat;
  (void)poststat;
  // Same outcome as glfs_fsync(), since there is no separate metadata to leave out; only the
  // logged name differs.
  return sync_fd(fd);
}
