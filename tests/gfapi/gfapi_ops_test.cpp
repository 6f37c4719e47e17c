// Metadata and namespace operations of the GlusterFS node on the real test
// volume, each checked against what the volume then shows.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>

#include "gfapi_volume_util.h"

using namespace gfapi_test;
using moxfs::generic_error;
using moxfs::success;

namespace {

// Runs the node's file, attribute and directory operations on a live volume and checks the effect
// with a second operation, such as a stat by path after a change through a handle. The volume and
// its tree are made once for the whole program by this environment, which googletest owns after
// registration, and the tests share them. Each test therefore works under file names of its own,
// and handles have to be closed again, because the node's reference count counts them and several
// tests compare it with exact numbers.
[[maybe_unused]] ::testing::Environment* const volume_env =
    ::testing::AddGlobalTestEnvironment(new shared_volume("gfapi_ops_test"));

class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent is shared by the tests, so records left by an earlier one have to go before this
    // test counts its own.
    t.parent->clear();
    mark = log_mark();
  }
  std::string path(const std::string& name) { return shared_volume::dir() + "/" + name; }
  std::string log() { return log_since(mark); }
  // Returns the file still open, which adds one to the node's reference count until the caller
  // closes it. O_TRUNC makes it start empty even if the name is already there. Failures are
  // reported with EXPECT because googletest's ASSERT macros cannot be used in a function that
  // returns a value.
  file_ptr created(const std::string& name, const std::string& content = "") {
    auto f = t.file(path(name));
    EXPECT_EQ(open_file(t, f, O_RDWR | O_CREAT | O_TRUNC, 0640), success);
    if (!content.empty()) {
      EXPECT_EQ(write_at(t, f, content.data(), content.size(), 0), success);
    }
    return f;
  }
  // Runs one operation that needs only paths, on new file objects. The second path is used by
  // rename and link alone, and a type without a case answers EINVAL and leaves the volume
  // untouched.
  std::error_code path_op(rq::fop_type type, const std::string& p, const std::string& to = "") {
    auto f = t.file(p);
    auto r = request();
    switch (type) {
      case rq::UNLINK_FOP:
        rq::init_unlink_req(f, r);
        return t.node->unlink(f, r);
      case rq::RMDIR_FOP:
        rq::init_rmdir_req(f, r);
        return t.node->rmdir(f, r);
      case rq::MKDIR_FOP:
        rq::init_mkdir_req(f, r, 0750);
        return t.node->mkdir(f, r);
      case rq::RENAME_FOP:
        rq::init_rename_req(f, t.file(to), r);
        return t.node->rename(f, r);
      case rq::LINK_FOP:
        rq::init_link_req(f, t.file(to), r);
        return t.node->link(f, r);
      default:
        return generic_error(EINVAL);
    }
  }

  // Bound again for each test, since googletest makes a new fixture object every time; the tree
  // behind it stays the same.
  tree& t = shared_volume::get();
  size_t mark = 0;
};

TEST_F(Ops, CreatOpenCloseAndTheFileSize) {
  auto f = created("a.txt", std::string(123, 'a'));
  struct stat sb;
  ASSERT_EQ(stat_path(t, path("a.txt"), &sb), success);
  // The mask drops the file type bits from st_mode and leaves only the permissions to compare.
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  // The stat by path opened nothing, so the one reference belongs to the handle from created().
  EXPECT_EQ(t.node->get_refcount(), 1u);
  EXPECT_EQ(close_file(t, f), success);
  EXPECT_EQ(t.node->get_refcount(), 0u);

  // Closing twice: the second close finds nothing to close.
  EXPECT_EQ(close_file(t, f), success);
  EXPECT_NE(log().find("file must have been closed already as fd info is invalid in gfapi iopx for file " +
                       path("a.txt")),
            std::string::npos);

  // open (no O_CREAT) records the size it finds.
  auto g = t.file(path("a.txt"));
  EXPECT_EQ(open_file(t, g, O_RDONLY), success);
  // The 123 bytes were written before this open, so the size can only come from a lookup made
  // while opening.
  EXPECT_EQ(g->get_file_size(), 123u);
  EXPECT_EQ(close_file(t, g), success);

  auto missing = t.file(path("missing.txt"));
  EXPECT_EQ(open_file(t, missing, O_RDONLY), generic_error(ENOENT));
  EXPECT_NE(log().find("failed to open file: " + path("missing.txt") + " flags: "), std::string::npos);
  // A failed open must leave no reference behind; the destructor waits for the count to fall and
  // would otherwise not finish.
  EXPECT_EQ(t.node->get_refcount(), 0u);
}

