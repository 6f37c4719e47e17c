// Collect-file distribution and line files on the real test volume
// (scripts/test-volume.sh start). Everything lives below the directory
// "utils_collect_test" of the volume; the cluster configuration of each case
// is a local file whose transient directory points there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/json_parser.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "moxfs_api.h"
#include "moxfs_config.h"
#include "moxfs_debug.h"
#include "moxfs_utils.h"
#include "hostile_names.h"
#include "test_env.h"
#include "volume_support.h"

using moxfs::moxfs_utils::moxfs_utils;
using moxfs::generic_error;
using moxfs::success;

namespace {

const std::string base = "utils_collect_test";          // in the volume
const std::string transient = base + "/.moxfs";          // transientdirname of every case
const std::string scanner = transient + "/working/scanner";
const std::string container = transient + "/working/container";

using moxfs_test::test_volume;

// Runs fn(i) for every i below n on several threads at once: the API takes
// calls from any number of threads, and the volume answers many small
// requests faster side by side than one after another.
template <typename Fn>
void parallel_for(size_t n, Fn fn) {
  const size_t threads = 8;
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (size_t i = t; i < n; i += threads) fn(i);
    });
  for (std::thread& w : workers) w.join();
}

// One library session for the whole binary (finalising a client is slow).
class volume {
 public:
  static moxfs::moxfs_api& api() {
    static moxfs::moxfs_api* a = new moxfs::moxfs_api;  // outlives every request: never destroyed
    return *a;
  }
  static moxfs::moxfs_api::iopx_ptr& root() {
    static moxfs::moxfs_api::iopx_ptr r;
    return r;
  }

  static bool stat(const std::string& path, struct stat& st) { return !api().stat(root(), path.c_str(), &st); }
  static bool exists(const std::string& path) {
    struct stat st;
    return stat(path, st);
  }

  // Entry names in listing order; a failed listing fails the test.
  static std::vector<std::string> list(const std::string& path) { return moxfs_test::list_names(api(), root(), path); }

  // moxfs_test::remove_tree with the many files of a directory unlinked in
  // parallel (the largest cases hold thousands). Like it, a link is removed
  // itself and never followed.
  static void remove_tree(const std::string& path) {
    struct stat st;
    if (api().lstat(root(), path.c_str(), &st) != success) return;
    if (!S_ISDIR(st.st_mode)) {
      api().unlink(root(), path.c_str());
      return;
    }
    std::vector<std::string> names = list(path);
    std::vector<std::string> dirs;
    for (const std::string& n : names) {
      struct stat entry;
      if (api().lstat(root(), (path + "/" + n).c_str(), &entry) == success && S_ISDIR(entry.st_mode)) dirs.push_back(n);
    }
    for (const std::string& d : dirs) remove_tree(path + "/" + d);
    parallel_for(names.size(), [&](size_t i) { api().unlink(root(), (path + "/" + names[i]).c_str()); });
    api().rmdir(root(), path.c_str());
  }

  static void make_dir(const std::string& path) {
    std::error_code ec = api().mkdir(root(), path.c_str(), 0755);
    ASSERT_TRUE(!ec || ec == generic_error(EEXIST)) << path << ": " << ec.message();
  }

  static void write_raw(const std::string& path, const std::string& bytes) {
    auto f = api().creat(root(), path.c_str(), O_WRONLY | O_TRUNC, 0644);
    ASSERT_TRUE(f) << "creat " << path << ": " << std::strerror(errno);
    if (!bytes.empty()) {
      auto buf = api().alloc_io_buffer(bytes.size());
      ASSERT_TRUE(buf);
      std::memcpy(buf->get_base(), bytes.data(), bytes.size());
      EXPECT_EQ(api().write(f, buf, bytes.size(), 0, 0), static_cast<long>(bytes.size()));
    }
    EXPECT_FALSE(api().close(f));
  }

