// Locations, per-node handle records and the file object's lifetime.
#include <boost/make_shared.hpp>
#include <boost/uuid/uuid.hpp>

#include <gtest/gtest.h>

#include "moxfs_file.h"
#include "moxfs_iopx.h"

using moxfs::generic_error;
using moxfs::moxfs_file::file_info;
using loc_t = moxfs::moxfs_loc::moxfs_loc;

namespace {

// Counts the file-object closes it receives and remembers the last file.
class close_recorder : public moxfs::moxfs_iopx::moxfs_iopx {
 public:
  explicit close_recorder(std::string n) : moxfs_iopx(std::move(n)) {}
  using moxfs_iopx::close;
  std::error_code close(moxfs::moxfs_file::moxfs_file& f) override {
    ++closes;
    // Kept only to compare addresses. The file is being destroyed during this call, so the pointer
    // must not be followed later.
    last = &f;
    // The path is copied into a string now, because the file's own location is gone once its
    // destructor ends.
    path_seen = f.get_loc().get_pathstr();
    return answer;
  }
  int closes = 0;
  const void* last = nullptr;
  std::string path_seen;
  // A default error_code has value 0, so close reports success unless a test sets another answer.
  std::error_code answer;
};

// Turns a number into a handle that these tests only store and compare; it points at no real
// GlusterFS object.
glfs_fd* fake_glfd(uintptr_t v) { return reinterpret_cast<glfs_fd*>(v); }

}  // namespace

