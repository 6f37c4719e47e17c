// The GlusterFS node over client libraries that lack something: built once
// per double variant (the variant's directory is first on this test's
// library path), with GFAPI_VARIANT naming which one and
// GFAPI_VARIANT_<name> selecting the cases only that variant can show.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "gfapi_fops.h"
#include "gfapi_test_util.h"

using namespace gfapi_test;
using moxfs::generic_error;
using moxfs::success;

namespace {

// Checks what a node does when its client library lacks some or all entry points. The table test
// loads the library directly and compares each slot with missing_entries(), and the log with the
// messages such a load must leave. The variant-specific tests then build a node in a tree and
// expect an error code from calls whose entry is absent, while calls whose entries are present go
// on working. SetUp() marks the log before anything is loaded, so log() returns just the lines of
// the running test.
#define GFAPI_STR2(x) #x
// Two steps are needed because # stringizes its argument unexpanded: GFAPI_STR2(GFAPI_VARIANT)
// would give "GFAPI_VARIANT", while going through GFAPI_STR expands it first and gives, for
// example, "nocreat".
#define GFAPI_STR(x) GFAPI_STR2(x)
const std::string variant = GFAPI_STR(GFAPI_VARIANT);

class VariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_scratch_logging();
    mark = log_mark();
  }
  std::string log() { return log_since(mark); }
  // Counts the places where `what` starts in `text`. The search resumes one character after each
  // hit, so overlapping hits count too; an empty `what` is not meant to be passed.
  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  size_t mark = 0;
};

// Entry numbers (1-based, table order) the variant's library lacks.
std::vector<int> missing_entries() {
  // These numbers depend on the order of the function table, so an entry inserted there shifts
  // every later number here. A variant without a branch lacks nothing.
  if (variant == "nocreat") return {10};
  if (variant == "nolookupat") return {31};
  // pread, pwrite, their async forms, ftruncate, fsync, fdatasync
  if (variant == "oldabi") return {13, 14, 15, 16, 19, 46, 47};
  return {};
}

TEST_F(VariantTest, TableHoldsExactlyWhatTheLibraryProvides) {
  // Built after SetUp() took the log mark, so the load messages counted below come from this
  // object.
  moxfs::gfapi_fops::gfapi_fops f(moxfs::gfapi_iopx::gfapilib);
  constexpr int n = static_cast<int>(sizeof(moxfs::gfapi_fops::gfapi_fops_table) / sizeof(void*));
  void* entries[n];
  // Views the table of function pointers as a plain array of n pointers, so that each slot can be
  // tested by number without naming its type. This holds only while the table consists of nothing
  // but pointers.
  std::memcpy(entries, f.get_fops(), sizeof entries);
  std::string text = log();
  // When the library itself cannot be opened there is one message for the whole load and no symbol
  // dump, so the per-symbol checks further down do not apply.
  if (variant == "unloadable") {
    EXPECT_FALSE(f.is_loaded());
    for (int i = 0; i < n; ++i) EXPECT_EQ(entries[i], nullptr) << "entry " << i + 1;
    EXPECT_EQ(count(text, "failed to open: libgfapi.so error: "), 1u) << text;
    EXPECT_EQ(text.find("Dumping all the symbols"), std::string::npos);
    return;
  }
  ASSERT_TRUE(f.is_loaded());
  std::vector<int> missing = missing_entries();
  for (int i = 0; i < n; ++i) {
    // Slots count from 0 and missing_entries() from 1: for "nocreat", entry 10 is entries[9].
    bool gone = std::find(missing.begin(), missing.end(), i + 1) != missing.end();
    EXPECT_EQ(entries[i] == nullptr, gone) << "entry " << i + 1;
  }
  // One message per absent entry, so "oldabi" must log exactly seven.
  EXPECT_EQ(count(text, "failed to find "), missing.size()) << text;
  if (variant == "nolookupat") {
    EXPECT_NE(text.find("failed to find glfs_h_lookupat in libgfapi.so error desc: "), std::string::npos);
    // Dumped as zero.
    size_t line = text.find("glfs_h_lookupat:", text.find("Dumping all the symbols"));
    ASSERT_NE(line, std::string::npos);
    // Cuts the dump line from the symbol's name up to its newline; the text after the last space
    // is the address, which must read "0".
    std::string rest = text.substr(line, text.find('\n', line) - line);
    EXPECT_EQ(rest.substr(rest.find_last_of(' ') + 1), "0") << rest;
  }
  if (variant == "oldabi") {  // found only in a version whose signature differs
    EXPECT_NE(text.find("failed to find glfs_pread in libgfapi.so error desc: "), std::string::npos);
  }
  if (variant == "nocreat") {
    EXPECT_NE(text.find("failed to find glfs_creat in libgfapi.so error desc: "), std::string::npos);
  }
}

