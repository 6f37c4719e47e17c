// Test support: read access to the API's private books (the request and
// file pools) and the drain limit, for checks that every request and file
// object came back. The one definition of the friend class that moxfs_api
// names; every test binary that looks at the books includes this header.
//
// Header-only; needs the moxfs library.
#ifndef MOXFS_TEST_SUPPORT_API_TEST_ACCESS_H
#define MOXFS_TEST_SUPPORT_API_TEST_ACCESS_H

#include <chrono>
#include <cstdint>

#include "moxfs_api.h"

namespace moxfs {
class moxfs_api_test_access {
 public:
  // Request and file objects handed out and not yet given back.
  static uint64_t requests_out(moxfs_api& api) { return api.req_pool->get_outstanding(); }
  static uint64_t files_out(moxfs_api& api) { return api.file_pool->get_outstanding(); }
  // File objects handed out since the API was made.
  static uint64_t files_made(moxfs_api& api) { return api.file_pool->get_handed_out(); }
  static void set_drain_limit(moxfs_api& api, std::chrono::milliseconds limit) { api.drain_limit = limit; }
  // The pools, for a test that outlives the api on purpose.
  static moxfs_mem::mempool<iopx_req::iopx_req>* req_pool(moxfs_api& api) { return api.req_pool.get(); }
  static moxfs_mem::mempool<moxfs_file::moxfs_file>* file_pool(moxfs_api& api) { return api.file_pool.get(); }
};
}  // namespace moxfs

#endif
