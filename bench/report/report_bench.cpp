// report_bench: the measuring program behind bench/report/report.sh.
//
//   report_bench run --work DIR [--mount DIR] [options]
//       Measures the library's API against libgfapi called directly, fio's
//       gfapi engines and the FUSE mount on the test volume, interleaved in
//       rounds, and appends every figure to DIR/results.tsv.
//   report_bench summarise --work DIR [--machine FILE]
//       Writes DIR/report.md and the chart's data files from DIR/results.tsv.
//   report_bench memory --work DIR --way api|libgfapi --count N
//       (run by `run`) Resident memory with N asynchronous reads in flight.
//
// The library's log goes to DIR/log (its per-call log lines are part of what
// is measured, as a host would have them).
#include <fcntl.h>
#include <glusterfs/api/glfs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <dirent.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/make_shared.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <boost/process/search_path.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HostLog.h"
#include "HostRegistry.h"
#include "bench_loops.h"
#include "cases.h"
#include "fio_job.h"
#include "moxfs_api.h"
#include "report_writer.h"
#include "results.h"

namespace moxfs_report {
namespace {

using moxfs::moxfs_api;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::buff_ptr buff_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;

const char* const report_dir = "/moxfs_report";
const char* const data_path = "/moxfs_report/data";
const char* const xattr_name = "user.moxfs_report";
const char xattr_value[] = "0123456789abcdef";  // 16 bytes are set

// Progress goes to stderr because stdout carries the memory probe's one result line, which the
// parent process parses. The attribute lets the compiler check the arguments against the format.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Points the library's registry (and so its log) at WORK/log.
void use_log_dir(const std::string& work) {
  std::string dir = work + "/log";
  ::mkdir(dir.c_str(), 0755);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // set_path() names it; the log is reopened last, once the new registry is in place.
  std::ofstream(dir + "/registry.ini") << "[EventManager]\ndEVLOGDIR = " << dir << "\ndEVDEBUGLEVEL = 0\n";
  HostRegistry::set_path(dir + "/registry.ini");
  HostLog::reopen();
}

// Resident memory of this process in KiB, read word by word: after a key other than "VmRSS:" the
// rest of the line is dropped, so that the next word is a key again. "VmRSS: 20480 kB" gives
// 20480; -1 means that the line was not found.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

// ---- completions ----

// An API result that knows where its completion goes. Created with
// make_shared, so the shared pointer to the base deletes it whole.
struct tagged_result : moxfs::moxfs_aio_result {
  // The queue is borrowed and must outlive the request, which new_queue() sees to.
  tagged_result(completion_queue* q, int slot) : moxfs::moxfs_aio_result(nullptr), queue(q), slot(slot) {}
  completion_queue* queue;
  int slot;
};

// The downcast holds only because this callback is set on tagged_result objects and nothing else.
// An API error becomes -1, which can't equal a block size, so run_async() counts it as a failure.
void api_done(aio_ptr r) {
  tagged_result* t = static_cast<tagged_result*>(r.get());
  long ret = r->get_error() == moxfs::success ? r->get_ret() : -1;
  t->queue->push(t->slot, ret);
}

// The same for a direct client-library call: its `data` points at one.
struct direct_tag {
  completion_queue* queue;
  int slot;
};

// The client library hands `data` back as it was given, so the tag must stay alive and at its
// address until this has run. `ret` is the byte count, or -1 on failure, and goes on unchanged.
void direct_done(glfs_fd_t*, ssize_t ret, struct glfs_stat*, struct glfs_stat*, void* data) {
  direct_tag* t = static_cast<direct_tag*>(data);
  t->queue->push(t->slot, static_cast<long>(ret));
}

// Queues live as long as the process: a case that gave up on a completion
// (volume gone) must not leave a late completion a freed queue.
completion_queue* new_queue() {
  // A deque, because emplace_back leaves the elements already there at their addresses, and a
  // completion_queue with its mutex can't be moved. The lock is for scale(), whose threads ask for
  // their queues at the same time.
  static std::deque<completion_queue> queues;
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  queues.emplace_back();
  return &queues.back();
}

// ---- the two in-process ways on one volume ----

struct aligned_deleter {
  // Memory from posix_memalign must go back through free(), not delete.
  void operator()(char* p) const { std::free(p); }
};
typedef std::unique_ptr<char, aligned_deleter> aligned_buf;

// Memory aligned to 4096 bytes, empty when the allocation fails. Filling it touches the pages
// here, so that their first use doesn't fall into a measurement.
aligned_buf aligned(size_t size) {
  void* p = nullptr;
  if (::posix_memalign(&p, 4096, size) != 0) return aligned_buf();
  std::memset(p, 'd', size);
  return aligned_buf(static_cast<char*>(p));
}

// Holds the two in-process ways on one data file: the API (api, root, afile) and a direct
// client-library instance (fs, dfd). connect() comes first, then prepare_data(), and only then the
// measuring calls, which rely on the open files and on file_bytes. There is no destructor for the
// direct handles: they last until drop_direct() or the end of the process.
class volume_sides {
 public:
  volume_sides() = default;
  volume_sides(const volume_sides&) = delete;
  volume_sides& operator=(const volume_sides&) = delete;

  // Connects the API and a direct client-library instance to `volume`.
  bool connect(const std::string& volume, const std::string& work, std::string& why) {
    moxfs::iopx_tree_cfg cfg;
    cfg.tree_type = "glusterfs";
    cfg.volume_name = volume;
    root = api.init(cfg);
    struct stat st;
    // Having a root is not enough to go on: the stat of "/" is a call that the volume itself has
    // to answer.
    if (!root || api.stat(root, "/", &st) != moxfs::success) {
      why = "the API cannot reach volume " + volume + " (scripts/test-volume.sh start)";
      return false;
    }
    // The server and the log must be set between glfs_new and glfs_init, which connects with what
    // is set by then. The chain stops at the first failure, so a null `fs` is not passed on.
    fs = glfs_new(volume.c_str());
    if (!fs || glfs_set_volfile_server(fs, "unix", "/var/run/glusterd.socket", 0) != 0 ||
        glfs_set_logging(fs, (work + "/log/direct-gfapi.log").c_str(), 7) != 0 || glfs_init(fs) != 0) {
      why = "libgfapi cannot connect to volume " + volume;
      return false;
    }
    return true;
  }

