// The request object: fresh values, initialisers, forwarding into an attached
// result, base addresses and per-node bookkeeping.
#include <fcntl.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iopx_reqpx.h"

using moxfs::generic_error;
using moxfs::moxfs_aio_result;
using namespace moxfs::iopx_req;
using moxfs::moxfs_mem::buff;

namespace {

// A buffer handle over caller memory with no allocator behind it: detached
// before deletion so nothing is given back.
buff_ptr test_buff(void* base) {
  return buff_ptr(new buff(base, 64, 0, nullptr), [](buff* b) {
    // Clearing first matters: it drops the address, so the handle being deleted no longer refers
    // to memory that belongs to a fixture or to a test's stack.
    b->clear();
    delete b;
  });
}

// A separate object per call, so that comparing pointers can tell a source file from a destination
// file.
file_ptr new_file() { return boost::make_shared<moxfs::moxfs_file::moxfs_file>(); }

// Targets for the pointers that requests and results store. The tests compare addresses and do no
// I/O through them, so zeroed contents are enough.
struct fixture_data {
  char bytes[64] = {};
  // Declared after bytes because it takes that address. Its length of 16 is what the rows for
  // extended attributes, lists and uuid expect as the request length, since those initialisers
  // receive no length argument.
  iovec iov{bytes, 16};
  struct stat st {};
  struct statvfs svfs {};
  dirent de{};
  boost::shared_ptr<struct stat> pst = boost::make_shared<struct stat>();
};

}  // namespace

TEST(IopxReq, NewRequestValues) {
  iopx_req req;
  EXPECT_EQ(req.get_ftype(), UNSET_FOP);
  // Pins the number as well as the name, so that renumbering the enumerators is noticed.
  EXPECT_EQ(req.get_ftype(), 127);
  EXPECT_EQ(req.get_dtype(), UNSET_DATA);
  EXPECT_EQ(req.get_ret(), -1);
  EXPECT_EQ(req.get_len(), 0u);
  EXPECT_EQ(req.get_offset(), 0u);
  EXPECT_EQ(req.get_flags(), 0u);
  EXPECT_EQ(req.get_mode(), 0u);
  EXPECT_TRUE(req.get_desc().empty());
  EXPECT_FALSE(req.get_asyncio());
  EXPECT_FALSE(req.get_asyncio_result());
  EXPECT_FALSE(req.get_fptr());
  EXPECT_FALSE(req.get_dest_fptr());
  EXPECT_EQ(req.get_ec(), std::error_code());
  EXPECT_EQ(req.get_ec().category(), std::system_category());
  EXPECT_EQ(req.get_poi(), nullptr);  // a new data argument holds a null iovec*
  // An arbitrary value that a lookup for an unknown node must leave in place, besides returning
  // false.
  unsigned long n = 99;
  EXPECT_FALSE(req.get_childcount("perf", n));
  EXPECT_EQ(n, 99u);
}

TEST(IopxReq, ModeKeepsLow32Bits) {
  iopx_req req;
  // Bit 32 is set on top of 0x1A4 (octal 0644). Keeping the low 32 bits drops the leading 1 and
  // leaves 0x1A4.
  req.set_mode(0x1000001A4ul);
  EXPECT_EQ(req.get_mode(), 0x1A4u);
}

// ---- initialisers ----

struct init_case {
  // Becomes part of the generated test name, so it must be unique among the rows and use just
  // letters, digits and underscores.
  const char* name;
  // One signature for all initialisers: source file, destination file, request and fixture. A row
  // uses what its initialiser needs, and the fields below give the state expected afterwards.
  std::function<void(file_ptr, file_ptr, req_ptr, fixture_data&)> init;
  fop_type ftype;
  unsigned long flags;
  unsigned long len;
  unsigned long offset;
  uint32_t mode;
  std::string desc;
  data_type dtype;  // request's data kind afterwards
  bool dest;        // destination file set
};

class InitialiserTest : public ::testing::TestWithParam<init_case> {};