TEST_F(Ops, FstatStatFtruncateTruncate) {
  auto f = created("t.txt", std::string(100, 't'));
  struct stat sb;
  auto fs = request();
  rq::init_fstat_req(f, fs, &sb);
  ASSERT_EQ(t.node->fstat(f, fs), success);
  EXPECT_EQ(sb.st_size, 100);
  EXPECT_TRUE(S_ISREG(sb.st_mode));

  auto ft = request();
  rq::init_ftruncate_req(f, ft, 10);
  ASSERT_EQ(t.node->ftruncate(f, ft), success);
  // Asked by path although the cut was made through the handle, so this shows the volume has
  // changed and not just the node's view of the open file.
  ASSERT_EQ(stat_path(t, path("t.txt"), &sb), success);
  EXPECT_EQ(sb.st_size, 10);

  auto tr = request();
  auto p = t.file(path("t.txt"));
  // Now the other direction: the file grows from 10 to 20 bytes by path, and the open handle has
  // to see the new size.
  rq::init_ftruncate_req(p, tr, 20);  // same arguments; the type decides
  tr->set_ftype(rq::TRUNCATE_FOP);
  ASSERT_EQ(t.node->truncate(p, tr), success);
  auto fs2 = request();
  rq::init_fstat_req(f, fs2, &sb);
  ASSERT_EQ(t.node->fstat(f, fs2), success);
  EXPECT_EQ(sb.st_size, 20);

  auto gone = t.file(path("no-such-file"));
  auto tr2 = request();
  rq::init_ftruncate_req(gone, tr2, 0);
  EXPECT_EQ(t.node->truncate(gone, tr2), generic_error(ENOENT));
  EXPECT_NE(log().find("ftruncate failed for file: " + path("no-such-file")), std::string::npos);
  // The failed call must not have created the file as a side effect.
  EXPECT_EQ(stat_path(t, path("no-such-file"), &sb), generic_error(ENOENT));
  EXPECT_EQ(close_file(t, f), success);
}