  // Makes the data file `mib` MiB of random bytes (through libgfapi) and
  // opens it on both sides.
  bool prepare_data(size_t mib, std::string& why) {
    // The result is ignored, since the directory may be there from an earlier run. If it is really
    // missing, glfs_creat below fails and gives the reason.
    glfs_mkdir(fs, report_dir, 0755);
    dfd = glfs_creat(fs, data_path, O_RDWR, 0644);
    if (!dfd) {
      why = std::string("glfs_creat ") + data_path + ": " + std::strerror(errno);
      return false;
    }
    aligned_buf mibbuf = aligned(1 << 20);
    std::mt19937 gen(7);
    // One MiB is filled once, as 1048576 / 4 = 262144 words, and the fixed seed gives the same
    // bytes in every run.
    for (size_t i = 0; i < (1 << 20) / sizeof(uint32_t); ++i) reinterpret_cast<uint32_t*>(mibbuf.get())[i] = gen();
    for (size_t m = 0; m < mib; ++m) {
      // Gives each MiB another first byte without filling the buffer again. The value wraps at
      // 256, so with the default 256 MiB no two blocks share it.
      mibbuf.get()[0] = static_cast<char>(m);
      if (glfs_pwrite(dfd, mibbuf.get(), 1 << 20, static_cast<off_t>(m << 20), 0, nullptr, nullptr) != (1 << 20)) {
        why = std::string("writing the data file: ") + std::strerror(errno);
        return false;
      }
    }
    // Sets the exact size, cutting off what a longer file of an earlier run left behind the new
    // data: 256 MiB is 256 << 20 = 268435456 bytes. The fsync then pushes the client's writes out
    // before the pause.
    if (glfs_ftruncate(dfd, static_cast<off_t>(mib << 20), nullptr, nullptr) != 0 ||
        glfs_fsync(dfd, nullptr, nullptr) != 0) {
      why = std::string("sizing the data file: ") + std::strerror(errno);
      return false;
    }
    // The brick's write-back of the new file would otherwise land on the
    // first cases.
    ::sync();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The API opens the file only now, when it has its final size and contents.
    afile = api.open(root, data_path, O_RDWR);
    if (!afile) {
      why = std::string("moxfs_api::open ") + data_path + ": " + std::strerror(errno);
      return false;
    }
    file_bytes = mib << 20;
    return true;
  }

  // Buffers for `depth` operations of `block` bytes on each side.
  void buffers(size_t block, int depth) {
    // Buffers are kept while the block size stays the same and there are enough of them: after a 4
    // KiB case of depth 16, one of depth 1 reuses the first of the 16. Another block size or a
    // greater depth builds both lists anew.
    if (block == buf_block && static_cast<int>(abufs.size()) >= depth) return;
    abufs.clear();
    dbufs.clear();
    for (int i = 0; i < depth; ++i) {
      abufs.push_back(api.alloc_io_buffer(block));
      std::memset(abufs.back()->get_base(), 'a' + i % 26, block);
      dbufs.push_back(aligned(block));
    }
    buf_block = block;
  }

  // `rate`: operations a second the case is held to (0: as fast as it goes).
  sample api_data(const data_case& c, double seconds, offsets& o, double rate) {
    sample s;
    buffers(c.block, c.depth);
    if (c.depth == 1) {
      // At depth 1 the call itself waits, so one buffer does and no queue is needed. The byte
      // count it returns is what run_sync() compares with the block size.
      run_sync(s, seconds, c.block, [&] {
        long off = o.next();
        return c.write ? api.write(afile, abufs[0], c.block, off, 0) : api.read(afile, abufs[0], c.block, off, 0);
      }, rate);
      return s;
    }
    // A queue of its own for each case: a late completion of a case that gave up lands in the old
    // queue and can't be taken for one of these.
    completion_queue* q = new_queue();
    run_async(s, *q, c.depth, seconds, c.block, [&](int slot) {
      long off = o.next();
      // Every request gets a fresh result, while the buffer belongs to the slot. run_async()
      // issues on a slot again only after its completion came in, so no two requests use
      // abufs[slot] at once.
      boost::shared_ptr<tagged_result> r = boost::make_shared<tagged_result>(q, slot);
      r->callback = api_done;
      long rc = c.write ? api.write(afile, abufs[slot], c.block, off, 0, r)
                        : api.read(afile, abufs[slot], c.block, off, 0, r);
      return rc == 0;
    }, rate);
    return s;
  }

  // Follows api_data() step by step, so that the two ways differ in the calls they make and not in
  // the loop around them.
  sample direct_data(const data_case& c, double seconds, offsets& o, double rate) {
    sample s;
    buffers(c.block, c.depth);
    if (c.depth == 1) {
      run_sync(s, seconds, c.block, [&] {
        long off = o.next();
        return static_cast<long>(c.write ? glfs_pwrite(dfd, dbufs[0].get(), c.block, off, 0, nullptr, nullptr)
                                         : glfs_pread(dfd, dbufs[0].get(), c.block, off, 0, nullptr));
      }, rate);
      return s;
    }
    completion_queue* q = new_queue();
    // Sized once and never grown, because the library is given the addresses of the elements. A
    // slot keeps its tag from one request to the next.
    std::vector<direct_tag> tags(static_cast<size_t>(c.depth));
    for (int i = 0; i < c.depth; ++i) tags[i] = direct_tag{q, i};
    run_async(s, *q, c.depth, seconds, c.block, [&](int slot) {
      long off = o.next();
      int rc = c.write ? glfs_pwrite_async(dfd, dbufs[slot].get(), static_cast<int>(c.block), off, 0, direct_done,
                                           &tags[slot])
                       : glfs_pread_async(dfd, dbufs[slot].get(), c.block, off, 0, direct_done, &tags[slot]);
      return rc == 0;
    }, rate);
    // Completions of a case that gave up would still point at the tags.
    if (s.failures > 0) leaked_tags.push_back(std::move(tags));
    return s;
  }

