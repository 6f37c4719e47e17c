// Reading the cluster configuration file: defaults, present-but-empty keys,
// required keys, the exception each failure raises, and files that are not
// regular files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "moxfs_config.h"

using moxfs::moxfs_config::moxfs_config;
using moxfs::moxfs_config::moxfs_node_config;
namespace pt = boost::property_tree;

namespace {

// Owns one temporary file for the life of the object: the constructor creates and fills it, the
// destructor removes it. A test keeps the object in scope for as long as something may still open
// path().
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    char name[] = "/tmp/moxfs_config_test.XXXXXX";
    // mkstemp overwrites the X's in place, so the template has to be a writable array. It also
    // creates the file, which reserves the name; the descriptor isn't needed after that because
    // the text is written by path.
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    // The unnamed stream dies at the end of this statement, which flushes and closes it, so the
    // whole text is readable once the constructor returns.
    std::ofstream(path_) << text;
  }
  ~ConfigFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The two nodes differ in the form of their weight on purpose: a bare number here, a quoted string
// in node_b. node_without also parses this text, so it has to remain a valid JSON object.
const char* const node_a = R"({"weight": 30, "ip": "10.0.0.1", "hostname": "a", "serialno": "S1", "uuid": "ua"})";
const char* const node_b = R"({"weight": "70", "ip": "10.0.0.2", "hostname": "b", "serialno": "S2", "uuid": "ub"})";

// `nodes` is pasted in as raw JSON, so callers pass a complete array. The result has to begin with
// its opening brace: one case cuts that character off with substr(1) to put another key in front.
std::string required_only(const std::string& nodes = "[]") {
  return R"({"zuverovolname": "zv", "backupvolname": "bv", "nodes": )" + nodes + "}";
}

// The two tree errors are separate types: bad_path for a key that isn't there, bad_data for a
// value that doesn't convert to the wanted type. EXPECT_THROW fails on the wrong one, so a case
// can't pass for the wrong reason.
enum class raises { nothing, parser_error, bad_path, bad_data };

