// Listing and walking a volume: the library's batched listing and walk
// against libgfapi called directly. Prints figures; asserts nothing.
//
//   scan_bench make VOLUME DIR FILES [DIRS]   a tree: FILES files in DIRS
//                                             directories of DIR (DIRS 0:
//                                             all in DIR itself)
//   scan_bench list VOLUME DIR [ROUNDS]       one directory, interleaved
//                                             rounds: glfs_readdirplus_r in a
//                                             loop, the API's batched listing
//                                             with attributes, the API's
//                                             readdir + stat per entry
//   scan_bench walk VOLUME DIR [ROUNDS] [JOBS]  a tree, interleaved rounds:
//                                             JOBS threads walking with
//                                             glfs_readdirplus_r (the
//                                             reference), the library's walk
//   scan_bench ref VOLUME DIR [JOBS]          the reference walk once
//                                             (seconds and entries)
//
// Every figure is wall time and the process's CPU time (getrusage), per
// entry. Ratios are the API's rate over libgfapi's.
#include <fcntl.h>
#include <glusterfs/api/glfs.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moxfs_api.h"
#include "moxfs_walk.h"

namespace {

// One timed run: measure fills it, while print and the median ratios in main read it. Both times
// are in seconds, and entries is the divisor for the per-entry figures.
struct sample {
  double wall = 0;
  double cpu = 0;
  unsigned long entries = 0;
};

// Adds user and system time for the whole process, so worker threads and client-library threads
// count too, and a run can use more CPU than wall time. For example, 1 s + 600000 us user and 0 s
// + 700000 us system give 2.3.
double cpu_now() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs f once; its return value becomes the entry count. The CPU readings enclose the wall-clock
// readings, so the getrusage calls stay outside the wall time.
template <typename F>
sample measure(F f) {
  sample s;
  double c0 = cpu_now();
  auto t0 = std::chrono::steady_clock::now();
  s.entries = f();
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.cpu = cpu_now() - c0;
  return s;
}

glfs_t* connect(const std::string& volume) {
  glfs_t* fs = glfs_new(volume.c_str());
  // With the unix transport the host argument is a socket path and the port is not used.
  glfs_set_volfile_server(fs, "unix", "/var/run/glusterd.socket", 0);
  glfs_set_logging(fs, "/dev/null", 0);
  if (!fs || glfs_init(fs) != 0) {
    std::fprintf(stderr, "scan_bench: cannot connect to %s\n", volume.c_str());
    std::exit(1);
  }
  return fs;
}

// ---- libgfapi directly ----

unsigned long gfapi_list(glfs_t* fs, const std::string& dir) {
  glfs_fd_t* d = glfs_opendir(fs, dir.c_str());
  if (!d) return 0;
  // Every returned entry counts here, with no filter for "." and "..", unlike gfapi_walk.
  unsigned long n = 0;
  struct stat st;
  // The end of the directory is a return of 0 with res null, and an error is a non-zero return, so
  // the loop has to test both.
  struct dirent ent, *res = nullptr;
  while (glfs_readdirplus_r(d, &st, &ent, &res) == 0 && res) ++n;
  glfs_closedir(d);
  return n;
}

// The reference walk: `jobs` threads, each taking a directory from a shared
// list and reading it with glfs_readdirplus_r; subdirectories (by their
// attributes: links never followed) go back on the list.
unsigned long gfapi_walk(glfs_t* fs, const std::string& top, unsigned jobs) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> todo{top};
  unsigned busy = 0;
  std::atomic<unsigned long> entries{0};
  auto worker = [&] {
    for (;;) {
      std::string dir;
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return !todo.empty() || busy == 0; });
        // The wait ended with nothing to do, so busy is 0 and no more work can appear.
        if (todo.empty()) {
          cv.notify_all();
          return;
        }
        dir = std::move(todo.back());
        todo.pop_back();
        // Raised under the same lock as the pop. Otherwise another worker could see an empty list
        // with busy at 0 and leave too early.
        ++busy;
      }
      glfs_fd_t* d = glfs_opendir(fs, dir.c_str());
      if (d) {
        struct stat st;
        struct dirent ent, *res = nullptr;
        // Counted locally and added to the shared atomic once per directory, not once per entry.
        unsigned long n = 0;
        while (glfs_readdirplus_r(d, &st, &ent, &res) == 0 && res) {
          // Queuing "." would read the same directory again without end, and ".." would climb out
          // of the tree.
          if (!std::strcmp(ent.d_name, ".") || !std::strcmp(ent.d_name, "..")) continue;
          ++n;
          if (S_ISDIR(st.st_mode)) {
            std::lock_guard<std::mutex> l(m);
            todo.push_back(dir + "/" + ent.d_name);
            cv.notify_one();
          }
        }
        glfs_closedir(d);
        entries += n;
      }
      {
        std::lock_guard<std::mutex> l(m);
        // Lowered only after all subdirectories are queued, and also when the open failed; a
        // missed decrement would leave the other workers waiting forever.
        --busy;
      }
      // Wakes all waiters, since after the last directory each of them must see busy at 0 and
      // return.
      cv.notify_all();
    }
  };
  std::vector<std::thread> t;
  for (unsigned i = 0; i < jobs; ++i) t.emplace_back(worker);
  // The workers use this function's locals by reference, so they must finish before it returns.
  for (auto& x : t) x.join();
  return entries + 1;  // the top too, as the library's walk counts it
}