// Runs one initialiser on a fresh request and checks every scalar field, including those the
// operation does not use, which must keep their fresh values. It then checks what reached the
// attached result.
TEST_P(InitialiserTest, FillsRequestAndAttachedResult) {
  const init_case& c = GetParam();
  fixture_data d;
  file_ptr f = new_file(), g = new_file();
  req_ptr req = boost::make_shared<iopx_req>();
  auto res = boost::make_shared<moxfs_aio_result>(nullptr);
  // Attached before the initialiser runs, because forwarding happens inside the setters as they
  // are called.
  req->set_asyncio_result(res);

  c.init(f, g, req, d);

  EXPECT_EQ(req->get_fptr(), f);
  // The test offers g to every row, but a row whose initialiser takes no destination must leave
  // this pointer null.
  EXPECT_EQ(req->get_dest_fptr(), c.dest ? g : file_ptr());
  EXPECT_EQ(req->get_ftype(), c.ftype);
  EXPECT_EQ(req->get_flags(), c.flags);
  EXPECT_EQ(req->get_len(), c.len);
  EXPECT_EQ(req->get_offset(), c.offset);
  EXPECT_EQ(req->get_mode(), c.mode);
  EXPECT_EQ(req->get_desc(), c.desc);
  EXPECT_EQ(req->get_dtype(), c.dtype);
  // The kind is readable from the request and from its data argument, and the two must agree.
  EXPECT_EQ(req->get_data().get_dtype(), c.dtype);
  // The attached result learnt the type; and the data where the result has a
  // place for that kind.
  EXPECT_EQ(res->get_ftype(), c.ftype);
  // Iovec, buffer and stat data show up in both objects. A plain pointer or a statvfs is stored in
  // the request while the result's kind stays unset.
  switch (c.dtype) {
    case IOVEC_DATA:
      EXPECT_EQ(req->get_poi(), &d.iov);
      EXPECT_EQ(res->get_dtype(), IOVEC_DATA);
      break;
    case BUFF_DATA:
      // The handle was created inside the row's lambda, so the test has no copy to compare and
      // checks the address it wraps.
      EXPECT_EQ(req->get_bufp()->get_base(), d.bytes);
      EXPECT_EQ(res->get_dtype(), BUFF_DATA);
      break;
    case PTR_DATA:
      EXPECT_EQ(req->get_pod(), d.bytes);
      EXPECT_EQ(res->get_dtype(), UNSET_DATA);
      break;
    case STAT_DATA:
      EXPECT_EQ(req->get_pos(), &d.st);
      EXPECT_EQ(res->get_dtype(), STAT_DATA);
      break;
    case STATVFS_DATA:
      EXPECT_EQ(req->get_data().get_statvfs(), &d.svfs);
      EXPECT_EQ(res->get_dtype(), UNSET_DATA);
      break;
    default:
      EXPECT_EQ(res->get_dtype(), UNSET_DATA);
      break;
  }
}

// Wraps one initialiser call in a lambda without captures. The casts to void silence warnings
// about parameters a row leaves unused; r needs none because each body passes it. Commas in a body
// must stay inside parentheses, or the preprocessor would split it into several macro arguments.
#define INIT(body) [](file_ptr f, file_ptr g, req_ptr r, fixture_data& d) { (void)f; (void)g; (void)d; body; }

