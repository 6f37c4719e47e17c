// Reads and writes longer than the client library takes in one call, over
// the test double taught this GlusterFS version's limits: a waited write of
// 1 GiB or more fails with EINVAL, an asynchronous one answers the full count
// and stores nothing, a read of 2 GiB or more fails with ENOMEM. The node
// must move every byte, in pieces of at most max_io_piece, and the double's
// call log shows each piece's length.
//
// The buffers are mostly untouched pages: only the bytes at the pieces'
// edges are written and checked, so a 1 GiB call costs the double's copy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "gfapi_double.h"
#include "gfapi_test_util.h"
#include "release_thread.h"

using namespace gfapi_test;
using moxfs::generic_error;
using moxfs::success;
using moxfs::gfapi_iopx::max_io_piece;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;  // the sanitizer builds leave out the GiB row
#else
constexpr bool sanitized = false;
#endif

constexpr size_t GiB = size_t(1) << 30;
constexpr size_t MiB = size_t(1) << 20;

gfapi_double::control& dbl() {
  static gfapi_double::control* c = new gfapi_double::control();
  return *c;
}

// An anonymous mapping: untouched pages cost nothing.
struct big_buffer {
  explicit big_buffer(size_t n) : size(n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~big_buffer() {
    if (base) munmap(base, size);
  }
  unsigned char* base;
  size_t size;
};

// Offsets worth checking in a range of `len` bytes: both sides of every
// piece boundary, the first and the last byte.
std::vector<size_t> edges(size_t len) {
  std::vector<size_t> out;
  if (len > 0) out.push_back(0);
  for (size_t b = max_io_piece; b < len; b += max_io_piece) {
    out.push_back(b - 1);
    out.push_back(b);
  }
  if (len > 1) out.push_back(len - 1);
  return out;
}
unsigned char mark_at(size_t off) { return static_cast<unsigned char>(off % 251 + 1); }

// The lengths of the double's logged calls of `entry`.
std::vector<size_t> pieces(const std::string& entry) {
  std::vector<size_t> out;
  const std::string prefix = entry + "(";
  for (const std::string& c : dbl().calls())
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(std::stoull(c.substr(prefix.size())));
  return out;
}
std::vector<size_t> expected_pieces(size_t len) {
  std::vector<size_t> out;
  for (size_t done = 0; done < len; done += max_io_piece) out.push_back(std::min<size_t>(max_io_piece, len - done));
  return out;
}

class Pieces : public ::testing::TestWithParam<bool> {  // true: asynchronous
 protected:
  void SetUp() override {
    use_scratch_logging();
    dbl().reset();
    t.attach(boost::make_shared<gfapi_iopx>("gfapi", "dblvol"));
  }
  void TearDown() override {
    f.reset();
    EXPECT_TRUE(moxfs::moxfs_core::wait_released(std::chrono::seconds(30)));
    t.release();
    dbl().reset();  // frees the double's copy of the data
  }
  bool async() const { return GetParam(); }

  void open(const char* path) {
    f = t.file(path);
    auto r = boost::make_shared<rq::iopx_req>();
    rq::init_creat_req(f, r, O_RDWR, 0644);
    ASSERT_EQ(t.node->open(f, r), success);
  }
  // One read or write through the node; the answer's code and count.
  std::error_code io(bool write, void* buf, size_t len, size_t offset, long& ret) {
    auto r = boost::make_shared<rq::iopx_req>();
    if (async()) r->set_asyncio(true);
    if (write)
      rq::init_write_req(f, r, offset, len, 0, buf);
    else
      rq::init_read_req(f, r, offset, len, 0, buf);
    t.parent->clear();
    std::error_code ec = write ? t.node->pwrite(f, r) : t.node->pread(f, r);
    if (async()) {
      std::vector<cb_record> seen = t.parent->wait_for(1, 120);
      EXPECT_EQ(seen.size(), 1u) << "the call completed " << seen.size() << " times";
      if (seen.empty()) return generic_error(ETIMEDOUT);
      ec = seen[0].code;
    }
    ret = r->get_ret();
    return ec;
  }
  const char* write_entry() const { return async() ? "glfs_pwrite_async" : "glfs_pwrite"; }
  const char* read_entry() const { return async() ? "glfs_pread_async" : "glfs_pread"; }