  static std::string read_raw(const std::string& path) {
    std::string out;
    auto f = api().open(root(), path.c_str(), O_RDONLY);
    EXPECT_TRUE(f) << "open " << path << ": " << std::strerror(errno);
    if (!f) return out;
    auto buf = api().alloc_io_buffer(1 << 20);
    for (long offset = 0;;) {
      long n = api().read(f, buf, 1 << 20, offset, 0);
      EXPECT_GE(n, 0);
      if (n <= 0) break;
      out.append(static_cast<const char*>(buf->get_base()), n);
      offset += n;
    }
    api().close(f);
    return out;
  }

  static std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    auto f = api().open(root(), path.c_str(), O_RDONLY);
    EXPECT_TRUE(f) << "open " << path;
    if (!f) return lines;
    EXPECT_EQ(moxfs_utils::readlines(api(), f, lines), success);
    api().close(f);
    return lines;
  }

  static void write_lines(const std::string& path, const std::vector<std::string>& lines) {
    auto f = api().open(root(), path.c_str(), O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f) << "open " << path;
    EXPECT_EQ(moxfs_utils::writelines(api(), f, lines), success);
    EXPECT_FALSE(api().close(f));
  }
};

class VolumeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    moxfs_test::use_scratch_registry(1);
    moxfs::iopx_tree_cfg cfg;
    cfg.tree_type = "glusterfs";
    cfg.volume_name = test_volume();
    volume::root() = moxfs_test::connect_volume(volume::api(), cfg.volume_name);
    ASSERT_TRUE(volume::root()) << "volume " << cfg.volume_name << " not usable (scripts/test-volume.sh start)";
    volume::remove_tree(base);
    for (const std::string& d : {base, transient, transient + "/working", scanner, container}) volume::make_dir(d);
  }
  void TearDown() override {
    if (!volume::root()) return;
    volume::remove_tree(base);
    volume::root()->reset_links();
    volume::root().reset();
  }
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new VolumeEnvironment);
// A hung call fails its test within minutes, not at CTest's timeout.
const bool watchdog_installed = (moxfs_test::install_watchdog(300), true);

struct node {
  std::string uuid;
  std::string weight;  // as it stands in the JSON file
};

// A local configuration file whose working directories lie below `base`.
class config_file {
 public:
  explicit config_file(const std::vector<node>& nodes) {
    path_ = moxfs_test::use_scratch_registry().dir() + "/zuvero-" + std::to_string(counter()++) + ".json";
    std::ofstream out(path_);
    out << "{\"transientdirname\": \"" << transient << "\", \"zuverovolname\": \"" << test_volume()
        << "\", \"backupvolname\": \"backup\", \"nodes\": [";
    for (size_t i = 0; i < nodes.size(); ++i)
      out << (i ? "," : "") << "{\"weight\": " << nodes[i].weight << ", \"ip\": \"127.0.0." << i + 1
          << "\", \"hostname\": \"h" << i << "\", \"serialno\": \"s" << i << "\", \"uuid\": \"" << nodes[i].uuid
          << "\"}";
    out << "]}";
  }
  ~config_file() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::string path_;
};

// Creates `count` empty collect files for the collection and returns their
// paths in the order the directory lists them.
std::vector<std::string> make_collection(const std::string& name, int count) {
  const std::string dir = scanner + "/" + name;
  volume::make_dir(dir);
  std::atomic<int> failed(0);
  parallel_for(count, [&](size_t i) {
    auto f = volume::api().creat(volume::root(), (dir + "/f" + std::to_string(i)).c_str(), O_WRONLY, 0644);
    if (!f) ++failed;
    if (f) volume::api().close(f);
  });
  EXPECT_EQ(failed.load(), 0);
  std::vector<std::string> listed;
  for (const std::string& n : volume::list(dir)) listed.push_back(dir + "/" + n);
  EXPECT_EQ(listed.size(), static_cast<size_t>(count));
  return listed;
}