// Numeric arguments differ within a row so that swapped fields show: the read call passes 10, 20,
// 3 and expects offset 10, length 20, flags 3. The creat row shares OPEN_FOP with open, and its
// flags 2 become 0x42, that is 2 with O_CREAT (0x40 on Linux) added. For ftruncate the new size,
// 4096, travels in the length field.
INSTANTIATE_TEST_SUITE_P(
    AllInitialisers, InitialiserTest,
    ::testing::Values(
        init_case{"open", INIT(init_open_req(f, r, O_RDWR)), OPEN_FOP, O_RDWR, 0, 0, 0, "", UNSET_DATA, false},
        init_case{"creat", INIT(init_creat_req(f, r, 2, 0644)), OPEN_FOP, 0x42, 0, 0, 0644, "", UNSET_DATA,
                  false},
        init_case{"close", INIT(init_close_req(f, r)), CLOSE_FOP, 0, 0, 0, 0, "", UNSET_DATA, false},
        init_case{"read_iov", INIT(init_read_req(f, r, 10, 20, 3, &d.iov)), PREAD_FOP, 3, 20, 10, 0, "",
                  IOVEC_DATA, false},
        init_case{"read_buff", INIT(init_read_req(f, r, 10, 20, 3, test_buff(d.bytes))), PREAD_FOP, 3, 20, 10,
                  0, "", BUFF_DATA, false},
        init_case{"read_ptr", INIT(init_read_req(f, r, 10, 20, 3, static_cast<void*>(d.bytes))), PREAD_FOP, 3,
                  20, 10, 0, "", PTR_DATA, false},
        init_case{"write_iov", INIT(init_write_req(f, r, 7, 8, 1, &d.iov)), PWRITE_FOP, 1, 8, 7, 0, "",
                  IOVEC_DATA, false},
        init_case{"write_buff", INIT(init_write_req(f, r, 7, 8, 1, test_buff(d.bytes))), PWRITE_FOP, 1, 8, 7,
                  0, "", BUFF_DATA, false},
        init_case{"write_ptr", INIT(init_write_req(f, r, 7, 8, 1, static_cast<void*>(d.bytes))), PWRITE_FOP, 1,
                  8, 7, 0, "", PTR_DATA, false},
        init_case{"fstat", INIT(init_fstat_req(f, r, &d.st)), FSTAT_FOP, 0, 0, 0, 0, "", STAT_DATA, false},
        init_case{"stat", INIT(init_stat_req(f, r, &d.st)), STAT_FOP, 0, 0, 0, 0, "", STAT_DATA, false},
        init_case{"ftruncate", INIT(init_ftruncate_req(f, r, 4096)), FTRUNCATE_FOP, 0, 4096, 0, 0, "",
                  UNSET_DATA, false},
        init_case{"fsetxattr", INIT(init_fsetxattr_req(f, r, "user.a", &d.iov, 1)), FSETXATTR_FOP, 1, 16, 0, 0,
                  "user.a", IOVEC_DATA, false},
        init_case{"setxattr", INIT(init_setxattr_req(f, r, "user.b", &d.iov, 2)), SETXATTR_FOP, 2, 16, 0, 0,
                  "user.b", IOVEC_DATA, false},
        init_case{"fgetxattr", INIT(init_fgetxattr_req(f, r, "user.c", &d.iov)), FGETXATTR_FOP, 0, 16, 0, 0,
                  "user.c", IOVEC_DATA, false},
        init_case{"getxattr", INIT(init_getxattr_req(f, r, "user.d", &d.iov)), GETXATTR_FOP, 0, 16, 0, 0,
                  "user.d", IOVEC_DATA, false},
        init_case{"removexattr", INIT(init_removexattr_req(f, r, "user.e")), REMOVEXATTR_FOP, 0, 0, 0, 0,
                  "user.e", UNSET_DATA, false},
        init_case{"fremovexattr", INIT(init_fremovexattr_req(f, r, "user.f")), FREMOVEXATTR_FOP, 0, 0, 0, 0,
                  "user.f", UNSET_DATA, false},
        init_case{"mkdir", INIT(init_mkdir_req(f, r, 0755)), MKDIR_FOP, 0, 0, 0, 0755, "", UNSET_DATA, false},
        init_case{"getuuid", INIT(init_getuuid_req(f, r, &d.iov)), GETUUID_FOP, 0, 16, 0, 0, "", IOVEC_DATA,
                  false},
        init_case{"opendir", INIT(init_opendir_req(f, r)), OPENDIR_FOP, 0, 0, 0, 0, "", UNSET_DATA, false},
        init_case{"readdir", INIT(init_readdir_req(f, r)), READDIR_FOP, 0, 0, 0, 0, "", UNSET_DATA, false},
        init_case{"closedir", INIT(init_closedir_req(f, r)), CLOSEDIR_FOP, 0, 0, 0, 0, "", UNSET_DATA, false},
        init_case{"unlink", INIT(init_unlink_req(f, r)), UNLINK_FOP, 0, 0, 0, 0, "", UNSET_DATA, false},
        init_case{"rmdir", INIT(init_rmdir_req(f, r)), RMDIR_FOP, 0, 0, 0, 0, "", UNSET_DATA, false},
        init_case{"rename", INIT(init_rename_req(f, g, r)), RENAME_FOP, 0, 0, 0, 0, "", UNSET_DATA, true},
        init_case{"link", INIT(init_link_req(f, g, r)), LINK_FOP, 0, 0, 0, 0, "", UNSET_DATA, true},
        init_case{"statvfs", INIT(init_statvfs_req(f, r, &d.svfs)), STATVFS_FOP, 0, 0, 0, 0, "", STATVFS_DATA,
                  false},
        init_case{"flistxattr", INIT(init_flistxattr_req(f, r, &d.iov)), FLISTXATTR_FOP, 0, 16, 0, 0, "",
                  IOVEC_DATA, false},
        init_case{"listxattr", INIT(init_listxattr_req(f, r, &d.iov)), LISTXATTR_FOP, 0, 16, 0, 0, "",
                  IOVEC_DATA, false}),
    [](const ::testing::TestParamInfo<init_case>& i) { return std::string(i.param.name); });

