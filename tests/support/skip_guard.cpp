// Linked into every GoogleTest binary of the project (tests/CMakeLists.txt):
// a skipped test is never counted as a pass.
//
// GoogleTest's exit status is 0 when a test skipped, so CTest would report
// the binary as passed. After the whole program has run (environments torn
// down), this listener looks at the outcome:
//   - a failure: nothing to add, GoogleTest exits 1;
//   - a skip with CI=true: the run fails (exit 1), because the install
//     script puts every prerequisite on a CI machine and a skip there means
//     the test silently stopped testing;
//   - a skip by hand: exit 77, which CTest reports as "Skipped" (the
//     SKIP_RETURN_CODE of every test), with the reason printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int skip_exit_code = 77;

bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

class skip_guard : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.failed_test_count() != 0 || !unit.Passed()) return;
    const int skipped = unit.skipped_test_count();
    if (skipped == 0) return;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const ::testing::TestSuite* suite = unit.GetTestSuite(s);
      for (int t = 0; t < suite->total_test_count(); ++t) {
        const ::testing::TestInfo* info = suite->GetTestInfo(t);
        if (!info->result()->Skipped()) continue;
        const char* why = info->result()->total_part_count() > 0 ? info->result()->GetTestPartResult(0).message() : "";
        std::fprintf(stderr, "SKIPPED %s.%s: %s\n", suite->name(), info->name(), why);
      }
    }
    std::fflush(stdout);
    if (on_ci()) {
      std::fprintf(stderr,
                   "FAILURE: %d test(s) skipped with CI=true: the install script provides every prerequisite "
                   "on CI, so a skip there is a test that stopped testing\n",
                   skipped);
      std::fflush(stderr);
      std::exit(1);
    }
    std::fprintf(stderr, "%d test(s) skipped: allowed only in a run by hand (on CI it fails the run)\n", skipped);
    std::fflush(stderr);
    std::exit(skip_exit_code);
  }
};

// Registered before main() runs; GoogleTest owns the listener.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new skip_guard);
  return true;
}();

}  // namespace
