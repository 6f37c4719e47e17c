// Hostile input through the API on the real test volume "moxfstest": odd and
// oversized paths, "..", lengths and offsets past any sense, empty and
// missing buffers, closed and foreign file objects, requests of no type,
// and hostile names for the collect-file distribution. Each must be
// answered with an error code (never a crash, a hang or a false success),
// and nothing may be written where it should not be: not outside the
// volume, not beside the target, not into a file the call should not touch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "moxfs_api.h"
#include "moxfs_debug.h"
#include "moxfs_utils.h"
#include "test_env.h"

namespace moxfs {
class moxfs_api_test_access {
 public:
  static uint64_t requests_out(moxfs_api& api) { return api.req_pool->get_outstanding(); }
  static uint64_t files_out(moxfs_api& api) { return api.file_pool->get_outstanding(); }
};
}  // namespace moxfs

namespace {

using moxfs::generic_error;
using moxfs::moxfs_api;
using moxfs::success;
// One API and one tree for the whole binary (finalising a volume instance
// takes about ten seconds) and a directory of the binary's own, emptied
// before and after. The volume is MOXFS_BADINPUT_VOLUME, by default the test
// volume "moxfstest": point it at a volume of your own to try new hostile
// input, since some of it once ended the brick process of the volume.
class volume_env : public ::testing::Environment {
 public:
  void SetUp() override {
    moxfs_test::use_scratch_registry(0);
    const char* v = std::getenv("MOXFS_BADINPUT_VOLUME");
    the_api = new moxfs_api();
    moxfs::iopx_tree_cfg cfg;
    cfg.tree_type = "glusterfs";
    cfg.volume_name = v && *v ? v : "moxfstest";
    the_root = the_api->init(cfg);
    ASSERT_TRUE(the_root) << "no tree";
    struct stat st;
    std::error_code probe = the_api->stat(the_root, "/", &st);
    ASSERT_EQ(probe, success) << "volume " << cfg.volume_name << " not reachable: " << probe.message();
    remove_tree(the_dir);
    ASSERT_EQ(the_api->mkdir(the_root, the_dir.c_str(), 0755), success);
  }
  void TearDown() override {
    if (the_root) {
      remove_tree(the_dir);
      the_root->reset_links();
      the_root.reset();
    }
    delete the_api;
    the_api = nullptr;
  }
  static moxfs_api& api() { return *the_api; }
  static moxfs_api::iopx_ptr root() { return the_root; }
  static const std::string& dir() { return the_dir; }
  static std::string path(const std::string& leaf) { return the_dir + "/" + leaf; }
  static std::vector<std::string> list(const std::string& path) {
    std::vector<std::string> names;
    moxfs_api::file_ptr d = the_api->opendir(the_root, path.c_str());
    if (!d) return names;
    while (dirent* e = the_api->readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    the_api->closedir(d);
    return names;
  }
  static void remove_tree(const std::string& path) {
    struct stat st;
    if (the_api->stat(the_root, path.c_str(), &st) != success) return;
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& n : list(path)) remove_tree(path + "/" + n);
      the_api->rmdir(the_root, path.c_str());
    } else {
      the_api->unlink(the_root, path.c_str());
    }
  }

 private:
  static inline moxfs_api* the_api = nullptr;
  static inline moxfs_api::iopx_ptr the_root;
  static inline const std::string the_dir = "/badinput_volume_test";
};
namespace rq = moxfs::iopx_req;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::buff_ptr buff_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new volume_env());

moxfs_api& api() { return volume_env::api(); }
iopx_ptr root() { return volume_env::root(); }

std::set<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v = volume_env::list(dir);
  return std::set<std::string>(v.begin(), v.end());
}

bool exists(const std::string& path) {
  struct stat st;
  return api().stat(root(), path.c_str(), &st) == success;
}

// Where the volume's brick lives on this machine (scripts/test-volume.sh);
// nothing a call makes may appear beside it or at the local root.
const char* const local_places[] = {"/", "/var/tmp/moxfs-test/bricks/", "/var/tmp/moxfs-test/", "/tmp/"};

bool appears_locally(const std::string& leaf) {
  for (const char* p : local_places)
    if (std::filesystem::exists(std::string(p) + leaf)) return true;
  return false;
}

struct caller_result {
  caller_result() : event(true), result(boost::make_shared<moxfs::moxfs_aio_result>(&event)) {}
  MoxEvent event;
  aio_ptr result;
};

