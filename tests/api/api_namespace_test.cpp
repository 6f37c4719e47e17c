// Rename and link through the API on the real test volume, for destinations
// whose parent is missing, is a regular file, or is fine (including the
// volume root and paths with doubled or trailing slashes), waited and
// asynchronous, each row checked against what the volume then holds.
//
// The client library of GlusterFS 10.3 ends the calling process on a rename
// of a file into a missing directory or under a regular file. Rows with such
// destinations run in a helper process (api_namespace_row), so that a
// regression fails the row by name instead of ending this binary; the rows
// with usable destinations run here on the binary's shared tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/make_shared.hpp>
#include <boost/process.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "moxfs_api.h"
#include "volume_env.h"

namespace {

namespace bp = boost::process;
using moxfs::moxfs_api;
using moxfs_test::volume_env;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new volume_env("api_namespace_test"));

moxfs_api& api() { return volume_env::api(); }

enum kind { a_file, a_dir };

// What one call answered: the code the call returned and the code the
// request was answered with, or how the helper process ended.
struct outcome {
  int call = -1;
  int result = -1;
  std::string failure;  // empty when both codes are known
};

// Runs the call here, on the shared tree.
outcome run_here(const std::string& op, bool async, const std::string& from, const std::string& to) {
  MoxEvent event(true);
  moxfs_api::aio_ptr aio;
  if (async) aio = boost::make_shared<moxfs::moxfs_aio_result>(&event);
  std::error_code call = op == "rename" ? api().rename(volume_env::root(), from.c_str(), to.c_str(), aio)
                                        : api().link(volume_env::root(), from.c_str(), to.c_str(), aio);
  outcome o;
  o.call = call.value();
  o.result = o.call;
  if (aio && call == moxfs::success) {
    aio->wait();
    o.result = aio->get_error().value();
  }
  return o;
}

