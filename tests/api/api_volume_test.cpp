// The API end to end on the real test volume: every operation in both modes
// with its return shapes, byte-exact data, large directories, and many host
// threads at once.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "malloc_intfx.h"
#include "api_test_access.h"
#include "callback_count.h"
#include "moxfs_api.h"
#include "volume_env.h"

namespace {

using moxfs::generic_error;
using moxfs::moxfs_api;
using moxfs::success;
using moxfs_test::volume_env;
using access = moxfs::moxfs_api_test_access;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::buff_ptr buff_ptr;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new volume_env("api_volume_test"));

// Callbacks run per result: every result must be called back exactly once.
// Exactly-once callbacks: the shared book (tests/support/callback_count.h).
using caller_result = moxfs_test::counted_result;
// How often the callback of this one result has run. Counting per result, not in total, keeps a
// result called twice from hiding one that was never called.
int callbacks_of(const aio_ptr& r) { return moxfs_test::callback_counts::of(r); }

// One API object and one tree serve all tests here. They keep out of each other's way by working
// under their own leaf name, which P() places in the run's directory.
moxfs_api& api() { return volume_env::api(); }
moxfs_api::iopx_ptr root() { return volume_env::root(); }
std::string P(const std::string& leaf) { return volume_env::path(leaf); }

const int sentinel = 4711;  // errno before calls that succeed: must survive them

// The same seed always gives the same bytes, so a failure can be repeated, and different seeds
// give different contents, so data that lands in the wrong place is noticed.
buff_ptr filled(size_t size, unsigned seed) {
  buff_ptr b = api().alloc_io_buffer(size);
  std::mt19937 gen(seed);
  auto* p = static_cast<unsigned char*>(b->get_base());
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(gen());
  return b;
}

// ---- every operation, synchronous ----