TEST_F(Ops, ExtendedAttributes) {
  auto f = created("x.txt");
  auto p = t.file(path("x.txt"));
  char v1[] = "v1", v2[] = "v22";
  // The lengths leave out the terminators, so the values are stored as 2 and 3 bytes.
  iovec val1{v1, 2}, val2{v2, 3};

  auto fset = [&](iovec* v) {
    auto r = request();
    rq::init_fsetxattr_req(f, r, "user.k1", v, XATTR_CREATE);
    return t.node->fsetxattr(f, r);
  };
  auto pset = [&](iovec* v) {
    auto r = request();
    rq::init_setxattr_req(p, r, "user.k2", v, XATTR_CREATE);
    return t.node->setxattr(p, r);
  };
  EXPECT_EQ(fset(&val1), success);
  EXPECT_EQ(fset(&val1), success);  // the same value again: counts as set
  EXPECT_EQ(pset(&val2), success);
  EXPECT_EQ(pset(&val2), generic_error(EEXIST));  // the path form reports it
  EXPECT_NE(log().find("setxattr failed for file: " + path("x.txt") + " attribute: user.k2 error code: 17"),
            std::string::npos);

  char buf[512];
  iovec out{buf, sizeof buf};
  auto fget = request();
  rq::init_fgetxattr_req(f, fget, "user.k1", &out);
  ASSERT_EQ(t.node->fgetxattr(f, fget), success);
  // The request's result is the length of the value. The buffer gets no terminator, so the string
  // has to be built with that length.
  EXPECT_EQ(std::string(buf, fget->get_ret()), "v1");
  auto pget = request();
  rq::init_getxattr_req(p, pget, "user.k2", &out);
  ASSERT_EQ(t.node->getxattr(p, pget), success);
  EXPECT_EQ(std::string(buf, pget->get_ret()), "v22");

  // The user attributes in a returned list (the volume adds trusted.* ones
  // of its own, to the handle form only).
  auto names = [&](long n) {
    std::vector<std::string> v;
    // The list is a run of names, each ended by a zero byte: "user.k1" and "user.k2" take 8 bytes
    // each, so the loop steps from 0 to 8 and stops at 16. Names without the user. prefix are
    // passed over.
    for (size_t i = 0; i < static_cast<size_t>(n); i += strlen(buf + i) + 1)
      if (std::string(buf + i).compare(0, 5, "user.") == 0) v.push_back(buf + i);
    return v;
  };
  auto flist = request();
  rq::init_flistxattr_req(f, flist, &out);
  ASSERT_EQ(t.node->flistxattr(f, flist), success);
  // Copied out at once because the listing by path below writes into the same buffer.
  auto fl = names(flist->get_ret());
  EXPECT_EQ(fl, (std::vector<std::string>{"user.k1", "user.k2"}));
  auto plist = request();
  rq::init_listxattr_req(p, plist, &out);
  ASSERT_EQ(t.node->listxattr(p, plist), success);
  EXPECT_EQ(names(plist->get_ret()), fl);

  auto frem = request();
  rq::init_fremovexattr_req(f, frem, "user.k1");
  EXPECT_EQ(t.node->fremovexattr(f, frem), success);
  auto prem = request();
  rq::init_removexattr_req(p, prem, "user.k2");
  EXPECT_EQ(t.node->removexattr(p, prem), success);
  auto prem2 = request();
  rq::init_removexattr_req(p, prem2, "user.k2");
  // The name is gone after the first removal, so a repeated one is reported as an error, unlike a
  // repeated close.
  EXPECT_EQ(t.node->removexattr(p, prem2), generic_error(ENODATA));

  auto fget2 = request();
  rq::init_fgetxattr_req(f, fget2, "user.k1", &out);
  EXPECT_EQ(t.node->fgetxattr(f, fget2), generic_error(ENODATA));
  auto pget2 = request();
  rq::init_getxattr_req(p, pget2, "user.k2", &out);
  EXPECT_EQ(t.node->getxattr(p, pget2), generic_error(ENODATA));
  EXPECT_EQ(close_file(t, f), success);
}

