// The operations added to the first set, on the real test volume: lstat,
// readlink and symlink (links, dangling links, names that are no link),
// statvfs answered by the volume, and fsync/fdatasync after writes, each
// waited and asynchronous, one table per family.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <boost/make_shared.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "moxfs_api.h"
#include "volume_env.h"

namespace {

using moxfs::moxfs_api;
using moxfs_test::volume_env;
typedef moxfs_api::aio_ptr aio_ptr;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new volume_env("api_links_test"));

moxfs_api& api() { return volume_env::api(); }

enum mode { waited, async };
const mode modes[] = {waited, async};
std::string name_of(mode m) { return m == waited ? "waited" : "async"; }

// What a call answered: its code (the result's, for an asynchronous call
// that was handed on) and its count where it has one.
struct outcome {
  int code = -1;
  long count = 0;
};

// Runs `call` waited (no result) or with a caller's result waited on here.
// `call` gives the code of its failure form (errno for counting forms) and
// the count.
outcome run(mode m, const std::function<std::pair<int, long>(aio_ptr)>& call) {
  MoxEvent event(true);
  aio_ptr aio;
  if (m == async) aio = boost::make_shared<moxfs::moxfs_aio_result>(&event);
  std::pair<int, long> r = call(aio);
  outcome o{r.first, r.second};
  if (aio && r.first == 0) {
    aio->wait();
    o.code = aio->get_error().value();
    o.count = aio->get_ret();
  }
  return o;
}

std::pair<int, long> status(std::error_code ec) { return {ec.value(), 0}; }
std::pair<int, long> counted(long n) { return {n < 0 ? errno : 0, n}; }

// Makes `path` a regular file holding `text`.
void put_file(const std::string& path, const std::string& text) {
  moxfs_api::file_ptr f = api().creat(volume_env::root(), path.c_str(), O_RDWR | O_TRUNC, 0644);
  ASSERT_TRUE(f) << path << ": " << strerror(errno);
  moxfs_api::buff_ptr b = api().alloc_io_buffer(4096);
  ASSERT_TRUE(b);
  std::memcpy(b->get_base(), text.data(), text.size());
  ASSERT_EQ(api().write(f, b, text.size(), 0, 0), static_cast<long>(text.size()));
  ASSERT_EQ(api().close(f), moxfs::success);
}

std::string text_of(int code) { return code == 0 ? "success" : strerror(code); }

// ---- lstat, readlink, symlink ----

// One row: a call on names in a directory of its own per mode ('@' in the
// paths), the code it must answer, and for a success what must hold then.
struct link_row {
  const char* what;
  std::function<std::pair<int, long>(const std::string& dir, aio_ptr)> call;
  int code;
  std::function<void(const std::string& dir)> then;  // may be empty
};

std::string at(const std::string& dir, const char* leaf) { return dir + "/" + leaf; }