#ifdef GFAPI_VARIANT_unloadable
// Every request operation of a node that could not load its library.
TEST_F(VariantTest, NodeWithoutALibraryAnswersEveryOperationWithEio) {
  // Construction succeeds even though nothing was loaded; the failure shows in the log here and in
  // the answers of the operations below.
  tree t(boost::make_shared<gfapi_iopx>("gfapi", "vvol"));
  EXPECT_NE(log().find("failed to allocate glfs_t instance gl_new fop @ 0 "), std::string::npos) << log();
  typedef std::error_code (gfapi_iopx::*op)(file_ptr, req_ptr);
  const op ops[] = {&gfapi_iopx::open,        &gfapi_iopx::pread,        &gfapi_iopx::pwrite,
                    &gfapi_iopx::fstat,       &gfapi_iopx::stat,         &gfapi_iopx::ftruncate,
                    &gfapi_iopx::truncate,    &gfapi_iopx::fsetxattr,    &gfapi_iopx::setxattr,
                    &gfapi_iopx::fgetxattr,   &gfapi_iopx::getxattr,     &gfapi_iopx::fremovexattr,
                    &gfapi_iopx::removexattr, &gfapi_iopx::lseek,        &gfapi_iopx::flistxattr,
                    &gfapi_iopx::listxattr,   &gfapi_iopx::mkdir,        &gfapi_iopx::opendir,
                    &gfapi_iopx::readdir,     &gfapi_iopx::closedir,     &gfapi_iopx::unlink,
                    &gfapi_iopx::rmdir,       &gfapi_iopx::rename,       &gfapi_iopx::link,
                    &gfapi_iopx::statvfs,     &gfapi_iopx::lstat,        &gfapi_iopx::readlink,
                    &gfapi_iopx::symlink,     &gfapi_iopx::fsync,        &gfapi_iopx::fdatasync};
  auto f = t.file("/x");
  char buf[8];
  int i = 0;
  // The same kind of read request goes to each operation, whatever it normally takes, because EIO
  // is expected regardless of what the request holds.
  for (op o : ops) {
    auto r = request();
    rq::init_read_req(f, r, 0, sizeof buf, 0, static_cast<void*>(buf));
    r->set_dest_fptr(f);
    EXPECT_EQ(((*t.node).*o)(f, r), generic_error(EIO)) << "operation " << i++;
  }
  auto c = request();
  EXPECT_EQ(t.node->close(f, c), generic_error(EIO));
  // dup() takes two files rather than a file and a request, so it cannot be in the table of
  // operations above.
  EXPECT_EQ(t.node->dup(f, t.file("/y")), generic_error(EIO));
  EXPECT_NE(log().find("glfs instance is not ready"), std::string::npos);
  t.release();
}
#endif

#ifdef GFAPI_VARIANT_nocreat
// Flags 0 would need no creation, yet ENOSYS is expected for it as well: a missing glfs_creat
// disables open() as a whole. The reference count must stay 0, since a failed open leaves no
// handle for the node to wait for.
TEST_F(VariantTest, OpenNeedsBothOpenEntries) {
  tree t(boost::make_shared<gfapi_iopx>("gfapi", "vvol"));
  for (unsigned long flags : {0ul, static_cast<unsigned long>(O_RDWR | O_CREAT)}) {
    auto f = t.file("/n");
    auto r = request();
    rq::init_open_req(f, r, flags);
    r->set_mode(0644);
    EXPECT_EQ(t.node->open(f, r), generic_error(ENOSYS)) << flags;
    EXPECT_EQ(t.node->get_refcount(), 0u);
  }
  EXPECT_NE(log().find("failed to find glfs_creat entry point"), std::string::npos);
  // The rest of the node works.
  auto root = t.file("/");
  struct stat sb;
  auto s = request();
  rq::init_stat_req(root, s, &sb);
  EXPECT_EQ(t.node->stat(root, s), success);
  t.release();
}
#endif

#ifdef GFAPI_VARIANT_oldabi
// Opening and closing still work here, so the I/O calls fail on a valid handle and the error can
// only come from the missing entry.
TEST_F(VariantTest, OlderLibraryIsNeverCalledWithTheLevel6Signatures) {
  tree t(boost::make_shared<gfapi_iopx>("gfapi", "vvol"));
  auto f = t.file("/old");
  auto o = request();
  rq::init_creat_req(f, o, O_RDWR, 0644);
  ASSERT_EQ(t.node->open(f, o), success);
  char buf[16] = {0};
  struct io_case {
    bool write;
    bool async;
    const char* message;
  };
  for (const io_case& c : {io_case{false, false, "failed to find glfs_pread entry point"},
                           io_case{true, false, "failed to find glfs_pwrite entry point"},
                           io_case{false, true, "failed to find glfs_pread_async entry point"},
                           io_case{true, true, "failed to find glfs_pwrite_async entry point"}}) {
    // A waited call returns ENOSYS itself and leaves the request's error empty. An asynchronous
    // one stores ENOSYS in the request and returns what the parent's callback answered, here
    // EALREADY from recording_parent.
    auto r = request(c.async);
    if (c.write)
      rq::init_write_req(f, r, 0, sizeof buf, 0, static_cast<void*>(buf));
    else
      rq::init_read_req(f, r, 0, sizeof buf, 0, static_cast<void*>(buf));
    std::error_code answered = c.write ? t.node->pwrite(f, r) : t.node->pread(f, r);
    EXPECT_EQ(answered, c.async ? t.parent->answer : generic_error(ENOSYS));
    EXPECT_EQ(r->get_ec(), c.async ? generic_error(ENOSYS) : std::error_code()) << c.message;
    EXPECT_NE(log().find(c.message), std::string::npos);
  }
  auto sync_read = request();
  rq::init_read_req(f, sync_read, 0, sizeof buf, 0, static_cast<void*>(buf));
  EXPECT_EQ(t.node->pread(f, sync_read), generic_error(ENOSYS));
  auto tr = request();
  rq::init_ftruncate_req(f, tr, 0);
  EXPECT_EQ(t.node->ftruncate(f, tr), generic_error(ENOSYS));
  // The handle has to be closed before release(), because the node's destructor waits for open
  // files.
  EXPECT_EQ(t.node->close(f, request()), success);
  t.release();
}
#endif

}  // namespace
