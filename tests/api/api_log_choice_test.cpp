// The host's choice of where the library's messages go and which it keeps
// (moxfs_log.h), seen through real calls of a tree over the client-library
// test double: each waited call logs its outcome, so a stat is enough to
// make messages of known levels. One binary of its own: the choice is
// process-wide.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostLog.h"
#include "double_tree.h"
#include "moxfs_debug.h"
#include "moxfs_log.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t line_count(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Records what the callback received, from any thread.
struct received {
  std::mutex lock;
  std::vector<std::pair<moxfs::log_level, std::string>> records;
  moxfs::log_callback callback() {
    return [this](const moxfs::log_record& r) {
      std::lock_guard<std::mutex> hold(lock);
      records.emplace_back(r.level, std::string(r.function) + " " + std::string(r.text, r.length));
    };
  }
  std::size_t count(moxfs::log_level level) {
    std::lock_guard<std::mutex> hold(lock);
    std::size_t n = 0;
    for (const auto& r : records) n += r.first == level;
    return n;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> hold(lock);
    return records.size();
  }
};

class log_choice : public moxfs_test::double_tree_test {
 protected:
  void TearDown() override {
    double_tree_test::TearDown();
    moxfs::log_to_default();
    moxfs::reset_log_level();
  }
  // A waited stat that succeeds and one that fails (their outcome lines
  // are error messages), and the library's logger at each debug level
  // (0 is info, 1 debug, 2 trace).
  void two_calls() {
    struct stat st;
    EXPECT_EQ(api.stat(root, "/", &st), moxfs::ok);
    EXPECT_NE(api.stat(root, "/no-such-entry", &st), moxfs::ok);
    moxfs::moxfs_debug::moxfs_debug logger;
    for (int level = 0; level <= 2; ++level) logger.debug("log_choice::levels", level, "debug level %d", level);
  }
  std::string registry_file() { return HostLog::log_file_path(); }
};

// Where messages go: the callback gets them (and nothing reaches the
// registry's file), nowhere drops them, the host's own file gets them as
// lines, and the default comes back on request.
TEST_F(log_choice, messages_go_where_the_host_says) {
  const std::string default_file = registry_file();
  HostLog::flush();
  const std::size_t default_before = line_count(slurp(default_file));

  received got;
  moxfs::log_to_callback(got.callback());
  two_calls();
  EXPECT_GE(got.count(moxfs::log_level::error), 1u);
  EXPECT_EQ(got.size(), got.count(moxfs::log_level::error) + got.count(moxfs::log_level::info) +
                            got.count(moxfs::log_level::debug) + got.count(moxfs::log_level::trace));
  HostLog::flush();
  EXPECT_EQ(line_count(slurp(default_file)), default_before) << "a message reached the registry's file";

  const std::size_t before_nowhere = got.size();
  moxfs::log_to_nowhere();
  two_calls();
  EXPECT_EQ(got.size(), before_nowhere) << "the old callback was called after the switch";
  HostLog::flush();
  EXPECT_EQ(line_count(slurp(default_file)), default_before);

  const std::string own = moxfs_test::use_scratch_registry(0).dir() + "/host-own.log";
  fs::remove(own);
  ASSERT_EQ(moxfs::log_to_file(own), std::error_code());
  EXPECT_EQ(HostLog::log_file_path(), own);
  two_calls();
  HostLog::flush();
  const std::string own_text = slurp(own);
  EXPECT_GE(line_count(own_text), 2u) << own_text;
  EXPECT_NE(own_text.find("/no-such-entry"), std::string::npos) << own_text;
  EXPECT_EQ(line_count(slurp(default_file)), default_before);

  EXPECT_NE(moxfs::log_to_file("/nonexistent-dir/x.log"), std::error_code());
  EXPECT_EQ(HostLog::log_file_path(), own) << "a failed choice changed the destination";

  moxfs::log_to_default();
  two_calls();
  HostLog::flush();
  EXPECT_GT(line_count(slurp(default_file)), default_before);
}

// The level: messages below it are dropped, whatever the registry says;
// off drops all, errors included; reset gives the registry back.
TEST_F(log_choice, messages_below_the_chosen_level_are_dropped) {
  struct level_case {
    moxfs::log_level level;
    bool errors, infos, traces;
  };
  const level_case cases[] = {
      {moxfs::log_level::trace, true, true, true},
      {moxfs::log_level::info, true, true, false},
      {moxfs::log_level::warn, true, false, false},
      {moxfs::log_level::error, true, false, false},
      {moxfs::log_level::off, false, false, false},
  };
  for (const level_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    received got;
    moxfs::log_to_callback(got.callback());
    moxfs::set_log_level(c.level);
    two_calls();
    EXPECT_EQ(got.count(moxfs::log_level::error) > 0, c.errors);
    EXPECT_EQ(got.count(moxfs::log_level::info) > 0, c.infos);
    EXPECT_EQ(got.count(moxfs::log_level::trace) > 0, c.traces);
    for (moxfs::log_level below : {moxfs::log_level::trace, moxfs::log_level::debug, moxfs::log_level::info,
                                   moxfs::log_level::warn, moxfs::log_level::error}) {
      if (below < c.level) {
        EXPECT_EQ(got.count(below), 0u) << static_cast<int>(below);
      }
    }
  }
  // The registry's level again: its debug level 0 keeps level-0 messages
  // and drops the others.
  received got;
  moxfs::log_to_callback(got.callback());
  moxfs::reset_log_level();
  two_calls();
  EXPECT_GT(got.count(moxfs::log_level::info), 0u);
  EXPECT_EQ(got.count(moxfs::log_level::debug), 0u);
}

// A callback that calls back into the library (here: logs) gets no
// message of its own making, and many threads logging at once each see
// whole records.
TEST_F(log_choice, a_callback_is_never_entered_again_from_itself) {
  std::atomic<int> depth{0}, deepest{0}, calls{0};
  moxfs::log_to_callback([&](const moxfs::log_record&) {
    const int d = ++depth;
    if (d > deepest) deepest = d;
    ++calls;
    moxfs::moxfs_debug::moxfs_debug inner;
    inner.error("inside::callback", "logged from inside the callback");
    --depth;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 200; ++i) {
        struct stat st;
        api.stat(root, "/no-such-entry", &st);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(calls.load(), 800);
  EXPECT_EQ(deepest.load() <= 4, true) << deepest.load();  // one per thread at most, never nested
}

}  // namespace