  // `threads` host threads, each keeping `depth` 4 KiB random reads in
  // flight for `seconds`, all of them together held to `rate` reads a second
  // (0: no limit).
  sample scale(bool through_api, int threads, int depth, double seconds, double rate) {
    buffers(4096, 1);
    std::vector<sample> per(static_cast<size_t>(threads));
    std::vector<std::thread> pool;
    // A starting gate: each thread makes its queue, offsets and buffers, reports ready and then
    // spins on `go`. Setup stays out of the figures that way, and the threads start together.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        completion_queue* q = new_queue();
        // Each thread has its own seed and so its own sequence of blocks. Thread t gets the same
        // seed through the API and directly, which makes both ways read the same sequence.
        offsets o(4096, true, file_bytes, 1000 + static_cast<unsigned>(t));
        std::vector<buff_ptr> ab;
        std::vector<aligned_buf> db;
        std::vector<direct_tag> tags(static_cast<size_t>(depth));
        for (int i = 0; i < depth; ++i) {
          if (through_api)
            ab.push_back(api.alloc_io_buffer(4096));
          else
            db.push_back(aligned(4096));
          tags[i] = direct_tag{q, i};
        }
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        // Only thread t touches per[t] until the join, so it needs no lock. The rate is shared out
        // evenly: 8000 reads a second over 8 threads hold each one to 1000.
        run_async(per[t], *q, depth, seconds, 4096, [&](int slot) {
          long off = o.next();
          if (through_api) {
            boost::shared_ptr<tagged_result> r = boost::make_shared<tagged_result>(q, slot);
            r->callback = api_done;
            return api.read(afile, ab[slot], 4096, off, 0, r) == 0;
          }
          return glfs_pread_async(dfd, db[slot].get(), 4096, off, 0, direct_done, &tags[slot]) == 0;
        }, rate / threads);
        if (per[t].failures > 0) {
          std::lock_guard<std::mutex> hold(leak_lock);
          // Moving a vector hands over its heap array, so the addresses that late completions
          // still hold stay valid after this thread has ended.
          leaked_tags.push_back(std::move(tags));
          leaked_api_bufs.push_back(std::move(ab));
          leaked_bufs.push_back(std::move(db));
        }
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    // Taken once around all the threads. run_async() also fills these two fields for each thread,
    // but from process-wide counters, so adding them up for 8 threads would count the same CPU
    // time about 8 times.
    double cpu0 = process_cpu_seconds(), sw0 = process_switches();
    go.store(true);
    for (std::thread& th : pool) th.join();
    sample total;
    total.cpu_seconds = process_cpu_seconds() - cpu0;
    total.switches = process_switches() - sw0;
    for (sample& s : per) {
      total.ops += s.ops;
      total.bytes += s.bytes;
      total.failures += s.failures;
      // The threads run side by side, so the longest time counts and not the sum: two threads with
      // 3000 reads each in 1.5 s make 6000 / 1.5 = 4000 reads a second.
      total.seconds = std::max(total.seconds, s.seconds);
      total.lat.insert(total.lat.end(), s.lat.begin(), s.lat.end());
    }
    return total;
  }

  // Finalises the direct client-library instance once the data file is
  // made, so that the API's volume instance is the only one in the process
  // (a run without the libgfapi way). Takes glfs_fini's ~10 s.
  void drop_direct() {
    // The file is closed before its instance is finalised. Both pointers are cleared, so a second
    // call does nothing; direct_data() and the direct side of scale() must not be used after this.
    if (dfd) glfs_close(dfd);
    dfd = nullptr;
    if (fs) glfs_fini(fs);
    fs = nullptr;
  }

  size_t data_bytes() const { return file_bytes; }
  moxfs_api& the_api() { return api; }
  iopx_ptr the_root() { return root; }
  // Null before connect() and after drop_direct().
  glfs_t* the_fs() { return fs; }
  void set_direct_calls(bool on) { api.set_direct_calls(on); }

 private:
  moxfs_api api;
  iopx_ptr root;
  file_ptr afile;
  glfs_t* fs = nullptr;
  glfs_fd_t* dfd = nullptr;
  size_t file_bytes = 0;
  // The block size for which abufs and dbufs were made; 0 until the first call of buffers().
  size_t buf_block = 0;
  std::vector<buff_ptr> abufs;
  std::vector<aligned_buf> dbufs;
  std::mutex leak_lock;  // guards the leaked_* lists while scale threads run
  // What requests without a completion may still refer to; kept here instead of being freed at the
  // end of their case.
  std::vector<std::vector<direct_tag>> leaked_tags;
  std::vector<std::vector<buff_ptr>> leaked_api_bufs;
  std::vector<std::vector<aligned_buf>> leaked_bufs;
};

// ---- metadata: one interface, three ways ----

class meta_way {
 public:
  // Implementations answer true for success and nothing else, so that meta_run() times and counts
  // every way through the same code.
  virtual ~meta_way() = default;
  virtual bool mkdir(const std::string& dir) = 0;
  virtual bool rmdir(const std::string& dir) = 0;
  virtual bool create(const std::string& path) = 0;  // create and close
  virtual bool stat(const std::string& path) = 0;
  virtual bool setxattr(const std::string& path) = 0;
  virtual bool getxattr(const std::string& path) = 0;
  virtual bool unlink(const std::string& path) = 0;
  // Entries read (with "." and ".."), -1 on failure.
  virtual long readdir(const std::string& dir) = 0;
};

// Refers to the moxfs_api of a volume_sides, which must outlive it.
class api_meta : public meta_way {
 public:
  api_meta(moxfs_api& api, iopx_ptr root) : api(api), root(std::move(root)) {}
  bool mkdir(const std::string& d) override {
    // A directory left by an earlier run counts as made; the creates that follow can use it as it
    // is.
    std::error_code ec = api.mkdir(root, d.c_str(), 0755);
    return ec == moxfs::success || ec.value() == EEXIST;
  }
  bool rmdir(const std::string& d) override { return api.rmdir(root, d.c_str()) == moxfs::success; }
  bool create(const std::string& p) override {
    file_ptr f = api.creat(root, p.c_str(), O_RDWR, 0644);
    if (!f) return false;
    return api.close(f) == moxfs::success;
  }
  bool stat(const std::string& p) override {
    struct stat st;
    return api.stat(root, p.c_str(), &st) == moxfs::success;
  }
  bool setxattr(const std::string& p) override {
    // An iovec takes no const pointer, hence the cast. The length of 16 leaves out the closing NUL
    // of xattr_value.
    iovec v{const_cast<char*>(xattr_value), 16};
    return api.setxattr(root, p.c_str(), xattr_name, &v, 0) == moxfs::success;
  }
  bool getxattr(const std::string& p) override {
    char buf[64];
    iovec v{buf, sizeof buf};
    // Exactly the 16 bytes that setxattr() stored: an error fails the comparison, and so does a
    // value of any other length.
    return api.getxattr(root, p.c_str(), xattr_name, &v) == 16;
  }
  bool unlink(const std::string& p) override { return api.unlink(root, p.c_str()) == moxfs::success; }
  long readdir(const std::string& d) override {
    file_ptr dir = api.opendir(root, d.c_str());
    if (!dir) return -1;
    long n = 0;
    // A null from readdir means either the end or an error, and only errno tells them apart, so it
    // has to be 0 before the loop.
    errno = 0;
    while (api.readdir(dir)) ++n;
    // Noted before closedir, which may change errno. The directory is closed in either case, and
    // then an error of either kind gives -1.
    bool failed = errno != 0;
    if (api.closedir(dir) != moxfs::success || failed) return -1;
    return n;
  }