// Every flag against every stored state, both forms: the code each call
// answers and the value the attribute holds afterwards. The handle form takes
// a create-only set of the value already stored as done, and reports EEXIST
// whenever another value stays in place; the path form reports EEXIST for
// any create-only set of a present name.
TEST_F(Ops, SetxattrFlagsAgainstTheStoredValue) {
  // The values serve as indexes into state_name and stored_before, so all three have to keep the
  // same order.
  enum state { same, other, absent, longer, shorter };
  const char* state_name[] = {"present, same value", "present, another value", "absent",
                              "present, the asked value and more", "present, a prefix of the asked value"};
  // The null for "absent" means that nothing is stored before the call under test.
  const char* stored_before[] = {"asked", "old value", nullptr, "askedX", "ask"};
  struct cell {
    bool handle_form;
    int flags;
    state before;
    int code;            // 0 for success
    const char* stored;  // null: absent afterwards
  };
  // The longer and shorter states appear only for the create-only handle form, where the node
  // compares the stored value with the one asked for. "askedX" and "ask" would pass as equal if
  // only the common first bytes were compared, without the length.
  const cell table[] = {
      {true, 0, same, 0, "asked"},
      {true, 0, other, 0, "asked"},
      {true, 0, absent, 0, "asked"},
      {true, XATTR_CREATE, same, 0, "asked"},
      {true, XATTR_CREATE, other, EEXIST, "old value"},
      {true, XATTR_CREATE, absent, 0, "asked"},
      {true, XATTR_CREATE, longer, EEXIST, "askedX"},
      {true, XATTR_CREATE, shorter, EEXIST, "ask"},
      {true, XATTR_REPLACE, same, 0, "asked"},
      {true, XATTR_REPLACE, other, 0, "asked"},
      {true, XATTR_REPLACE, absent, ENODATA, nullptr},
      {false, 0, same, 0, "asked"},
      {false, 0, other, 0, "asked"},
      {false, 0, absent, 0, "asked"},
      {false, XATTR_CREATE, same, EEXIST, "asked"},
      {false, XATTR_CREATE, other, EEXIST, "old value"},
      {false, XATTR_CREATE, absent, 0, "asked"},
      {false, XATTR_REPLACE, same, 0, "asked"},
      {false, XATTR_REPLACE, other, 0, "asked"},
      {false, XATTR_REPLACE, absent, ENODATA, nullptr},
  };
  auto f = created("xtable.txt");
  auto p = t.file(path("xtable.txt"));
  // Reads the attribute by path whichever form set it. Absence and other errors come back as text
  // in angle brackets, so a mismatch prints as a readable difference beside the row's name.
  auto stored = [&](const std::string& name) -> std::string {
    char buf[64];
    iovec out{buf, sizeof buf};
    auto r = request();
    rq::init_getxattr_req(p, r, name, &out);
    std::error_code ec = t.node->getxattr(p, r);
    if (ec == generic_error(ENODATA)) return "<absent>";
    if (ec) return "<" + ec.message() + ">";
    return std::string(buf, r->get_ret());
  };
  auto flag_name = [](int flags) {
    return flags == XATTR_CREATE ? "XATTR_CREATE" : flags == XATTR_REPLACE ? "XATTR_REPLACE" : "0";
  };
  int i = 0;
  for (const cell& c : table) {
    // A new name for each row keeps the stored values apart. Counting starts at 0, so user.cell4,
    // searched for in the log below, is the fifth row: create-only through the handle over another
    // value.
    std::string name = "user.cell" + std::to_string(i++);
    std::string row = std::string(c.handle_form ? "fsetxattr" : "setxattr") + " " + flag_name(c.flags) + ", " +
                      state_name[c.before];
    if (const char* v = stored_before[c.before]) {
      // iovec has no const form, hence the cast.
      iovec in{const_cast<char*>(v), std::strlen(v)};
      auto r = request();
      // Flags 0 set the starting value without any condition, by path in both forms, so the
      // preparation does not depend on the call being tested.
      rq::init_setxattr_req(p, r, name, &in, 0);
      ASSERT_EQ(t.node->setxattr(p, r), success) << row;
    }
    char asked[] = "asked";
    iovec value{asked, 5};
    auto r = request();
    std::error_code got;
    if (c.handle_form) {
      rq::init_fsetxattr_req(f, r, name, &value, static_cast<unsigned long>(c.flags));
      got = t.node->fsetxattr(f, r);
    } else {
      rq::init_setxattr_req(p, r, name, &value, static_cast<unsigned long>(c.flags));
      got = t.node->setxattr(p, r);
    }
    EXPECT_EQ(got, c.code ? generic_error(c.code) : success) << row;
    EXPECT_EQ(stored(name), c.stored ? c.stored : "<absent>") << row;
  }
  // The handle form's refusal is logged like any other failure.
  EXPECT_NE(log().find("fsetxattr failed for file: " + path("xtable.txt") + " attribute: user.cell4 error code: 17"),
            std::string::npos);
  EXPECT_EQ(close_file(t, f), success);
}

TEST_F(Ops, LseekStoresTheNewOffset) {
  auto f = created("s.txt", std::string(300, 's'));
  struct seek_case {
    unsigned long offset;
    int whence;
    long want;
  };
  // The order counts because the handle keeps its position between rounds: the end is 300,
  // SEEK_SET then moves to 5, and SEEK_CUR adds 7 to that, giving 12.
  for (const seek_case& c : {seek_case{0, SEEK_END, 300}, seek_case{5, SEEK_SET, 5}, seek_case{7, SEEK_CUR, 12}}) {
    auto r = request();
    r->set_fptr(f);
    r->set_ftype(rq::LSEEK_FOP);
    r->set_offset(c.offset);
    r->set_flags(static_cast<unsigned long>(c.whence));
    EXPECT_EQ(t.node->lseek(f, r), success);
    EXPECT_EQ(r->get_ret(), c.want) << c.whence;
  }
  EXPECT_EQ(close_file(t, f), success);
}

