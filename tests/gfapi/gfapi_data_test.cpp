// Reads and writes through the GlusterFS node on the real test volume:
// synchronous and asynchronous, byte-exact round trips, short reads, and
// where and when asynchronous completions arrive.
#include <gtest/gtest.h>

#include <random>

#include "gfapi_volume_util.h"

using namespace gfapi_test;
using moxfs::generic_error;
using moxfs::success;

namespace {

// Initialising this variable registers the environment before main runs the tests, which is when
// googletest needs to know of it; googletest then owns and deletes the object. The variable itself
// is never read.
[[maybe_unused]] ::testing::Environment* const volume_env =
    ::testing::AddGlobalTestEnvironment(new shared_volume("gfapi_data_test"));

// The same seed gives the same bytes on every run, so a mismatch can be reproduced. Each char
// keeps only the low byte of a generator value.
std::vector<char> pattern(size_t n, unsigned seed) {
  std::vector<char> v(n);
  std::mt19937 gen(seed);
  for (char& c : v) c = static_cast<char>(gen());
  return v;
}

struct io_case {
  const char* label;
  size_t size;
  bool async;
};

class RoundTrip : public ::testing::TestWithParam<io_case> {};

TEST_P(RoundTrip, WrittenBytesReadBackExactly) {
  const io_case& c = GetParam();
  tree& t = shared_volume::get();
  // The parent is shared by the tests here and wait_for counts records since the last clear, so
  // leftovers from an earlier test would satisfy the waits below too early.
  t.parent->clear();
  auto f = t.file(shared_volume::dir() + "/" + c.label);
  ASSERT_EQ(open_file(t, f, O_RDWR | O_CREAT | O_TRUNC), success);

  std::vector<char> out = pattern(c.size, static_cast<unsigned>(c.size));
  const unsigned long offset = 4096;  // data lands at the file offset, taken from the buffer's start
  auto w = request(c.async);
  rq::init_write_req(f, w, offset, out.size(), 0, static_cast<void*>(out.data()));
  // Zero-filled, so a read that reports the full count but leaves part of the buffer unwritten
  // fails the comparison with the pattern.
  std::vector<char> in(c.size, 0);
  auto r = request(c.async);
  rq::init_read_req(f, r, offset, in.size(), 0, static_cast<void*>(in.data()));

  if (!c.async) {
    ASSERT_EQ(t.node->pwrite(f, w), success);
    EXPECT_EQ(w->get_ret(), static_cast<long>(c.size));
    ASSERT_EQ(t.node->pread(f, r), success);
    EXPECT_EQ(r->get_ret(), static_cast<long>(c.size));
    EXPECT_TRUE(t.parent->seen().empty());  // synchronous answers are returned, not called back
  } else {
    ASSERT_EQ(t.node->pwrite(f, w), success);  // submitted
    // The write must have completed before the read is submitted; with both in flight, the read
    // could run first and find no data.
    auto recs = t.parent->wait_for(1);
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_EQ(t.node->pread(f, r), success);
    // The count is cumulative: 2 means the write's record, already seen, plus the read's.
    recs = t.parent->wait_for(2);
    ASSERT_EQ(recs.size(), 2u);
    const char* want[] = {"pwrite_cbk", "pread_cbk"};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(want[i]);
      EXPECT_EQ(recs[i].cbk, want[i]);
      EXPECT_EQ(recs[i].code, success);
      EXPECT_EQ(recs[i].req_ret, static_cast<long>(c.size));  // stored before the parent ran
      EXPECT_EQ(recs[i].req_ec, success);
      EXPECT_NE(recs[i].tid, gettid_now());
      EXPECT_EQ(recs[i].thread.compare(0, 5, "glfs_"), 0) << recs[i].thread;  // a client-library thread
    }
  }
  EXPECT_TRUE(in == out);

  struct stat sb;
  ASSERT_EQ(stat_path(t, shared_volume::dir() + "/" + c.label, &sb), success);
  // The first 4096 bytes are never written but count towards the size: sync_4k ends at 4096 + 4096
  // = 8192.
  EXPECT_EQ(sb.st_size, static_cast<off_t>(offset + c.size));
  EXPECT_EQ(close_file(t, f), success);
}

// Each label is both the test name's suffix and the file name on the volume, so labels must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Volume, RoundTrip,
                         ::testing::Values(io_case{"sync_4k", 4096, false}, io_case{"sync_1m", 1 << 20, false},
                                           io_case{"async_4k", 4096, true}, io_case{"async_1m", 1 << 20, true}),
                         [](const ::testing::TestParamInfo<io_case>& i) { return std::string(i.param.label); });