// ---------------------------------------------------------------------------
// Paths

TEST(BadPaths, EveryHostilePathFailsWithAnErrnoOrStaysInsideTheVolume) {
  const std::string d = volume_env::dir();
  const std::string long_component(300, 'c');
  std::string deep = d;
  while (deep.size() < PATH_MAX + 100) deep += "/" + std::string(200, 'p');
  const std::string huge(1u << 20, 'h');

  struct path_case {
    const char* name;
    std::string path;
  };
  const std::vector<path_case> cases = {
      {"empty", ""},
      {"component longer than 255", d + "/" + long_component},
      {"path longer than PATH_MAX", deep},
      {"1 MiB path", "/" + huge},
      {"trailing slash on a file name", d + "/file/"},
      {"dot", d + "/."},
      {"dot dot", d + "/.."},
      {"only slashes", "////"},
      {"parent of the root", "/../../../../badinput_escape"},
      {"relative", "badinput_relative"},
      {"control characters", d + "/ctl\x01\x7f\n"},
      {"invalid UTF-8", d + "/bad\xff\xfe"},
  };
  // Names these may legitimately create inside the volume, to be removed.
  // ("file/" names the file "file" for the client library.)
  const std::vector<std::string> may_appear = {"/badinput_escape", "/badinput_relative", d + "/file",
                                               d + "/ctl\x01\x7f\n", d + "/bad\xff\xfe"};

  const std::set<std::string> before_root = names_in("/");
  const std::set<std::string> before_dir = names_in(d);

  for (const path_case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* p = c.path.c_str();
    errno = 0;
    file_ptr f = api().creat(root(), p, O_RDWR | O_CREAT, 0644);
    if (!f) {
      EXPECT_NE(errno, 0);
    } else {
      EXPECT_EQ(api().close(f), success);
    }
    std::error_code ec = api().mkdir(root(), p, 0755);
    (void)ec;  // an error, or a directory where creat made nothing: checked below
    struct stat st;
    ec = api().stat(root(), p, &st);
    if (ec) {
      EXPECT_NE(ec.value(), 0);
    }
    iovec v{const_cast<char*>("x"), 1};
    ec = api().setxattr(root(), p, "user.badinput", &v, 0);
    if (ec) {
      EXPECT_NE(ec.value(), 0);
    }
    char back[16];
    iovec r{back, sizeof(back)};
    errno = 0;
    long n = api().getxattr(root(), p, "user.badinput", &r);
    if (n < 0) {
      EXPECT_NE(errno, 0);
    }
    // "/" spelt oddly is the volume root itself: leave no attribute there.
    api().removexattr(root(), p, "user.badinput");
  }

  // Nothing outside the volume.
  EXPECT_FALSE(appears_locally("badinput_escape"));
  EXPECT_FALSE(appears_locally("badinput_relative"));
  // Inside the volume only what the table allows, then removed.
  for (const std::string& n : names_in("/")) {
    if (before_root.count(n)) continue;
    EXPECT_TRUE(n == "badinput_escape" || n == "badinput_relative") << "unexpected name in the volume root: " << n;
    volume_env::remove_tree("/" + n);
  }
  for (const std::string& n : names_in(d)) {
    if (before_dir.count(n)) continue;
    bool allowed = false;
    for (const std::string& m : may_appear) allowed = allowed || d + "/" + n == m;
    EXPECT_TRUE(allowed) << "unexpected name in " << d << ": " << n;
    volume_env::remove_tree(d + "/" + n);
  }
}

