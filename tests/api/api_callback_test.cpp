// A host's completion callback that throws, over the client-library test
// double. The callback runs on a pool worker or a client-library thread,
// where an escaping exception would end the process: the library catches
// it, logs it once, and the request still counts as completed (its event
// set, its request and file objects back in their pools), so the next
// request goes through as usual.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "double_tree.h"
#include "HostLog.h"
#include "eventually.h"
#include "gfapi_double.h"
#include "api_test_access.h"
#include "moxfs_api.h"
#include "test_env.h"

namespace {

using moxfs::generic_error;
using moxfs::moxfs_api;
using moxfs::success;
namespace rq = moxfs::iopx_req;
using access = moxfs::moxfs_api_test_access;

std::atomic<int> thrown{0};
void throw_standard(moxfs_api::aio_ptr) {
  thrown.fetch_add(1);
  throw std::runtime_error("host callback failed on purpose");
}
void throw_other(moxfs_api::aio_ptr) {
  thrown.fetch_add(1);
  throw 42;  // not derived from std::exception
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using moxfs_test::eventually;

// The log written since `start`, once it holds `line` (bounded wait). The
// completing thread logs after the callback has thrown, and lines reach the
// file through a buffer.
std::string log_after(size_t start, const std::string& line) {
  std::string log;
  eventually([&] {
    HostLog::flush();
    log = moxfs_test::scratch_registry::log_text().substr(start);
    return occurrences(log, line) > 0;
  });
  return log;
}

class ThrowingCallback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { moxfs_test::use_scratch_registry(1); }
  void SetUp() override {
    ctl.reset();
    thrown = 0;
    root = api.init(moxfs_test::double_tree_cfg());
    ASSERT_TRUE(root);
  }
  void TearDown() override {
    if (root) root->reset_links();
    root.reset();
  }
  gfapi_double::control ctl;
  moxfs_api api;
  moxfs_api::iopx_ptr root;
};

struct thrower_case {
  const char* name;
  moxfs::moxfs_aio_result::callback_fn callback;
  const char* logged;  // the one message that must be logged for it
};
const thrower_case throwers[] = {
    {"std::exception", throw_standard, "completion callback threw: host callback failed on purpose"},
    {"an int", throw_other, "completion callback threw an unknown exception"},
};

TEST_F(ThrowingCallback, IsCaughtLoggedOnceAndTheNextRequestCompletes) {
  const std::string path = "/callback";
  moxfs_api::file_ptr file = api.creat(root, path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(file);
  moxfs_api::buff_ptr buf = api.alloc_io_buffer(4096);
  std::memset(buf->get_base(), 'c', 4096);
  ASSERT_EQ(api.write(file, buf, 4096, 0, 0), 4096);

  for (const thrower_case& c : throwers) {
    SCOPED_TRACE(c.name);
    for (bool on_client_thread : {true, false}) {
      SCOPED_TRACE(on_client_thread ? "read completed by the client library" : "stat completed by a pool worker");
      const size_t log_start = moxfs_test::scratch_registry::log_text().size();
      const int before = thrown.load();
      MoxEvent event(true);
      moxfs_api::aio_ptr result = boost::make_shared<moxfs::moxfs_aio_result>(&event);
      result->callback = c.callback;
      struct stat st;
      if (on_client_thread) {
        ASSERT_EQ(api.read(file, buf, 4096, 0, 0, result), 0);
      } else {
        ASSERT_EQ(api.stat(root, path.c_str(), &st, result), success);
      }
      result->wait();  // the event was set although the callback threw
      EXPECT_EQ(result->get_error(), success);
      if (on_client_thread) {
        EXPECT_EQ(result->get_ret(), 4096);
      }
      ASSERT_TRUE(eventually([&] { return thrown.load() == before + 1; })) << "the callback never ran";
      const std::string log = log_after(log_start, c.logged);
      EXPECT_EQ(occurrences(log, c.logged), 1) << log;

      // The next request, waited and asynchronous, completes as usual.
      EXPECT_EQ(api.read(file, buf, 4096, 0, 0), 4096);
      MoxEvent next_event(true);
      moxfs_api::aio_ptr next = boost::make_shared<moxfs::moxfs_aio_result>(&next_event);
      ASSERT_EQ(api.stat(root, path.c_str(), &st, next), success);
      next->wait();
      EXPECT_EQ(next->get_error(), success);
      EXPECT_EQ(st.st_size, 4096);
      result.reset();
      next.reset();
    }
  }
  EXPECT_EQ(api.close(file), success);
  file.reset();
  // Every request and file object handed out came back.
  EXPECT_TRUE(eventually([&] { return access::requests_out(api) == 0; })) << access::requests_out(api);
  EXPECT_EQ(access::files_out(api), 0u);
  EXPECT_EQ(ctl.get("open_fds"), 0);
  EXPECT_TRUE(eventually([&] { return ctl.get("pending_async") == 0; })) << ctl.get("pending_async");
}

TEST_F(ThrowingCallback, OnARequestTheTreeRefusesIsCaughtAndLoggedOnce) {
  // A posted request no node serves is answered by the pool itself.
  for (const thrower_case& c : throwers) {
    SCOPED_TRACE(c.name);
    const size_t log_start = moxfs_test::scratch_registry::log_text().size();
    const int before = thrown.load();
    MoxEvent event(true);
    moxfs_api::aio_ptr result = boost::make_shared<moxfs::moxfs_aio_result>(&event);
    result->callback = c.callback;
    moxfs_api::req_ptr req = api.alloc_iopx_req();
    api.mark_request_as_async(req, result);
    iovec iov{nullptr, 0};
    rq::init_getuuid_req(api.init_fp(root, "/u"), req, &iov);
    EXPECT_EQ(api.perform_io(req, false), success);
    req.reset();
    result->wait();
    EXPECT_EQ(result->get_error(), generic_error(EINVAL));
    ASSERT_TRUE(eventually([&] { return thrown.load() == before + 1; })) << "the callback never ran";
    const std::string log = log_after(log_start, c.logged);
    EXPECT_EQ(occurrences(log, c.logged), 1) << log;
  }
  EXPECT_TRUE(eventually([&] { return access::requests_out(api) == 0; })) << access::requests_out(api);
  EXPECT_EQ(access::files_out(api), 0u);
}

}  // namespace