TEST(MoxfsLoc, NewLocationHasNilUuid) {
  loc_t loc;
  EXPECT_EQ(loc.uuid_to_str(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(loc.get_uuid().is_nil());
  EXPECT_TRUE(loc.get_pathstr().empty());
}

TEST(MoxfsLoc, StringsAreCopiedAndCopiesAreWhole) {
  std::string t = "glusterfs", v = "vol0", p = "/a/b";
  loc_t loc(t, v, p);
  // Changing the source string afterwards shows that the location keeps its own text rather than a
  // reference.
  p = "/changed";
  EXPECT_EQ(loc.get_pathstr(), "/a/b");
  EXPECT_EQ(loc.get_tree_type(), "glusterfs");
  EXPECT_EQ(loc.get_volume_name(), "vol0");
  EXPECT_EQ(loc.uuid_to_str(), "00000000-0000-0000-0000-000000000000");
  loc_t copy(loc), assigned;
  assigned = loc;
  // One loop covers both the copy constructor and the assignment.
  for (const loc_t* l : {&copy, &assigned}) {
    EXPECT_EQ(l->get_pathstr(), "/a/b");
    EXPECT_EQ(l->get_tree_type(), "glusterfs");
    EXPECT_EQ(l->get_volume_name(), "vol0");
  }
}

TEST(FileInfo, SettersAndGetters) {
  file_info fi;
  EXPECT_EQ(fi.get_glfd(), nullptr);  // a new record holds a null GlusterFS handle
  fi.set_glfd(fake_glfd(0x1000));
  // The setter selects the kind along with the value: 1 for a GlusterFS handle, 7 for the other
  // one. Asking for the kind not held throws instead of reinterpreting the bits.
  EXPECT_EQ(fi.get_fd_kind(), 1);
  EXPECT_EQ(fi.get_glfd(), fake_glfd(0x1000));
  EXPECT_THROW(fi.get_sdfsfd(), boost::bad_get);

  file_info san;
  // The value needs more than 32 bits; a narrower field would cut it to 0x23456789.
  san.set_sdfsfd(0x123456789ull);
  EXPECT_EQ(san.get_fd_kind(), 7);
  EXPECT_EQ(san.get_sdfsfd(), 0x123456789ull);
  EXPECT_THROW(san.get_glfd(), boost::bad_get);

  // The move takes from a temporary copy, so san itself keeps its value for the assignment that
  // follows.
  file_info copy(fi), moved(std::move(file_info(san))), assigned;
  assigned = san;
  EXPECT_EQ(copy.get_glfd(), fake_glfd(0x1000));
  EXPECT_EQ(copy.get_fd_kind(), 1);
  EXPECT_EQ(moved.get_sdfsfd(), 0x123456789ull);
  EXPECT_EQ(assigned.get_fd_kind(), 7);
}

TEST(MoxfsFile, NewFileObject) {
  moxfs::moxfs_file::moxfs_file f;
  EXPECT_FALSE(f.get_iopx());
  EXPECT_EQ(f.get_file_size(), 0u);
  EXPECT_EQ(f.get_loc().uuid_to_str(), "00000000-0000-0000-0000-000000000000");
  f.set_file_size(4096);
  EXPECT_EQ(f.get_file_size(), 4096u);

  loc_t loc("glusterfs", "vol", "/x");
  moxfs::moxfs_file::moxfs_file g(loc);
  EXPECT_EQ(g.get_loc().get_pathstr(), "/x");
  loc_t other("", "", "/y");
  g.set_loc(other);
  EXPECT_EQ(g.get_loc().get_pathstr(), "/y");
}

TEST(MoxfsFile, FileInfoRecords) {
  moxfs::moxfs_file::moxfs_file f;
  file_info a, b, out;
  a.set_glfd(fake_glfd(0xA0));
  b.set_glfd(fake_glfd(0xB0));
  // A marker of the other handle kind: if a failed lookup wrote to it, the 77 would be lost or the
  // getter would throw.
  out.set_sdfsfd(77);

  // Absent: false and `out` untouched.
  EXPECT_FALSE(f.get_file_info("gfapi", out));
  EXPECT_EQ(out.get_sdfsfd(), 77u);

  // A second record under one name changes nothing.
  f.set_file_info("gfapi", a);
  f.set_file_info("gfapi", b);
  ASSERT_TRUE(f.get_file_info("gfapi", out));
  // The first record wins. Replacing one takes an erase followed by a new set, as the end of this
  // test does.
  EXPECT_EQ(out.get_glfd(), fake_glfd(0xA0));

  // Records of other nodes are separate.
  f.set_file_info("san", b);
  ASSERT_TRUE(f.get_file_info("san", out));
  EXPECT_EQ(out.get_glfd(), fake_glfd(0xB0));

  f.erase_file_info("absent");  // no error, nothing changed
  EXPECT_TRUE(f.get_file_info("gfapi", out));
  f.erase_file_info("gfapi");
  EXPECT_FALSE(f.get_file_info("gfapi", out));
  EXPECT_TRUE(f.get_file_info("san", out));

  // After erasing, a new record can be stored.
  f.set_file_info("gfapi", b);
  ASSERT_TRUE(f.get_file_info("gfapi", out));
  EXPECT_EQ(out.get_glfd(), fake_glfd(0xB0));
}

TEST(MoxfsFile, DestroyWithoutNodeCallsNothing) {
  auto node = boost::make_shared<close_recorder>("root");
  {
    auto f = boost::make_shared<moxfs::moxfs_file::moxfs_file>();
    f->set_iopx(node);
    // Destruction must go by the root held at that moment, not by one set earlier.
    f->set_iopx(nullptr);  // no root any more
  }
  EXPECT_EQ(node->closes, 0);
}

TEST(MoxfsFile, DestroyCallsRootCloseOnceAndIgnoresItsError) {
  auto node = boost::make_shared<close_recorder>("root");
  // A destructor has nowhere to return this error, and an exception leaving it would end the
  // program, so the failure has to be dropped.
  node->answer = generic_error(EIO);
  const void* addr = nullptr;
  {
    loc_t loc("", "", "/dying");
    auto f = boost::make_shared<moxfs::moxfs_file::moxfs_file>(loc);
    // The address is saved while the file exists, because f is out of scope when it is compared.
    addr = f.get();
    f->set_iopx(node);
    EXPECT_EQ(f->get_iopx(), node);
    EXPECT_EQ(node->closes, 0);
  }
  EXPECT_EQ(node->closes, 1);
  EXPECT_EQ(node->last, addr);
  EXPECT_EQ(node->path_seen, "/dying");  // the file was still whole during close
  // While the file lived it held a second reference to the node. A count of 1 leaves only the
  // local pointer, so nothing keeps the node alive by accident.
  EXPECT_EQ(node.use_count(), 1);        // the file released its root
}