struct config_case {
  const char* name;
  std::string text;
  raises expected;
  // Null in the cases that expect an exception. ReadsOrRaises calls it only under raises::nothing,
  // where an empty function would itself throw.
  std::function<void(const moxfs_config&)> check;  // when nothing is raised
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// config_case. Without it a failure would show the parameter as raw bytes.
void PrintTo(const config_case& c, std::ostream* os) { *os << c.name; }

class ConfigCases : public ::testing::TestWithParam<config_case> {};

TEST_P(ConfigCases, ReadsOrRaises) {
  const config_case& c = GetParam();
  ConfigFile file(c.text);
  switch (c.expected) {
    case raises::nothing: {
      // Nothing catches here: an unexpected exception leaves the test body and GoogleTest reports
      // it as the failure.
      moxfs_config config(file.path());
      c.check(config);
      break;
    }
    case raises::parser_error:
      EXPECT_THROW(moxfs_config{file.path()}, pt::json_parser::json_parser_error);
      break;
    case raises::bad_path:
      EXPECT_THROW(moxfs_config{file.path()}, pt::ptree_bad_path);
      break;
    case raises::bad_data:
      EXPECT_THROW(moxfs_config{file.path()}, pt::ptree_bad_data);
      break;
  }
}

// Parses node_a, drops one key and wraps the rest as an array of one node. write_json puts every
// value in quotes, so weight 30 comes back as "30"; that form is accepted too, which leaves the
// erased key as the only cause of an error.
std::string node_without(const std::string& key) {
  pt::ptree node;
  std::istringstream in(node_a);
  pt::read_json(in, node);
  node.erase(key);
  std::ostringstream out;
  pt::write_json(out, node, false);
  return "[" + out.str() + "]";
}

// The weight goes in unquoted, so the caller picks the JSON type: -5 gives a number, "\"abc\"" a
// string.
std::string node_with_weight(const std::string& weight) {
  return R"([{"weight": )" + weight + R"(, "ip": "i", "hostname": "h", "serialno": "s", "uuid": "u"}])";
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores.
const config_case config_cases[] = {
    {"only_required_keys_gives_defaults", required_only(), raises::nothing,
     [](const moxfs_config& c) {
       EXPECT_EQ(c.get_transientdirname(), ".moxfs");
       EXPECT_EQ(c.get_snapdirname(), ".snaps");
       EXPECT_EQ(c.get_scannersessionname(), "moxfsscan");
       EXPECT_EQ(c.get_glustersnapname(), "livesnap");
       EXPECT_EQ(c.get_moxfsworkingdirname(), "working");
       EXPECT_EQ(c.get_stubberworkingdirname(), "stubber");
       EXPECT_EQ(c.get_scannerworkingdirname(), "scanner");
       EXPECT_EQ(c.get_containerworkingdirname(), "container");
       EXPECT_EQ(c.get_zuverovolname(), "zv");
       EXPECT_EQ(c.get_backupvolname(), "bv");
       EXPECT_EQ(c.get_scanner_workdirpath(), ".moxfs/working/scanner");
       EXPECT_EQ(c.get_container_workdirpath(), ".moxfs/working/container");
       EXPECT_TRUE(c.get_nodes()->empty());
     }},
    {"every_key_set_and_nodes_in_file_order",
     R"({"transientdirname": "t", "snapdirname": "sn", "scannersessionname": "ss", "glustersnapname": "gs",
         "zuverovolname": "zv", "backupvolname": "bv", "moxfsworkingdirname": "w",
         "stubberworkingdirname": "st", "scannerworkingdirname": "sc", "containerworkingdirname": "co",
         "unknown": {"deep": 1}, "nodes": [)" +
         std::string(node_b) + "," + node_a + "]}",
     raises::nothing,
     [](const moxfs_config& c) {
       EXPECT_EQ(c.get_snapdirname(), "sn");
       EXPECT_EQ(c.get_scannersessionname(), "ss");
       EXPECT_EQ(c.get_glustersnapname(), "gs");
       EXPECT_EQ(c.get_stubberworkingdirname(), "st");
       EXPECT_EQ(c.get_scanner_workdirpath(), "t/w/sc");
       EXPECT_EQ(c.get_container_workdirpath(), "t/w/co");
       // node_b stands first in this file, so index 0 is "ub" with weight 70; sorting by weight
       // would put "ua" first.
       const auto& nodes = *c.get_nodes();
       // Fatal, since the lines below index both nodes. It ends only this lambda, not the calling
       // test.
       ASSERT_EQ(nodes.size(), 2u);
       EXPECT_EQ(nodes[0].get_weight(), 70);  // a string of digits
       EXPECT_EQ(nodes[0].get_uuid(), "ub");
       EXPECT_EQ(nodes[1].get_weight(), 30);  // a JSON number
       EXPECT_EQ(nodes[1].get_ip(), "10.0.0.1");
       EXPECT_EQ(nodes[1].get_hostname(), "a");
       EXPECT_EQ(nodes[1].get_serialno(), "S1");
       EXPECT_EQ(nodes[1].get_uuid(), "ua");
     }},
    {"present_but_empty_keep_their_empty_value",
     R"({"transientdirname": "", "moxfsworkingdirname": "", "containerworkingdirname": "",
         "zuverovolname": "", "backupvolname": "", "nodes": []})",
     raises::nothing,
     [](const moxfs_config& c) {
       // Empty values are joined like others instead of giving way to defaults: "" + "/" + "" +
       // "/" + "scanner" is "//scanner". The container name is empty as well, which leaves just
       // the two slashes.
       EXPECT_EQ(c.get_scanner_workdirpath(), "//scanner");
       EXPECT_EQ(c.get_container_workdirpath(), "//");
       EXPECT_EQ(c.get_zuverovolname(), "");
     }},
    {"empty_transient_dir_starts_scanner_path_with_slash", R"({"transientdirname": "",)" + required_only().substr(1),
     raises::nothing, [](const moxfs_config& c) { EXPECT_EQ(c.get_scanner_workdirpath(), "/working/scanner"); }},
    {"negative_weight_accepted", required_only(node_with_weight("-5")), raises::nothing,
     [](const moxfs_config& c) { EXPECT_EQ(c.get_nodes()->at(0).get_weight(), -5); }},
    {"empty_file", "", raises::parser_error, nullptr},
    {"not_json", "{\"zuverovolname\": ", raises::parser_error, nullptr},
    {"missing_zuverovolname", R"({"backupvolname": "bv", "nodes": []})", raises::bad_path, nullptr},
    {"missing_backupvolname", R"({"zuverovolname": "zv", "nodes": []})", raises::bad_path, nullptr},
    {"missing_nodes", R"({"zuverovolname": "zv", "backupvolname": "bv"})", raises::bad_path, nullptr},
    {"node_without_weight", required_only(node_without("weight")), raises::bad_path, nullptr},
    {"node_without_ip", required_only(node_without("ip")), raises::bad_path, nullptr},
    {"node_without_hostname", required_only(node_without("hostname")), raises::bad_path, nullptr},
    {"node_without_serialno", required_only(node_without("serialno")), raises::bad_path, nullptr},
    {"node_without_uuid", required_only(node_without("uuid")), raises::bad_path, nullptr},
    {"weight_of_letters", required_only(node_with_weight("\"abc\"")), raises::bad_data, nullptr},
    {"weight_with_trailing_letters", required_only(node_with_weight("\"12abc\"")), raises::bad_data, nullptr},
    {"weight_with_fraction", required_only(node_with_weight("1.5")), raises::bad_data, nullptr},
    {"weight_beyond_int", required_only(node_with_weight("3000000000")), raises::bad_data, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Config, ConfigCases, ::testing::ValuesIn(config_cases),
                         [](const ::testing::TestParamInfo<config_case>& info) { return info.param.name; });

TEST(Config, MissingFileRaisesParserError) {
  EXPECT_THROW(moxfs_config{"/nonexistent/dir/zuvero.json"}, pt::json_parser::json_parser_error);
}

TEST(Config, DefaultPathIsTheSharedStorageFile) {
  EXPECT_STREQ(moxfs_config::default_path, "/run/gluster/shared_storage/zuvero.json");
  // With a real configuration on the machine the constructor below need not throw, so that half is
  // skipped; the path itself has been checked by then.
  if (access(moxfs_config::default_path, F_OK) == 0) GTEST_SKIP() << "this machine has a cluster configuration";
  EXPECT_THROW(moxfs_config{}, pt::json_parser::json_parser_error);
}

TEST(Config, CopiesAreIndependentValues) {
  ConfigFile file(required_only("[" + std::string(node_a) + "]"));
  moxfs_config original(file.path());
  moxfs_config copy = original;
  EXPECT_EQ(copy.get_zuverovolname(), "zv");
  ASSERT_EQ(copy.get_nodes()->size(), 1u);
  // Compares the pointers, not the contents: the copy must hold a node list of its own.
  EXPECT_NE(copy.get_nodes(), original.get_nodes());
  moxfs_node_config node = copy.get_nodes()->at(0);
  EXPECT_EQ(node.get_uuid(), "ua");
}

TEST(Config, StringLookups) {
  pt::ptree tree;
  // The dot separates levels, so this makes a node "b" inside "a", and the lookups below have to
  // walk the same path.
  tree.put("a.b", "deep");
  tree.put("empty", "");
  EXPECT_EQ(moxfs_config::get_optional_string(tree, "a.b", "x"), "deep");
  EXPECT_EQ(moxfs_config::get_optional_string(tree, "empty", "x"), "");
  EXPECT_EQ(moxfs_config::get_optional_string(tree, "absent", "x"), "x");
  EXPECT_EQ(moxfs_config::get_string(tree, "a.b"), "deep");
  EXPECT_THROW(moxfs_config::get_string(tree, "absent"), pt::ptree_bad_path);
}

// ---- files that are not regular files ----

// A scratch directory with a regular configuration, a FIFO nobody writes
// to, and symbolic links to both.
class special_files {
 public:
  special_files() {
    // The checks in this constructor are EXPECT because the ASSERT macros contain a return
    // statement that a constructor can't hold.
    char name[] = "/tmp/moxfs_config_special.XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    dir = name;
    std::ofstream(regular()) << required_only();
    EXPECT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    EXPECT_EQ(::symlink(fifo().c_str(), link_to_fifo().c_str()), 0);
    EXPECT_EQ(::symlink(regular().c_str(), link_to_regular().c_str()), 0);
  }
  ~special_files() {
    // remove() on a symbolic link deletes the link, not its target. All four entries must go
    // before rmdir, which refuses a directory that isn't empty.
    for (const std::string& p : {link_to_regular(), link_to_fifo(), fifo(), regular()}) std::remove(p.c_str());
    ::rmdir(dir.c_str());
  }
  std::string regular() const { return dir + "/zuvero.json"; }
  std::string fifo() const { return dir + "/fifo"; }
  std::string link_to_fifo() const { return dir + "/link-to-fifo"; }
  std::string link_to_regular() const { return dir + "/link-to-regular"; }
  const std::string& directory() const { return dir; }