// ---- the library ----

struct lib {
  // Declared before root, so root is released first on destruction.
  moxfs::moxfs_api api;
  moxfs::moxfs_api::iopx_ptr root;
  explicit lib(const std::string& volume) {
    moxfs::iopx_tree_cfg cfg;
    cfg.tree_type = "glusterfs";
    cfg.volume_name = volume;
    root = api.init(cfg);
    if (!root) {
      std::fprintf(stderr, "scan_bench: no tree for %s\n", volume.c_str());
      std::exit(1);
    }
  }
};

unsigned long api_batched(lib& l, const std::string& dir) {
  auto d = l.api.opendir(l.root, dir.c_str());
  if (!d) return 0;
  std::vector<moxfs::moxfs_direntplus> batch(512);
  unsigned long n = 0;
  // Zero and negative results both end the loop, so a negative value never reaches the unsigned
  // cast.
  long got;
  while ((got = l.api.readdir_batch(d, batch.data(), batch.size(), true)) > 0) n += static_cast<unsigned long>(got);
  l.api.closedir(d);
  return n;
}

// Reads all names and closes the directory before the first stat. Only successful stats count, so
// an entry removed in between is left out.
unsigned long api_readdir_stat(lib& l, const std::string& dir) {
  auto d = l.api.opendir(l.root, dir.c_str());
  if (!d) return 0;
  unsigned long n = 0;
  std::vector<std::string> names;
  while (dirent* e = l.api.readdir(d)) names.emplace_back(e->d_name);
  l.api.closedir(d);
  for (const std::string& name : names) {
    struct stat st;
    if (!l.api.stat(l.root, (dir + "/" + name).c_str(), &st)) ++n;
  }
  return n;
}

// The callback always continues, so nothing is pruned; errors go to stderr and the walk's own
// counter supplies the result.
unsigned long api_walk(lib& l, const std::string& top, unsigned jobs) {
  moxfs::walk_options o;
  o.jobs = jobs;
  moxfs::walk_counts c;
  moxfs::walk(
      l.api, l.root, top, o, [](const moxfs::walk_entry&) { return moxfs::walk_action::CONTINUE; },
      [](const std::string& p, std::error_code ec) { std::fprintf(stderr, "%s: %s\n", p.c_str(), ec.message().c_str()); },
      &c);
  return c.entries;
}

void print(const char* what, const sample& s) {
  std::printf("  %-28s %9.3f s %9lu entries %10.0f entries/s %8.2f us CPU/entry\n", what, s.wall, s.entries,
              s.entries / s.wall, s.entries ? s.cpu * 1e6 / static_cast<double>(s.entries) : 0.0);
}