 private:
  moxfs_api& api;
  iopx_ptr root;
};

// Borrows the instance from volume_sides and never finalises it; it must not be made once
// drop_direct() has run.
class gfapi_meta : public meta_way {
 public:
  explicit gfapi_meta(glfs_t* fs) : fs(fs) {}
  // errno is looked at only when the call has failed, so a stale EEXIST can't matter.
  bool mkdir(const std::string& d) override { return glfs_mkdir(fs, d.c_str(), 0755) == 0 || errno == EEXIST; }
  bool rmdir(const std::string& d) override { return glfs_rmdir(fs, d.c_str()) == 0; }
  bool create(const std::string& p) override {
    glfs_fd_t* fd = glfs_creat(fs, p.c_str(), O_RDWR, 0644);
    return fd && glfs_close(fd) == 0;
  }
  bool stat(const std::string& p) override {
    struct stat st;
    return glfs_stat(fs, p.c_str(), &st) == 0;
  }
  bool setxattr(const std::string& p) override {
    return glfs_setxattr(fs, p.c_str(), xattr_name, xattr_value, 16, 0) == 0;
  }
  bool getxattr(const std::string& p) override {
    char buf[64];
    return glfs_getxattr(fs, p.c_str(), xattr_name, buf, sizeof buf) == 16;
  }
  bool unlink(const std::string& p) override { return glfs_unlink(fs, p.c_str()) == 0; }
  long readdir(const std::string& d) override {
    glfs_fd_t* dir = glfs_opendir(fs, d.c_str());
    if (!dir) return -1;
    long n = 0;
    // As in api_meta::readdir(), errno is what separates the end of the directory from an error.
    errno = 0;
    while (glfs_readdir(dir)) ++n;
    bool failed = errno != 0;
    if (glfs_closedir(dir) != 0 || failed) return -1;
    return n;
  }

 private:
  glfs_t* fs;
};

// POSIX calls on the FUSE mount; paths are volume paths below `mount`.
class fuse_meta : public meta_way {
 public:
  explicit fuse_meta(std::string mount) : mount(std::move(mount)) {}
  // at() is called once per operation here, as in the other methods, so building the path is part
  // of the time measured for this way.
  bool mkdir(const std::string& d) override { return ::mkdir(at(d), 0755) == 0 || errno == EEXIST; }
  bool rmdir(const std::string& d) override { return ::rmdir(at(d)) == 0; }
  bool create(const std::string& p) override {
    int fd = ::open(at(p), O_RDWR | O_CREAT, 0644);
    return fd >= 0 && ::close(fd) == 0;
  }
  bool stat(const std::string& p) override {
    struct stat st;
    return ::stat(at(p), &st) == 0;
  }
  bool setxattr(const std::string& p) override { return ::setxattr(at(p), xattr_name, xattr_value, 16, 0) == 0; }
  bool getxattr(const std::string& p) override {
    char buf[64];
    return ::getxattr(at(p), xattr_name, buf, sizeof buf) == 16;
  }
  bool unlink(const std::string& p) override { return ::unlink(at(p)) == 0; }
  long readdir(const std::string& d) override {
    DIR* dir = ::opendir(at(d));
    if (!dir) return -1;
    long n = 0;
    errno = 0;
    while (::readdir(dir)) ++n;
    bool failed = errno != 0;
    if (::closedir(dir) != 0 || failed) return -1;
    return n;
  }