#undef INIT

// ---- forwarding into an attached result ----

struct forward_case {
  const char* name;
  // Calls one setter on the request; the same call is repeated with the result attached and
  // detached.
  std::function<void(iopx_req&, fixture_data&)> set;
  // Looks at the result alone, after the setter ran with it attached.
  std::function<void(const moxfs_aio_result&, fixture_data&)> check_forwarded;
};

class ForwardingTest : public ::testing::TestWithParam<forward_case> {};

// A result freshly made and never written to: what "untouched" looks like.
void expect_untouched(const moxfs_aio_result& r) {
  EXPECT_EQ(r.get_ftype(), UNSET_FOP);
  EXPECT_EQ(r.get_dtype(), UNSET_DATA);
  EXPECT_EQ(r.get_ret(), -1);
  EXPECT_EQ(r.get_error(), std::error_code());
  // which() gives the index of the alternative a variant holds, and 0 is the first. This catches
  // data that was replaced even if the kind field had been left alone.
  EXPECT_EQ(r.get_data().which(), 0);  // still the null stat*
}

// Applies one setter in three situations, with a new request and result in each so that no state
// carries over. Forwarding needs both a result pointer and the asynchronous flag; lacking either,
// the setter must still run and leave the result as it was made.
TEST_P(ForwardingTest, ReachesAttachedResultOnly) {
  const forward_case& c = GetParam();
  fixture_data d;
  {
    iopx_req req;
    auto res = boost::make_shared<moxfs_aio_result>(nullptr);
    req.set_asyncio_result(res);
    EXPECT_TRUE(req.get_asyncio());
    c.set(req, d);
    c.check_forwarded(*res, d);
  }
  {  // detached with a null result
    iopx_req req;
    auto res = boost::make_shared<moxfs_aio_result>(nullptr);
    req.set_asyncio_result(res);
    // Passing null also turns the flag off, as the next check shows. The test's own pointer keeps
    // the old result alive for inspection.
    req.set_asyncio_result(nullptr);
    EXPECT_FALSE(req.get_asyncio());
    c.set(req, d);
    expect_untouched(*res);
  }
  {  // pointer present but flag cleared: not attached either
    iopx_req req;
    auto res = boost::make_shared<moxfs_aio_result>(nullptr);
    req.set_asyncio_result(res);
    // Clears the flag alone, so a setter that tested just the pointer would fail here.
    req.set_asyncio(false);
    c.set(req, d);
    expect_untouched(*res);
  }
}