std::vector<std::string> slice(const std::vector<std::string>& all, size_t from, size_t to) {
  return std::vector<std::string>(all.begin() + from, all.begin() + to);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string output_path(const std::string& name, const std::string& uuid) {
  return container + "/" + name + "/" + uuid + "_" + name;
}

// Every node's output file holds exactly its expected paths, byte for byte
// and through readlines; nodes without an expectation have no file.
void expect_outputs(const std::string& name, const std::vector<node>& nodes,
                    const std::map<std::string, std::vector<std::string>>& expected) {
  for (const node& n : nodes) {
    const std::string path = output_path(name, n.uuid);
    auto it = expected.find(n.uuid);
    if (it == expected.end()) {
      EXPECT_FALSE(volume::exists(path)) << path;
      continue;
    }
    std::string bytes;
    for (const std::string& p : it->second) bytes += p + "\n";
    EXPECT_EQ(volume::read_raw(path), bytes) << path;
    EXPECT_EQ(volume::read_lines(path), it->second) << path;
  }
  std::vector<std::string> present = volume::list(container + "/" + name);
  EXPECT_EQ(present.size(), expected.size());
}

class Split : public ::testing::Test {
 protected:
  std::error_code split(const std::string& name, const std::vector<node>& nodes) {
    config_file config(nodes);
    return moxfs_utils::split_collect_files(volume::api(), volume::root(), name, logger, config.path());
  }
  moxfs::moxfs_debug::moxfs_debug logger;  // built after the scratch registry (level 1)
};

TEST_F(Split, WorkedExampleOfThreeNodes) {
  auto files = make_collection("worked", 10);
  std::vector<node> nodes = {{"n1", "33"}, {"n2", "33"}, {"n3", "34"}};
  std::string log_start = moxfs_test::scratch_registry::log_text();
  EXPECT_EQ(split("worked", nodes), success);
  // Shares 3, 3, 3; the tenth file goes to the first (lightest) node.
  expect_outputs("worked", nodes,
                 {{"n1", slice(files, 0, 3) + slice(files, 9, 10)}, {"n2", slice(files, 3, 6)},
                  {"n3", slice(files, 6, 9)}});
  std::string log = moxfs_test::scratch_registry::log_text().substr(log_start.size());
  EXPECT_NE(log.find("moxfs_utils:split_collect_files id=1 Gathered total 10 collect files"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Assigning 4 collect files to node n1"), std::string::npos) << log;
  EXPECT_NE(log.find("Assigning 3 collect files to node n3"), std::string::npos) << log;

  // A second run replaces the files rather than adding to them.
  EXPECT_EQ(split("worked", nodes), success);
  expect_outputs("worked", nodes,
                 {{"n1", slice(files, 0, 3) + slice(files, 9, 10)}, {"n2", slice(files, 3, 6)},
                  {"n3", slice(files, 6, 9)}});
}

TEST_F(Split, ThirtySeventy) {
  auto files = make_collection("thirty", 10);
  std::vector<node> nodes = {{"heavy", "70"}, {"light", "\"30\""}};
  EXPECT_EQ(split("thirty", nodes), success);
  expect_outputs("thirty", nodes, {{"light", slice(files, 0, 3)}, {"heavy", slice(files, 3, 10)}});
}

TEST_F(Split, WeightZeroFirstGetsOnlyTheLeftOver) {
  auto files = make_collection("zerofirst", 10);
  std::vector<node> nodes = {{"a", "33"}, {"zero", "0"}, {"b", "33"}};
  EXPECT_EQ(split("zerofirst", nodes), success);
  expect_outputs("zerofirst", nodes,
                 {{"zero", slice(files, 6, 10)}, {"a", slice(files, 0, 3)}, {"b", slice(files, 3, 6)}});
}

TEST_F(Split, WeightZeroElsewhereGetsNothing) {
  auto files = make_collection("zeromid", 4);
  std::vector<node> nodes = {{"half", "50"}, {"zero", "0"}, {"neg", "-1"}};
  EXPECT_EQ(split("zeromid", nodes), success);
  // Sorted -1, 0, 50: shares 0, 0, 2; the rest goes to the first node.
  expect_outputs("zeromid", nodes, {{"neg", slice(files, 2, 4)}, {"half", slice(files, 0, 2)}});
}

TEST_F(Split, WeightsAboveHundredNeverExceedTheTotal) {
  auto files = make_collection("over", 10);
  std::vector<node> nodes = {{"sixty", "60"}, {"seventy", "70"}};
  EXPECT_EQ(split("over", nodes), success);
  expect_outputs("over", nodes, {{"sixty", slice(files, 0, 6)}, {"seventy", slice(files, 6, 10)}});

  auto more = make_collection("wayover", 10);
  std::vector<node> big = {{"huge", "200"}, {"big", "150"}};
  EXPECT_EQ(split("wayover", big), success);
  expect_outputs("wayover", big, {{"big", more}});
}

// A node that gets nothing this time keeps no share from an earlier run:
// it would read those files (some gone, the rest now another node's) as its
// own.
TEST_F(Split, ANodeThatGetsNothingLosesTheShareOfAnEarlierRun) {
  auto files = make_collection("shrink", 10);
  std::vector<node> both = {{"a", "50"}, {"b", "50"}};
  EXPECT_EQ(split("shrink", both), success);
  expect_outputs("shrink", both, {{"a", slice(files, 0, 5)}, {"b", slice(files, 5, 10)}});
  for (size_t i = 0; i < 8; ++i) ASSERT_FALSE(volume::api().unlink(volume::root(), files[i].c_str()));
  std::vector<node> only_a = {{"a", "100"}, {"b", "0"}};
  EXPECT_EQ(split("shrink", only_a), success);
  expect_outputs("shrink", only_a, {{"a", slice(files, 8, 10)}});
}

TEST_F(Split, EmptySourceDirectory) {
  make_collection("empty", 0);
  std::vector<node> nodes = {{"a", "50"}, {"b", "50"}};
  EXPECT_EQ(split("empty", nodes), success);  // the output directory was made
  expect_outputs("empty", nodes, {});
  EXPECT_EQ(split("empty", nodes), generic_error(EEXIST));
  EXPECT_TRUE(volume::exists(container + "/empty"));
}

TEST_F(Split, MissingSourceDirectory) {
  std::string log_start = moxfs_test::scratch_registry::log_text();
  EXPECT_EQ(split("absent", {{"a", "100"}}), generic_error(ENOENT));
  EXPECT_FALSE(volume::exists(container + "/absent"));
  std::string log = moxfs_test::scratch_registry::log_text().substr(log_start.size());
  EXPECT_NE(log.find("Failed to open directory " + scanner + "/absent , error = 2"), std::string::npos) << log;
}

TEST_F(Split, ConfigurationErrorsReachTheCaller) {
  make_collection("noconfig", 1);
  EXPECT_THROW(moxfs_utils::split_collect_files(volume::api(), volume::root(), "noconfig", logger,
                                                "/nonexistent/zuvero.json"),
               boost::property_tree::json_parser::json_parser_error);
}

TEST_F(Split, UnsafePathPartsAreRefusedBeforeAnythingIsMade) {
  make_collection("safe", 2);
  std::vector<std::string> before = volume::list(container);
  for (const std::string& name : moxfs_test::hostile_collection_names()) {
    EXPECT_EQ(split(name, {{"a", "100"}}), generic_error(EINVAL)) << name;
  }
  for (const std::string& uuid : moxfs_test::hostile_node_uuids()) {
    EXPECT_EQ(split("safe", {{"ok", "50"}, {uuid, "50"}}), generic_error(EINVAL)) << uuid;
  }
  EXPECT_EQ(volume::list(container), before);
}

TEST_F(Split, FilesButNoNode) {
  make_collection("nonode", 3);
  std::string log_start = moxfs_test::scratch_registry::log_text();
  EXPECT_EQ(split("nonode", {}), generic_error(EINVAL));
  EXPECT_FALSE(volume::exists(container + "/nonode"));
  std::string log = moxfs_test::scratch_registry::log_text().substr(log_start.size());
  EXPECT_NE(log.find("No node in"), std::string::npos) << log;
}

TEST_F(Split, OutputFileThatCannotBeOpened) {
  auto files = make_collection("blocked", 4);
  // A directory where the first node's output file belongs: neither the
  // unlink nor the rename of the written partial file can replace it.
  volume::make_dir(container + "/blocked");
  volume::make_dir(output_path("blocked", "a"));
  std::string log_start = moxfs_test::scratch_registry::log_text();
  std::error_code ec = split("blocked", {{"a", "50"}, {"b", "50"}});
  EXPECT_TRUE(ec == generic_error(EISDIR)) << ec.message();
  EXPECT_FALSE(volume::exists(output_path("blocked", "b")));  // stopped at the first failure
  std::string log = moxfs_test::scratch_registry::log_text().substr(log_start.size());
  EXPECT_NE(log.find("Failed to rename file " + output_path("blocked", "a") + ".partial to " +
                     output_path("blocked", "a") + " , error = " + std::to_string(EISDIR)),
            std::string::npos)
      << log;
  EXPECT_FALSE(volume::exists(output_path("blocked", "a") + ".partial"));
}

TEST_F(Split, TwentyThousandFiles) {
  auto start = std::chrono::steady_clock::now();
  auto files = make_collection("large", 20000);
  auto made = std::chrono::steady_clock::now();
  std::vector<node> nodes = {{"q1", "25"}, {"q2", "25"}, {"half", "50"}};
  EXPECT_EQ(split("large", nodes), success);
  auto split_done = std::chrono::steady_clock::now();
  expect_outputs("large", nodes,
                 {{"q1", slice(files, 0, 5000)}, {"q2", slice(files, 5000, 10000)},
                  {"half", slice(files, 10000, 20000)}});
  auto ms = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(); };
  std::printf("split_collect_files: 20000 files created in %lld ms, shared in %lld ms\n",
              static_cast<long long>(ms(start, made)), static_cast<long long>(ms(made, split_done)));
}

// ---- line files ----

class Lines : public ::testing::Test {};

TEST_F(Lines, ReadlinesSeparatorsAndLastLine) {
  const std::string dir = base + "/lines";
  volume::make_dir(dir);
  struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\n\nb\n", {"a", "b"}},
      {"\nab", {"", "ab"}},
      {"last", {"last"}},
      {"", {}},
      {"x\n\n\n", {"x"}},
      // A run of newlines across the 64 KiB read boundary is one separator.
      {std::string(65535, 'x') + "\n\ny", {std::string(65535, 'x'), "y"}},
      // A line across the boundary is joined.
      {std::string(65530, 'p') + "\n" + std::string(20, 'q') + "\n", {std::string(65530, 'p'), std::string(20, 'q')}},
      {std::string(65536, 'z'), {std::string(65536, 'z')}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir + "/r" + std::to_string(i++);
    volume::write_raw(path, c.bytes);
    EXPECT_EQ(volume::read_lines(path), c.lines) << path;
  }
  // readlines appends.
  std::vector<std::string> lines = {"kept"};
  auto f = volume::api().open(volume::root(), (dir + "/r0").c_str(), O_RDONLY);
  ASSERT_TRUE(f);
  EXPECT_EQ(moxfs_utils::readlines(volume::api(), f, lines), success);
  volume::api().close(f);
  EXPECT_EQ(lines, (std::vector<std::string>{"kept", "a", "b"}));
}

TEST_F(Lines, WritelinesRoundTripsAcrossBufferBoundaries) {
  const std::string dir = base + "/lines";
  volume::make_dir(dir);
  std::vector<std::vector<std::string>> cases;
  cases.push_back({});
  // Lines filling just over 2.5 MiB: several 1 MiB writes.
  std::vector<std::string> many;
  for (int i = 0; i < 40000; ++i) many.push_back(std::to_string(i) + std::string(60 + i % 17, 'a' + i % 26));
  cases.push_back(many);
  // A line of exactly the buffer's size with its newline, and one a byte longer.
  cases.push_back({"head", std::string(1048575, 'm'), std::string(1048576, 'n'), "tail"});
  // A line of 3 MiB between short ones.
  cases.push_back({"before", std::string(3 << 20, 'L'), "after"});
  int i = 0;
  for (const auto& lines : cases) {
    std::string path = dir + "/w" + std::to_string(i++);
    volume::write_lines(path, lines);
    std::string bytes;
    for (const std::string& l : lines) bytes += l + "\n";
    EXPECT_EQ(volume::read_raw(path), bytes) << path;
    EXPECT_EQ(volume::read_lines(path), lines) << path;
  }
}

}  // namespace
