// The scan operations over the client-library test double, for what a
// volume does not do on demand: entries brought without attributes, a
// listing that fails, the profiling node's report lines, a name replaced
// between its listing and its lookup, and a walk whose threads cannot all
// start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "double_tree.h"
#include "gfapi_double.h"
#include "moxfs_api.h"
#include "moxfs_walk.h"
#include "test_env.h"

namespace {

typedef moxfs::moxfs_api::file_ptr file_ptr;
typedef moxfs::moxfs_api::iopx_ptr iopx_ptr;

class ScanDouble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moxfs_test::use_scratch_registry(0);
    api = new moxfs::moxfs_api();
    root = api->init(moxfs_test::double_tree_cfg());
  }
  static void TearDownTestSuite() {
    if (root) root->reset_links();
    root.reset();
    delete api;
  }
  void SetUp() override {
    ASSERT_TRUE(root);
    ctl.reset();
    ASSERT_EQ(api->mkdir(root, "/d", 0755), moxfs::success);
    for (int i = 0; i < 6; ++i) {
      file_ptr f = api->creat(root, ("/d/f" + std::to_string(i)).c_str(), O_WRONLY, 0644);
      ASSERT_TRUE(f);
      ASSERT_EQ(api->close(f), moxfs::success);
    }
  }

  static inline moxfs::moxfs_api* api = nullptr;
  static inline iopx_ptr root;
  gfapi_double::control ctl;
};

// Every third entry comes without attributes: the listing marks it (and
// zeroes its stat); the walk looks it up by path and hands it on complete.
TEST_F(ScanDouble, EntriesWithoutAttributesAreMarkedAndTheWalkLooksThemUp) {
  ctl.set("readdirplus_nostat", 3);
  file_ptr d = api->opendir(root, "/d");
  ASSERT_TRUE(d);
  std::vector<moxfs::moxfs_direntplus> batch(20);
  std::memset(batch.data(), 0x5a, batch.size() * sizeof batch[0]);
  ASSERT_EQ(api->readdir_batch(d, batch.data(), batch.size(), true), 8);  // . .. f0..f5
  int marked = 0;
  for (int i = 0; i < 8; ++i) {
    const moxfs::moxfs_direntplus& e = batch[static_cast<std::size_t>(i)];
    // The double gives ".." no attributes at all, as the volume does at its
    // root.
    const bool without = (i + 1) % 3 == 0 || std::strcmp(e.entry.d_name, "..") == 0;
    EXPECT_EQ(e.stat_valid, without ? 0 : 1) << e.entry.d_name;
    if (without) {
      ++marked;
      struct stat zero;
      std::memset(&zero, 0, sizeof zero);
      EXPECT_EQ(std::memcmp(&e.st, &zero, sizeof zero), 0) << e.entry.d_name << ": attributes left behind";
    } else {
      EXPECT_NE(e.st.st_ino, 0u) << e.entry.d_name;
    }
  }
  EXPECT_EQ(marked, 3);
  EXPECT_EQ(api->closedir(d), moxfs::success);

  std::set<std::string> complete;
  moxfs::walk_options o;
  o.jobs = 2;
  ASSERT_EQ(moxfs::walk(
                *api, root, "/d", o,
                [&](const moxfs::walk_entry& e) {
                  if (e.ent.stat_valid && S_ISREG(e.ent.st.st_mode) && e.ent.st.st_ino != 0) complete.insert(e.path);
                  return moxfs::walk_action::CONTINUE;
                },
                nullptr),
            moxfs::success);
  EXPECT_EQ(complete.size(), 6u);
}