// The values differ from those of a fresh result, so a lost forward cannot pass by chance: 100
// against the initial -1, for instance.
INSTANTIATE_TEST_SUITE_P(
    Setters, ForwardingTest,
    ::testing::Values(
        forward_case{"ftype", [](iopx_req& r, fixture_data&) { r.set_ftype(PREAD_FOP); },
                     [](const moxfs_aio_result& s, fixture_data&) { EXPECT_EQ(s.get_ftype(), PREAD_FOP); }},
        forward_case{"poi", [](iopx_req& r, fixture_data& d) { r.set_poi(&d.iov); },
                     [](const moxfs_aio_result& s, fixture_data& d) {
                       EXPECT_EQ(s.get_dtype(), IOVEC_DATA);
                       // This form of boost::get throws bad_get when another alternative is held,
                       // so the line checks the stored type as well as the address.
                       EXPECT_EQ(boost::get<iovec*>(s.get_data()), &d.iov);
                     }},
        forward_case{"bufp", [](iopx_req& r, fixture_data& d) { r.set_bufp(test_buff(d.bytes)); },
                     [](const moxfs_aio_result& s, fixture_data& d) {
                       EXPECT_EQ(s.get_dtype(), BUFF_DATA);
                       EXPECT_EQ(boost::get<buff_ptr>(s.get_data())->get_base(), d.bytes);
                     }},
        forward_case{"pos", [](iopx_req& r, fixture_data& d) { r.set_pos(&d.st); },
                     [](const moxfs_aio_result& s, fixture_data& d) {
                       EXPECT_EQ(s.get_dtype(), STAT_DATA);
                       EXPECT_EQ(boost::get<struct stat*>(s.get_data()), &d.st);
                     }},
        forward_case{"dirent", [](iopx_req& r, fixture_data& d) { r.set_dirent(&d.de); },
                     [](const moxfs_aio_result& s, fixture_data& d) {
                       EXPECT_EQ(s.get_dtype(), DIR_DATA);
                       EXPECT_EQ(boost::get<dirent*>(s.get_data()), &d.de);
                     }},
        forward_case{"ret", [](iopx_req& r, fixture_data&) { r.set_ret(100); },
                     [](const moxfs_aio_result& s, fixture_data&) { EXPECT_EQ(s.get_ret(), 100); }},
        forward_case{"ec", [](iopx_req& r, fixture_data&) { r.set_ec(generic_error(ENOENT)); },
                     [](const moxfs_aio_result& s, fixture_data&) {
                       EXPECT_EQ(s.get_error(), generic_error(ENOENT));
                     }}),
    [](const ::testing::TestParamInfo<forward_case>& i) { return std::string(i.param.name); });

// No result is attached here, which shows that the request keeps its own copy of the value and
// does not rely on forwarding.
TEST(IopxReq, SettersAlsoStoreInRequest) {
  fixture_data d;
  iopx_req req;
  req.set_ret(42);
  req.set_ec(generic_error(EIO));
  req.set_dirent(&d.de);
  EXPECT_EQ(req.get_ret(), 42);
  EXPECT_EQ(req.get_ec(), generic_error(EIO));
  EXPECT_EQ(req.get_dtype(), DIR_DATA);
  EXPECT_EQ(req.get_data().get_dirent(), &d.de);
}

// The request goes from stat to plain pointer to statvfs, while the result must keep the stat it
// received first.
TEST(IopxReq, PodAndStatvfsNeverTouchAttachedResult) {
  fixture_data d;
  iopx_req req;
  auto res = boost::make_shared<moxfs_aio_result>(nullptr);
  req.set_asyncio_result(res);
  req.set_pos(&d.st);  // the result now holds the stat
  req.set_pod(d.bytes);
  EXPECT_EQ(req.get_dtype(), PTR_DATA);
  req.set_statvfs(&d.svfs);
  EXPECT_EQ(req.get_dtype(), STATVFS_DATA);
  EXPECT_EQ(res->get_dtype(), STAT_DATA);
  EXPECT_EQ(boost::get<struct stat*>(res->get_data()), &d.st);
}