TEST_F(Ops, DupGivesTheDestinationItsOwnHandle) {
  auto src = created("d.txt", "duplicated");
  auto dst = t.file(path("d.txt"));
  // Set by hand to the 10 bytes of "duplicated", so that the check on the destination shows dup
  // carries the size over.
  src->set_file_size(10);
  ASSERT_EQ(t.node->dup(src, dst), success);
  EXPECT_EQ(dst->get_file_size(), 10u);
  // One reference for each of the two handles, so each file has to be closed separately.
  EXPECT_EQ(t.node->get_refcount(), 2u);
  moxfs::moxfs_file::file_info a, b;
  ASSERT_TRUE(src->get_file_info("gfapi", a));
  ASSERT_TRUE(dst->get_file_info("gfapi", b));
  // With a shared handle, closing the source would take it away from the destination and the read
  // below would fail.
  EXPECT_NE(a.get_glfd(), b.get_glfd());

  EXPECT_EQ(close_file(t, src), success);
  char buf[16];
  auto r = request();
  rq::init_read_req(dst, r, 0, sizeof buf, 0, static_cast<void*>(buf));
  EXPECT_EQ(t.node->pread(dst, r), success);  // unaffected by closing the source
  EXPECT_EQ(std::string(buf, r->get_ret()), "duplicated");
  EXPECT_EQ(close_file(t, dst), success);
  EXPECT_EQ(t.node->get_refcount(), 0u);
}