TEST(Links, LstatReadlinkAndSymlinkAnswerAsTheirSystemCallNamesakes) {
  auto root = volume_env::root;
  const link_row rows[] = {
      {"symlink to a file by a relative target",
       [&](const std::string& d, aio_ptr x) { return status(api().symlink(root(), "file", at(d, "link").c_str(), x)); },
       0,
       [&](const std::string& d) {
         struct stat l, s;
         ASSERT_EQ(api().lstat(root(), at(d, "link").c_str(), &l), moxfs::success);
         EXPECT_TRUE(S_ISLNK(l.st_mode)) << std::oct << l.st_mode;
         EXPECT_EQ(l.st_size, 4);  // strlen("file")
         ASSERT_EQ(api().stat(root(), at(d, "link").c_str(), &s), moxfs::success);
         EXPECT_TRUE(S_ISREG(s.st_mode)) << std::oct << s.st_mode;
         EXPECT_EQ(s.st_size, 5);  // "hello", the target's
         EXPECT_NE(l.st_ino, s.st_ino);
       }},
      {"symlink that dangles",
       [&](const std::string& d, aio_ptr x) {
         return status(api().symlink(root(), "nowhere/at/all", at(d, "dangling").c_str(), x));
       },
       0,
       [&](const std::string& d) {
         struct stat l;
         ASSERT_EQ(api().lstat(root(), at(d, "dangling").c_str(), &l), moxfs::success);
         EXPECT_TRUE(S_ISLNK(l.st_mode));
         EXPECT_EQ(api().stat(root(), at(d, "dangling").c_str(), &l), moxfs::generic_error(ENOENT));
       }},
      {"symlink onto an existing file",
       [&](const std::string& d, aio_ptr x) { return status(api().symlink(root(), "x", at(d, "file").c_str(), x)); },
       EEXIST,
       [&](const std::string& d) {
         struct stat l;
         ASSERT_EQ(api().lstat(root(), at(d, "file").c_str(), &l), moxfs::success);
         EXPECT_TRUE(S_ISREG(l.st_mode));  // untouched
       }},
      {"symlink onto an existing link",
       [&](const std::string& d, aio_ptr x) { return status(api().symlink(root(), "x", at(d, "link").c_str(), x)); },
       EEXIST, nullptr},
      {"symlink in a missing directory",
       [&](const std::string& d, aio_ptr x) {
         return status(api().symlink(root(), "file", at(d, "missing/link").c_str(), x));
       },
       ENOENT, nullptr},
      {"symlink under a regular file",
       [&](const std::string& d, aio_ptr x) {
         return status(api().symlink(root(), "file", at(d, "file/link").c_str(), x));
       },
       ENOTDIR, nullptr},
      {"symlink with an empty target",
       [&](const std::string& d, aio_ptr x) { return status(api().symlink(root(), "", at(d, "empty").c_str(), x)); },
       ENOENT, nullptr},
      {"symlink with a target of PATH_MAX bytes",
       [&](const std::string& d, aio_ptr x) {
         static const std::string target(PATH_MAX, 'a');
         return status(api().symlink(root(), target.c_str(), at(d, "long").c_str(), x));
       },
       ENAMETOOLONG,
       [&](const std::string& d) {
         struct stat l;
         EXPECT_EQ(api().lstat(root(), at(d, "long").c_str(), &l), moxfs::generic_error(ENOENT));
       }},
      {"lstat of a missing name",
       [&](const std::string& d, aio_ptr x) {
         static struct stat l;
         return status(api().lstat(root(), at(d, "none").c_str(), &l, x));
       },
       ENOENT, nullptr},
      {"lstat of a directory",
       [&](const std::string& d, aio_ptr x) {
         static struct stat l;
         memset(&l, 0, sizeof l);
         std::error_code ec = api().lstat(root(), d.c_str(), &l, x);
         return std::pair<int, long>(ec.value(), 0);
       },
       0,
       [&](const std::string& d) {
         struct stat l;
         ASSERT_EQ(api().lstat(root(), d.c_str(), &l), moxfs::success);
         EXPECT_TRUE(S_ISDIR(l.st_mode));
       }},
      {"readlink of a regular file",
       [&](const std::string& d, aio_ptr x) {
         static char b[64];
         static iovec v{b, sizeof b};
         return counted(api().readlink(root(), at(d, "file").c_str(), &v, x));
       },
       EINVAL, nullptr},
      {"readlink of a missing name",
       [&](const std::string& d, aio_ptr x) {
         static char b[64];
         static iovec v{b, sizeof b};
         return counted(api().readlink(root(), at(d, "none").c_str(), &v, x));
       },
       ENOENT, nullptr},
  };
  for (mode m : modes) {
    const std::string dir = volume_env::path("links_" + name_of(m));
    ASSERT_EQ(api().mkdir(volume_env::root(), dir.c_str(), 0755), moxfs::success);
    put_file(at(dir, "file"), "hello");
    for (const link_row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + ", " + name_of(m));
      outcome o = run(m, [&](aio_ptr x) { return r.call(dir, x); });
      EXPECT_EQ(o.code, r.code) << text_of(o.code);
      if (r.then) r.then(dir);
    }
  }
}

