// Hostile input to the utilities that need no volume: cluster configuration
// files that are empty, truncated, deeply nested, huge, or carry absurd
// values; name/value lines; command lines; snapshot names. Each must be
// answered with the documented error, never a crash, and nothing may be
// written anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "command_lines.h"
#include "moxfs_config.h"
#include "moxfs_utils.h"
#include "test_env.h"

namespace {

namespace pt = boost::property_tree;
using moxfs::moxfs_config::moxfs_config;
using utils = moxfs::moxfs_utils::moxfs_utils;

// A valid configuration around one node's weight text (a JSON value).
std::string config_with_weight(const std::string& weight) {
  return "{\"zuverovolname\":\"z\",\"backupvolname\":\"b\",\"nodes\":[{\"weight\":" + weight +
         ",\"ip\":\"127.0.0.1\",\"hostname\":\"h\",\"serialno\":\"s\",\"uuid\":\"u1\"}]}";
}

std::string nested(size_t depth, char open, char close) {
  return "{\"zuverovolname\":\"z\",\"backupvolname\":\"b\",\"nodes\":[],\"x\":" + std::string(depth, open) +
         std::string(depth, close) + "}";
}

enum class outcome { parsed, parser_error, bad_path, bad_data };

const char* name_of(outcome o) {
  switch (o) {
    case outcome::parsed: return "parsed";
    case outcome::parser_error: return "json_parser_error";
    case outcome::bad_path: return "ptree_bad_path";
    case outcome::bad_data: return "ptree_bad_data";
  }
  return "?";
}

struct config_case {
  const char* name;
  std::function<std::string()> text;  // file content
  outcome expected;
};

class ConfigFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { moxfs_test::use_scratch_registry(0); }
  void SetUp() override {
    char pattern[] = "/tmp/moxfs-badinput-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& leaf, const std::string& text) {
    std::string path = dir + "/" + leaf;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return path;
  }

  // What reading `path` gives; the exception types are the reader's contract.
  static outcome read(const std::string& path, std::string& what) {
    try {
      moxfs_config config(path);
      what = "nodes: " + std::to_string(config.get_nodes()->size());
      return outcome::parsed;
    } catch (const pt::json_parser_error& e) {
      what = e.what();
      return outcome::parser_error;
    } catch (const pt::ptree_bad_path& e) {
      what = e.what();
      return outcome::bad_path;
    } catch (const pt::ptree_bad_data& e) {
      what = e.what();
      return outcome::bad_data;
    }
  }

  std::string dir;
};

TEST_F(ConfigFiles, HostileFilesAnswerTheirDocumentedErrorAndNeverCrash) {
  const std::vector<config_case> cases = {
      {"empty", [] { return std::string(); }, outcome::parser_error},
      {"only blanks", [] { return std::string(4096, ' '); }, outcome::parser_error},
      {"truncated object", [] { return config_with_weight("5").substr(0, 40); }, outcome::parser_error},
      {"truncated inside a string", [] { return std::string("{\"zuverovolname\":\"zz"); }, outcome::parser_error},
      {"truncated escape", [] { return std::string("{\"a\":\"\\"); }, outcome::parser_error},
      {"binary garbage", [] { return std::string("\x00\xff\xfe{[\x01\"", 7); }, outcome::parser_error},
      {"embedded NUL in a key", [] { return std::string("{\"zuv\0erovolname\":\"z\"}", 22); }, outcome::parser_error},
      {"top level array", [] { return std::string("[1,2,3]"); }, outcome::bad_path},
      {"required keys absent", [] { return std::string("{}"); }, outcome::bad_path},
      {"node without uuid",
       [] {
         return std::string("{\"zuverovolname\":\"z\",\"backupvolname\":\"b\",\"nodes\":[{\"weight\":1,\"ip\":\"i\","
                            "\"hostname\":\"h\",\"serialno\":\"s\"}]}");
       },
       outcome::bad_path},
      {"nodes is a string", [] { return std::string("{\"zuverovolname\":\"z\",\"backupvolname\":\"b\",\"nodes\":\"x\"}"); },
       outcome::parsed},  // a string has no children: no node
      {"weight 2^40", [] { return config_with_weight("1099511627776"); }, outcome::bad_data},
      {"weight 2^31", [] { return config_with_weight("2147483648"); }, outcome::bad_data},
      {"weight -2^40", [] { return config_with_weight("-1099511627776"); }, outcome::bad_data},
      {"weight 1e400", [] { return config_with_weight("1e400"); }, outcome::bad_data},
      {"weight text", [] { return config_with_weight("\"heavy\""); }, outcome::bad_data},
      {"weight empty text", [] { return config_with_weight("\"\""); }, outcome::bad_data},
      {"weight 2^31-1", [] { return config_with_weight("2147483647"); }, outcome::parsed},
      {"nested arrays 100000 deep", [] { return nested(100000, '[', ']'); }, outcome::parser_error},
      {"nested objects 100000 deep",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         s += "1";
         s += std::string(100000, '}');
         return "{\"zuverovolname\":\"z\",\"backupvolname\":\"b\",\"nodes\":[],\"x\":" + s + "}";
       },
       outcome::parser_error},
      {"nested 10 deep (fine)", [] { return nested(10, '[', ']'); }, outcome::parsed},
      {"brackets inside strings do not nest",
       [] {
         return "{\"zuverovolname\":\"" + std::string(100000, '[') +
                "\",\"backupvolname\":\"b\\\"[[[\",\"nodes\":[]}";
       },
       outcome::parsed},
      {"100 MB value",
       [] {
         return "{\"zuverovolname\":\"" + std::string(100u << 20, 'v') + "\",\"backupvolname\":\"b\",\"nodes\":[]}";
       },
       outcome::parser_error},  // larger than any configuration: refused unread
      {"1 MB value (fine)",
       [] {
         return "{\"zuverovolname\":\"" + std::string(1u << 20, 'v') + "\",\"backupvolname\":\"b\",\"nodes\":[]}";
       },
       outcome::parsed},
      {"100 MB of blanks then truncated", [] { return std::string(100u << 20, ' ') + "{\"a\":"; },
       outcome::parser_error},
  };
  for (const config_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write("zuvero.json", c.text());
    std::string what;
    outcome got = read(path, what);
    EXPECT_EQ(name_of(got), std::string(name_of(c.expected))) << what.substr(0, 300);
  }
  // Nothing but the one file was ever written.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() == "zuvero.json" ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

