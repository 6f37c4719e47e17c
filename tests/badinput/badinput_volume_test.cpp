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

#include "api_test_access.h"
#include "moxfs_api.h"
#include "moxfs_debug.h"
#include "moxfs_utils.h"
#include "test_env.h"
#include "hostile_names.h"
#include "volume_support.h"

namespace {

using moxfs::generic_error;
using moxfs::moxfs_api;
using moxfs::success;
// One API and one tree for the whole binary and a directory of the binary's
// own (tests/support/volume_support.h). The volume is MOXFS_BADINPUT_VOLUME,
// by default the test volume: point it at a volume of your own to try new
// hostile input, since some of it once ended the brick process of the
// volume.
using moxfs_test::volume_env;
std::string badinput_volume() {
  const char* v = std::getenv("MOXFS_BADINPUT_VOLUME");
  return v && *v ? v : std::string();
}
namespace rq = moxfs::iopx_req;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::buff_ptr buff_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new volume_env("badinput_volume_test", badinput_volume()));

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

  // `exists_before`: the path names something that is there already (the
  // directory itself, its parent, the volume root), so stat must answer it
  // whatever creat and mkdir did. Otherwise stat answers success exactly
  // when creat or mkdir reported that they made it.
  struct path_case {
    const char* name;
    std::string path;
    bool exists_before;
  };
  const std::vector<path_case> cases = {
      {"empty", "", false},
      {"component longer than 255", d + "/" + long_component, false},
      {"path longer than PATH_MAX", deep, false},
      {"1 MiB path", "/" + huge, false},
      {"trailing slash on a file name", d + "/file/", false},
      {"dot", d + "/.", true},
      {"dot dot", d + "/..", true},
      {"only slashes", "////", true},
      {"parent of the root", "/../../../../badinput_escape", false},
      {"relative", "badinput_relative", false},
      {"control characters", d + "/ctl\x01\x7f\n", false},
      {"invalid UTF-8", d + "/bad\xff\xfe", false},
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
    const bool made_file = static_cast<bool>(f);
    if (!made_file) {
      EXPECT_NE(errno, 0) << "creat failed without saying why";
    } else {
      EXPECT_EQ(api().close(f), success);
    }
    const std::error_code made_dir = api().mkdir(root(), p, 0755);
    // A name creat just made, or one that was there, cannot also become a
    // directory.
    if (made_file || c.exists_before) {
      EXPECT_NE(made_dir, success) << "mkdir over an existing name";
    }
    struct stat st;
    const std::error_code stat_ec = api().stat(root(), p, &st);
    const bool should_exist = c.exists_before || made_file || made_dir == success;
    EXPECT_EQ(stat_ec == success, should_exist)
        << "stat: " << stat_ec.message() << " (creat " << made_file << ", mkdir " << made_dir.message() << ")";
    if (stat_ec == success) {
      EXPECT_EQ(S_ISDIR(st.st_mode), c.exists_before || !made_file) << std::oct << st.st_mode;
    }
    // The attribute calls agree with each other and with stat: a set on
    // nothing is never a success, a get answers exactly what was set, and
    // a remove of what was set succeeds and leaves nothing.
    iovec v{const_cast<char*>("x"), 1};
    const std::error_code set_ec = api().setxattr(root(), p, "user.badinput", &v, 0);
    if (stat_ec != success) {
      EXPECT_NE(set_ec, success) << "setxattr on a path stat does not find";
    }
    char back[16];
    iovec r{back, sizeof(back)};
    errno = 0;
    long n = api().getxattr(root(), p, "user.badinput", &r);
    if (set_ec == success) {
      ASSERT_EQ(n, 1) << "getxattr after a successful set: errno " << errno;
      EXPECT_EQ(back[0], 'x');
    } else {
      EXPECT_EQ(n, -1) << "an attribute that was never set";
      EXPECT_NE(errno, 0);
    }
    // "/" spelt oddly is the volume root itself: leave no attribute there.
    const std::error_code removed = api().removexattr(root(), p, "user.badinput");
    if (set_ec == success) {
      EXPECT_EQ(removed, success) << removed.message();
      errno = 0;
      EXPECT_EQ(api().getxattr(root(), p, "user.badinput", &r), -1);
      EXPECT_EQ(errno, ENODATA);
    } else {
      EXPECT_NE(removed, success);
    }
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
  // close. On a directory handle it would come back nowhere (GlusterFS
  // flushes no cached write for a directory), so the library refuses it
  // itself: EISDIR, never a count.
  file_ptr d = api().opendir(root(), volume_env::dir().c_str());
  ASSERT_TRUE(d);
  errno = 0;
  long n = api().write(d, buf, 64, 0, 0);
  EXPECT_EQ(n, -1) << "a write on a directory handle answered a count";
  EXPECT_EQ(errno, EISDIR);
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
  for (const std::string& n : moxfs_test::hostile_collection_names()) {
    SCOPED_TRACE("name " + n);
    EXPECT_EQ(moxfs::moxfs_utils::moxfs_utils::split_collect_files(api(), root(), n, logger, good_config),
              generic_error(EINVAL));
  }
  for (const std::string& uuid : moxfs_test::hostile_node_uuids()) {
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