TEST(Links, ReadlinkGivesTheTargetTruncatedToTheBufferWithoutANul) {
  const std::string dir = volume_env::path("readlink");
  ASSERT_EQ(api().mkdir(volume_env::root(), dir.c_str(), 0755), moxfs::success);
  const std::string target = "../some/where/else";
  ASSERT_EQ(api().symlink(volume_env::root(), target.c_str(), at(dir, "l").c_str()), moxfs::success);
  ASSERT_EQ(api().symlink(volume_env::root(), "nowhere", at(dir, "dangling").c_str()), moxfs::success);
  struct row {
    const char* leaf;
    size_t buffer;
    std::string expect;
  } rows[] = {
      {"l", 64, target},                 // room to spare: the whole target
      {"l", target.size(), target},      // exactly its size
      {"l", 4, "../s"},                  // truncated silently
      {"l", 1, "."},
      {"dangling", 64, "nowhere"},       // a link need not lead anywhere
  };
  for (mode m : modes) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.leaf) + "/" + std::to_string(r.buffer) + ", " + name_of(m));
      std::vector<char> buf(r.buffer + 8, 'X');
      iovec v{buf.data(), r.buffer};
      outcome o = run(m, [&](aio_ptr x) { return counted(api().readlink(volume_env::root(), at(dir, r.leaf).c_str(), &v, x)); });
      ASSERT_EQ(o.code, 0) << text_of(o.code);
      EXPECT_EQ(o.count, static_cast<long>(r.expect.size()));
      EXPECT_EQ(std::string(buf.data(), r.expect.size()), r.expect);
      // Nothing past the count: no NUL, no more bytes.
      EXPECT_EQ(std::string(buf.data() + r.expect.size(), buf.size() - r.expect.size()),
                std::string(buf.size() - r.expect.size(), 'X'));
    }
  }
}

// ---- statvfs ----

// The brick of the single-brick test volume (scripts/test-volume.sh).
std::string brick_path() {
  const char* scratch = getenv("MOXFS_TEST_SCRATCH");
  return std::string(scratch && *scratch ? scratch : "/var/tmp/moxfs-test") + "/bricks/moxfstest";
}

// Within `slack` of each other: the volume is shared, so free space moves.
bool near(unsigned long a, unsigned long b, unsigned long slack) { return (a > b ? a - b : b - a) <= slack; }

TEST(Statvfs, AnswersTheFiguresOfTheBrickUnderTheVolume) {
  struct statvfs brick;
  ASSERT_EQ(::statvfs(brick_path().c_str(), &brick), 0) << brick_path() << ": " << strerror(errno);
  const std::string file = volume_env::path("statvfs_file");
  put_file(file, "x");
  for (mode m : modes) {
    for (const std::string& path : {std::string("/"), volume_env::dir(), file}) {
      SCOPED_TRACE(path + ", " + name_of(m));
      struct statvfs sv;
      memset(&sv, 0xa5, sizeof sv);
      outcome o = run(m, [&](aio_ptr x) { return status(api().statvfs(volume_env::root(), path.c_str(), &sv, x)); });
      ASSERT_EQ(o.code, 0) << text_of(o.code);
      EXPECT_EQ(sv.f_bsize, brick.f_bsize);
      EXPECT_EQ(sv.f_frsize, brick.f_frsize);
      EXPECT_EQ(sv.f_blocks, brick.f_blocks);
      EXPECT_EQ(sv.f_files, brick.f_files);
      EXPECT_EQ(sv.f_namemax, brick.f_namemax);
      // The brick keeps its reserve (storage.reserve, 1 % of the blocks by
      // default) out of the free figures it reports, and no more available
      // than free. Slack: other users of the shared volume write meanwhile.
      const unsigned long reserve = brick.f_blocks / 100, slack = brick.f_blocks / 200;
      const unsigned long bfree = brick.f_bfree > reserve ? brick.f_bfree - reserve : 0;
      const unsigned long bavail = std::min<unsigned long>(brick.f_bavail, bfree);
      EXPECT_TRUE(near(sv.f_bfree, bfree, slack)) << sv.f_bfree << " vs " << bfree;
      EXPECT_TRUE(near(sv.f_bavail, bavail, slack)) << sv.f_bavail << " vs " << bavail;
      EXPECT_TRUE(near(sv.f_ffree, brick.f_ffree, 100000)) << sv.f_ffree << " vs " << brick.f_ffree;
      EXPECT_LE(sv.f_bavail, sv.f_bfree);
      EXPECT_LE(sv.f_bfree, sv.f_blocks);
    }
  }
}