TEST(BadPaths, AnEmbeddedNulEndsTheNameAtTheNul) {
  // The API takes C strings: a caller's "nul\0hidden" is the name "nul".
  const std::string d = volume_env::dir();
  const std::string with_nul = d + "/nul" + std::string(1, '\0') + "hidden";
  file_ptr f = api().creat(root(), with_nul.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(f);
  EXPECT_EQ(api().close(f), success);
  EXPECT_TRUE(exists(d + "/nul"));
  for (const std::string& n : names_in(d)) EXPECT_EQ(n.find("hidden"), std::string::npos) << n;
  EXPECT_EQ(api().unlink(root(), (d + "/nul").c_str()), success);
}

// ---------------------------------------------------------------------------
// Lengths, offsets, buffers, iovecs

class BadData : public ::testing::Test {
 protected:
  void SetUp() override {
    path = volume_env::path("data");
    file = api().creat(root(), path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(file);
    buff_ptr b = api().alloc_io_buffer(4096);
    std::memset(b->get_base(), 'k', 4096);
    ASSERT_EQ(api().write(file, b, 4096, 0, 0), 4096);
  }
  void TearDown() override {
    if (file) {
      EXPECT_EQ(api().close(file), success);
    }
    file.reset();
    api().unlink(root(), path.c_str());
  }
  // The file still holds exactly its 4096 bytes of 'k'.
  void expect_untouched() {
    struct stat st;
    ASSERT_EQ(api().fstat(file, &st), success);
    EXPECT_EQ(st.st_size, 4096);
    buff_ptr b = api().alloc_io_buffer(8192);
    ASSERT_EQ(api().read(file, b, 8192, 0, 0), 4096);
    const char* p = static_cast<const char*>(b->get_base());
    EXPECT_EQ(std::string(p, 4096), std::string(4096, 'k'));
  }
  std::string path;
  file_ptr file;
};

TEST_F(BadData, HostileLengthsAndOffsetsFailAndWriteNothing) {
  buff_ptr buf = api().alloc_io_buffer(4096);
  ASSERT_TRUE(buf);
  std::memset(buf->get_base(), 'X', 4096);
  struct io_case {
    const char* name;
    unsigned long len;
    long offset;
  };
  const std::vector<io_case> cases = {
      {"length past the buffer", 4097, 0},
      {"length 2^40", 1ul << 40, 0},
      {"length ULONG_MAX", ULONG_MAX, 0},
      {"offset -1", 16, -1},
      {"offset -4096", 16, -4096},
      {"offset LONG_MIN", 16, LONG_MIN},
      {"range past LONG_MAX", 16, LONG_MAX - 8},
  };
  for (const io_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused by the API itself: nothing reaches a cache that would
    // acknowledge it.
    errno = 0;
    EXPECT_EQ(api().write(file, buf, c.len, c.offset, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(api().read(file, buf, c.len, c.offset, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // The same asynchronously: refused at once, or completed once with an error.
    caller_result cr;
    errno = 0;
    EXPECT_EQ(api().write(file, buf, c.len, c.offset, 0, cr.result), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  expect_untouched();
}

TEST_F(BadData, AWritePastTheLargestFileTheBrickTakesFailsNowOrAtClose) {
  // 2^62 is a valid offset that no brick file system here can store. A
  // write-behind cache may acknowledge the write; the failure must then
  // come from a later call on the file, at the latest from close.
  buff_ptr buf = api().alloc_io_buffer(16);
  std::memset(buf->get_base(), 'X', 16);
  errno = 0;
  long n = api().write(file, buf, 16, 1l << 62, 0);
  if (n == -1) {
    EXPECT_NE(errno, 0);
  } else {
    EXPECT_EQ(n, 16);
    std::error_code closed = api().close(file);
    file.reset();
    EXPECT_NE(closed, success) << "a write that was never stored was reported nowhere";
    file = api().open(root(), path.c_str(), O_RDWR);
    ASSERT_TRUE(file);
  }
  expect_untouched();
}

TEST_F(BadData, ZeroLengthsAndEmptyBuffersTransferNothing) {
  buff_ptr empty = api().alloc_io_buffer(0);
  buff_ptr buf = api().alloc_io_buffer(64);
  // A zero-byte buffer may or may not be handed out; either way a zero-length
  // transfer moves nothing.
  for (const buff_ptr& b : {empty, buf}) {
    errno = 0;
    long w = api().write(file, b, 0, 0, 0);
    long r = api().read(file, b, 0, 0, 0);
    if (!b) {
      EXPECT_EQ(w, -1);
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, EINVAL);
    } else {
      EXPECT_EQ(w, 0);
      // The client library refuses to read nothing: 0 or EINVAL.
      EXPECT_TRUE(r == 0 || (r == -1 && errno == EINVAL)) << r << " " << errno;
    }
  }
  errno = 0;
  long far = api().write(file, buf, 0, 1l << 40, 0);  // nothing to write: no extension either
  EXPECT_TRUE(far == 0 || (far == -1 && errno != 0)) << far;
  expect_untouched();
}

TEST_F(BadData, HostileIovecsAreRefusedOrAnsweredWithoutTouchingMemory) {
  const std::string value = "0123456789abcdef";
  iovec good{const_cast<char*>(value.data()), value.size()};
  ASSERT_EQ(api().fsetxattr(file, "user.badinput", &good, 0), success);

  // A buffer shorter than the value: ERANGE, and not a byte past it.
  std::vector<char> small(8 + 16, '#');
  iovec v{small.data(), 8};
  errno = 0;
  EXPECT_EQ(api().fgetxattr(file, "user.badinput", &v), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(std::string(small.data() + 8, 16), std::string(16, '#'));
  errno = 0;
  EXPECT_EQ(api().getxattr(root(), path.c_str(), "user.badinput", &v), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(std::string(small.data() + 8, 16), std::string(16, '#'));

  // No buffer, length 0: a size query or an error, never a write.
  iovec none{nullptr, 0};
  errno = 0;
  long n = api().fgetxattr(file, "user.badinput", &none);
  EXPECT_TRUE(n == static_cast<long>(value.size()) || (n == -1 && errno != 0)) << n;

  // No buffer but a length: refused before the client library, which
  // would copy from the null pointer (setting) or take it for a size query
  // (getting).
  iovec null_with_length{nullptr, 100};
  errno = 0;
  EXPECT_EQ(api().fgetxattr(file, "user.badinput", &null_with_length), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(api().getxattr(root(), path.c_str(), "user.badinput", &null_with_length), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(api().flistxattr(file, &null_with_length), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(api().listxattr(root(), path.c_str(), &null_with_length), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(api().fsetxattr(file, "user.badinput2", &null_with_length, 0), generic_error(EINVAL));
  EXPECT_EQ(api().setxattr(root(), path.c_str(), "user.badinput2", &null_with_length, 0), generic_error(EINVAL));

  // The attribute kept its value.
  char back[32];
  iovec r{back, sizeof(back)};
  ASSERT_EQ(api().fgetxattr(file, "user.badinput", &r), static_cast<long>(value.size()));
  EXPECT_EQ(std::string(back, value.size()), value);
  EXPECT_EQ(api().fremovexattr(file, "user.badinput"), success);

  // Attribute names: empty, unknown namespace, huge.
  iovec one{const_cast<char*>("v"), 1};
  for (const std::string& name : {std::string(), std::string("noprefix"), std::string("user.") + std::string(300, 'n'),
                                  std::string(1u << 16, 'n')}) {
    SCOPED_TRACE(name.substr(0, 20));
    std::error_code ec = api().fsetxattr(file, name.c_str(), &one, 0);
    EXPECT_NE(ec, success);
    char buf8[8];
    iovec into{buf8, sizeof(buf8)};
    errno = 0;
    EXPECT_EQ(api().fgetxattr(file, name.c_str(), &into), -1);
    EXPECT_NE(errno, 0);
  }
  // Null iovecs never reach the tree.
  errno = 0;
  EXPECT_EQ(api().fgetxattr(file, "user.a", nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(api().setxattr(root(), path.c_str(), "user.a", nullptr, 0), generic_error(EINVAL));
  errno = 0;
  EXPECT_EQ(api().flistxattr(file, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  expect_untouched();
}

// ---------------------------------------------------------------------------
// File objects and requests

TEST(BadObjects, ClosedNeverOpenedAndForeignFileObjectsGetErrors) {
  const std::string path = volume_env::path("objects");
  file_ptr f = api().creat(root(), path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f);
  ASSERT_EQ(api().close(f), success);
  buff_ptr buf = api().alloc_io_buffer(64);
  struct stat st;
  iovec v{buf->get_base(), 64};

  struct object_case {
    const char* name;
    file_ptr file;
    std::vector<int> allowed;  // errno values that answer it
  };
  moxfs_api other;  // another API, never initialised: it has no tree of its own
  const std::vector<object_case> cases = {
      {"closed file", f, {ENOENT}},
      {"never opened", api().init_fp(root(), path.c_str()), {ENOENT}},
      {"bare object without a tree", api().alloc_mox_file(), {EINVAL}},
      {"bare object of another API", other.alloc_mox_file(), {EINVAL}},
  };
  for (const object_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto allowed = [&](int e) {
      for (int a : c.allowed)
        if (a == e) return true;
      return false;
    };
    errno = 0;
    EXPECT_EQ(api().write(c.file, buf, 64, 0, 0), -1);
    EXPECT_TRUE(allowed(errno)) << errno;
    errno = 0;
    EXPECT_EQ(api().read(c.file, buf, 64, 0, 0), -1);
    EXPECT_TRUE(allowed(errno)) << errno;
    EXPECT_TRUE(allowed(api().fstat(c.file, &st).value()));
    EXPECT_TRUE(allowed(api().ftruncate(c.file, 0).value()));
    EXPECT_TRUE(allowed(api().fsetxattr(c.file, "user.a", &v, 0).value()));
    errno = 0;
    EXPECT_EQ(api().readdir(c.file), nullptr);
    EXPECT_TRUE(allowed(errno)) << errno;
    // Closing what is not open is harmless.
    std::error_code closed = api().close(c.file);
    EXPECT_TRUE(closed == success || allowed(closed.value())) << closed.message();
    caller_result cr;
    errno = 0;
    long r = api().write(c.file, buf, 64, 0, 0, cr.result);
    if (r == 0) {
      cr.result->wait();
      EXPECT_TRUE(allowed(cr.result->get_error().value())) << cr.result->get_error().message();
    } else {
      EXPECT_TRUE(allowed(errno)) << errno;
    }
  }
  ASSERT_EQ(api().stat(root(), path.c_str(), &st), success);
  EXPECT_EQ(st.st_size, 0);  // nothing reached the file

  // Handles of the wrong kind: data calls on a directory, listing a file.
  // A write-behind cache may acknowledge such a write before the brick
  // refuses it. On a read-only file handle the refusal then comes back from
  // close. On a directory handle it comes back nowhere (GlusterFS flushes no
  // cached write for a directory): only "nothing written" is checked there.
  file_ptr d = api().opendir(root(), volume_env::dir().c_str());
  ASSERT_TRUE(d);
  errno = 0;
  long n = api().write(d, buf, 64, 0, 0);
  EXPECT_TRUE(n == 64 || (n == -1 && errno != 0)) << n;
  EXPECT_EQ(api().closedir(d), success);
  file_ptr g = api().open(root(), path.c_str(), O_RDONLY);
  ASSERT_TRUE(g);
  errno = 0;
  n = api().write(g, buf, 64, 0, 0);  // opened read-only
  std::error_code closed = api().close(g);
  if (n == -1) {
    EXPECT_NE(errno, 0);
  } else {
    EXPECT_EQ(n, 64);
    EXPECT_NE(closed, success) << "the refused write was reported nowhere";
  }
  ASSERT_EQ(api().stat(root(), path.c_str(), &st), success);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(api().unlink(root(), path.c_str()), success);
}

TEST(BadObjects, RequestsOfNoTypeOrWithoutFileAreEinvalAndReachNothing) {
  // Unset type: a fresh request from the pool with only a file.
  moxfs_api::req_ptr unset = api().alloc_iopx_req();
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->get_ftype(), rq::UNSET_FOP);
  unset->set_fptr(api().init_fp(root(), volume_env::path("unset").c_str()));
  EXPECT_EQ(api().perform_io(unset, true), generic_error(EINVAL));
  EXPECT_EQ(api().perform_io(unset, false), success);  // posted; the pool answers the refusal

  // Unset type with a caller's result: waited, or posted and completed once
  // with EINVAL.
  caller_result cr;
  moxfs_api::req_ptr req = api().alloc_iopx_req();
  req->set_fptr(api().init_fp(root(), volume_env::path("unset").c_str()));
  api().mark_request_as_async(req, cr.result);
  EXPECT_EQ(api().perform_io(req, true), generic_error(EINVAL));
  moxfs_api::req_ptr posted = api().alloc_iopx_req();
  caller_result cr2;
  posted->set_fptr(api().init_fp(root(), volume_env::path("unset").c_str()));
  api().mark_request_as_async(posted, cr2.result);
  EXPECT_EQ(api().perform_io(posted, false), success);
  cr2.result->wait();
  EXPECT_EQ(cr2.result->get_error(), generic_error(EINVAL));

  // Types no node serves, and types outside the enumeration.
  for (int t : {0, 17, 18, 19, 20, 120, 126, 128, -1}) {
    SCOPED_TRACE(t);
    moxfs_api::req_ptr r = api().alloc_iopx_req();
    r->set_fptr(api().init_fp(root(), volume_env::path("typed").c_str()));
    r->set_ftype(static_cast<rq::fop_type>(t));
    EXPECT_NE(api().perform_io(r, true), success);
  }
  // No file, no request.
  moxfs_api::req_ptr bare = api().alloc_iopx_req();
  EXPECT_EQ(api().perform_io(bare, true), generic_error(EINVAL));
  EXPECT_EQ(api().submit_io(bare), generic_error(EINVAL));
  EXPECT_EQ(api().perform_io(moxfs_api::req_ptr(), true), generic_error(EINVAL));
  EXPECT_FALSE(api().mark_request_as_async(moxfs_api::req_ptr(), cr.result));
  EXPECT_FALSE(exists(volume_env::path("unset")));
  EXPECT_FALSE(exists(volume_env::path("typed")));
}

// ---------------------------------------------------------------------------
// Collect-file distribution

TEST(BadNames, HostileCollectionNamesAndUuidsAreRefusedBeforeAnythingIsWritten) {
  // A configuration whose working directories lie in this binary's directory.
  char pattern[] = "/tmp/moxfs-badinput-cfg-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string local = pattern;
  const std::string d = volume_env::dir().substr(1);  // relative to the volume root
  int configs = 0;
  auto write_config = [&](const std::string& uuid) {
    std::string path = local + "/zuvero" + std::to_string(++configs) + ".json";
    std::ofstream out(path, std::ios::trunc);
    out << "{\"zuverovolname\":\"z\",\"backupvolname\":\"b\",\"transientdirname\":\"" << d
        << "\",\"nodes\":[{\"weight\":100,\"ip\":\"127.0.0.1\",\"hostname\":\"h\",\"serialno\":\"s\",\"uuid\":\""
        << uuid << "\"}]}";
    return path;
  };
  moxfs::moxfs_debug::moxfs_debug logger;
  const std::string scanner = volume_env::dir() + "/working/scanner";
  ASSERT_EQ(api().mkdir(root(), (volume_env::dir() + "/working").c_str(), 0755), success);
  ASSERT_EQ(api().mkdir(root(), scanner.c_str(), 0755), success);
  ASSERT_EQ(api().mkdir(root(), (volume_env::dir() + "/working/container").c_str(), 0755), success);
  ASSERT_EQ(api().mkdir(root(), (scanner + "/a").c_str(), 0755), success);
  file_ptr f = api().creat(root(), (scanner + "/a/collect1").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(f);
  api().close(f);

  const std::string good_config = write_config("node1");
  const std::vector<std::string> names = {"", ".", "..", "a/b", "../a", "/a", std::string("a\0b", 3),
                                          std::string("a\0/../x", 7)};
  for (const std::string& n : names) {
    SCOPED_TRACE("name " + n);
    EXPECT_EQ(moxfs::moxfs_utils::moxfs_utils::split_collect_files(api(), root(), n, logger, good_config),
              generic_error(EINVAL));
  }
  for (const std::string& uuid : {std::string(""), std::string(".."), std::string("../../x"), std::string("a/b")}) {
    SCOPED_TRACE("uuid " + uuid);
    const std::string cfg = write_config(uuid);
    EXPECT_EQ(moxfs::moxfs_utils::moxfs_utils::split_collect_files(api(), root(), "a", logger, cfg),
              generic_error(EINVAL));
  }
  // Nothing was created for any of them.
  EXPECT_TRUE(volume_env::list(volume_env::dir() + "/working/container").empty());
  // The sound input still works.
  EXPECT_EQ(moxfs::moxfs_utils::moxfs_utils::split_collect_files(api(), root(), "a", logger, good_config), success);
  EXPECT_EQ(volume_env::list(volume_env::dir() + "/working/container/a"), std::vector<std::string>{"node1_a"});
  volume_env::remove_tree(volume_env::dir() + "/working");
  std::filesystem::remove_all(local);
}

TEST(Books, EverythingHandedOutCameBack) {
  // The last reference to a request can drop on a completion thread just
  // after its caller woke: give it a bounded moment.
  for (int i = 0; i < 5000 && moxfs::moxfs_api_test_access::requests_out(api()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(moxfs::moxfs_api_test_access::requests_out(api()), 0u);
  EXPECT_EQ(moxfs::moxfs_api_test_access::files_out(api()), 0u);
}

}  // namespace
