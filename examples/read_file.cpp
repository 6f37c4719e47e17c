// Reads a file on a GlusterFS volume through moxfs, once synchronously and
// once asynchronously.   usage: read_file VOLUME PATH [REGISTRY]
#include <fcntl.h>

#include <boost/make_shared.hpp>
#include <cstdio>

#include "HostRegistry.h"
#include "moxfs_api.h"

int main(int argc, char** argv) {
  if (argc < 3) return std::fprintf(stderr, "usage: read_file VOLUME PATH [REGISTRY]\n"), 2;
  if (argc > 3) HostRegistry::set_path(argv[3]);  // log directory and debug level

  moxfs::moxfs_api api;
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = argv[1];
  auto root = api.init(cfg);  // "perf" over "gfapi", connected to the volume

  auto file = api.open(root, argv[2], O_RDONLY);
  if (!file) return std::perror("open"), 1;
  auto buf = api.alloc_io_buffer(4096);

  long n = api.read(file, buf, 16, 0, 0);  // synchronous: returns the byte count
  std::printf("sync  %ld bytes: %.*s\n", n, static_cast<int>(n > 0 ? n : 0), static_cast<char*>(buf->get_base()));

  MoxEvent done(true);
  auto result = boost::make_shared<moxfs::moxfs_aio_result>(&done);
  if (api.read(file, buf, 16, 16, 0, result) < 0) return std::perror("read"), 1;  // asynchronous: returns at once
  result->wait();  // the result's event is set on completion
  long m = result->get_error() ? -1 : result->get_ret();
  std::printf("async %ld bytes: %.*s\n", m, static_cast<int>(m > 0 ? m : 0), static_cast<char*>(buf->get_base()));

  api.close(file);
  file.reset();
  root->reset_links();  // breaks the tree's parent links; the tree goes with `root`
  return n < 0 || m < 0;  // leaving disconnects from the volume (glfs_fini: ~10 s)
}
