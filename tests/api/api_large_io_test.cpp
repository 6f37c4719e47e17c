// Reads and writes of a gigabyte and more on the real volume, through the
// API, waited and asynchronous: this GlusterFS version refuses a waited
// write of 1 GiB or more, drops an asynchronous one while answering the
// full count, and fails a read of a few GiB. Every row writes a pattern,
// checks the stored size and bytes through a second client (a FUSE mount of
// the volume, made and unmade here), reads it back through the API and
// compares. Then the `moxfs` tool copies a file larger than 4 GiB there and
// back.
//
// Needs the free space of the largest row on the volume (checked first).
// Not part of the sanitizer builds (label gluster).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "volume_env.h"

namespace {

using env = moxfs_test::volume_env;
typedef moxfs::moxfs_api::buff_ptr buff_ptr;
typedef moxfs::moxfs_api::file_ptr file_ptr;

constexpr unsigned long GiB = 1UL << 30;
constexpr unsigned long largest_buffer = INT_MAX;  // an I/O buffer's size is an int

// A FUSE mount of the test volume for the binary's lifetime.
class fuse_mount : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/var/tmp/moxfs-large-io-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string cmd = "mount -t glusterfs localhost:/moxfstest " + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "cannot mount the test volume with FUSE: " << cmd;
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
    rmdir(dir.c_str());
  }
  static inline std::string dir;
  static inline bool mounted = false;
};

void fill(unsigned char* p, unsigned long len, uint64_t seed) {
  uint64_t x = seed;
  unsigned long i = 0;
  for (; i + 8 <= len; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(p + i, &x, 8);
  }
  for (; i < len; ++i) p[i] = static_cast<unsigned char>(i * 131 + seed);
}