  tree t;
  file_ptr f;
};

TEST_P(Pieces, WritesOfAnyLengthStoreEveryByteInPiecesInOrder) {
  open("/big");
  // The lengths at 1 GiB itself and just below it run on the real volume.
  std::vector<size_t> lengths{0, 4096, max_io_piece, max_io_piece + 1};
  if (!sanitized) lengths.push_back(GiB + 4097);
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    big_buffer src(len + 1);
    ASSERT_NE(src.base, nullptr);
    for (size_t off : edges(len)) src.base[off] = mark_at(off);
    dbl().clear_calls();
    long ret = 0;
    ASSERT_EQ(io(true, src.base, len, 0, ret), success);
    EXPECT_EQ(ret, static_cast<long>(len));
    std::vector<size_t> expect = len == 0 ? std::vector<size_t>{0} : expected_pieces(len);
    EXPECT_EQ(pieces(write_entry()), expect);

    // Read back only the edges: every piece landed where it belongs.
    for (size_t off : edges(len)) {
      unsigned char c = 0;
      long got = 0;
      ASSERT_EQ(io(false, &c, 1, off, got), success);
      ASSERT_EQ(got, 1) << "offset " << off;
      EXPECT_EQ(c, mark_at(off)) << "offset " << off;
    }
    dbl().reset();  // the next length starts from an empty file
    open("/big");
  }
}

TEST_P(Pieces, ReadsOfAnyLengthComeInPiecesAndStopAtTheEndOfTheFile) {
  open("/data");
  const size_t size = max_io_piece + MiB;  // the second piece is short
  {
    big_buffer src(size);
    ASSERT_NE(src.base, nullptr);
    for (size_t off : edges(size)) src.base[off] = mark_at(off);
    long ret = 0;
    ASSERT_EQ(io(true, src.base, size, 0, ret), success);
    ASSERT_EQ(ret, static_cast<long>(size));
  }
  struct row {
    size_t len;
    size_t offset;
    std::vector<size_t> asked;
    long got;
  };
  const size_t huge = 2 * GiB + GiB / 2;  // one call of this length fails with ENOMEM
  for (const row& r : {row{huge, 0, {max_io_piece, max_io_piece}, static_cast<long>(size)},
                       row{size, 0, {max_io_piece, MiB}, static_cast<long>(size)},
                       // a full piece that ends at the end of the file: the next finds nothing
                       row{huge, MiB, {max_io_piece, max_io_piece}, static_cast<long>(size - MiB)},
                       row{4096, size, {4096}, 0}}) {
    SCOPED_TRACE(std::to_string(r.len) + " at " + std::to_string(r.offset));
    big_buffer dst(r.len);
    ASSERT_NE(dst.base, nullptr);
    dbl().clear_calls();
    long ret = -2;
    ASSERT_EQ(io(false, dst.base, r.len, r.offset, ret), success);
    EXPECT_EQ(ret, r.got);
    EXPECT_EQ(pieces(read_entry()), r.asked);
    for (size_t off : edges(size)) {
      if (off >= r.offset && off - r.offset < static_cast<size_t>(ret)) {
        EXPECT_EQ(dst.base[off - r.offset], mark_at(off)) << "offset " << off;
      }
    }
  }
}

TEST_P(Pieces, AFailingPieceAnswersItsErrorOnce) {
  open("/full");
  big_buffer src(2 * max_io_piece);
  ASSERT_NE(src.base, nullptr);
  dbl().set("pwrite_errno", ENOSPC);
  dbl().clear_calls();
  long ret = 0;
  EXPECT_EQ(io(true, src.base, 2 * max_io_piece, 0, ret), generic_error(ENOSPC));
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(pieces(write_entry()), std::vector<size_t>{max_io_piece});  // nothing after the failure
}

INSTANTIATE_TEST_SUITE_P(WaitedAndAsynchronous, Pieces, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "async" : "waited"; });

}  // namespace
