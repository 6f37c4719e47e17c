// Direct calls on the real test volume: data round trips through the client
// library's synchronous calls, asynchronous reads submitted on the calling
// thread and completed once each on the client library's threads, waited
// calls refused there, and every request back in its pool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api_test_access.h"
#include "moxfs_api.h"
#include "eventually.h"
#include "test_env.h"

namespace {

using moxfs::moxfs_api;
using access = moxfs::moxfs_api_test_access;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;
typedef moxfs_api::buff_ptr buff_ptr;
using std::chrono::milliseconds;

// Gives each wait in this file a bound of 20 seconds; it returns as soon as the condition holds,
// so the bound costs time only on a failure.
bool eventually(const std::function<bool()>& done) { return moxfs_test::eventually(done, milliseconds(20000)); }

long tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// One tree for the binary: finalising a volume instance takes ~10 s.
moxfs_api* api = nullptr;
iopx_ptr root;
// Holds the process id, so runs under different processes work on different files.
std::string dir;

class DirectVolume : public ::testing::Test {
 protected:
  // Runs once, before the first test. A failed init leaves root null, which SetUp turns into a
  // failure of each test, and a failed mkdir shows up later when a test's creat returns no file.
  static void SetUpTestSuite() {
    moxfs_test::use_scratch_registry(0);
    api = new moxfs_api;  // left to the process's end, as the tool does
    moxfs::iopx_tree_cfg cfg;
    cfg.tree_type = "glusterfs";
    cfg.volume_name = "moxfstest";
    root = api->init(cfg);
    dir = "/api_direct_volume_test-" + std::to_string(::getpid());
    if (root) (void)api->mkdir(root, dir.c_str(), 0755);
  }
  void SetUp() override {
    ASSERT_TRUE(root) << "the test volume is not reachable (scripts/test-volume.sh start)";
    api->set_direct_calls(true);
  }
  // Polls because a request can still be on its way back to the pool when its callback has already
  // been seen. The count covers the one shared api, so a request kept by an earlier test would
  // fail this check too.
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return access::requests_out(*api) == 0; })) << access::requests_out(*api);
  }
};

