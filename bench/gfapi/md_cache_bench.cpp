// What md-cache-timeout 0 (the GlusterFS node's setting for its own volume
// instance, gfapi/gfapi_iopx.h) costs the metadata and scan calls, on a
// volume with GlusterFS's default client options (stat-prefetch on): the
// client library called directly through two volume instances of the same
// volume, one as the volume sets it (md-cache on, timeout 1 s) and one with
// the node's setting. The shared test volume turns stat-prefetch off, so
// both instances look alike there.
//
//   md_cache_bench --volume=NAME [Google Benchmark flags]
//
// Rows (argument 0: the volume's own md-cache; 1: md-cache-timeout 0):
//   stat            glfs_stat of one unchanged file, again and again
//   fstat           glfs_fstat of one open, unchanged file
//   scan            opendir, readdirplus_r over 1000 files, closedir
//   scan_then_stat  the scan, then glfs_stat of every name it listed
// Figures are printed, nothing is asserted. Logs go under /tmp.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gfapi_fops.h"
#include "gfapi_iopx.h"

namespace {

std::string volume = "moxfstest";
const std::string dir = "/md_cache_bench";
constexpr int files = 1000;

moxfs::gfapi_fops::gfapi_fops* lib = nullptr;  // main thread only, like everything here
moxfs::gfapi_fops::gfapi_fops_table* f = nullptr;
glfs* instance[2] = {nullptr, nullptr};  // [0] volume's md-cache, [1] md-cache-timeout 0
glfs_fd* open_file[2] = {nullptr, nullptr};

std::string name(int i) { return dir + "/f" + std::to_string(i); }

glfs* connect(bool timeout_zero, const char* log) {
  glfs* fs = f->glfs_new(volume.c_str());
  if (!fs || f->glfs_set_volfile_server(fs, "unix", "/var/run/glusterd.socket", 0) ||
      f->glfs_set_logging(fs, log, 7) ||
      (timeout_zero && f->glfs_set_xlator_option(fs, "*-md-cache", "md-cache-timeout", "0")) ||
      f->glfs_init(fs)) {
    std::fprintf(stderr, "md_cache_bench: cannot connect to volume %s\n", volume.c_str());
    std::exit(1);
  }
  return fs;
}

void setup() {
  lib = new moxfs::gfapi_fops::gfapi_fops(moxfs::gfapi_iopx::gfapilib);
  f = lib->get_fops();
  char tmp[] = "/tmp/md-cache-bench-XXXXXX";
  if (!::mkdtemp(tmp)) std::exit(1);
  instance[0] = connect(false, (std::string(tmp) + "/default.log").c_str());
  instance[1] = connect(true, (std::string(tmp) + "/zero.log").c_str());
  f->glfs_mkdir(instance[0], dir.c_str(), 0755);  // EEXIST from an earlier run is fine
  for (int i = 0; i < files; ++i) {
    glfs_fd* fd = f->glfs_creat(instance[0], name(i).c_str(), O_WRONLY, 0644);
    if (!fd) {
      std::fprintf(stderr, "md_cache_bench: cannot create %s\n", name(i).c_str());
      std::exit(1);
    }
    f->glfs_close(fd);
  }
  for (int k = 0; k < 2; ++k) open_file[k] = f->glfs_open(instance[k], name(0).c_str(), O_RDONLY);
}

void BM_stat(benchmark::State& state) {
  glfs* fs = instance[state.range(0)];
  struct stat st;
  const std::string p = name(0);
  for (auto _ : state)
    if (f->glfs_stat(fs, p.c_str(), &st) != 0) state.SkipWithError("glfs_stat failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_fstat(benchmark::State& state) {
  glfs_fd* fd = open_file[state.range(0)];
  struct stat st;
  for (auto _ : state)
    if (f->glfs_fstat(fd, &st) != 0) state.SkipWithError("glfs_fstat failed");
  state.SetItemsProcessed(state.iterations());
}

// One listing with attributes; the names when `names` is not null.
long scan(glfs* fs, std::vector<std::string>* names) {
  glfs_fd* d = f->glfs_opendir(fs, dir.c_str());
  if (!d) return -1;
  long n = 0;
  struct stat st;
  struct dirent entry, *res = nullptr;
  while (f->glfs_readdirplus_r(d, &st, &entry, &res) == 0 && res) {
    ++n;
    if (names && entry.d_name[0] != '.') names->push_back(dir + "/" + entry.d_name);
  }
  f->glfs_closedir(d);
  return n;
}

void BM_scan(benchmark::State& state) {
  glfs* fs = instance[state.range(0)];
  long entries = 0;
  for (auto _ : state) entries += scan(fs, nullptr);
  state.SetItemsProcessed(entries);
}

void BM_scan_then_stat(benchmark::State& state) {
  glfs* fs = instance[state.range(0)];
  long calls = 0;
  struct stat st;
  std::vector<std::string> names;
  for (auto _ : state) {
    names.clear();
    calls += scan(fs, &names);
    for (const std::string& p : names) {
      if (f->glfs_stat(fs, p.c_str(), &st) != 0) state.SkipWithError("glfs_stat failed");
      ++calls;
    }
  }
  state.SetItemsProcessed(calls);
}

BENCHMARK(BM_stat)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_fstat)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_scan)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_then_stat)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--volume=", 9) == 0)
      volume = argv[i] + 9;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  setup();
  benchmark::RunSpecifiedBenchmarks();
  // The instances are left to the process's exit: glfs_fini takes seconds
  // and measures nothing here.
  return 0;
}