 private:
  // Puts the mount point before a volume path: "/mnt/v" and "/moxfs_report/data" give
  // "/mnt/v/moxfs_report/data". The pointer goes into `full` and holds only until the next call,
  // so a system call with two paths can't take both from here, and one object serves one thread.
  const char* at(const std::string& p) {
    full = mount + p;
    return full.c_str();
  }
  std::string mount;
  std::string full;  // the last path built by at()
};

// One operation over files [first, last) of `files` (readdir: one pass over
// `dir`), added to `s`.
void meta_run(meta_way& w, const std::string& op, const std::string& dir, const std::vector<std::string>& files,
              size_t first, size_t last, sample& s) {
  // The CPU reading is taken outside the clock's interval at both ends, so its own cost doesn't
  // enter the operations' time.
  double cpu0 = process_cpu_seconds();
  clk::time_point t0 = clk::now();
  if (op == "readdir") {
    // A pass counts one operation for each entry, so the figure is entries per second: 10000 files
    // give 10002 with "." and "..". A failed pass adds a failure and no operations, but its time
    // still counts.
    long n = w.readdir(dir);
    if (n < 0)
      ++s.failures;
    else
      s.ops += static_cast<double>(n);
  } else {
    for (size_t i = first; i < last; ++i) {
      const std::string& p = files[i];
      // The last branch is unlink for every name not tested before it. An operation added to
      // meta_ops() needs its own branch here, or it would delete the files.
      bool ok = op == "create"     ? w.create(p)
                : op == "stat"     ? w.stat(p)
                : op == "setxattr" ? w.setxattr(p)
                : op == "getxattr" ? w.getxattr(p)
                                   : w.unlink(p);
      // A failed call counts as an operation too, since its time is in the total; `failures` says
      // how many there were.
      s.ops += 1;
      if (!ok) ++s.failures;
    }
  }
  s.seconds += usec_since(t0) / 1e6;
  s.cpu_seconds += process_cpu_seconds() - cpu0;
}

// ---- run ----

struct run_options {
  std::string work;
  std::string volume = "moxfstest";
  std::string mount;
  std::string fio = "fio";
  double seconds = 2;
  int rounds = 5;
  size_t file_mib = 256;
  long files = 10000;
  int meta_rounds = 1;
  std::string threads = "1,2,4,8,16";
  double scale_seconds = 1.5;
  int scale_depth = 1;
  std::string in_flight = "1,1000,10000";
  std::string sections = "data,meta,scale,memory";
  std::string only;  // comma-separated data cases; empty: all
  std::string ways;  // comma-separated ways of the data section; empty: all
  bool direct = false;  // the API with direct calls (moxfs_api::set_direct_calls)
  double rate = 0;     // operations a second of every API and libgfapi case (0: unlimited)
};

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> v;
  // boost::split would turn an empty string into a list with one empty item.
  if (s.empty()) return v;
  boost::split(v, s, boost::is_any_of(","));
  return v;
}

// Compares whole items, so "4k-randread-qd1" in the list doesn't also select "4k-randread-qd16".
bool listed(const std::string& list, const std::string& item) {
  for (const std::string& s : split_list(list))
    if (s == item) return true;
  return false;
}

// `f` must hold exactly one conversion, for a double; text beyond 63 characters is cut off.
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// The fio options of data case `c` for the fio way (`fuse` false) or the
// FUSE way.
std::vector<std::string> fio_args(const run_options& o, const data_case& c, bool fuse) {
  // These options make fio do what the in-process loops do: run for a set time instead of once
  // over the file, and pick random blocks without keeping track of those already used. The time is
  // given in whole milliseconds, so 1.5 s becomes "1500ms".
  std::vector<std::string> a = {
      "--name=" + std::string(c.name),
      "--rw=" + std::string(c.fio_rw),
      "--bs=" + std::to_string(c.block),
      "--size=" + std::to_string(o.file_mib) + "m",
      "--time_based=1",
      "--runtime=" + std::to_string(static_cast<long>(o.seconds * 1000)) + "ms",
      "--norandommap=1",
      "--randrepeat=1",
      "--iodepth=" + std::to_string(c.depth),
  };
  // Depth 1 takes a synchronous engine and a greater depth an asynchronous one, as data_case lays
  // down. Direct I/O keeps the kernel's page cache from answering for the volume.
  if (fuse) {
    a.push_back(std::string("--ioengine=") + (c.depth == 1 ? "psync" : "libaio"));
    a.push_back("--direct=1");
    a.push_back("--filename=" + o.mount + data_path);
  } else {
    a.push_back(std::string("--ioengine=") + (c.depth == 1 ? "gfapi" : "gfapi_async"));
    a.push_back("--volume=" + o.volume);
    a.push_back("--brick=localhost");
    // The gfapi engines open a path within the volume, so the mount point is left out here.
    a.push_back(std::string("--filename=") + data_path);
  }
  return a;
}

// A fio run whose measured part is over but whose process may still be tearing down, with what is
// needed to file its figures later. The job sits behind a pointer because fio_job can't be copied
// and this struct has to move into a vector.
struct pending_fio {
  std::unique_ptr<fio_job> job;
  std::string row, way;
  int round;
  bool write;
};

void finish_fio(pending_fio& p, results_writer& out) {
  figures f;
  // The 90 s leave room for the engine's teardown. finish() refuses a report with no operations or
  // no time, so the divisions below can't be by zero.
  if (p.job->finish(90, p.write ? "write" : "read", f)) {
    out.add(case_line{"data", p.row, p.way, p.round, f});
    say("  %-18s %-9s round %d: %10.0f ops/s %8.1f MiB/s (finished)", p.row.c_str(), p.way.c_str(), p.round,
        f.ops / f.seconds, f.bytes / f.seconds / (1 << 20));
  } else {
    out.add(error_line{"data", p.row, p.way, p.round, p.job->error()});
    say("  %-18s %-9s round %d: %s", p.row.c_str(), p.way.c_str(), p.round, p.job->error().c_str());
  }
}

void record(results_writer& out, const std::string& section, const std::string& row, const std::string& way,
            int round, sample& s) {
  // summarise() sorts the latencies for the p99, which is why `s` is not const.
  figures f = summarise(s);
  out.add(case_line{section, row, way, round, f});
  std::string failed = f.failures ? " FAILURES " + std::to_string(f.failures) : "";
  // The lower bounds keep the printed figures finite when a case did nothing, such as a failed
  // directory pass with 0 operations. They affect this line only: the results get the plain
  // figures.
  say("  %-18s %-9s round %d: %10.0f ops/s %8.1f MiB/s mean %8.1f us p99 %8.1f us cpu %6.1f us/op %5.2f cs/op%s",
      row.c_str(), way.c_str(), round, f.ops / std::max(f.seconds, 1e-9), f.bytes / std::max(f.seconds, 1e-9) / (1 << 20),
      f.mean_us, f.p99_us, f.cpu_seconds * 1e6 / std::max(f.ops, 1.0), f.switches / std::max(f.ops, 1.0),
      failed.c_str());
}

void run_data(const run_options& o, volume_sides& v, results_writer& out) {
  std::vector<std::string> ways;
  // Without a mount point the FUSE way is dropped even when it was asked for. An empty list of
  // ways stands for all of them.
  for (const char* w : {way_api, way_gfapi, way_fio, way_fuse})
    if ((o.ways.empty() || listed(o.ways, w)) && (w != std::string(way_fuse) || !o.mount.empty())) ways.push_back(w);
  std::vector<pending_fio> finishing;
  // Offsets carry on from round to round, per case and way.
  std::map<std::string, std::unique_ptr<offsets>> offs;
  int index = 0;
  for (int r = 0; r < o.rounds; ++r) {
    say("data path, round %d of %d", r + 1, o.rounds);
    for (const data_case& c : data_cases()) {
      if (!o.only.empty() && !listed(o.only, c.name)) continue;
      // `index` runs on through all rounds, and adding `r` keeps a case from getting the same
      // order each time: with eight cases and four ways, index alone is 0, 8, 16 for the first
      // case, always the same rotation. With `r` it is 0, 9, 18, and 9 gives the order 0, 3, 2, 1.
      for (size_t wi : way_order(ways.size(), static_cast<size_t>(r + index))) {
        const std::string& way = ways[wi];
        // The brick's write-back of the case before (up to a few hundred MB
        // of dirty pages after the write cases) lands outside the
        // measurement instead of on whichever way comes next.
        ::sync();
        if (way == way_api || way == way_gfapi) {
          std::unique_ptr<offsets>& off = offs[std::string(c.name) + way];
          // Made at the first round and kept, so a sequential case goes on where the round before
          // stopped. The two ways have different seeds and so don't read the same random blocks
          // one after the other.
          if (!off) off.reset(new offsets(c.block, c.random, v.data_bytes(), way == way_api ? 11 : 12));
          sample s = way == way_api ? v.api_data(c, o.seconds, *off, o.rate) : v.direct_data(c, o.seconds, *off, o.rate);
          record(out, "data", c.name, way, r, s);
          continue;
        }
        pending_fio p;
        std::string stem = o.work + "/fio/" + c.name + "-" + way + "-r" + std::to_string(r);
        p.job.reset(new fio_job(o.fio, fio_args(o, c, way == way_fuse), stem));
        p.row = c.name;
        p.way = way;
        p.round = r;
        p.write = c.write;
        // A job that can't start costs one figure: the error goes into the results and the next
        // way runs.
        if (!p.job->start()) {
          out.add(error_line{"data", c.name, way, r, p.job->error()});
          say("  %s %s: %s", c.name, way.c_str(), p.job->error().c_str());
          continue;
        }
        // The extra 60 s are for the engine's start, which comes before its timed part. A late job
        // is not given up: it joins the others, and finish_fio() settles what became of it.
        if (!p.job->wait_measured(o.seconds + 60)) say("  %s %s: fio is late; going on", c.name, way.c_str());
        finishing.push_back(std::move(p));
      }
      ++index;
    }
  }
  // Reports are read after the last round, so that waiting for teardowns doesn't hold up the
  // cases. The fio lines therefore come after the in-process ones in the results.
  for (pending_fio& p : finishing) finish_fio(p, out);
}

void run_meta(const run_options& o, volume_sides& v, results_writer& out) {
  // `impl` and `ways` run in parallel: the same index gives a way's code and its name, and both
  // must grow together.
  std::vector<std::unique_ptr<meta_way>> impl;
  std::vector<std::string> ways;
  auto wanted = [&](const char* w) { return o.ways.empty() || listed(o.ways, w); };
  if (wanted(way_api)) {
    impl.emplace_back(new api_meta(v.the_api(), v.the_root()));
    ways.push_back(way_api);
  }
  // the_fs() is null once the direct instance has been dropped, which run() does only when this
  // way is not wanted.
  if (wanted(way_gfapi)) {
    impl.emplace_back(new gfapi_meta(v.the_fs()));
    ways.push_back(way_gfapi);
  }
  if (!o.mount.empty() && wanted(way_fuse)) {
    impl.emplace_back(new fuse_meta(o.mount));
    ways.push_back(way_fuse);
  }
  if (ways.empty()) return;
  for (int r = 0; r < o.meta_rounds; ++r) {
    say("metadata, round %d of %d, %ld files per way", r + 1, o.meta_rounds, o.files);
    std::vector<std::string> dirs;
    // Each way has its own directory and files, so no way finds entries that another one has
    // already created or removed.
    std::vector<std::vector<std::string>> files(ways.size());
    for (size_t w = 0; w < ways.size(); ++w) {
      dirs.push_back(std::string(report_dir) + "/meta-" + ways[w]);
      if (!impl[w]->mkdir(dirs[w])) say("  cannot make %s", dirs[w].c_str());
      for (long i = 0; i < o.files; ++i) files[w].push_back(dirs[w] + "/f" + std::to_string(i));
    }
    // The ways take turns in slices of the files (readdir: whole passes),
    // the order rotating from slice to slice, so that drift of the volume
    // (its write-back after the creates, say) hits every way alike.
    const size_t slices = std::min<size_t>(20, static_cast<size_t>(std::max(1L, o.files)));
    const size_t readdir_passes = 5;
    // Counts turns across all operations and starts one further in each round, so an operation
    // doesn't begin with the same order as the one before merely because its own turns start at 0.
    size_t k = static_cast<size_t>(r);
    for (const std::string& op : meta_ops()) {
      std::vector<sample> per(ways.size());
      size_t turns = op == "readdir" ? readdir_passes : slices;
      for (size_t t = 0; t < turns; ++t, ++k) {
        // Whole-number bounds that cover every file once, even when the division leaves a
        // remainder: 30 files in 20 turns give [0, 1), [1, 3), [3, 4) and so on up to 30. For
        // readdir meta_run() ignores them.
        size_t first = files[0].size() * t / turns, last = files[0].size() * (t + 1) / turns;
        for (size_t w : way_order(ways.size(), k)) meta_run(*impl[w], op, dirs[w], files[w], first, last, per[w]);
      }
      for (size_t w = 0; w < ways.size(); ++w) record(out, "meta", op, ways[w], r, per[w]);
    }
    // unlink is the last operation, so the directories should be empty by now. A failure is let
    // pass, since mkdir() accepts a directory that exists.
    for (size_t w = 0; w < ways.size(); ++w) impl[w]->rmdir(dirs[w]);
  }
}

void run_scale(const run_options& o, volume_sides& v, results_writer& out) {
  std::vector<std::string> threads = split_list(o.threads);
  for (int r = 0; r < o.rounds; ++r) {
    say("scaling, round %d of %d", r + 1, o.rounds);
    size_t k = 0;
    for (const std::string& t : threads) {
      // atoi gives 0 for text that is not a number, and such items are skipped like counts below
      // 1.
      int n = std::atoi(t.c_str());
      if (n <= 0) continue;
      for (size_t w : way_order(2, static_cast<size_t>(r) + k)) {
        // Index 0 stands for the API and 1 for libgfapi, here and in the two lines that follow.
        if (!o.ways.empty() && !listed(o.ways, w == 0 ? way_api : way_gfapi)) continue;
        sample s = v.scale(w == 0, n, o.scale_depth, o.scale_seconds, o.rate);
        s.lat.clear();  // mean and p99 of the threads' operations
        record(out, "scale", t, w == 0 ? way_api : way_gfapi, r, s);
      }
      ++k;
    }
  }
}

std::string self_exe() {
  char buf[4096];
  // readlink doesn't end the text with a NUL, so one byte is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "report_bench";
  buf[n] = 0;
  return buf;
}

void run_memory(const run_options& o, results_writer& out) {
  namespace bp = boost::process;
  say("memory");
  std::string exe = self_exe();
  for (const std::string& n : split_list(o.in_flight)) {
    // Each figure comes from a fresh process: memory that an earlier case had taken and the
    // allocator kept would otherwise hide what the requests need.
    for (const char* way : {way_api, way_gfapi}) {
      bp::ipstream text;
      std::string line;
      try {
        bp::child c(bp::exe = exe,
                    bp::args = std::vector<std::string>{"memory", "--work", o.work, "--volume", o.volume, "--way", way,
                                                        "--count", n},
                    bp::std_out > text, bp::std_in < bp::null);
        // Read before waiting, so that the child can't block on a full pipe while this side waits
        // for it to end.
        std::getline(text, line);
        c.wait();
      } catch (const std::exception& e) {
        line.clear();
        say("  cannot run the memory probe: %s", e.what());
      }
      memory_line m;
      m.count = std::atol(n.c_str());
      m.way = way;
      long idle = 0, peak = 0, done = 0;
      // The probe prints three numbers on success and a line starting with "error" otherwise. That
      // line, or an empty one when the child could not run, fails the scan and goes into the
      // results as an error.
      if (std::sscanf(line.c_str(), "%ld %ld %ld", &idle, &peak, &done) == 3) {
        m.idle_kib = static_cast<double>(idle);
        m.peak_kib = static_cast<double>(peak);
        m.completed = done;
        out.add(m);
        say("  %6s in flight %-9s idle %ld KiB, in flight %ld KiB, %ld completed", n.c_str(), way, idle, peak, done);
      } else {
        out.add(error_line{"memory", n, way, 0, "the probe gave no figures: '" + line + "'"});
      }
    }
  }
}

// Prepares the work directory and the volume, then runs the wanted sections. Bad options give 2
// and a failed setup 1; after a full run the process ends in here. `o` is a copy because the path
// found for fio replaces its name.
int run(run_options o) {
  // A bare name is looked up in PATH here, since the child is later started by its path. A name
  // with a slash is taken as it is.
  if (o.fio.find('/') == std::string::npos) {
    boost::filesystem::path found = boost::process::search_path(o.fio);
    if (found.empty()) {
      say("report_bench: %s not found", o.fio.c_str());
      return 2;
    }
    o.fio = found.string();
  }
  // The same rule that fio_job::start() applies, checked before anything is measured. It also
  // keeps the work path free of spaces and line breaks.
  if (!fio_job::plain_path(o.work)) {
    say("report_bench: the work directory must be a plain path (letters, digits, _ - . /)");
    return 2;
  }
  ::mkdir(o.work.c_str(), 0755);
  ::mkdir((o.work + "/fio").c_str(), 0755);
  use_log_dir(o.work);
  // Opened after the directories are made. The mkdir results above are not checked, as the
  // directory may exist; one that is missing or can't be written shows here.
  results_writer out(o.work + "/results.tsv");
  if (!out.ok()) {
    say("report_bench: cannot write %s/results.tsv", o.work.c_str());
    return 1;
  }
  // The settings go in ahead of any figure, so they are on record even when the setup below fails.
  out.param("volume", o.volume);
  out.param("seconds", fmt("%g", o.seconds));
  out.param("rounds", std::to_string(o.rounds));
  out.param("file_mib", std::to_string(o.file_mib));
  out.param("files", std::to_string(o.files));
  out.param("meta_rounds", std::to_string(o.meta_rounds));
  out.param("threads", o.threads);
  out.param("scale_seconds", fmt("%g", o.scale_seconds));
  out.param("scale_depth", std::to_string(o.scale_depth));
  out.param("rate", fmt("%g", o.rate));
  out.param("in_flight", o.in_flight);
  out.param("fuse", o.mount.empty() ? "no" : "yes");

  volume_sides v;
  std::string why;
  v.set_direct_calls(o.direct);
  // The order matters: prepare_data() uses the connections made by connect(). The `why` printed
  // comes from whichever failed first.
  if (!v.connect(o.volume, o.work, why) || !v.prepare_data(o.file_mib, why)) {
    say("report_bench: %s", why.c_str());
    return 1;
  }
  // Possible only at this point: prepare_data() writes the file through the direct instance, and
  // none of the sections needs it when the libgfapi way is left out.
  if (!o.ways.empty() && !listed(o.ways, way_gfapi)) {
    say("no libgfapi way: finalising its volume instance, the API's is the only one in this process");
    v.drop_direct();
  }
  // Sections run in this order however the list was written. The memory probes come last and open
  // the data file made above.
  if (listed(o.sections, "data")) run_data(o, v, out);
  if (listed(o.sections, "meta")) run_meta(o, v, out);
  if (listed(o.sections, "scale")) run_scale(o, v, out);
  if (listed(o.sections, "memory")) run_memory(o, out);
  HostLog::flush();
  // Finalising the two volume instances takes ~10 s of waiting inside the
  // client library and measures nothing; the daemon and the brick take a
  // client that goes away in their stride.
  std::fflush(nullptr);
  // _Exit runs no destructors and flushes no C streams, hence the two flushes before it.
  std::_Exit(0);
}

// ---- memory probe ----

// Completions wait here until the probe has taken its figure, so that every
// request stays in flight meanwhile.
std::mutex gate_lock;
std::condition_variable gate_cv;
bool gate_open = false;  // guarded by gate_lock
// Atomic because the probe reads it in its waiting loop without holding gate_lock.
std::atomic<long> probe_completed{0};

// Holds the thread that delivers a completion until the gate opens. The count goes up only
// afterwards, so it tells how many requests got through and not how many arrived.
void gate_pass() {
  std::unique_lock<std::mutex> hold(gate_lock);
  gate_cv.wait(hold, [] { return gate_open; });
  probe_completed.fetch_add(1);
}

void probe_api_done(aio_ptr) { gate_pass(); }
void probe_direct_done(glfs_fd_t*, ssize_t, struct glfs_stat*, struct glfs_stat*, void*) { gate_pass(); }

// Measures one way and prints "idle peak completed" on stdout for run_memory(). The steps are:
// connect, warm up, take the idle figure, issue `count` reads with the gate shut, follow the
// memory up to its peak, then open the gate and count the completions.
int memory_probe(const std::string& work, const std::string& volume, const std::string& way, long count) {
  use_log_dir(work);
  volume_sides v;
  std::string why;
  moxfs_api& api = v.the_api();
  if (!v.connect(volume, work, why)) {
    std::printf("error %s\n", why.c_str());
    return 1;
  }
  // The data file exists (the run made it); open it on both sides.
  glfs_fd_t* dfd = glfs_open(v.the_fs(), data_path, O_RDONLY);
  file_ptr afile = api.open(v.the_root(), data_path, O_RDONLY);
  if (!dfd || !afile) {
    std::printf("error cannot open %s\n", data_path);
    return 1;
  }
  bool through_api = way == way_api;
  // One buffer shared by every read: the figure is the requests' own
  // memory, not their data's.
  buff_ptr abuf = api.alloc_io_buffer(4096);
  aligned_buf dbuf = aligned(4096);
  // A first read and a pause, so that lazily made state is in the idle figure.
  api.read(afile, abuf, 4096, 0, 0);
  // Both sides are warmed up whichever one is measured, so the idle figure has the same basis for
  // either way.
  glfs_pread(dfd, dbuf.get(), 4096, 0, 0, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long idle = rss_kib();

  struct stat st;
  // At least one whole block is needed, or the modulo below would divide by zero.
  if (glfs_fstat(dfd, &st) != 0 || st.st_size < 4096) {
    std::printf("error the data file is empty\n");
    return 1;
  }
  std::mt19937_64 gen(5);
  long blocks = static_cast<long>(st.st_size / 4096);
  long issued = 0;
  for (long i = 0; i < count; ++i) {
    // A random block turned into a byte offset: a file of 256 MiB has 65536 blocks, so the offsets
    // run from 0 to 65535 * 4096.
    long off = static_cast<long>(gen() % static_cast<unsigned long>(blocks)) * 4096;
    bool ok;
    if (through_api) {
      // A plain result is enough, since the completions are only counted and need no slot or
      // queue.
      aio_ptr r = boost::make_shared<moxfs::moxfs_aio_result>(nullptr);
      r->callback = probe_api_done;
      ok = api.read(afile, abuf, 4096, off, 0, r) == 0;
    } else {
      ok = glfs_pread_async(dfd, dbuf.get(), 4096, off, 0, probe_direct_done, nullptr) == 0;
    }
    // Only requests that were accepted get a completion, so the wait at the end must go by this
    // number and not by `count`.
    if (ok) ++issued;
  }
  // Posted requests reach the client library on the API's workers: sample
  // until the figure stops growing.
  long peak = rss_kib();
  // Ends after three samples in a row without growth, or after 50 samples, about 5 s. Any growth
  // starts the count of still samples again.
  for (int i = 0, still = 0; i < 50 && still < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = rss_kib();
    if (now > peak) {
      peak = now;
      still = 0;
    } else {
      ++still;
    }
  }
  {
    // Changed under the lock, so that a completion can't test the flag, miss the notification and
    // then sleep for good. notify_all is needed because several threads may be waiting.
    std::lock_guard<std::mutex> hold(gate_lock);
    gate_open = true;
  }
  gate_cv.notify_all();
  // After 60 s the figures are printed all the same; a completed count below the request count
  // then shows what is missing.
  clk::time_point end = deadline(60);
  while (probe_completed.load() < issued && clk::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // run_memory() scans these three numbers in this order. The flush is needed because _Exit would
  // drop the buffered line.
  std::printf("%ld %ld %ld\n", idle, peak, probe_completed.load());
  std::fflush(stdout);
  HostLog::flush();
  std::_Exit(0);
}

}  // namespace
}  // namespace moxfs_report

int main(int argc, char** argv) {
  using namespace moxfs_report;
  CLI::App app{"performance report of the moxfs API against libgfapi, fio and the FUSE mount"};
  // Exactly one subcommand must be given, so one of the parsed() tests at the end holds.
  app.require_subcommand(1);

  // The options write straight into these variables, and one that is not given leaves the initial
  // value as its default.
  run_options o;
  CLI::App* run_cmd = app.add_subcommand("run", "measure, appending to WORK/results.tsv");
  run_cmd->add_option("--work", o.work, "work directory (results, fio reports, logs)")->required();
  run_cmd->add_option("--volume", o.volume, "volume name");
  run_cmd->add_option("--mount", o.mount, "FUSE mount point of the volume (none: no FUSE ways)");
  run_cmd->add_option("--fio", o.fio, "fio program");
  run_cmd->add_option("--seconds", o.seconds, "seconds per data case, way and round");
  run_cmd->add_option("--rounds", o.rounds, "interleaved rounds of the data and scaling cases");
  run_cmd->add_option("--file-mib", o.file_mib, "size of the data file");
  run_cmd->add_option("--files", o.files, "files per metadata way");
  run_cmd->add_option("--meta-rounds", o.meta_rounds, "rounds of the metadata cases");
  run_cmd->add_option("--threads", o.threads, "host thread counts of the scaling cases");
  run_cmd->add_option("--scale-seconds", o.scale_seconds, "seconds per scaling case, way and round");
  run_cmd->add_option("--scale-depth", o.scale_depth, "reads in flight per host thread");
  run_cmd->add_option("--in-flight", o.in_flight, "request counts of the memory cases");
  run_cmd->add_option("--sections", o.sections, "sections to run: data,meta,scale,memory");
  run_cmd->add_option("--only", o.only, "data cases to run (names as in the results), all by default");
  run_cmd->add_option("--ways", o.ways, "ways to run (api,libgfapi,fio-gfapi,fuse), all by default");
  run_cmd->add_option("--rate", o.rate,
                     "hold the API's and libgfapi's data and scaling cases to this many operations a second, "
                     "so that their CPU per operation compares at equal work (0: as fast as they go)");
  run_cmd->add_flag("--direct", o.direct, "run the API with direct calls (calls at the client library's cost)");

  std::string work, machine, notes, chart = "chart.png";
  CLI::App* sum_cmd = app.add_subcommand("summarise", "write WORK/report.md and the chart data");
  sum_cmd->add_option("--work", work, "work directory of a run")->required();
  sum_cmd->add_option("--machine", machine, "file of 'name: value' lines describing the machine");
  sum_cmd->add_option("--notes", notes, "Markdown file placed after the goals (findings of the profiling)");
  sum_cmd->add_option("--chart", chart, "file name of the chart the report shows");

  // Separate from the fields of `o`: the probe gets its settings through the command line that
  // run_memory() builds, so the option names here must match the ones used there.
  std::string way, volume = "moxfstest";
  long count = 1;
  CLI::App* mem_cmd = app.add_subcommand("memory", "resident memory with requests in flight (internal)");
  mem_cmd->add_option("--work", work)->required();
  mem_cmd->add_option("--volume", volume);
  mem_cmd->add_option("--way", way)->required();
  mem_cmd->add_option("--count", count)->required();

  // Returns from main by itself on a wrong command line or a request for help.
  CLI11_PARSE(app, argc, argv);
  if (run_cmd->parsed()) return run(o);
  if (sum_cmd->parsed()) return write_report(work, machine, notes, chart);
  if (mem_cmd->parsed()) return memory_probe(work, volume, way, count);
  return 2;
}