// Runs the call in a helper process; a helper still running after 60 s is
// killed (a hang is a failure of its row too).
outcome run_in_child(const std::string& op, bool async, const std::string& from, const std::string& to) {
  outcome o;
  bp::ipstream out;
  bp::child child(bp::exe = MOXFS_NAMESPACE_ROW_PATH,
                  bp::args = {moxfs_test::use_scratch_registry().ini_path(), op, async ? "async" : "wait", from, to},
                  bp::std_out > out, bp::std_in < bp::null);
  std::string line;
  std::getline(out, line);  // ends at the helper's exit at the latest
  auto start = std::chrono::steady_clock::now();
  while (child.running() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (child.running()) {
    child.terminate();
    o.failure = "helper still running after 60 s; killed";
    return o;
  }
  child.wait();
  int status = child.native_exit_code();
  if (WIFSIGNALED(status)) {
    o.failure = std::string("helper ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                strsignal(WTERMSIG(status)) + ")";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    o.failure = "helper exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (std::sscanf(line.c_str(), "call %d result %d", &o.call, &o.result) != 2) {
    o.failure = "helper printed \"" + line + "\"";
  }
  return o;
}

std::string code_text(int v) { return v == 0 ? "success" : std::string(std::strerror(v)); }

bool exists(const std::string& path, struct stat* st = nullptr) {
  struct stat local;
  return api().stat(volume_env::root(), path.c_str(), st ? st : &local) == moxfs::success;
}

// The destinations ('@' stands for the binary's directory; "@.x" is a name
// directly under the volume root), with the code each operation and source
// kind is answered with. `child`: the row could end the process that runs
// it. `every_combination`: run for rename and link of a file and of a
// directory; the other destinations (spellings of the same places) run for
// the rename of a file, the call the client library dies in. Every row runs
// waited and asynchronous.
struct destination {
  const char* to;
  const char* plain;  // the name the destination makes, for checking; null when it must not appear
  int rename_file, rename_dir, link_file, link_dir;
  bool child;
  bool every_combination;
};

const destination destinations[] = {
    // Parent missing or a regular file: refused before the client library is
    // asked, the link alike (the library answers ESTALE there).
    {"@/missing/x", nullptr, ENOENT, ENOENT, ENOENT, ENOENT, true, true},
    {"@/file/x", nullptr, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, true, true},
    {"@/missing/sub/x", nullptr, ENOENT, ENOENT, ENOENT, ENOENT, true, false},
    {"@/file/sub/x", nullptr, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, true, false},
    {"@/missing//x", nullptr, ENOENT, ENOENT, ENOENT, ENOENT, true, false},
    {"@/missing/x/", nullptr, ENOENT, ENOENT, ENOENT, ENOENT, true, false},
    {"@//file//x//", nullptr, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, true, false},
    {"@/file/.", nullptr, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, true, false},
    {"/@/missing/x", nullptr, ENOENT, ENOENT, ENOENT, ENOENT, true, false},
    // Usable destinations. The client library links no directory (EISDIR).
    {"@/new", "@/new", 0, 0, 0, EISDIR, false, true},
    {"@/sub/new", "@/sub/new", 0, 0, 0, EISDIR, false, true},
    {"@.new", "@.new", 0, 0, 0, EISDIR, false, true},
    {"@//sub//new", "@/sub/new", 0, 0, 0, EISDIR, false, false},
    {"@/new/", "@/new", 0, 0, 0, EISDIR, false, false},
    {"/@.new", "@.new", 0, 0, 0, EISDIR, false, false},
};

std::string expand(const char* pattern) {
  std::string out;
  for (const char* p = pattern; *p; ++p) out += *p == '@' ? volume_env::dir() : std::string(1, *p);
  return out;
}

TEST(Namespace, RenameAndLinkCheckTheDestinationsParent) {
  const std::string base = volume_env::dir();
  {
    moxfs_api::file_ptr f = api().creat(volume_env::root(), (base + "/file").c_str(), O_RDWR, 0644);
    ASSERT_TRUE(f) << std::strerror(errno);
    ASSERT_EQ(api().close(f), moxfs::success);
  }
  ASSERT_EQ(api().mkdir(volume_env::root(), (base + "/sub").c_str(), 0755), moxfs::success);

  int n = 0;
  for (const destination& d : destinations) {
    for (const char* op : {"rename", "link"}) {
      for (kind what : {a_file, a_dir}) {
        if (!d.every_combination && (std::strcmp(op, "rename") != 0 || what != a_file)) continue;
        for (bool async : {false, true}) {
          const std::string from = base + "/src" + std::to_string(n++);
          const std::string to = expand(d.to);
          const bool rename = std::strcmp(op, "rename") == 0;
          const int want = rename ? (what == a_file ? d.rename_file : d.rename_dir)
                                  : (what == a_file ? d.link_file : d.link_dir);
          const std::string row = std::string(op) + " of a " + (what == a_file ? "file" : "directory") + " to \"" +
                                  to + "\", " + (async ? "asynchronous" : "waited") +
                                  (d.child ? " (helper process)" : "");
          if (what == a_file) {
            moxfs_api::file_ptr f = api().creat(volume_env::root(), from.c_str(), O_RDWR, 0644);
            ASSERT_TRUE(f) << row << ": " << std::strerror(errno);
            ASSERT_EQ(api().close(f), moxfs::success) << row;
          } else {
            ASSERT_EQ(api().mkdir(volume_env::root(), from.c_str(), 0755), moxfs::success) << row;
          }

          outcome o = d.child ? run_in_child(op, async, from, to) : run_here(op, async, from, to);
          if (!o.failure.empty()) {
            ADD_FAILURE() << row << ": " << o.failure;
          } else {
            EXPECT_EQ(o.call, async ? 0 : want) << row << ": the call returned " << code_text(o.call);
            EXPECT_EQ(o.result, want) << row << ": answered " << code_text(o.result) << ", expected "
                                      << code_text(want);
          }

          // What the volume holds afterwards.
          struct stat st;
          const bool moved = want == 0;
          EXPECT_EQ(exists(from), !(moved && rename)) << row << ": the source";
          if (d.plain) {
            const std::string made = expand(d.plain);
            EXPECT_EQ(exists(made, &st), moved) << row << ": the destination " << made;
            if (moved) {
              EXPECT_EQ(S_ISDIR(st.st_mode), what == a_dir) << row;
              if (!rename) {
                EXPECT_EQ(st.st_nlink, 2u) << row;
              }
              volume_env::remove_tree(made);
            }
          } else {
            EXPECT_FALSE(exists(base + "/missing")) << row;
            EXPECT_TRUE(exists(base + "/file", &st) && S_ISREG(st.st_mode)) << row;
          }
          volume_env::remove_tree(from);
        }
      }
    }
  }
}

}  // namespace