TEST(VolumeApi, EveryOperationSynchronous) {
  const std::string d = P("sync"), f = d + "/file", g = d + "/renamed", h = d + "/hardlink";
  buff_ptr data = filled(8192, 1), back = api().alloc_io_buffer(8192);
  errno = sentinel;  // buffer allocation may change errno; the operations below must not
  ASSERT_EQ(api().mkdir(root(), d.c_str(), 0755), success);
  file_ptr file = api().creat(root(), f.c_str(), O_RDWR, 0640);
  ASSERT_TRUE(file);
  EXPECT_EQ(api().write(file, data, 8192, 0, 0), 8192);
  EXPECT_EQ(api().read(file, back, 8192, 0, 0), 8192);
  EXPECT_EQ(std::memcmp(data->get_base(), back->get_base(), 8192), 0);
  // Only 8192 - 8000 = 192 bytes lie between the offset and the end of the file, so a request for
  // 8192 comes back short and is not an error.
  EXPECT_EQ(api().read(file, back, 8192, 8000, 0), 192);  // what is left
  struct stat st;
  EXPECT_EQ(api().fstat(file, &st), success);
  EXPECT_EQ(st.st_size, 8192);
  // st_mode also carries the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  char value[] = "blue";
  // The length is 4, without the terminating zero of the array. The value is stored as bare bytes,
  // so reading it gives 4 as well.
  iovec v{value, 4};
  EXPECT_EQ(api().fsetxattr(file, "user.colour", &v, 0), success);
  char got[64] = {};
  iovec g1{got, sizeof got};
  EXPECT_EQ(api().fgetxattr(file, "user.colour", &g1), 4);
  EXPECT_EQ(std::string(got, 4), "blue");
  char names[1024] = {};
  iovec l1{names, sizeof names};
  long list_len = api().flistxattr(file, &l1);
  ASSERT_GT(list_len, 0);
  // The list is a run of names, each ended by a zero byte. The string is therefore built with its
  // length, as building it from the pointer alone would stop after the first name. The search
  // allows for further attributes on the file.
  EXPECT_NE(std::string(names, static_cast<size_t>(list_len)).find("user.colour"), std::string::npos);
  EXPECT_EQ(api().fremovexattr(file, "user.colour"), success);
  EXPECT_EQ(api().ftruncate(file, 100), success);
  EXPECT_EQ(api().fstat(file, &st), success);
  EXPECT_EQ(st.st_size, 100);
  EXPECT_EQ(api().close(file), success);
  // Covers every call since errno was set: none of these successes may change it.
  EXPECT_EQ(errno, sentinel);

  file = api().open(root(), f.c_str(), O_RDONLY);
  ASSERT_TRUE(file);
  // The file object got from open carries its path and the size found at opening, here the 100
  // bytes left by ftruncate.
  EXPECT_EQ(file->get_loc().get_pathstr(), f);
  EXPECT_EQ(file->get_file_size(), 100u);
  EXPECT_EQ(api().close(file), success);

  EXPECT_EQ(api().stat(root(), f.c_str(), &st), success);
  EXPECT_EQ(st.st_size, 100);
  char value2[] = "green";
  iovec v2{value2, 5};
  EXPECT_EQ(api().setxattr(root(), f.c_str(), "user.colour", &v2, 0), success);
  // Clears "blue" from the earlier read, so the bytes compared next can only come from this one.
  // The same iovec is used again, which relies on the calls leaving its length at the full 64
  // bytes.
  std::memset(got, 0, sizeof got);
  EXPECT_EQ(api().getxattr(root(), f.c_str(), "user.colour", &g1), 5);
  EXPECT_EQ(std::string(got, 5), "green");
  std::memset(names, 0, sizeof names);
  list_len = api().listxattr(root(), f.c_str(), &l1);
  ASSERT_GT(list_len, 0);
  EXPECT_NE(std::string(names, static_cast<size_t>(list_len)).find("user.colour"), std::string::npos);
  EXPECT_EQ(api().removexattr(root(), f.c_str(), "user.colour"), success);
  EXPECT_EQ(api().rename(root(), f.c_str(), g.c_str()), success);
  // After the rename g is the file's only name; the link adds h as a second one, hence the link
  // count of 2 below.
  EXPECT_EQ(api().link(root(), g.c_str(), h.c_str()), success);
  EXPECT_EQ(api().stat(root(), h.c_str(), &st), success);
  EXPECT_EQ(st.st_nlink, 2u);

  file_ptr dir = api().opendir(root(), d.c_str());
  ASSERT_TRUE(dir);
  std::set<std::string> seen;
  while (dirent* e = api().readdir(dir)) seen.insert(e->d_name);
  EXPECT_EQ(seen, (std::set<std::string>{".", "..", "renamed", "hardlink"}));
  EXPECT_EQ(api().closedir(dir), success);
  // Both names have to go before rmdir, which refuses a directory that still has entries.
  EXPECT_EQ(api().unlink(root(), g.c_str()), success);
  EXPECT_EQ(api().unlink(root(), h.c_str()), success);
  EXPECT_EQ(api().rmdir(root(), d.c_str()), success);
  EXPECT_EQ(errno, sentinel);
}