TEST(IopxReq, CompletionHandsFileAndSetsEvent) {
  // Declared first and so destroyed last: the result is given its address and must not outlive it.
  MoxEvent ev(true);
  auto req = boost::make_shared<iopx_req>();
  auto res = boost::make_shared<moxfs_aio_result>(&ev);
  file_ptr f = new_file();
  req->set_asyncio_result(res);
  init_open_req(f, req, O_RDONLY);
  // The file is handed over before the event is set, because a waiter may read it as soon as it
  // wakes.
  req->set_aio_file();
  req->set_aio_done();
  // Everything runs on one thread, so waiting before set_aio_done would block with nobody left to
  // set the event.
  res->wait();  // returns: the event was set
  EXPECT_EQ(res->get_pfile(), f);
  EXPECT_EQ(res->get_ftype(), OPEN_FOP);
}

TEST(IopxReq, CompletionWithoutResultDoesNothing) {
  iopx_req req;
  // With no result attached, both completion calls must return without following the null pointer.
  // There is no state to compare, so a crash is the failure this test can show.
  req.set_aio_file();
  req.set_aio_done();
  SUCCEED();
}

// ---- data getters and base addresses ----

TEST(IopxReq, WrongGetterThrowsBadGet) {
  char bytes[8];
  iopx_req req;
  req.set_bufp(test_buff(bytes));
  // The getters do not convert or return null for another kind: asking for an alternative that is
  // not held throws.
  EXPECT_THROW(req.get_poi(), boost::bad_get);
  EXPECT_THROW(req.get_pod(), boost::bad_get);
  EXPECT_THROW(req.get_pos(), boost::bad_get);
  EXPECT_THROW(req.get_pstat(), boost::bad_get);
  EXPECT_EQ(req.get_xtbufp()->get_base(), bytes);  // same alternative as get_bufp
  iopx_req fresh;
  // A fresh request holds a null iovec pointer, not an empty buffer handle, so this throws too.
  EXPECT_THROW(fresh.get_bufp(), boost::bad_get);
}

struct base_case {
  const char* name;
  // May be empty, which means the request is tested as constructed.
  std::function<void(iopx_req&, fixture_data&)> set;
  // Expected base of get_buff_baseaddr, get_xtattr_baseaddr, get_stat_baseaddr.
  std::function<void*(fixture_data&)> buff, xtattr, stat;
};

class BaseAddressTest : public ::testing::TestWithParam<base_case> {};

// Expected addresses come from functions because the fixture is created here, long after the rows
// were built. Unlike the getters, the three helpers must answer null, not throw, for a kind they
// do not serve.
TEST_P(BaseAddressTest, ByDataKind) {
  const base_case& c = GetParam();
  fixture_data d;
  auto req = boost::make_shared<iopx_req>();
  // Calling an empty std::function would throw bad_function_call, hence the test for the row
  // without a setter.
  if (c.set) c.set(*req, d);
  EXPECT_EQ(get_buff_baseaddr(req), c.buff(d));
  EXPECT_EQ(get_xtattr_baseaddr(req), c.xtattr(d));
  EXPECT_EQ(get_stat_baseaddr(req), c.stat(d));
}

void* none(fixture_data&) { return nullptr; }
void* bytes_of(fixture_data& d) { return d.bytes; }

// An iovec serves both the buffer and the attribute helper. The buff and xattr rows hold the same
// variant alternative, yet each is answered by one helper only, so the choice must follow the
// recorded kind. A stat gives its address whether held by raw or shared pointer.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BaseAddressTest,
    ::testing::Values(
        base_case{"iovec", [](iopx_req& r, fixture_data& d) { r.set_poi(&d.iov); }, bytes_of, bytes_of, none},
        base_case{"buff", [](iopx_req& r, fixture_data& d) { r.set_bufp(test_buff(d.bytes)); }, bytes_of, none,
                  none},
        base_case{"ptr", [](iopx_req& r, fixture_data& d) { r.set_pod(d.bytes); }, bytes_of, none, none},
        base_case{"xattr", [](iopx_req& r, fixture_data& d) { r.set_xtbufp(test_buff(d.bytes)); }, none,
                  bytes_of, none},
        base_case{"stat", [](iopx_req& r, fixture_data& d) { r.set_pos(&d.st); }, none, none,
                  [](fixture_data& d) -> void* { return &d.st; }},
        base_case{"pstat", [](iopx_req& r, fixture_data& d) { r.set_pstat(d.pst); }, none, none,
                  [](fixture_data& d) -> void* { return d.pst.get(); }},
        base_case{"dirent", [](iopx_req& r, fixture_data& d) { r.set_dirent(&d.de); }, none, none, none},
        base_case{"statvfs", [](iopx_req& r, fixture_data& d) { r.set_statvfs(&d.svfs); }, none, none, none},
        base_case{"unset", nullptr, none, none, none}),
    [](const ::testing::TestParamInfo<base_case>& i) { return std::string(i.param.name); });

