// A host that calls exit() inside a completion callback, with its API object
// static, on the real test volume:
//
//   api_exit_row REGISTRY read|stat STATUS
//
// Makes /api_exit_test/f (4096 bytes), then issues one asynchronous read of
// it or stat of it whose callback calls exit(STATUS); the main thread waits
// meanwhile and never returns. The API's drain limit is raised to an hour:
// a destructor that waits for the request the exiting thread holds hangs
// the process, which the calling test's guard reports. Exits 3 when the
// tree cannot be built or the file made, 2 for bad arguments, 4 when the
// callback never ran.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "HostLog.h"
#include "HostRegistry.h"
#include "api_test_access.h"
#include "moxfs_api.h"

namespace {

moxfs::moxfs_api api;  // static, as the host's: destroyed by exit() on the callback's thread
int exit_status = 0;

void exit_from_callback(moxfs::moxfs_api::aio_ptr) { exit(exit_status); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[2]) != "read" && std::string(argv[2]) != "stat")) {
    fprintf(stderr, "usage: %s REGISTRY read|stat STATUS\n", argv[0]);
    return 2;
  }
  HostRegistry::set_path(argv[1]);
  HostLog::reopen();
  exit_status = atoi(argv[3]);
  moxfs::moxfs_api_test_access::set_drain_limit(api, std::chrono::hours(1));

  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = "moxfstest";
  const char* env_volume = getenv("MOXFS_TEST_VOLUME");
  if (env_volume && *env_volume) cfg.volume_name = env_volume;
  moxfs::moxfs_api::iopx_ptr root = api.init(cfg);
  if (!root || api.readiness(root) != moxfs::success) {
    fprintf(stderr, "%s: no tree\n", argv[0]);
    _exit(3);
  }
  (void)api.mkdir(root, "/api_exit_test", 0755);
  moxfs::moxfs_api::file_ptr file = api.creat(root, "/api_exit_test/f", O_RDWR, 0644);
  moxfs::moxfs_api::buff_ptr buf = api.alloc_io_buffer(4096);
  if (!file || !buf) {
    fprintf(stderr, "%s: cannot make /api_exit_test/f: %s\n", argv[0], strerror(errno));
    _exit(3);
  }
  memset(buf->get_base(), 'x', 4096);
  if (api.write(file, buf, 4096, 0, 0) != 4096) {
    fprintf(stderr, "%s: cannot write /api_exit_test/f: %s\n", argv[0], strerror(errno));
    _exit(3);
  }

  MoxEvent event(true);
  auto result = boost::make_shared<moxfs::moxfs_aio_result>(&event);
  result->callback = exit_from_callback;
  struct stat sb;
  const bool issued = std::string(argv[2]) == "read" ? api.read(file, buf, 4096, 0, 0, result) == 0
                                                     : api.stat(root, "/api_exit_test/f", &sb, result) == moxfs::success;
  if (!issued) {
    fprintf(stderr, "%s: the call failed: %s\n", argv[0], strerror(errno));
    _exit(3);
  }
  // The callback ends the process; main never gets past this.
  std::this_thread::sleep_for(std::chrono::minutes(10));
  _exit(4);
}