TEST(VolumeApi, SynchronousFailuresInEachForm) {
  const std::string d = P("fail"), f = d + "/file";
  ASSERT_EQ(api().mkdir(root(), d.c_str(), 0755), success);
  struct stat st;

  // Status forms: the code, errno untouched.
  errno = sentinel;
  EXPECT_EQ(api().mkdir(root(), d.c_str(), 0755), generic_error(EEXIST));
  EXPECT_EQ(api().stat(root(), (d + "/none").c_str(), &st), generic_error(ENOENT));
  EXPECT_EQ(api().unlink(root(), (d + "/none").c_str()), generic_error(ENOENT));
  EXPECT_EQ(api().rename(root(), (d + "/none").c_str(), (d + "/x").c_str()), generic_error(ENOENT));
  EXPECT_EQ(errno, sentinel);

  // Open-like forms: null and errno.
  errno = 0;
  EXPECT_FALSE(api().open(root(), (d + "/none").c_str(), O_RDONLY));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(api().opendir(root(), (d + "/none").c_str()));
  EXPECT_EQ(errno, ENOENT);

  file_ptr file = api().creat(root(), f.c_str(), O_RDWR, 0644);
  ASSERT_TRUE(file);
  // The file just created keeps the directory from being empty. The refused rmdir leaves both in
  // place for the rest of the test.
  EXPECT_EQ(api().rmdir(root(), d.c_str()), generic_error(ENOTEMPTY));

  // Count forms: -1 and errno.
  char small[2];
  // Two bytes of room for a value of 12: the call must fail with ERANGE and not hand over a
  // shortened value.
  iovec tiny{small, sizeof small};
  char value[] = "longer value";
  iovec v{value, sizeof value - 1};
  ASSERT_EQ(api().fsetxattr(file, "user.v", &v, 0), success);
  errno = 0;
  EXPECT_EQ(api().fgetxattr(file, "user.v", &tiny), -1);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(api().getxattr(root(), f.c_str(), "user.absent", &tiny), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(api().close(file), success);

  // A closed file has no handle any more.
  buff_ptr buf = api().alloc_io_buffer(4096);
  errno = 0;
  // The file object itself lives on after close, but has no handle to read through. The answer is
  // ENOENT, in the count form here and in the status form just below.
  EXPECT_EQ(api().read(file, buf, 4096, 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(api().fstat(file, &st), generic_error(ENOENT));
  EXPECT_EQ(api().close(file), success);  // closing twice is no error

  // Reading through a write-only handle.
  file = api().open(root(), f.c_str(), O_WRONLY);
  ASSERT_TRUE(file);
  errno = 0;
  EXPECT_EQ(api().read(file, buf, 4096, 0, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(api().close(file), success);

  // Data through a directory handle: refused, synchronously and
  // asynchronously (the client library's write-behind would acknowledge a
  // write there that the brick never stores).
  file_ptr dir = api().opendir(root(), d.c_str());
  ASSERT_TRUE(dir);
  errno = 0;
  EXPECT_EQ(api().write(dir, buf, 4096, 0, 0), -1);
  EXPECT_EQ(errno, EISDIR);
  errno = 0;
  EXPECT_EQ(api().read(dir, buf, 4096, 0, 0), -1);
  EXPECT_EQ(errno, EISDIR);
  caller_result c;
  // The call returns 0 because it was only handed on; the refusal that the synchronous write gave
  // at once is found in the result, and the callback still runs.
  EXPECT_EQ(api().write(dir, buf, 4096, 0, 0, c.result), 0);
  EXPECT_EQ(c.done()->get_error(), generic_error(EISDIR));
  EXPECT_EQ(callbacks_of(c.result), 1);
  EXPECT_TRUE(api().readdir(dir));  // the handle still lists the directory
  EXPECT_EQ(api().closedir(dir), success);
  errno = 0;
  // A null from readdir can also mean the end of the directory, so errno, zeroed just before, is
  // what marks this one as a failure.
  EXPECT_EQ(api().readdir(dir), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // The next handle the client library gives out (perhaps at the address
  // the directory's had) carries data again.
  file = api().open(root(), f.c_str(), O_RDWR);
  ASSERT_TRUE(file);
  EXPECT_EQ(api().write(file, buf, 4096, 0, 0), 4096);
  EXPECT_EQ(api().read(file, buf, 4096, 0, 0), 4096);
  EXPECT_EQ(api().close(file), success);
  volume_env::remove_tree(d);
}

// ---- every operation, asynchronous ----

TEST(VolumeApi, EveryOperationAsynchronous) {
  const std::string d = P("async"), f = d + "/file", g = d + "/renamed", h = d + "/hardlink";
  // Keeps each result alive beyond its block, so that the callbacks can be counted once more at
  // the very end, when a second callback for an early result would show.
  std::vector<aio_ptr> all;
  // Records the result, then returns it through done(), so the checks that follow can be chained.
  // Each accepted call in this test has to pass through here, or the final callback check would
  // miss it.
  auto issued = [&](caller_result& c) -> const aio_ptr& {
    all.push_back(c.result);
    return c.done();
  };
  errno = sentinel;
  {
    caller_result c;
    EXPECT_EQ(api().mkdir(root(), d.c_str(), 0755, c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  file_ptr file;
  {
    caller_result c;
    EXPECT_FALSE(api().creat(root(), f.c_str(), O_RDWR, 0640, c.result));
    EXPECT_EQ(issued(c)->get_error(), success);
    // The call itself returned null, so the result is the only source of the new file object.
    file = c.result->get_pfile();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->get_loc().get_pathstr(), f);
  }
  buff_ptr data = filled(65536, 2), back = api().alloc_io_buffer(65536);
  {
    caller_result c;
    EXPECT_EQ(api().write(file, data, 65536, 0, 0, c.result), 0);
    EXPECT_EQ(issued(c)->get_error(), success);
    EXPECT_EQ(c.result->get_ret(), 65536);
  }
  {
    caller_result c;
    EXPECT_EQ(api().read(file, back, 65536, 0, 0, c.result), 0);
    EXPECT_EQ(issued(c)->get_ret(), 65536);
    EXPECT_EQ(std::memcmp(data->get_base(), back->get_base(), 65536), 0);
  }
  struct stat st;
  {
    caller_result c;
    EXPECT_EQ(api().fstat(file, &st, c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
    // st is filled by the time the request completes, not when fstat returns, so it is read only
    // after issued(c).
    EXPECT_EQ(st.st_size, 65536);
  }
  char value[] = "red";
  iovec v{value, 3};
  char got[64] = {};
  iovec gv{got, sizeof got};
  char names[1024] = {};
  iovec lv{names, sizeof names};
  {
    caller_result c;
    EXPECT_EQ(api().fsetxattr(file, "user.a", &v, 0, c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  {
    caller_result c;
    EXPECT_EQ(api().fgetxattr(file, "user.a", &gv, c.result), 0);
    EXPECT_EQ(issued(c)->get_ret(), 3);
    EXPECT_EQ(std::string(got, 3), "red");
  }
  {
    caller_result c;
    EXPECT_EQ(api().flistxattr(file, &lv, c.result), 0);
    EXPECT_GT(issued(c)->get_ret(), 0);
    EXPECT_NE(std::string(names, static_cast<size_t>(c.result->get_ret())).find("user.a"), std::string::npos);
  }
  {
    caller_result c;
    EXPECT_EQ(api().fremovexattr(file, "user.a", c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  {
    caller_result c;
    EXPECT_EQ(api().ftruncate(file, 10, c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  {
    caller_result c;
    EXPECT_EQ(api().close(file, c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  {
    caller_result c;
    EXPECT_FALSE(api().open(root(), f.c_str(), O_RDONLY, c.result));
    EXPECT_EQ(issued(c)->get_error(), success);
    ASSERT_TRUE(c.result->get_pfile());
    EXPECT_EQ(c.result->get_pfile()->get_file_size(), 10u);
    caller_result cc;
    // Closing needs a result of its own: c belongs to the open, and its callback may run only
    // once.
    EXPECT_EQ(api().close(c.result->get_pfile(), cc.result), success);
    issued(cc);
  }
  {
    caller_result c;
    EXPECT_EQ(api().stat(root(), f.c_str(), &st, c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
    EXPECT_EQ(st.st_size, 10);
  }
  {
    caller_result c;
    EXPECT_EQ(api().setxattr(root(), f.c_str(), "user.b", &v, 0, c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  {
    caller_result c;
    // The previous attribute read left the same three letters here, so without clearing, a read
    // that wrote nothing would pass.
    std::memset(got, 0, sizeof got);
    EXPECT_EQ(api().getxattr(root(), f.c_str(), "user.b", &gv, c.result), 0);
    EXPECT_EQ(issued(c)->get_ret(), 3);
    EXPECT_EQ(std::string(got, 3), "red");
  }
  {
    caller_result c;
    EXPECT_EQ(api().listxattr(root(), f.c_str(), &lv, c.result), 0);
    EXPECT_GT(issued(c)->get_ret(), 0);
  }
  {
    caller_result c;
    EXPECT_EQ(api().removexattr(root(), f.c_str(), "user.b", c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  {
    caller_result c;
    EXPECT_EQ(api().rename(root(), f.c_str(), g.c_str(), c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  {
    caller_result c;
    EXPECT_EQ(api().link(root(), g.c_str(), h.c_str(), c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  file_ptr dir;
  {
    caller_result c;
    EXPECT_FALSE(api().opendir(root(), d.c_str(), c.result));
    EXPECT_EQ(issued(c)->get_error(), success);
    dir = c.result->get_pfile();
    ASSERT_TRUE(dir);
  }
  std::set<std::string> seen;
  // Each entry takes a new result. The end of the directory is success with a null entry, so the
  // error is asserted before the entry is looked at; otherwise a failed read would pass for the
  // end of the list.
  for (;;) {
    caller_result c;
    EXPECT_EQ(api().readdir(dir, c.result), nullptr);
    ASSERT_EQ(issued(c)->get_error(), success);
    dirent* e = c.result->get_dirent();
    if (!e) break;
    // The name is copied into the set at once, so nothing depends on the entry after the next
    // readdir.
    seen.insert(e->d_name);
  }
  EXPECT_EQ(seen, (std::set<std::string>{".", "..", "renamed", "hardlink"}));
  {
    caller_result c;
    EXPECT_EQ(api().closedir(dir, c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  for (const std::string& p : {g, h}) {
    caller_result c;
    EXPECT_EQ(api().unlink(root(), p.c_str(), c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  {
    caller_result c;
    EXPECT_EQ(api().rmdir(root(), d.c_str(), c.result), success);
    EXPECT_EQ(issued(c)->get_error(), success);
  }
  // Failures arrive in the result; the call itself only handed them on.
  {
    caller_result c;
    EXPECT_FALSE(api().open(root(), f.c_str(), O_RDONLY, c.result));
    EXPECT_EQ(issued(c)->get_error(), generic_error(ENOENT));
    EXPECT_FALSE(c.result->get_pfile());
  }
  {
    caller_result c;
    EXPECT_EQ(api().read(file, back, 4096, 0, 0, c.result), 0);  // closed earlier
    EXPECT_EQ(issued(c)->get_error(), generic_error(ENOENT));
    EXPECT_EQ(c.result->get_ret(), -1);
  }
  // Holds for the failing calls too: in asynchronous mode an error goes into the result and the
  // caller's errno stays as it was.
  EXPECT_EQ(errno, sentinel);
  for (const aio_ptr& r : all) EXPECT_EQ(callbacks_of(r), 1);
}

// statvfs answers through the tree (api_links_test).
TEST(VolumeApi, TruncateAnswersNotSupported) {
  caller_result c;
  EXPECT_EQ(api().truncate(root(), volume_env::dir().c_str(), 0), generic_error(EOPNOTSUPP));
  EXPECT_EQ(api().truncate(root(), volume_env::dir().c_str(), 0, c.result), generic_error(EOPNOTSUPP));
  // The refusal is the return value, also when a result is passed. That result is never completed,
  // so a caller must not wait on it.
  EXPECT_EQ(callbacks_of(c.result), 0);
}

// ---- data ----

TEST(VolumeApi, DataReadsBackByteExactInSmallAndLargePiecesAtUnalignedOffsets) {
  const std::string f = P("data");
  const size_t mib = 1 << 20, kib4 = 4096;
  const long base = 12345;  // not a multiple of any block size
  // 5 * 1048576 + 777 = 5243657 bytes, so the write loop makes six pieces: five full ones and a
  // last one of 777 bytes.
  const size_t total = 5 * mib + 777;
  file_ptr file = api().creat(root(), f.c_str(), O_RDWR, 0644);
  ASSERT_TRUE(file);

  // Written in 1 MiB pieces (alternately synchronous and asynchronous), the
  // last one short.
  std::vector<unsigned char> model(total);
  // Even pieces are written synchronously and odd ones asynchronously, so the short sixth piece (i
  // = 5) goes the asynchronous way. Each piece has its own seed, 100 to 105, and is copied into
  // model, against which all reads are compared.
  for (size_t off = 0, i = 0; off < total; off += mib, ++i) {
    size_t n = std::min(mib, total - off);
    buff_ptr b = filled(n, static_cast<unsigned>(100 + i));
    std::memcpy(&model[off], b->get_base(), n);
    if (i % 2 == 0) {
      ASSERT_EQ(api().write(file, b, n, base + static_cast<long>(off), 0), static_cast<long>(n));
    } else {
      caller_result c;
      ASSERT_EQ(api().write(file, b, n, base + static_cast<long>(off), 0, c.result), 0);
      ASSERT_EQ(c.done()->get_ret(), static_cast<long>(n));
    }
  }
  struct stat st;
  ASSERT_EQ(api().fstat(file, &st), success);
  // The untouched bytes before the first write count as well: 12345 + 5243657 = 5256002.
  EXPECT_EQ(static_cast<size_t>(st.st_size), base + total);

  // Read back in 4 KiB and 1 MiB pieces from an offset that matches neither
  // the write pieces nor any block, synchronously and asynchronously.
  for (size_t piece : {kib4, mib}) {
    for (bool async : {false, true}) {
      SCOPED_TRACE(std::to_string(piece) + (async ? " async" : " sync"));
      // One buffer serves all reads of a round, which works because each asynchronous read is
      // finished before the next is issued.
      buff_ptr b = api().alloc_io_buffer(piece);
      size_t start = 333;
      size_t mismatches = 0;
      for (size_t off = start; off < total; off += piece) {
        // Each read asks for a whole piece, and only the last one runs past the end of the file.
        // From 333 there are 5243324 bytes to read, and for both piece sizes the last read gets
        // 444 of them.
        size_t want = std::min(piece, total - off);
        long got;
        if (async) {
          caller_result c;
          ASSERT_EQ(api().read(file, b, piece, base + static_cast<long>(off), 0, c.result), 0);
          ASSERT_EQ(c.done()->get_error(), success);
          got = c.result->get_ret();
        } else {
          got = api().read(file, b, piece, base + static_cast<long>(off), 0);
        }
        ASSERT_EQ(got, static_cast<long>(want)) << "at " << off;
        // Bad pieces are counted and not asserted one by one, so a failure tells how much of the
        // file is wrong.
        mismatches += std::memcmp(b->get_base(), &model[off], want) != 0;
      }
      EXPECT_EQ(mismatches, 0u);
    }
  }
  // The gap before the first write reads as zeros.
  buff_ptr head = api().alloc_io_buffer(static_cast<unsigned long>(base));
  ASSERT_EQ(api().read(file, head, static_cast<unsigned long>(base), 0, 0), base);
  auto* h = static_cast<unsigned char*>(head->get_base());
  EXPECT_TRUE(std::all_of(h, h + base, [](unsigned char c) { return c == 0; }));
  EXPECT_EQ(api().close(file), success);
  EXPECT_EQ(api().unlink(root(), f.c_str()), success);
}

// ---- directories ----

TEST(VolumeApi, ThousandFilesAreListedOnceEach) {
  const std::string d = P("thousand");
  ASSERT_EQ(api().mkdir(root(), d.c_str(), 0755), success);
  std::set<std::string> made;
  for (int i = 0; i < 1000; ++i) {
    // Every seventh name is longer, so the directory entries differ in size and do not fall into a
    // regular pattern.
    std::string name = "f" + std::to_string(i) + (i % 7 == 0 ? "-with-a-longer-name" : "");
    std::string p = d + "/" + name;
    if (i % 2 == 0) {
      file_ptr f = api().creat(root(), p.c_str(), O_WRONLY, 0644);
      ASSERT_TRUE(f) << p;
      ASSERT_EQ(api().close(f), success);
    } else {
      caller_result c;
      ASSERT_FALSE(api().creat(root(), p.c_str(), O_WRONLY, 0644, c.result));
      ASSERT_EQ(c.done()->get_error(), success) << p;
      // Only the creation alternates between the modes; the file is closed synchronously in both
      // branches.
      ASSERT_EQ(api().close(c.result->get_pfile()), success);
    }
    made.insert(name);
  }
  std::vector<std::string> listed = volume_env::list(d);
  // Both checks are needed. A name listed twice would vanish in the set but makes the count 1001;
  // one missing and one doubled keeps the count at 1000 but changes the set.
  EXPECT_EQ(listed.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), made);
  volume_env::remove_tree(d);
  struct stat st;
  EXPECT_EQ(api().stat(root(), d.c_str(), &st), generic_error(ENOENT));
}

// ---- many host threads ----

TEST(VolumeApi, EightThreadsTenThousandMixedOperations) {
  const std::string d = P("threads");
  ASSERT_EQ(api().mkdir(root(), d.c_str(), 0755), success);
  auto intfx = moxfs::moxfs_mem::get_malloc_intfx();
  // 8 threads of 1250 operations make the 10000. Each thread has its own file of 64 blocks of 4096
  // bytes, 262144 bytes in all.
  const int threads = 8, per_thread = 1250, blocks = 64;
  const size_t block = 4096;
  std::atomic<int> operations{0}, data_errors{0}, failures{0};
  // One list per thread, all made before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<aio_ptr>> results(threads);

  auto worker = [&](int t) {
    const std::string path = d + "/t" + std::to_string(t);
    // What the file should hold at any moment. It starts as zeros, like the file after its first
    // write, and only this thread changes either of them, so it needs no lock.
    std::vector<unsigned char> model(blocks * block, 0);
    std::mt19937 gen(static_cast<unsigned>(t));
    // Keeps the result for the callback check after the run, then waits. It returns false for a
    // request that completed with an error, which case 7 turns round because it expects one.
    auto async_ok = [&](caller_result& c) {
      results[t].push_back(c.result);
      c.result->wait();
      return c.result->get_error() == success;
    };
    int ops = 0;
    auto count = [&](bool ok) {
      ++ops;
      if (!ok) failures.fetch_add(1);
    };
    file_ptr file = api().creat(root(), path.c_str(), O_RDWR, 0644);
    count(static_cast<bool>(file));
    if (!file) return;
    buff_ptr zero = api().alloc_io_buffer(blocks * block);
    std::memset(zero->get_base(), 0, blocks * block);
    // Writes the whole file once, so that a read of any block gets all its bytes and the size
    // stays the same for the stat checks.
    count(api().write(file, zero, blocks * block, 0, 0) == static_cast<long>(blocks * block));
    zero.reset();
    // Cases 5 and 6 count two operations, so the loop can end at 1251, and the final close adds
    // one more. The total is therefore checked as a minimum and not as an exact number.
    while (ops < per_thread) {
      int b = static_cast<int>(gen() % blocks);
      bool async = gen() % 2 == 0;
      long off = static_cast<long>(b * block);
      switch (gen() % 8) {
        case 0:
        case 1: {  // write a block
          buff_ptr buf = api().alloc_io_buffer(block);
          auto* p = static_cast<unsigned char*>(buf->get_base());
          for (size_t i = 0; i < block; ++i) p[i] = static_cast<unsigned char>(gen());
          std::memcpy(&model[b * block], p, block);
          if (async) {
            caller_result c;
            // The order of the conditions matters: async_ok waits, and that is right only if the
            // call was accepted. A refused call leaves the result uncompleted, and the wait would
            // not end.
            bool ok = api().write(file, buf, block, off, 0, c.result) == 0 && async_ok(c) &&
                      c.result->get_ret() == static_cast<long>(block);
            count(ok);
          } else {
            count(api().write(file, buf, block, off, 0) == static_cast<long>(block));
          }
          break;
        }
        case 2:
        case 3: {  // read a block and compare
          buff_ptr buf = api().alloc_io_buffer(block);
          long got = -1;
          if (async) {
            caller_result c;
            if (api().read(file, buf, block, off, 0, c.result) == 0 && async_ok(c)) got = c.result->get_ret();
          } else {
            got = api().read(file, buf, block, off, 0);
          }
          count(got == static_cast<long>(block));
          // The contents are compared only after a full read. A short or failed one is already
          // counted as a failure and would otherwise show up as a data error too.
          if (got == static_cast<long>(block) && std::memcmp(buf->get_base(), &model[b * block], block) != 0)
            data_errors.fetch_add(1);
          break;
        }
        case 4: {  // fstat / stat
          struct stat st;
          // A size the file cannot have, so a call that reports success without filling st does
          // not pass.
          st.st_size = -1;
          if (async) {
            caller_result c;
            count(api().fstat(file, &st, c.result) == success && async_ok(c) &&
                  st.st_size == static_cast<off_t>(blocks * block));
          } else {
            // The synchronous form asks by path and the asynchronous one through the handle, so
            // both must agree on the size after the writes.
            count(api().stat(root(), path.c_str(), &st) == success && st.st_size == static_cast<off_t>(blocks * block));
          }
          break;
        }
        case 5: {  // attribute round trip
          std::string val = "v" + std::to_string(ops);
          iovec v{&val[0], val.size()};
          char got[32] = {};
          iovec g{got, sizeof got};
          // The attribute is always set synchronously through the handle; only the reading varies,
          // through the handle when asynchronous and by path when synchronous. The value contains
          // the operation number, so a stale one from an earlier round is noticed.
          bool ok = api().fsetxattr(file, "user.n", &v, 0) == success;
          if (async) {
            caller_result c;
            ok = ok && api().fgetxattr(file, "user.n", &g, c.result) == 0 && async_ok(c) &&
                 c.result->get_ret() == static_cast<long>(val.size());
          } else {
            ok = ok && api().getxattr(root(), path.c_str(), "user.n", &g) == static_cast<long>(val.size());
          }
          count(ok);
          ++ops;  // two calls
          if (std::string(got, std::min(val.size(), sizeof got)) != val) data_errors.fetch_add(1);
          break;
        }
        case 6: {  // close and open again
          bool ok;
          if (async) {
            caller_result c1, c2;
            ok = api().close(file, c1.result) == success && async_ok(c1);
            // An accepted asynchronous open returns null, hence the negation. It is issued only
            // after the close has succeeded, and the new file is taken from its result.
            ok = ok && !api().open(root(), path.c_str(), O_RDWR, c2.result) && async_ok(c2);
            file = c2.result->get_pfile();
          } else {
            ok = api().close(file) == success;
            file = api().open(root(), path.c_str(), O_RDWR);
          }
          count(ok && file);
          ++ops;  // two calls
          // Without a file this thread cannot go on. It leaves before adding its operations, so
          // the total falls short as well as the failure being counted.
          if (!file) return;
          break;
        }
        case 7: {  // a path operation that fails
          struct stat st;
          if (async) {
            caller_result c;
            // Here the request must complete with an error, so async_ok has to return false. Its
            // result is kept like the others: a failing operation owes its callback too.
            count(api().stat(root(), (path + ".absent").c_str(), &st, c.result) == success && !async_ok(c) &&
                  c.result->get_error() == generic_error(ENOENT));
          } else {
            count(api().stat(root(), (path + ".absent").c_str(), &st) == generic_error(ENOENT));
          }
          break;
        }
      }
    }
    count(api().close(file) == success);
    operations.fetch_add(ops);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker, t);
  for (auto& th : pool) th.join();

  EXPECT_GE(operations.load(), threads * per_thread);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(data_errors.load(), 0);

  // Every callback exactly once (they run after the events, so give the
  // last ones a bounded moment).
  size_t total_results = 0;
  for (auto& r : results) total_results += r.size();
  // Keeps the callback check below from passing on a handful of results. About 8000 rounds are
  // expected, half of them asynchronous, with two results for a reopening, which gives roughly
  // 4500.
  EXPECT_GT(total_results, 3000u);
  for (int i = 0; i < 10000; ++i) {
    // Counts results called back at least once, and only to decide when to stop waiting. The count
    // after the loop asks for exactly one, so a result called twice ends the wait but still fails
    // the test.
    size_t called = 0;
    for (auto& r : results)
      for (auto& x : r) called += callbacks_of(x) > 0;
    if (called == total_results) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  size_t once = 0;
  for (auto& r : results)
    for (auto& x : r) once += callbacks_of(x) == 1;
  EXPECT_EQ(once, total_results);
  for (auto& r : results)
    for (auto& x : r) moxfs_test::callback_counts::forget(x);
  // A result can hold a file object, so all of them are released before the pools are expected to
  // be full again. Their entries in the callback book are removed first, while the pointers still
  // exist.
  results.clear();
  volume_env::remove_tree(d);

  // Every request and file back in its pool, every buffer back to the
  // allocator (the last references drop on completion threads: bounded wait).
  for (int i = 0; i < 10000 && (access::requests_out(api()) != 0 || access::files_out(api()) != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(access::requests_out(api()), 0u);
  EXPECT_EQ(access::files_out(api()), 0u);
  // Compares the totals of the whole process and not a difference, so a buffer left over from an
  // earlier test in this program fails here too.
  EXPECT_EQ(intfx->get_allocated(), intfx->get_released());
}

}  // namespace