TEST(IopxReq, BaseAddressOfNullRequestIsNull) {
  EXPECT_EQ(get_buff_baseaddr(req_ptr()), nullptr);
  EXPECT_EQ(get_xtattr_baseaddr(req_ptr()), nullptr);
  EXPECT_EQ(get_stat_baseaddr(req_ptr()), nullptr);
}

// ---- per-node bookkeeping ----

TEST(IopxReqBookkeeping, ChildCountOncePerNode) {
  iopx_req req;
  EXPECT_TRUE(req.set_childcount("perf", 1));
  // The second count is refused and 5 is dropped, so the first value, 1, is read back below.
  EXPECT_FALSE(req.set_childcount("perf", 5));
  unsigned long n = 0, a = 99;
  EXPECT_TRUE(req.get_childcount("perf", n));
  EXPECT_EQ(n, 1u);
  // Setting a child count also creates the answer count at 0, so this lookup succeeds and
  // overwrites the 99.
  EXPECT_TRUE(req.get_resp("perf", a));
  EXPECT_EQ(a, 0u);
  EXPECT_TRUE(req.post_resp("perf"));
  EXPECT_TRUE(req.get_resp("perf", a));
  EXPECT_EQ(a, 1u);
  // Other nodes keep their own counts in the same request.
  EXPECT_TRUE(req.set_childcount("gfapi", 0));
  EXPECT_TRUE(req.get_childcount("gfapi", n));
  // Zero is a valid count; the return value, not the number, tells it from an absent node.
  EXPECT_EQ(n, 0u);
}

TEST(IopxReqBookkeeping, PostRespWithoutCountCreatesNothing) {
  iopx_req req;
  // An answer for a node with no child count is refused, and must not leave an entry behind that
  // the lookup below would find.
  EXPECT_FALSE(req.post_resp("perf"));
  unsigned long a = 7;
  EXPECT_FALSE(req.get_resp("perf", a));
  EXPECT_EQ(a, 7u);
  EXPECT_TRUE(req.set_childcount("perf", 2));  // and a later count starts at 0 answers
  EXPECT_TRUE(req.get_resp("perf", a));
  EXPECT_EQ(a, 0u);
}

TEST(IopxReqBookkeeping, Ids) {
  iopx_req req;
  unsigned long v = 5;
  EXPECT_TRUE(req.erase_id("perf"));  // absent: still true
  EXPECT_FALSE(req.get_id("perf", v));
  EXPECT_EQ(v, 5u);
  EXPECT_TRUE(req.set_id("perf", 11));
  // A taken id is not overwritten: 11 stays until it is erased.
  EXPECT_FALSE(req.set_id("perf", 12));
  EXPECT_TRUE(req.get_id("perf", v));
  EXPECT_EQ(v, 11u);
  EXPECT_TRUE(req.erase_id("perf"));
  EXPECT_FALSE(req.get_id("perf", v));
  EXPECT_TRUE(req.set_id("perf", 13));  // free again after erasing
}

// The first return code stored for a node wins: after -5, the attempt to store 3 reports false and
// changes nothing. Negative values must survive the round trip.
TEST(IopxReqBookkeeping, RetcodeIsInsertOnly) {
  iopx_req req;
  long v = 0;
  EXPECT_FALSE(req.get_retcode("mid", v));
  EXPECT_TRUE(req.set_retcode("mid", -5));
  EXPECT_FALSE(req.set_retcode("mid", 3));
  EXPECT_TRUE(req.get_retcode("mid", v));
  EXPECT_EQ(v, -5);
}