TEST_F(ScanDouble, AFailingListingAnswersItsErrorAndTheWalkReportsIt) {
  file_ptr d = api->opendir(root, "/d");
  ASSERT_TRUE(d);
  ctl.set("readdir_errno", EIO);
  moxfs::moxfs_direntplus e;
  errno = 0;
  EXPECT_EQ(api->readdirplus(d, &e), -1);
  EXPECT_EQ(errno, EIO);
  std::vector<moxfs::moxfs_direntplus> batch(4);
  errno = 0;
  EXPECT_EQ(api->readdir_batch(d, batch.data(), batch.size(), false), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(api->closedir(d), moxfs::success);

  std::vector<std::pair<std::string, std::error_code>> errors;
  moxfs::walk_counts counts;
  ASSERT_EQ(moxfs::walk(
                *api, root, "/d", moxfs::walk_options(),
                [](const moxfs::walk_entry&) { return moxfs::walk_action::CONTINUE; },
                [&](const std::string& p, std::error_code ec) { errors.emplace_back(p, ec); }, &counts),
            moxfs::success);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "/d");
  EXPECT_EQ(errors[0].second, moxfs::generic_error(EIO));
  EXPECT_EQ(counts.errors, 1u);
}

// The last "readdir_batch entries: E batches: B" and "readdirplus samples:
// N" figures of the report (0 when there is no such line yet).
struct scan_figures {
  unsigned long entries = 0, batches = 0, plus = 0;
  std::string::size_type at_plus = std::string::npos, at_batch = std::string::npos, at_entries = std::string::npos;
};
scan_figures report_of(const iopx_ptr& root) {
  root->profile();
  const std::string log = moxfs_test::scratch_registry::log_text();
  scan_figures f;
  f.at_plus = log.rfind("readdirplus samples: ");
  f.at_batch = log.rfind("readdir_batch samples: ");
  f.at_entries = log.rfind("readdir_batch entries: ");
  if (f.at_entries != std::string::npos)
    std::sscanf(log.c_str() + f.at_entries, "readdir_batch entries: %lu batches: %lu", &f.entries, &f.batches);
  if (f.at_plus != std::string::npos) std::sscanf(log.c_str() + f.at_plus, "readdirplus samples: %lu", &f.plus);
  return f;
}

TEST_F(ScanDouble, ProfileReportsTheScanOperationsAfterTheOthers) {
  const scan_figures before = report_of(root);
  file_ptr d = api->opendir(root, "/d");
  ASSERT_TRUE(d);
  std::vector<moxfs::moxfs_direntplus> batch(5);
  EXPECT_EQ(api->readdir_batch(d, batch.data(), batch.size(), true), 5);
  EXPECT_EQ(api->readdir_batch(d, batch.data(), batch.size(), true), 3);
  moxfs::moxfs_direntplus e;
  EXPECT_EQ(api->readdirplus(d, &e), 0);
  EXPECT_EQ(api->closedir(d), moxfs::success);
  const scan_figures after = report_of(root);
  ASSERT_NE(after.at_entries, std::string::npos);
  EXPECT_EQ(after.entries - before.entries, 8u);
  EXPECT_EQ(after.batches - before.batches, 2u);
  EXPECT_EQ(after.plus - before.plus, 1u);
  // In the report's order: readdirplus, readdir_batch, its entries.
  EXPECT_LT(after.at_plus, after.at_batch);
  EXPECT_LT(after.at_batch, after.at_entries);
}