// Polls the second client's view until it shows `size` (its metadata cache
// lags by up to a second).
bool fuse_size_is(const std::string& path, unsigned long size) {
  struct stat sb;
  for (int i = 0; i < 100; ++i) {
    if (stat(path.c_str(), &sb) == 0 && static_cast<unsigned long>(sb.st_size) == size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The first offset where the file at `path` differs from `want`, or -1.
long fuse_first_difference(const std::string& path, const unsigned char* want, unsigned long len) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<unsigned char> chunk(16UL << 20);
  unsigned long done = 0;
  long diff = -1;
  while (done < len) {
    ssize_t n = read(fd, chunk.data(), std::min<unsigned long>(chunk.size(), len - done));
    if (n <= 0) {
      diff = static_cast<long>(done);
      break;
    }
    if (std::memcmp(chunk.data(), want + done, static_cast<size_t>(n)) != 0) {
      for (ssize_t i = 0; i < n; ++i)
        if (chunk[i] != want[done + i]) return static_cast<long>(done + i);
    }
    done += static_cast<unsigned long>(n);
  }
  close(fd);
  return diff;
}

struct row {
  unsigned long len;
  bool async;
};

class LargeIo : public ::testing::TestWithParam<row> {};

// One call of `len` bytes through the API; the count it answered.
long call(bool write, bool async, file_ptr f, buff_ptr b, unsigned long len) {
  moxfs::moxfs_api& api = env::api();
  if (!async) return write ? api.write(f, b, len, 0, 0) : api.read(f, b, len, 0, 0);
  MoxEvent event(true);
  auto result = boost::make_shared<moxfs::moxfs_aio_result>(&event);
  long rc = write ? api.write(f, b, len, 0, 0, result) : api.read(f, b, len, 0, 0, result);
  if (rc != 0) return rc;
  result->wait();
  if (result->get_error()) {
    errno = result->get_error().value();
    return -1;
  }
  return result->get_ret();
}

TEST_P(LargeIo, RoundTripsByteExact) {
  const row r = GetParam();
  moxfs::moxfs_api& api = env::api();
  const std::string name = "large-" + std::to_string(r.len) + (r.async ? "-async" : "-waited");
  const std::string path = env::path(name);

  buff_ptr src = api.alloc_io_buffer(r.len);
  ASSERT_TRUE(src);
  fill(static_cast<unsigned char*>(src->get_base()), r.len, r.len ^ (r.async ? 0x5a5a : 0xa5a5));

  file_ptr f = api.creat(env::root(), path.c_str(), O_RDWR | O_TRUNC, 0644);
  ASSERT_TRUE(f) << strerror(errno);
  long wrote = call(true, r.async, f, src, r.len);
  EXPECT_EQ(wrote, static_cast<long>(r.len)) << (wrote < 0 ? strerror(errno) : "");
  ASSERT_EQ(api.close(f), moxfs::success);

  // What the volume stored, as another client sees it.
  const std::string seen = fuse_mount::dir + path;
  EXPECT_TRUE(fuse_size_is(seen, r.len)) << "the second client never saw " << r.len << " bytes";
  EXPECT_EQ(fuse_first_difference(seen, static_cast<unsigned char*>(src->get_base()), r.len), -1);

  // And through the API again.
  {
    buff_ptr dst = api.alloc_io_buffer(r.len);
    ASSERT_TRUE(dst);
    file_ptr g = api.open(env::root(), path.c_str(), O_RDONLY);
    ASSERT_TRUE(g);
    long got = call(false, r.async, g, dst, r.len);
    EXPECT_EQ(got, static_cast<long>(r.len)) << (got < 0 ? strerror(errno) : "");
    EXPECT_EQ(std::memcmp(dst->get_base(), src->get_base(), r.len), 0);
    EXPECT_EQ(api.close(g), moxfs::success);
  }
  EXPECT_EQ(api.unlink(env::root(), path.c_str()), moxfs::success);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LargeIo,
                         ::testing::Values(row{GiB - 1, false}, row{GiB, false}, row{GiB + 4097, false},
                                           row{largest_buffer, false}, row{GiB - 1, true}, row{GiB, true},
                                           row{GiB + 4097, true}, row{largest_buffer, true}),
                         [](const ::testing::TestParamInfo<row>& i) {
                           return std::to_string(i.param.len) + (i.param.async ? "_async" : "_waited");
                         });

// The tool copies a file past 4 GiB there and back, byte-exact.
TEST(LargeCopy, ToolRoundTripsAFileLargerThanFourGiB) {
  const unsigned long size = 4 * GiB + 12345;
  char tmpl[] = "/var/tmp/moxfs-large-copy-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string local = std::string(tmpl) + "/src", back = std::string(tmpl) + "/back";
  // A pattern file, written with the shell's tools so that the check does
  // not share code with what it checks.
  std::string make = "head -c " + std::to_string(size) + " /dev/urandom > " + local;
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string remote = env::path("large-copy");
  const std::string tool = MOXFS_CLI_PATH;
  std::string put = tool + " --volume moxfstest put " + local + " " + remote;
  std::string get = tool + " --volume moxfstest get " + remote + " " + back;
  EXPECT_EQ(std::system(put.c_str()), 0) << put;
  EXPECT_EQ(std::system(get.c_str()), 0) << get;
  std::string cmp = "cmp " + local + " " + back;
  EXPECT_EQ(std::system(cmp.c_str()), 0) << "the copy differs";
  std::string seen = "cmp " + local + " " + fuse_mount::dir + remote;
  EXPECT_EQ(std::system(seen.c_str()), 0) << "the second client sees other bytes";
  std::string clean = "rm -rf " + std::string(tmpl);
  std::system(clean.c_str());
  env::api().unlink(env::root(), remote.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Space first: the largest row and the tool's copy need a few GiB.
  struct statvfs vs;
  const unsigned long need = 6 * GiB;
  if (statvfs("/var/tmp", &vs) == 0 && static_cast<unsigned long>(vs.f_bavail) * vs.f_frsize < need * 2) {
    std::fprintf(stderr, "api_large_io_test: needs %lu GiB free in /var/tmp (the brick and the local copies)\n",
                 need * 2 / GiB);
    return 1;
  }
  ::testing::AddGlobalTestEnvironment(new env("api_large_io_test"));
  ::testing::AddGlobalTestEnvironment(new fuse_mount());
  return RUN_ALL_TESTS();
}