 private:
  std::string dir;
};

// What reading `path` ended with: "ok", or the parser error's message.
std::string read_outcome(const std::string& path) {
  try {
    moxfs_config config(path);
    return config.get_zuverovolname() == "zv" ? "ok" : "wrong content";
  } catch (const pt::json_parser::json_parser_error& e) {
    // An error naming some other file gets a suffix, so it no longer equals the plain message the
    // test expects. For a link, the error must therefore name the link as passed in, not its
    // target.
    return e.message() + (e.filename() == path ? "" : " (names " + e.filename() + ")");
  } catch (const std::exception& e) {
    // Must follow the handler above, as the parser error also derives from std::exception. Turning
    // the rest into text lets the test show them as an ordinary mismatch.
    return std::string("unexpected exception: ") + e.what();
  }
}

// Reads `path` on a thread of its own and gives the outcome, failing the
// test when no answer came within a second. A reader stuck in a FIFO's open
// is then freed by a writer that comes and goes (`unstick`); one that stays
// stuck ends the process rather than wait for CTest's timeout.
std::string outcome_within_a_second(const std::string& path, const std::function<void()>& unstick) {
  // A packaged task on a plain thread rather than std::async, whose future would wait in its
  // destructor for a blocked reader and defeat the time limit.
  std::packaged_task<std::string()> task([path] { return read_outcome(path); });
  // Has to be taken before the task is moved into the thread.
  std::future<std::string> answer = task.get_future();
  std::thread reader(std::move(task));
  if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    ADD_FAILURE() << path << ": no answer within a second";
    if (unstick) unstick();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::cerr << path << ": the reader is still blocked; giving up" << std::endl;
      // The thread can be neither joined nor abandoned here: join would hang, and destroying a
      // joinable std::thread calls terminate. _Exit runs no destructors, so scratch files stay
      // behind in this case.
      std::_Exit(1);
    }
  }
  // Reached only when the answer is ready, so the join is short.
  reader.join();
  return answer.get();
}