TEST_F(ConfigFiles, PathsThatAreNoConfigurationFileAreParserErrors) {
  for (const std::string& path : {std::string(), dir, dir + "/missing.json", std::string(5000, 'x'),
                                  std::string("/proc/self/mem"), std::string("/dev/null")}) {
    SCOPED_TRACE(path.substr(0, 80));
    std::string what;
    EXPECT_EQ(read(path, what), outcome::parser_error) << what;
  }
}

// Hostile name/value lines and number texts are cases of the one table
// each in tests/utils/utils_test.cpp (Strings.NameValuePair, StringToUint).

class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { moxfs_test::use_scratch_registry(0); }
};

TEST_F(Commands, HostileCommandLinesRunNoShellAndWriteNothing) {
  char pattern[] = "/tmp/moxfs-badinput-cmd-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string marker = dir + "/marker";
  // None of these may create the marker: no shell ever sees them. The
  // lines that cannot be split at all are the shared table's
  // (tests/support/command_lines.h), refused in utils_test as well.
  std::vector<std::string> cases = moxfs_test::unsplittable_command_lines();
  cases.insert(cases.end(), {
      "echo a; touch " + marker,
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "echo x > " + marker,
      "echo x | touch " + marker,
      "echo x && touch " + marker,
      "echo " + std::string(200000, 'a'),
  });
  for (const std::string& line : cases) {
    SCOPED_TRACE(line.substr(0, 80));
    std::list<std::string> lines{"untouched"};
    std::string err;
    int status = utils::execute_command(line, lines, err, 0);
    if (line.compare(0, 5, "echo ") != 0) {
      EXPECT_NE(status, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // Nothing a shell would have made appeared: `echo x > marker` printed
  // ">" and the marker's name instead of writing to it.
  std::list<std::string> lines;
  std::string err;
  EXPECT_EQ(utils::execute_command("echo x > " + marker, lines, err, 0), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.front(), "x > " + marker);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Argument vectors: empty, empty words, NUL inside a word.
  lines = {"untouched"};
  EXPECT_EQ(utils::execute_command(std::vector<std::string>{}, lines, err, 0), -1);
  EXPECT_EQ(lines, std::list<std::string>{"untouched"});
  EXPECT_NE(utils::execute_command(std::vector<std::string>{""}, lines, err, 0), 0);
  EXPECT_NE(utils::execute_command(std::vector<std::string>{std::string("tou\0ch", 6), marker}, lines, err, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove_all(dir);
}

TEST_F(Commands, HostileSnapshotNamesLeaveTheVolumeFileUntouched) {
  // Whatever the gluster tool answers for these (no such snapshot, no
  // daemon), none of them names a snapshot volume file.
  const std::vector<std::string> names = {
      "--remote-host=127.0.0.2",
      "-h",
      "../../../../etc/passwd",
      "x\nSnap Volume Name: ../../etc",
  };
  for (const std::string& n : names) {
    SCOPED_TRACE(n.substr(0, 60));
    std::string volfile = "untouched";
    EXPECT_NE(utils::get_snap_volfile(n, volfile), 0);
    EXPECT_EQ(volfile, "untouched");
  }
}

}  // namespace