TEST_F(Ops, DirectoriesListExactlyWhatWasCreated) {
  std::string dir = path("dir");
  ASSERT_EQ(path_op(rq::MKDIR_FOP, dir), success);
  EXPECT_EQ(path_op(rq::MKDIR_FOP, dir), generic_error(EEXIST));
  // Kept in alphabetical order, because the names found are sorted before the comparison; the
  // order a volume lists them in is not relied on.
  std::vector<std::string> want = {"f1", "f2", "f3", "sub"};
  for (const char* n : {"f1", "f2", "f3"}) {
    auto f = t.file(dir + "/" + n);
    ASSERT_EQ(open_file(t, f, O_RDWR | O_CREAT), success);
    ASSERT_EQ(close_file(t, f), success);
  }
  ASSERT_EQ(path_op(rq::MKDIR_FOP, dir + "/sub"), success);

  auto d = t.file(dir);
  auto o = request();
  rq::init_opendir_req(d, o);
  ASSERT_EQ(t.node->opendir(d, o), success);
  EXPECT_EQ(t.node->get_refcount(), 1u);
  std::vector<std::string> seen;
  // The limit only guards against an end that is never reported. Five or six rounds would be
  // expected with four names and the dot entries skipped below.
  for (int i = 0; i < 100; ++i) {
    auto r = request();
    rq::init_readdir_req(d, r);
    ASSERT_EQ(t.node->readdir(d, r), success);
    dirent* e = r->get_data().get_dirent();
    if (!e) break;  // the end of the directory is a success with no entry
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") seen.push_back(e->d_name);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, want);

  auto c = request();
  rq::init_closedir_req(d, c);
  EXPECT_EQ(t.node->closedir(d, c), success);
  EXPECT_EQ(t.node->get_refcount(), 0u);
  auto c2 = request();
  rq::init_closedir_req(d, c2);
  // A second close finds no record any more; that counts as success, is noted in the log and must
  // not lower the reference count again.
  EXPECT_EQ(t.node->closedir(d, c2), success);
  EXPECT_NE(log().find("Directory must have been closed already"), std::string::npos);

  // The directory still holds three files and a subdirectory. They are removed first, and only
  // then does the same call succeed.
  EXPECT_EQ(path_op(rq::RMDIR_FOP, dir), generic_error(ENOTEMPTY));
  for (const char* n : {"f1", "f2", "f3"}) EXPECT_EQ(path_op(rq::UNLINK_FOP, dir + "/" + n), success);
  EXPECT_EQ(path_op(rq::UNLINK_FOP, dir + "/f1"), generic_error(ENOENT));
  EXPECT_NE(log().find("unlink failed for filename: " + dir + "/f1  error code: 2"), std::string::npos);
  EXPECT_EQ(path_op(rq::RMDIR_FOP, dir + "/sub"), success);
  EXPECT_EQ(path_op(rq::RMDIR_FOP, dir), success);
  struct stat sb;
  EXPECT_EQ(stat_path(t, dir, &sb), generic_error(ENOENT));

  auto nodir = t.file(path("no-such-dir"));
  auto o2 = request();
  rq::init_opendir_req(nodir, o2);
  EXPECT_EQ(t.node->opendir(nodir, o2), generic_error(ENOENT));
  // The failed opendir must not take a reference, just like a failed open.
  EXPECT_EQ(t.node->get_refcount(), 0u);
}

TEST_F(Ops, RenameAndLink) {
  auto f = created("old.txt", "content");
  ASSERT_EQ(close_file(t, f), success);
  ASSERT_EQ(path_op(rq::RENAME_FOP, path("old.txt"), path("new.txt")), success);
  struct stat sb;
  EXPECT_EQ(stat_path(t, path("old.txt"), &sb), generic_error(ENOENT));
  ASSERT_EQ(stat_path(t, path("new.txt"), &sb), success);
  // "content" has 7 bytes: the new name leads to the old data and not to an empty file.
  EXPECT_EQ(sb.st_size, 7);

  ASSERT_EQ(path_op(rq::LINK_FOP, path("new.txt"), path("linked.txt")), success);
  ASSERT_EQ(stat_path(t, path("new.txt"), &sb), success);
  // The link count is read through the original name, which shows that both names refer to one
  // file and the link is no copy.
  EXPECT_EQ(sb.st_nlink, 2u);
  EXPECT_EQ(path_op(rq::LINK_FOP, path("new.txt"), path("linked.txt")), generic_error(EEXIST));
  EXPECT_EQ(path_op(rq::RENAME_FOP, path("gone.txt"), path("x.txt")), generic_error(ENOENT));
  EXPECT_NE(log().find("rename from source: " + path("gone.txt") + " to destination: " + path("x.txt") +
                       " failed with error code: 2"),
            std::string::npos);

  // Asynchronous: answered through the parent's callback.
  auto r = request(true);
  rq::init_link_req(t.file(path("new.txt")), t.file(path("linked2.txt")), r);
  // The request keeps both temporary file objects alive, and the source is taken from it. Since
  // link is neither a read nor a write, the callback has run by the time this returns and nothing
  // has to be waited for.
  EXPECT_EQ(t.node->link(r->get_fptr(), r), t.parent->answer);
  auto recs = t.parent->seen();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].cbk, "link_cbk");
  EXPECT_EQ(recs[0].code, success);
  EXPECT_EQ(stat_path(t, path("linked2.txt"), &sb), success);
}

TEST_F(Ops, StatvfsFillsTheCallersBuffer) {
  struct statvfs sv;
  // Zeroed so that the checks for values above 0 can pass only if the node filled the caller's
  // buffer.
  std::memset(&sv, 0, sizeof sv);
  auto root = t.file(shared_volume::dir());
  auto r = request();
  rq::init_statvfs_req(root, r, &sv);
  ASSERT_EQ(t.node->statvfs(root, r), success);
  EXPECT_GT(sv.f_bsize, 0u);
  EXPECT_GT(sv.f_blocks, 0u);
  // Free blocks are part of the total, so this relation holds for a volume of any size and no
  // fixed numbers are needed.
  EXPECT_LE(sv.f_bfree, sv.f_blocks);
}

TEST_F(Ops, DestroyingAnUnclosedFileObjectClosesItsHandle) {
  {
    // This is the only lasting owner of the file object, so leaving the block destroys it with the
    // handle still open.
    auto f = created("unclosed.txt", "x");
    EXPECT_EQ(t.node->get_refcount(), 1u);
  }  // the file object goes; its tree drops the handle
  // Had the handle stayed open, the count would still be 1 and would upset the exact counts in
  // other tests.
  EXPECT_EQ(t.node->get_refcount(), 0u);
  EXPECT_NE(log().find("Successfully closed file: " + path("unclosed.txt")), std::string::npos);
}

}  // namespace