TEST(Statvfs, MissingPathIsEnoentAndNullArgumentsAreEinval) {
  struct statvfs sv;
  const std::string missing = volume_env::path("statvfs_missing");
  for (mode m : modes) {
    SCOPED_TRACE(name_of(m));
    EXPECT_EQ(run(m, [&](aio_ptr x) { return status(api().statvfs(volume_env::root(), missing.c_str(), &sv, x)); }).code,
              ENOENT);
    EXPECT_EQ(run(m, [&](aio_ptr x) { return status(api().statvfs(volume_env::root(), "/", nullptr, x)); }).code,
              EINVAL);
    EXPECT_EQ(run(m, [&](aio_ptr x) { return status(api().statvfs(volume_env::root(), nullptr, &sv, x)); }).code,
              EINVAL);
  }
}

// ---- fsync, fdatasync ----

TEST(Sync, WrittenDataSurvivesASyncAndReadsBackThroughAnotherHandle) {
  struct op {
    const char* name;
    std::error_code (moxfs_api::*call)(moxfs_api::file_ptr, aio_ptr);
  } ops[] = {{"fsync", &moxfs_api::fsync}, {"fdatasync", &moxfs_api::fdatasync}};
  for (const op& o : ops) {
    for (mode m : modes) {
      SCOPED_TRACE(std::string(o.name) + ", " + name_of(m));
      const std::string path = volume_env::path(std::string("sync_") + o.name + "_" + name_of(m));
      moxfs_api::file_ptr f = api().creat(volume_env::root(), path.c_str(), O_RDWR | O_TRUNC, 0644);
      ASSERT_TRUE(f) << strerror(errno);
      const size_t len = 1 << 20;
      moxfs_api::buff_ptr out = api().alloc_io_buffer(len);
      for (size_t i = 0; i < len; ++i) static_cast<unsigned char*>(out->get_base())[i] = static_cast<unsigned char>(i * 7 + 3);
      outcome w = run(m, [&](aio_ptr x) { return counted(api().write(f, out, len, 0, 0, x)); });
      ASSERT_EQ(w.code, 0) << text_of(w.code);
      ASSERT_EQ(w.count, static_cast<long>(len));
      outcome s = run(m, [&](aio_ptr x) { return status((api().*o.call)(f, x)); });
      EXPECT_EQ(s.code, 0) << text_of(s.code);

      // Another handle, opened after the sync, reads what was written.
      moxfs_api::file_ptr g = api().open(volume_env::root(), path.c_str(), O_RDONLY);
      ASSERT_TRUE(g) << strerror(errno);
      moxfs_api::buff_ptr in = api().alloc_io_buffer(len);
      ASSERT_EQ(api().read(g, in, len, 0, 0), static_cast<long>(len));
      EXPECT_EQ(std::memcmp(in->get_base(), out->get_base(), len), 0);
      EXPECT_EQ(api().close(g), moxfs::success);
      EXPECT_EQ(api().close(f), moxfs::success);

      // A closed file has no handle: ENOENT, as for every handle operation.
      EXPECT_EQ(run(m, [&](aio_ptr x) { return status((api().*o.call)(f, x)); }).code, ENOENT);
      // A directory handle gets what the client library answers (success on
      // this volume).
      moxfs_api::file_ptr d = api().opendir(volume_env::root(), volume_env::dir().c_str());
      ASSERT_TRUE(d);
      EXPECT_EQ(run(m, [&](aio_ptr x) { return status((api().*o.call)(d, x)); }).code, 0);
      EXPECT_EQ(api().closedir(d), moxfs::success);
    }
  }
}

}  // namespace