// /d/sub comes without attributes (the 9th entry of /d's listing: . .. f0-f5
// sub) and its lookup takes a while; meanwhile another thread replaces it by
// a link to /e. The walk looks the name up without following it: /d/sub is
// visited as the link or, when the replacement came after the lookup,
// reported as changed when opened; /e is never entered through it.
TEST_F(ScanDouble, ADirectoryReplacedByALinkDuringItsLookupIsNotEntered) {
  ASSERT_EQ(api->mkdir(root, "/d/sub", 0755), moxfs::success);
  ASSERT_EQ(api->mkdir(root, "/e", 0755), moxfs::success);
  ASSERT_EQ(api->mkdir(root, "/e/bait", 0755), moxfs::success);
  ctl.set("readdirplus_nostat", 9);
  ctl.set("stat_delay_ms", 1000);
  ctl.clear_calls();
  bool replaced = false;
  std::thread replacer([&] {
    // The lookup is logged before its delay: the name is replaced while it
    // sleeps. Bounded: a walk that never looks it up is a failure below.
    for (int i = 0; i < 5000 && !replaced; ++i) {
      for (const std::string& c : ctl.calls()) {
        if (c == "glfs_lstat(/d/sub)" || c == "glfs_stat(/d/sub)") replaced = true;
      }
      if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!replaced) return;
    ctl.set("stat_delay_ms", 0);
    replaced = api->rename(root, "/d/sub", "/d/sub.old") == moxfs::success &&
               api->symlink(root, "/e", "/d/sub") == moxfs::success;
  });
  std::map<std::string, struct stat> visits;
  std::vector<std::pair<std::string, std::error_code>> errors;
  moxfs::walk_options o;
  o.jobs = 1;
  const std::error_code ec = moxfs::walk(
      *api, root, "/d", o,
      [&](const moxfs::walk_entry& e) {
        visits[e.path] = e.ent.st;
        return moxfs::walk_action::CONTINUE;
      },
      [&](const std::string& p, std::error_code c) { errors.emplace_back(p, c); });
  replacer.join();
  ASSERT_EQ(ec, moxfs::success);
  ASSERT_TRUE(replaced) << "the lookup of /d/sub was not seen, or the replacement failed";
  for (const auto& v : visits) EXPECT_NE(v.first.rfind("/d/sub/", 0), 0u) << "entered the link: " << v.first;
  const bool as_link = visits.count("/d/sub") && S_ISLNK(visits["/d/sub"].st_mode);
  const bool reported = errors.size() == 1 && errors[0].first == "/d/sub" &&
                        errors[0].second == moxfs::generic_error(ESTALE);
  EXPECT_TRUE(as_link != reported) << "visited as a link: " << as_link << ", reports: " << errors.size();
}

// Under an address-space limit that leaves room for a few thread stacks at
// most, a walk asked for 64 threads goes on with those that started (in a
// child process: the limit would hold for every later test). Not in the
// sanitizer builds: their runtimes reserve terabytes of address space and
// end the process themselves when a thread's shadow or fake stack cannot be
// mapped, before the walk ever sees the failure; the plain build runs it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void walk_with_64_threads_under_a_limit(moxfs::moxfs_api& api, const iopx_ptr& root) {
  unsigned long vm_kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmSize: %lu kB", &vm_kib) == 1) break;
    std::fclose(f);
  }
  if (vm_kib == 0) std::_Exit(10);
  // Room for about three 8 MiB stacks beyond what the process has.
  const rlim_t limit = (vm_kib + 28 * 1024) * 1024;
  const struct rlimit rl = {limit, limit};
  if (::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(11);
  unsigned long visits = 0;
  moxfs::walk_options o;
  o.jobs = 64;
  moxfs::walk_counts counts;
  const std::error_code ec = moxfs::walk(
      api, root, "/d", o,
      [&](const moxfs::walk_entry&) {
        ++visits;
        return moxfs::walk_action::CONTINUE;
      },
      nullptr, &counts);
  std::fprintf(stderr, "walk: %s, %lu visits, %lu threads\n", ec.message().c_str(), visits, counts.threads);
  if (ec) std::_Exit(12);
  if (visits != 7) std::_Exit(13);                          // /d and f0-f5
  if (counts.threads == 0 || counts.threads >= 64) std::_Exit(14);  // the limit did not bite
  std::_Exit(0);
}

TEST_F(ScanDouble, AWalkGoesOnWithTheThreadsThatCouldStart) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(walk_with_64_threads_under_a_limit(*api, root), ::testing::ExitedWithCode(0), "visits");
}
#endif

}  // namespace
