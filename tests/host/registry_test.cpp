// The INI registry: lookups, fallbacks and the path setting.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "HostRegistry.h"
#include "test_env.h"

using moxfs_test::scratch_registry;

namespace {

// Looks keys up in small INI files in a scratch directory and checks both the return value and the
// output string. The registry path is static state shared by the whole process, while the contents
// belong to the HostRegistry object that read them, so a test sets the path first, constructs an
// object second and looks up last. The table loop and the threaded test put the scratch path back
// after moving it.
struct lookup_case {
  const char* name;
  const char* file;  // null: no file at all
  const char* section;
  const char* key;
  bool found;
  const char* value;
};

const lookup_case lookup_cases[] = {
    {"plain key", "[EventManager]\ndEVLOGDIR = /x/y\n", "EventManager", "dEVLOGDIR", true, "/x/y"},
    {"blanks around key and value trimmed", "[S]\n   k   =   v w  \n", "S", "k", true, "v w"},
    {"value holding '='", "[S]\nk = a=b\n", "S", "k", true, "a=b"},
    {"empty value is found and empty", "[S]\nk =\n", "S", "k", true, ""},
    {"missing key", "[S]\nk = v\n", "S", "other", false, ""},
    {"key in another section", "[A]\nk = v\n[B]\nj = w\n", "B", "k", false, ""},
    {"same key in two sections", "[A]\nk = 1\n[B]\nk = 2\n", "B", "k", true, "2"},
    {"section name with a dot", "[a.b]\nc = d\n", "a.b", "c", true, "d"},
    {"key with a dot", "[a]\nb.c = d\n", "a", "b.c", true, "d"},
    {"comment lines ignored", "; note\n[S]\n; k = no\nk = yes\n", "S", "k", true, "yes"},
    {"case matters", "[S]\nKey = v\n", "S", "key", false, ""},
    {"missing file", nullptr, "S", "k", false, ""},
    {"empty file", "", "S", "k", false, ""},
    {"malformed: unterminated section", "[S\nk = v\n", "S", "k", false, ""},
    {"malformed: line without '='", "[S]\nk = v\njunk\n", "S", "k", false, ""},
    {"malformed: duplicate key", "[S]\nk = 1\nk = 2\n", "S", "k", false, ""},
    {"key before any section", "k = top\n[S]\nj = v\n", "", "k", true, "top"},
};

}  // namespace

TEST(HostRegistry, Lookups) {
  scratch_registry reg(0);
  for (const auto& c : lookup_cases) {
    if (c.file) {
      reg.write_raw(c.file);
    } else {
      HostRegistry::set_path(reg.dir() + "/no-such-file.ini");
    }
    HostRegistry registry;
    // The marker tells a miss from an empty value: "k =" must overwrite it with "", while a
    // missing key must leave it as it was.
    std::string value = "untouched";
    const int found = registry.getString(c.section, c.key, &value);
    EXPECT_EQ(found != 0, c.found) << c.name;
    EXPECT_EQ(value, c.found ? std::string(c.value) : std::string("untouched")) << c.name;
    // Undoes the path change of the missing-file row, so that later rows are read from the scratch
    // file again.
    HostRegistry::set_path(reg.ini_path());
  }
}

TEST(HostRegistry, FileIsReadAtConstruction) {
  scratch_registry reg(0);
  reg.set("S", "k", "old");
  // Constructed between the two writes, so it has to keep "old" even though the file holds "new"
  // by the time of the lookup.
  HostRegistry before;
  reg.set("S", "k", "new");
  HostRegistry after;
  std::string a, b;
  ASSERT_TRUE(before.getString("S", "k", &a));
  ASSERT_TRUE(after.getString("S", "k", &b));
  EXPECT_EQ(a, "old");
  EXPECT_EQ(b, "new");
}

TEST(HostRegistry, DirectoryAsFileGivesEmptyRegistry) {
  scratch_registry reg(0);
  HostRegistry::set_path(reg.dir());
  HostRegistry registry;
  std::string value;
  EXPECT_EQ(registry.getString("EventManager", "dEVLOGDIR", &value), 0);
}

TEST(HostRegistry, PathRoundTripAndConcurrentUse) {
  scratch_registry reg(0);
  EXPECT_EQ(HostRegistry::path(), reg.ini_path());
  // Readers and a writer of the path at once: every reader sees one of the
  // two whole values.
  const std::string other = reg.dir() + "/other.ini";
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) HostRegistry::set_path(i % 2 ? other : reg.ini_path());
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const std::string p = HostRegistry::path();
        // A failed ASSERT returns from this lambda alone: the reader thread ends early and the
        // joins below still run.
        ASSERT_TRUE(p == other || p == reg.ini_path()) << p;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  // The writer's last round is i = 1999, which is odd, so the path was left on other.ini.
  HostRegistry::set_path(reg.ini_path());
}

TEST(HostRegistry, DefaultPath) { EXPECT_STREQ(HostRegistry::default_path, "/etc/moxfs/registry.ini"); }