TEST(Config, OnlyARegularFileIsReadAndEveryOtherKindIsRefusedAtOnce) {
  special_files f;
  // Opening the FIFO for writing without blocking succeeds only while a
  // reader has it open: it lets a blocked reader's open return, and the
  // reader then sees the end at once.
  auto open_writer = [&f] {
    int fd = ::open(f.fifo().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  };
  struct special_case {
    const char* name;
    std::string path;
    std::string outcome;
    std::function<void()> unstick;
  };
  // Links are judged by what they lead to. /dev/zero never reaches an end, so it has to be refused
  // before its content is read. Only the FIFO cases need a way to free the reader.
  const special_case cases[] = {
      {"regular file", f.regular(), "ok", nullptr},
      {"link to a regular file", f.link_to_regular(), "ok", nullptr},
      {"directory", f.directory(), "cannot read file", nullptr},
      {"FIFO without a writer", f.fifo(), "cannot read file", open_writer},
      {"link to a FIFO without a writer", f.link_to_fifo(), "cannot read file", open_writer},
      {"/dev/zero", "/dev/zero", "cannot read file", nullptr},
  };
  for (const special_case& c : cases) {
    // Adds the case name to failures raised inside the helper as well as to the comparison below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_within_a_second(c.path, c.unstick), c.outcome);
  }
}

}  // namespace
