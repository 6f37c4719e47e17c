// exit() called inside a completion callback by a host whose API object is
// static: the process ends with the status it was given, without the API's
// destructor waiting for the request the exiting thread itself holds. Each
// row runs in a helper process (api_exit_row) on the real test volume.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/process.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "test_env.h"

namespace {

namespace bp = boost::process;

TEST(ExitFromCallback, ProcessEndsWithTheStatusGiven) {
  struct row {
    const char* op;  // the call whose callback exits
    int status;
  };
  const row rows[] = {{"read", 7}, {"stat", 9}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.op);
    bp::child child(bp::exe = MOXFS_EXIT_ROW_PATH,
                    bp::args = {moxfs_test::use_scratch_registry().ini_path(), r.op, std::to_string(r.status)},
                    bp::std_in < bp::null);
    // A guard against a hang (the helper's drain limit is an hour), not a
    // measure of speed.
    const auto start = std::chrono::steady_clock::now();
    while (child.running() && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (child.running()) {
      child.terminate();
      ADD_FAILURE() << "the helper still ran 120 s after its callback called exit(); killed";
      continue;
    }
    child.wait();
    const int status = child.native_exit_code();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status))
                                   << ")";
    EXPECT_EQ(WEXITSTATUS(status), r.status) << "3: no tree or file, 4: the callback never ran";
  }
}

}  // namespace
