// Building GlusterFS nodes against the real test volume: through the
// daemon's socket, through an explicit volume file, for a volume that does
// not exist, with a volume file that is a directory; and a node's destructor
// waiting for a file that is still open.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gfapi_volume_util.h"

using namespace gfapi_test;
using moxfs::generic_error;
using moxfs::success;

namespace {

const std::string state_dir = std::string("/var/lib/glusterd/vols/") + test_volume;
const std::string client_volfile = state_dir + "/trusted-" + test_volume + ".tcp-fuse.vol";

class Volume : public ::testing::Test {
 protected:
  void SetUp() override {
    use_scratch_logging();
    mark = log_mark();
  }
  std::string log() { return log_since(mark); }
  size_t mark = 0;
};

TEST_F(Volume, ThroughTheDaemonsSocketAndADestructorThatWaitsForAnOpenFile) {
  tree t(boost::make_shared<gfapi_iopx>("gfapi", test_volume));
  struct stat sb;
  ASSERT_EQ(stat_path(t, "/", &sb), success);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  // glusterd writes no trusted-<volume>.gfapi.vol: the node went to the socket.
  EXPECT_EQ(log().find("using volfile"), std::string::npos) << log();
  EXPECT_EQ(log().find("failed"), std::string::npos) << log();

  std::string dir = "/gfapi_volume_test";
  remove_tree(t, dir);
  auto mk = t.file(dir);
  auto r = request();
  rq::init_mkdir_req(mk, r, 0755);
  ASSERT_EQ(t.node->mkdir(mk, r), success);
  auto f = t.file(dir + "/held");
  ASSERT_EQ(open_file(t, f, O_RDWR | O_CREAT), success);
  ASSERT_EQ(t.node->get_refcount(), 1u);

  // Only the open handle keeps the node now.
  gfapi_iopx* raw = t.node.get();
  auto node = t.node;
  f->set_iopx(nullptr);
  t.parent->drop_children();  // mk and r still hold the parent
  t.release();
  std::atomic<bool> destroyed(false);
  std::thread killer([&] {
    node.reset();  // runs the destructor, which waits for the handle
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(destroyed.load());
  // Clean up while the instance is still there, then let the node go.
  tree helper;
  helper.node = boost::shared_ptr<gfapi_iopx>(raw, [](gfapi_iopx*) {});  // not owning
  remove_tree(helper, dir + "/held");  // unlink while open is fine
  EXPECT_EQ(raw->close(*f), success);
  killer.join();  // glfs_fini takes ~10 s
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(log().find("cleanup failed"), std::string::npos);
  // The directory itself goes with the next test's node.
}

TEST_F(Volume, ThroughAnExplicitVolumeFile) {
  tree t(boost::make_shared<gfapi_iopx>("gfapi", test_volume, client_volfile));
  EXPECT_NE(log().find("connected to glusterd using volfile @ " + client_volfile), std::string::npos) << log();
  struct stat sb;
  EXPECT_EQ(stat_path(t, "/", &sb), success);
  remove_tree(t, "/gfapi_volume_test");
  t.release();
}

TEST_F(Volume, VolumeThatDoesNotExistLeavesTheNodeNotReady) {
  tree t(boost::make_shared<gfapi_iopx>("gfapi", "moxfs_no_such_volume"));
  EXPECT_NE(log().find("failed to initialize glfs_t"), std::string::npos) << log();
  struct stat sb;
  EXPECT_EQ(stat_path(t, "/", &sb), generic_error(EIO));
  EXPECT_NE(log().find("glfs instance is not ready"), std::string::npos);
  t.release();
}

TEST_F(Volume, VolumeFileThatIsADirectoryIsRefused) {
  tree t(boost::make_shared<gfapi_iopx>("gfapi", test_volume, state_dir));
  EXPECT_NE(log().find("path to volfile is empty. Cannot initiate volume"), std::string::npos) << log();
  struct stat sb;
  EXPECT_EQ(stat_path(t, "/", &sb), generic_error(EIO));
  t.release();
}

}  // namespace