// Sorts its own copy. An even count yields the upper middle value: {1, 2, 3, 4} gives 3. No rounds
// gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int make(const std::string& volume, const std::string& dir, unsigned long files, unsigned long dirs) {
  glfs_t* fs = connect(volume);
  glfs_mkdir(fs, dir.c_str(), 0755);
  // Rounded up so the directories can hold every file: 10 files in 4 directories gives 3 each,
  // filled as 3, 3, 3, 1.
  const unsigned long per = dirs ? (files + dirs - 1) / dirs : files;
  unsigned long made = 0;
  // With dirs at 0 the loop still runs once, with dir itself as the target.
  for (unsigned long d = 0; d < std::max(1ul, dirs) && made < files; ++d) {
    std::string sub = dirs ? dir + "/d" + std::to_string(d) : dir;
    if (dirs) glfs_mkdir(fs, sub.c_str(), 0755);
    for (unsigned long f = 0; f < per && made < files; ++f, ++made) {
      glfs_fd_t* h = glfs_creat(fs, (sub + "/f" + std::to_string(f)).c_str(), O_WRONLY, 0644);
      if (h) glfs_close(h);
    }
  }
  std::printf("made %lu files in %lu directories under %s\n", made, dirs, dir.c_str());
  glfs_fini(fs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: scan_bench make|list|walk|ref VOLUME DIR [...]\n");
    return 2;
  }
  const std::string mode = argv[1], volume = argv[2], dir = argv[3];
  if (mode == "make") return make(volume, dir, argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 10000,
                                  argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0);
  glfs_t* fs = connect(volume);
  // Returns before the library's tree is built, so the process CPU time covers libgfapi alone.
  if (mode == "ref") {
    const unsigned jobs = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 16;
    print("libgfapi walk", measure([&] { return gfapi_walk(fs, dir, jobs); }));
    return 0;
  }
  lib l(volume);
  // The fourth argument is the round count here, but the job count in ref mode.
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (mode == "list") {
    std::vector<double> r_batch, r_rdstat, c_batch;
    for (int i = 0; i < rounds; ++i) {
      std::printf("round %d\n", i + 1);
      sample g = measure([&] { return gfapi_list(fs, dir); });
      sample b = measure([&] { return api_batched(l, dir); });
      sample s = measure([&] { return api_readdir_stat(l, dir); });
      print("glfs_readdirplus_r loop", g);
      print("API readdir_batch (stat)", b);
      print("API readdir + stat", s);
      // A rate ratio, above 1 when batching is faster: 200000 against 100000 entries/s gives 2.00.
      r_batch.push_back((b.entries / b.wall) / (g.entries / g.wall));
      r_rdstat.push_back((b.entries / b.wall) / (s.entries / s.wall));
      // A cost ratio, so here a value below 1 favours the batched listing.
      c_batch.push_back((b.cpu / b.entries) / (g.cpu / g.entries));
    }
    std::printf("median: batched / glfs_readdirplus_r %.2f (CPU per entry %.2fx); batched / readdir+stat %.2f\n",
                median(r_batch), median(c_batch), median(r_rdstat));
  } else if (mode == "walk") {
    const unsigned jobs = argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 16;
    std::vector<double> r;
    for (int i = 0; i < rounds; ++i) {
      std::printf("round %d\n", i + 1);
      sample g = measure([&] { return gfapi_walk(fs, dir, jobs); });
      sample w = measure([&] { return api_walk(l, dir, jobs); });
      print("libgfapi walk", g);
      print("library walk", w);
      // Wall times are inverted to act as a rate ratio: 4 s against 2 s gives 2.00. This matches
      // the entries/s ratio only when both walks count the same entries.
      r.push_back(g.wall / w.wall);
    }
    std::printf("median: library walk / libgfapi walk %.2f\n", median(r));
  }
  return 0;
}
