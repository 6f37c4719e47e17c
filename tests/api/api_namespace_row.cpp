// One rename or link through the API on the real test volume, in a process
// of its own, for tests whose rows could end the process that runs them:
//
//   api_namespace_row REGISTRY rename|link wait|async FROM TO
//
// REGISTRY is the calling test's registry file (its log directory receives
// this process's log). Prints one line, "call C result R": C the value of
// the code the call returned, R the value of the code the request was
// answered with (for a waited call the same as C; for an asynchronous one the
// error of the caller's result, waited for). Exits 0 after printing, without
// finalising the volume instance (that takes about ten seconds and proves
// nothing here). A row that ends the process shows as a signal to the caller;
// a tree that cannot be built exits 3, bad arguments 2.
#include <stdio.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <string>
#include <system_error>

#include "HostLog.h"
#include "HostRegistry.h"
#include "moxfs_api.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s REGISTRY rename|link wait|async FROM TO\n", argv[0]);
    return 2;
  }
  const std::string op = argv[2], mode = argv[3];
  if ((op != "rename" && op != "link") || (mode != "wait" && mode != "async")) {
    fprintf(stderr, "%s: unknown operation or mode\n", argv[0]);
    return 2;
  }
  HostRegistry::set_path(argv[1]);
  HostLog::reopen();

  // Never destroyed: the process ends with _exit while the tree is up.
  auto* api = new moxfs::moxfs_api();
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = "moxfstest";
  moxfs::moxfs_api::iopx_ptr root = api->init(cfg);
  if (!root) {
    fprintf(stderr, "%s: no tree\n", argv[0]);
    fflush(stderr);
    _exit(3);
  }

  MoxEvent event(true);
  moxfs::moxfs_api::aio_ptr aio;
  if (mode == "async") aio = boost::make_shared<moxfs::moxfs_aio_result>(&event);
  std::error_code call =
      op == "rename" ? api->rename(root, argv[4], argv[5], aio) : api->link(root, argv[4], argv[5], aio);
  std::error_code result = call;
  if (aio && call == moxfs::success) {
    aio->wait();
    result = aio->get_error();
  }
  printf("call %d result %d\n", call.value(), result.value());
  fflush(stdout);
  HostLog::flush();
  _exit(0);
}
