// The size a handle reports after acknowledged writes, under the client
// library's caching. GlusterFS's default client stack acknowledges a write
// before the brick has it (write-behind) and keeps attributes above that
// (md-cache): an operation on another region of the file can bring back the
// brick's older attributes, which the cache then answers fstat with. A host
// that sizes a copy by fstat would lose the tail.
//
// Each row is: writes that extend the file, all acknowledged; then one other
// operation on the same handle that does not touch the new bytes (a read of
// the first block, already on the brick, or an fsetxattr); then fstat, which
// must give the full size. Many rounds per row: the stale answer comes only
// when the other operation's reply overtakes write-behind's flush.
//
// Meaningful on a volume with GlusterFS's default client options
// (write-behind and stat-prefetch on): scripts/fault-volumes.sh runs it on
// its "defaults" volume (MOXFS_TEST_VOLUME). On the shared test volume,
// which turns stat-prefetch off, it checks the same thing without the cache.
//
// Environment: MOXFS_CACHING_ROUNDS (rounds per row, 200).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "callback_count.h"
#include "moxfs_api.h"
#include "volume_env.h"

namespace {

using moxfs::moxfs_api;
using moxfs::success;
using moxfs_test::volume_env;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::buff_ptr buff_ptr;
using result = moxfs_test::counted_result;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new volume_env("api_caching_test"));

moxfs_api& api() { return volume_env::api(); }

constexpr unsigned long block = 64 * 1024;
constexpr int appended = 8;  // blocks written after the first, per round

int rounds() {
  const char* v = std::getenv("MOXFS_CACHING_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 200;
}

enum class between { read_first_block, fsetxattr };
enum class mode { waited, asynchronous };

struct row {
  const char* name;
  between op;
  mode how;
};

const row rows[] = {
    {"read_waited", between::read_first_block, mode::waited},
    {"read_asynchronous", between::read_first_block, mode::asynchronous},
    {"fsetxattr_waited", between::fsetxattr, mode::waited},
    {"fsetxattr_asynchronous", between::fsetxattr, mode::asynchronous},
};

void PrintTo(const row& r, std::ostream* os) { *os << r.name; }

class Caching : public ::testing::TestWithParam<row> {};

// One round on a new file; returns the size fstat gave (-1 after a failure,
// recorded). Every call's outcome is checked: a failed call must not pass
// for a short size, nor a short size for a failed call.
long long one_round(const row& r, const std::string& path, const buff_ptr& data, const buff_ptr& scratch) {
  const bool waited = r.how == mode::waited;
  file_ptr f = api().creat(volume_env::root(), path.c_str(), O_RDWR | O_TRUNC, 0644);
  if (!f) {
    ADD_FAILURE() << "creat " << path << ": " << std::strerror(errno);
    return -1;
  }
  // The first block is on the brick before the round proper starts, so the
  // read below never overlaps a write still held back.
  EXPECT_EQ(api().write(f, data, block, 0, 0), static_cast<long>(block));
  EXPECT_EQ(api().fsync(f), success);

  if (waited) {
    for (int i = 1; i <= appended; ++i)
      EXPECT_EQ(api().write(f, data, block, static_cast<long>(i * block), 0), static_cast<long>(block));
  } else {
    // All in flight at once, then every one acknowledged.
    std::vector<result> writes(appended);
    for (int i = 0; i < appended; ++i)
      EXPECT_EQ(api().write(f, data, block, static_cast<long>((i + 1) * block), 0, writes[i].result), 0);
    for (result& w : writes) {
      EXPECT_EQ(w.done()->get_error(), success);
      EXPECT_EQ(w.result->get_ret(), static_cast<long>(block));
    }
  }

  char value[] = "1";
  iovec v{value, sizeof value - 1};
  switch (r.op) {
    case between::read_first_block:
      if (waited) {
        EXPECT_EQ(api().read(f, scratch, 4096, 0, 0), 4096);
      } else {
        result c;
        EXPECT_EQ(api().read(f, scratch, 4096, 0, 0, c.result), 0);
        EXPECT_EQ(c.done()->get_error(), success);
        EXPECT_EQ(c.result->get_ret(), 4096);
      }
      break;
    case between::fsetxattr:
      if (waited) {
        EXPECT_EQ(api().fsetxattr(f, "user.moxfs.caching", &v, 0), success);
      } else {
        result c;
        EXPECT_EQ(api().fsetxattr(f, "user.moxfs.caching", &v, 0, c.result), success);
        EXPECT_EQ(c.done()->get_error(), success);
      }
      break;
  }

  struct stat st;
  std::memset(&st, 0, sizeof st);
  long long size = -1;
  if (waited) {
    if (api().fstat(f, &st) == success) size = st.st_size;
    else ADD_FAILURE() << "fstat failed";
  } else {
    result c;
    EXPECT_EQ(api().fstat(f, &st, c.result), success);
    if (c.done()->get_error() == success) size = st.st_size;
    else ADD_FAILURE() << "fstat failed: " << c.result->get_error().message();
  }
  EXPECT_EQ(api().close(f), success);
  EXPECT_EQ(api().unlink(volume_env::root(), path.c_str()), success);
  return size;
}

TEST_P(Caching, FstatAfterAcknowledgedWritesGivesTheirSize) {
  const row& r = GetParam();
  const std::string path = volume_env::path(r.name);
  buff_ptr data = api().alloc_io_buffer(block);
  buff_ptr scratch = api().alloc_io_buffer(block);
  ASSERT_TRUE(data && scratch);
  std::memset(data->get_base(), 'm', block);
  const long long expected = static_cast<long long>((appended + 1) * block);
  const int n = rounds();
  int shorter = 0;
  long long example = 0;
  for (int i = 0; i < n && !HasFailure(); ++i) {
    const long long size = one_round(r, path, data, scratch);
    if (size >= 0 && size != expected) {
      ++shorter;
      example = size;
    }
  }
  std::printf("caching: %s on %s: %d of %d rounds gave another size than %lld\n", r.name,
              moxfs_test::test_volume().c_str(), shorter, n, expected);
  EXPECT_EQ(shorter, 0) << "fstat after " << (appended + 1) << " acknowledged writes gave " << example
                        << " bytes instead of " << expected << " in " << shorter << " of " << n << " rounds";
}

INSTANTIATE_TEST_SUITE_P(Rows, Caching, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row>& i) { return std::string(i.param.name); });

}  // namespace