// Each byte is the low eight bits of (i * 131 + seed) >> 3. With seed 7 the first three are 7 >> 3
// = 0, 138 >> 3 = 17 and 269 >> 3 = 33.
void fill(buff_ptr b, unsigned long len, unsigned seed) {
  auto* p = static_cast<unsigned char*>(b->get_base());
  for (unsigned long i = 0; i < len; ++i) p[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
}

TEST_F(DirectVolume, WaitedRoundTripsOfSmallAndLargeBlocks) {
  const std::string path = dir + "/rt";
  file_ptr f = api->creat(root, path.c_str(), O_RDWR, 0644);
  ASSERT_TRUE(f) << errno;
  // The last length, 3145745, is no multiple of 4096, so the round trip also covers an odd tail.
  for (unsigned long len : {4096ul, 1ul << 20, (3ul << 20) + 17}) {
    SCOPED_TRACE(len);
    buff_ptr out = api->alloc_io_buffer(len), in = api->alloc_io_buffer(len);
    fill(out, len, static_cast<unsigned>(len));
    ASSERT_EQ(api->write(f, out, len, 8192, 0), static_cast<long>(len));
    // Cleared first, so that the comparison depends on what the read delivers.
    std::memset(in->get_base(), 0, len);
    ASSERT_EQ(api->read(f, in, len, 8192, 0), static_cast<long>(len));
    EXPECT_EQ(std::memcmp(out->get_base(), in->get_base(), len), 0);
  }
  // Past the end: a short count, as glfs_pread answers it.
  buff_ptr in = api->alloc_io_buffer(4096);
  struct stat sb;
  ASSERT_EQ(api->fstat(f, &sb), moxfs::success);
  // The longest write ended at 8192 + 3145745 = 3153937, so this read starts at 3153837 and finds
  // 100 bytes.
  EXPECT_EQ(api->read(f, in, 4096, sb.st_size - 100, 0), 100);
  EXPECT_EQ(api->close(f), moxfs::success);
  // A closed handle keeps the failure form.
  errno = 0;
  EXPECT_EQ(api->read(f, in, 4096, 0, 0), -1);
  EXPECT_NE(errno, 0);
}

// Results of the asynchronous reads: completions per slot and their threads.
constexpr int depth = 16;
std::atomic<int> completions[depth];
std::atomic<long> completion_thread[depth];
std::atomic<int> deadlk{0};
MoxEvent* events[depth];
aio_ptr results[depth];
file_ptr nested_file;

// Searches without a lock: the array is filled before the first read is issued and cleared only
// after each slot has completed.
int slot_of(const aio_ptr& r) {
  for (int i = 0; i < depth; ++i)
    if (results[i].get() == r.get()) return i;
  return -1;
}
void on_read(aio_ptr r) {
  int s = slot_of(r);
  if (s < 0) return;
  completion_thread[s] = tid();
  // A waited call here would wait for this very thread: refused.
  buff_ptr b = api->alloc_io_buffer(4096);
  // errno means something only after the -1, hence the order of the two tests.
  if (api->read(nested_file, b, 4096, 0, 0) == -1 && errno == EDEADLK) deadlk.fetch_add(1);
  // Counted last: once the test sees 1 here, the slot's thread and its EDEADLK tally are already
  // recorded.
  completions[s].fetch_add(1);
}

TEST_F(DirectVolume, AsynchronousReadsAtDepthSixteenCompleteOnceEachWithTheirData) {
  const std::string path = dir + "/qd";
  const unsigned long block = 4096;
  file_ptr f = api->creat(root, path.c_str(), O_RDWR, 0644);
  ASSERT_TRUE(f);
  buff_ptr all = api->alloc_io_buffer(block * depth);
  fill(all, block * depth, 7);
  ASSERT_EQ(api->write(f, all, block * depth, 0, 0), static_cast<long>(block * depth));
  // Set before any read is issued, since on_read uses it from another thread.
  nested_file = f;
  std::vector<buff_ptr> bufs;
  // All slots are prepared before the submitting loop below, because a read may complete, and look
  // up its slot, while later ones are still being issued.
  for (int i = 0; i < depth; ++i) {
    completions[i] = 0;
    completion_thread[i] = 0;
    events[i] = new MoxEvent(true);
    results[i] = boost::make_shared<moxfs::moxfs_aio_result>(events[i]);
    results[i]->callback = on_read;
    bufs.push_back(api->alloc_io_buffer(block));
  }
  // Slot i reads its own block: slot 3 covers bytes 12288 to 16383.
  for (int i = 0; i < depth; ++i) ASSERT_EQ(api->read(f, bufs[i], block, static_cast<long>(i * block), 0, results[i]), 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_TRUE(eventually([i] { return completions[i].load() == 1; })) << "slot " << i;
    EXPECT_EQ(results[i]->get_ret(), static_cast<long>(block));
    EXPECT_EQ(std::memcmp(bufs[i]->get_base(), static_cast<char*>(all->get_base()) + i * block, block), 0) << i;
    EXPECT_NE(completion_thread[i].load(), tid());
  }
  // Leaves time for a second completion to arrive, which would raise a slot's count to 2.
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 0; i < depth; ++i) EXPECT_EQ(completions[i].load(), 1) << "slot " << i;
  EXPECT_EQ(deadlk.load(), depth);
  nested_file.reset();
  EXPECT_EQ(api->close(f), moxfs::success);
  for (int i = 0; i < depth; ++i) results[i].reset();  // events stay: a result may still be let go of
}

TEST_F(DirectVolume, ProfileCountsTheDirectCalls) {
  nlohmann::json before = nlohmann::json::parse(api->profile_json(root));
  const auto& ops0 = before.at("nodes").at(0).at("operations");
  // The profile is cumulative over the shared tree, so the test compares differences: 20 reads
  // before must become 25. The contains check is needed because operator[] on a const json object
  // requires the key to exist.
  const uint64_t reads0 = ops0.contains("pread") ? ops0["pread"]["samples"].get<uint64_t>() : 0;
  const std::string path = dir + "/prof";
  file_ptr f = api->creat(root, path.c_str(), O_RDWR, 0644);
  ASSERT_TRUE(f);
  buff_ptr b = api->alloc_io_buffer(4096);
  ASSERT_EQ(api->write(f, b, 4096, 0, 0), 4096);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(api->read(f, b, 4096, 0, 0), 4096);
  EXPECT_EQ(api->close(f), moxfs::success);
  nlohmann::json after = nlohmann::json::parse(api->profile_json(root));
  const auto& pread = after.at("nodes").at(0).at("operations").at("pread");
  EXPECT_EQ(pread.at("samples").get<uint64_t>(), reads0 + 5);
  EXPECT_GT(pread.at("latency_us").at("p50").get<double>(), 0.0);
}

}  // namespace