TEST(Data, ShortReadAtTheEndReturnsTheCount) {
  tree& t = shared_volume::get();
  t.parent->clear();
  auto f = t.file(shared_volume::dir() + "/short");
  ASSERT_EQ(open_file(t, f, O_RDWR | O_CREAT | O_TRUNC), success);
  std::vector<char> data = pattern(1000, 7);
  ASSERT_EQ(write_at(t, f, data.data(), data.size(), 0), success);

  char buf[100];
  auto r = request();
  // The file holds 1000 bytes, so 100 asked at offset 950 leaves 1000 - 950 = 50 to return.
  rq::init_read_req(f, r, 950, sizeof buf, 0, static_cast<void*>(buf));
  EXPECT_EQ(t.node->pread(f, r), success);
  EXPECT_EQ(r->get_ret(), 50);
  EXPECT_EQ(std::string(buf, 50), std::string(data.data() + 950, 50));

  // The buffer still holds the synchronous read's bytes, so this half checks only the code and the
  // count.
  auto ar = request(true);
  rq::init_read_req(f, ar, 950, sizeof buf, 0, static_cast<void*>(buf));
  EXPECT_EQ(t.node->pread(f, ar), success);
  auto recs = t.parent->wait_for(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].code, success);
  EXPECT_EQ(recs[0].req_ret, 50);

  // Offset 5000 lies wholly past the 1000-byte end, which is answered as success with a count of
  // 0, not as an error.
  auto past = request();
  rq::init_read_req(f, past, 5000, sizeof buf, 0, static_cast<void*>(buf));
  EXPECT_EQ(t.node->pread(f, past), success);
  EXPECT_EQ(past->get_ret(), 0);
  EXPECT_EQ(close_file(t, f), success);
}

// The file object exists but open_file is never called on it. The synchronous call returns the
// error directly, while the asynchronous one delivers it through the parent's callback.
TEST(Data, ReadOfAFileNeverOpenedHereAnswersEnoent) {
  tree& t = shared_volume::get();
  t.parent->clear();
  auto f = t.file(shared_volume::dir() + "/never-opened");
  char buf[16];
  auto r = request();
  rq::init_read_req(f, r, 0, sizeof buf, 0, static_cast<void*>(buf));
  EXPECT_EQ(t.node->pread(f, r), generic_error(ENOENT));
  auto ar = request(true);
  rq::init_read_req(f, ar, 0, sizeof buf, 0, static_cast<void*>(buf));
  // Taken just before the call, to show that a request refused at once leaves no entry behind in
  // req_obj_map.
  size_t before = gfapi_iopx::req_obj_map.size();
  t.node->pread(f, ar);
  // Uses seen, not wait_for: the callback must already have run by the time pread returns.
  auto recs = t.parent->seen();  // answered at once, on this thread
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].code, generic_error(ENOENT));
  EXPECT_EQ(recs[0].req_ret, -1);
  EXPECT_EQ(recs[0].tid, gettid_now());
  EXPECT_EQ(gfapi_iopx::req_obj_map.size(), before);
}

TEST(Data, ManyAsynchronousRequestsInFlightAllComplete) {
  tree& t = shared_volume::get();
  t.parent->clear();
  auto f = t.file(shared_volume::dir() + "/many");
  ASSERT_EQ(open_file(t, f, O_RDWR | O_CREAT | O_TRUNC), success);
  const int n = 64;
  const size_t block = 64 * 1024;
  std::vector<std::vector<char>> blocks;
  // Seeds 100 to 163 make the blocks differ, so data written at the wrong offset shows up in the
  // comparison. The blocks own the memory the requests point to and must outlive every completion.
  for (int i = 0; i < n; ++i) blocks.push_back(pattern(block, 100 + i));
  for (int i = 0; i < n; ++i) {
    auto w = request(true);
    // Blocks lie end to end without overlap, so the order in which the writes finish cannot change
    // the result; block 3 starts at 3 * 65536 = 196608.
    rq::init_write_req(f, w, i * block, block, 0, static_cast<void*>(blocks[i].data()));
    ASSERT_EQ(t.node->pwrite(f, w), success);
  }
  auto recs = t.parent->wait_for(n);
  ASSERT_EQ(recs.size(), static_cast<size_t>(n));
  // Completions may arrive in any order, so no record is matched to a particular block; the read
  // below proves the contents.
  for (const cb_record& rec : recs) EXPECT_EQ(rec.code, success);

  std::vector<char> back(n * block);
  auto r = request();
  rq::init_read_req(f, r, 0, back.size(), 0, static_cast<void*>(back.data()));
  ASSERT_EQ(t.node->pread(f, r), success);
  // One request covers all 64 * 65536 = 4194304 bytes. A short count stops the test here, before
  // unread zeros are compared block by block.
  ASSERT_EQ(r->get_ret(), static_cast<long>(back.size()));
  for (int i = 0; i < n; ++i)
    EXPECT_TRUE(std::equal(blocks[i].begin(), blocks[i].end(), back.begin() + i * block)) << "block " << i;
  EXPECT_EQ(close_file(t, f), success);
}

}  // namespace
