// The operations added to the first set (lstat, readlink, symlink, statvfs
// through the node, fsync, fdatasync) over the client-library test double:
// each call reaches its own client-library entry point (the double's call
// log) through the whole tree, waited and asynchronous, and the double's
// failures come back in the operation's failure form.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/statvfs.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "double_tree.h"
#include "gfapi_double.h"
#include "moxfs_api.h"
#include "test_env.h"

namespace {

using moxfs::generic_error;
using moxfs::moxfs_api;
using moxfs::success;

typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;
typedef moxfs_api::iopx_ptr iopx_ptr;

enum mode { waited, async };
const mode modes[] = {waited, async};
const char* name_of(mode m) { return m == waited ? "waited" : "async"; }

// What one call answered: its code (the returned one, or the result's for an
// asynchronous call that was handed on) and, for the counting forms, the
// count (the return of a waited call, the result's ret of an asynchronous one).
struct outcome {
  // Minus one is neither 0 nor an errno value, so an outcome that was not filled in cannot pass
  // for a success or for an expected error.
  int code = -1;
  long count = -1;
};

// Runs `call` in `m`: waited with no result, or with a caller's result that
// is then waited on. `call` returns the code of its failure form (errno for
// the counting forms) and the count when it has one.
outcome run(mode m, const std::function<std::pair<int, long>(aio_ptr)>& call) {
  // Declared before the result that is given its address, so this function's reference to the
  // result is dropped before the event is destroyed.
  MoxEvent event(true);
  aio_ptr aio;
  // In waited mode the pointer stays null, and that null is what selects the waited form of the
  // call under test.
  if (m == async) aio = boost::make_shared<moxfs::moxfs_aio_result>(&event);
  std::pair<int, long> r = call(aio);
  outcome o;
  o.code = r.first;
  o.count = r.second;
  // Only an asynchronous call accepted with 0 is waited on. One refused on the spot keeps the code
  // and count it returned, so the helper does not depend on a refused request completing its
  // result.
  if (aio && r.first == 0) {
    aio->wait();
    o.code = aio->get_error().value();
    o.count = aio->get_ret();
  }
  return o;
}

// Fixture that gives each test a closed regular file /f under the tree's root and an empty call
// log. Tests that compare the log rely on both: what they read from it then comes from their own
// calls.
class AddedOps : public moxfs_test::double_tree_test {
 protected:
  void SetUp() override {
    double_tree_test::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would go on to use a tree that was not set up.
    if (HasFatalFailure()) return;
    file_ptr f = api.creat(root, "/f", O_RDWR, 0644);
    ASSERT_TRUE(f);
    ASSERT_EQ(api.close(f), success);
    // Drops the calls made by the creat and close above, which would otherwise show up in the
    // first log comparison of a test.
    ctl.clear_calls();
  }
  // The client-library calls made since the last clear, then cleared.
  std::vector<std::string> calls() {
    std::vector<std::string> c = ctl.calls();
    ctl.clear_calls();
    return c;
  }
};

// A status call as an outcome pair.
std::pair<int, long> status(std::error_code ec) { return {ec.value(), 0}; }
// A counting call as an outcome pair: errno when it answered -1.
std::pair<int, long> counted(long n) { return {n < 0 ? errno : 0, n}; }

// ---- lstat, readlink, symlink ----

struct link_case {
  const char* what;
  // Receives the API, the tree's root and the result to use (null when waited). The row that tests
  // a missing tree ignores the root and passes an empty pointer.
  std::function<std::pair<int, long>(moxfs_api&, iopx_ptr, aio_ptr)> call;
  // Expected errno, or 0 for success. The same figure is expected in both modes, whether it is
  // returned directly or arrives in the result.
  int code;
  long count;             // checked when the call succeeds and counts
  const char* reaches;    // the one client-library call expected; null: none
  // Gives the figure `count` is checked against once the call completed;
  // empty: the call's own count.
  std::function<long()> value = nullptr;
};

// The rows run in order and share state: the first creates /l, which the later lstat, stat and
// readlink rows look at, and /f must already exist for the EEXIST row. Moving a row that uses /l
// ahead of the first one breaks it.
TEST_F(AddedOps, LinkOperationsReachTheirEntryPointsAndAnswerTheLibrarysErrors) {
  // These are static so that the lambdas in the table can use them without a capture; they also
  // outlive every asynchronous call that writes into them.
  static struct stat sb;
  static char buf[64];
  static iovec iov{buf, sizeof buf};
  static iovec empty{buf, 0};
  // With its terminating NUL this target takes one byte more than PATH_MAX. Its row expects the
  // refusal before the client library is called, unlike the empty target, whose ENOENT comes back
  // from the library call.
  static const std::string long_target(PATH_MAX, 't');
  // Reads the stat buffer after the call has completed and keeps only the file type, so permission
  // bits do not matter to the comparison.
  const std::function<long()> file_type = [] { return static_cast<long>(sb.st_mode & S_IFMT); };
  const link_case cases[] = {
      {"symlink", [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return status(a.symlink(r, "f", "/l", x)); }, 0, 0,
       "glfs_symlink(f,/l)"},
      {"symlink onto an existing name",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return status(a.symlink(r, "g", "/f", x)); }, EEXIST, 0,
       "glfs_symlink(g,/f)"},
      {"symlink with an empty target",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return status(a.symlink(r, "", "/e", x)); }, ENOENT, 0,
       "glfs_symlink(,/e)"},
      {"symlink with a target of PATH_MAX bytes",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return status(a.symlink(r, long_target.c_str(), "/long", x)); },
       ENAMETOOLONG, 0, nullptr},
      {"lstat of the link",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) {
         // Cleared so that the type checked afterwards has to come from this call and cannot be
         // left over from an earlier row or mode.
         memset(&sb, 0, sizeof sb);
         return status(a.lstat(r, "/l", &sb, x));
       },
       0, S_IFLNK, "glfs_lstat(/l)", file_type},
      {"stat of the link",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) {
         // Same name as in the lstat row, but stat follows the link to /f, so the expected type is
         // a regular file instead of a link.
         memset(&sb, 0, sizeof sb);
         return status(a.stat(r, "/l", &sb, x));
       },
       0, S_IFREG, "glfs_stat(/l)", file_type},
      {"lstat of a missing name",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return status(a.lstat(r, "/none", &sb, x)); }, ENOENT, 0,
       "glfs_lstat(/none)"},
      {"readlink of the link",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return counted(a.readlink(r, "/l", &iov, x)); }, 0, 1,
       "glfs_readlink(/l,64)"},
      {"readlink of a regular file",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return counted(a.readlink(r, "/f", &iov, x)); }, EINVAL, 0,
       "glfs_readlink(/f,64)"},
      {"readlink of a missing name",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return counted(a.readlink(r, "/none", &iov, x)); }, ENOENT, 0,
       "glfs_readlink(/none,64)"},
      {"readlink into a buffer of no bytes",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return counted(a.readlink(r, "/l", &empty, x)); }, EINVAL, 0,
       nullptr},
      {"readlink with a null buffer",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return counted(a.readlink(r, "/l", nullptr, x)); }, EINVAL, 0,
       nullptr},
      {"lstat with a null stat",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return status(a.lstat(r, "/l", nullptr, x)); }, EINVAL, 0,
       nullptr},
      {"lstat with a null path",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return status(a.lstat(r, nullptr, &sb, x)); }, EINVAL, 0,
       nullptr},
      {"symlink with a null target",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return status(a.symlink(r, nullptr, "/n", x)); }, EINVAL, 0,
       nullptr},
      {"symlink with a null link path",
       [](moxfs_api& a, iopx_ptr r, aio_ptr x) { return status(a.symlink(r, "f", nullptr, x)); }, EINVAL, 0,
       nullptr},
      {"symlink without a tree",
       [](moxfs_api& a, iopx_ptr, aio_ptr x) { return status(a.symlink(iopx_ptr(), "f", "/n", x)); }, EINVAL, 0,
       nullptr},
  };
  for (mode m : modes) {
    // The second mode repeats the whole table, and its first row again expects success in creating
    // /l. The double therefore has to forget the first mode's names, and /f has to be made anew.
    ctl.reset();
    file_ptr f = api.creat(root, "/f", O_RDWR, 0644);
    ASSERT_TRUE(f);
    ASSERT_EQ(api.close(f), success);
    ctl.clear_calls();
    for (const link_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + name_of(m));
      outcome o = run(m, [&](aio_ptr x) { return c.call(api, root, x); });
      EXPECT_EQ(o.code, c.code) << strerror(o.code);
      // A count of 0 in a row means there is nothing to compare, as for symlink. The successful
      // readlink expects 1, the length of the target "f"; the stat rows expect a file type,
      // obtained through the row's value function.
      if (c.code == 0 && c.count != 0) {
        EXPECT_EQ(c.value ? c.value() : o.count, c.count);
      }
      // Taken for every row, failed or not, because reading the log also empties it for the next
      // row.
      std::vector<std::string> made = calls();
      if (c.reaches) {
        // Compares the whole log, so an additional client-library call fails the row just as a
        // missing one does.
        EXPECT_EQ(made, std::vector<std::string>{c.reaches});
      } else {
        // The message after the assertion is evaluated only when it fails, so front() is not
        // called on an empty vector.
        EXPECT_TRUE(made.empty()) << made.front();
      }
    }
  }
}

TEST_F(AddedOps, ReadlinkPlacesTheTargetTruncatedToTheBufferWithoutANul) {
  ASSERT_EQ(api.symlink(root, "a/longer/target", "/t"), success);
  for (mode m : modes) {
    SCOPED_TRACE(name_of(m));
    char buf[8];
    // The filler makes visible every byte the call leaves alone, including the place where a NUL
    // would land.
    memset(buf, 'X', sizeof buf);
    // Offers 5 of the 8 bytes. The target has 15, so "a/lon" is placed, the count is 5 and the
    // last three bytes must still be X.
    iovec five{buf, 5};
    outcome o = run(m, [&](aio_ptr x) { return counted(api.readlink(root, "/t", &five, x)); });
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.count, 5);
    EXPECT_EQ(std::string(buf, sizeof buf), "a/lonXXX");
  }
  // An asynchronous call answers 0 at once; the count is the result's.
  MoxEvent event(true);
  aio_ptr aio = boost::make_shared<moxfs::moxfs_aio_result>(&event);
  char big[64];
  iovec all{big, sizeof big};
  EXPECT_EQ(api.readlink(root, "/t", &all, aio), 0);
  aio->wait();
  EXPECT_EQ(aio->get_ret(), 15);
  // Built with an explicit length, since the call places no NUL and the rest of the buffer is
  // uninitialised.
  EXPECT_EQ(std::string(big, 15), "a/longer/target");
}

// ---- statvfs ----

TEST_F(AddedOps, StatvfsReachesTheClientLibraryInsteadOfAnsweringNotSupported) {
  for (mode m : modes) {
    SCOPED_TRACE(name_of(m));
    struct statvfs sv;
    memset(&sv, 0, sizeof sv);
    outcome o = run(m, [&](aio_ptr x) { return status(api.statvfs(root, "/f", &sv, x)); });
    EXPECT_EQ(o.code, 0) << strerror(o.code);
    EXPECT_EQ(calls(), std::vector<std::string>{"glfs_statvfs(/f)"});
    // The double's figures.
    EXPECT_EQ(sv.f_bsize, 4096u);
    // 1048576 blocks; with the block size of 4096 above that makes 4 GiB.
    EXPECT_EQ(sv.f_blocks, 1u << 20);
    EXPECT_EQ(sv.f_namemax, 255u);

    o = run(m, [&](aio_ptr x) { return status(api.statvfs(root, "/none", &sv, x)); });
    EXPECT_EQ(o.code, ENOENT);
    EXPECT_EQ(calls(), std::vector<std::string>{"glfs_statvfs(/none)"});
    // Each lambda has a type of its own, so they are wrapped in one std::function type to let the
    // loop deduce a single element type for the list.
    for (auto call : {std::function<std::error_code(aio_ptr)>([&](aio_ptr x) { return api.statvfs(root, "/f", nullptr, x); }),
                      std::function<std::error_code(aio_ptr)>([&](aio_ptr x) { return api.statvfs(root, nullptr, &sv, x); }),
                      std::function<std::error_code(aio_ptr)>([&](aio_ptr x) { return api.statvfs(iopx_ptr(), "/f", &sv, x); })}) {
      EXPECT_EQ(run(m, [&](aio_ptr x) { return status(call(x)); }).code, EINVAL);
    }
    // One check covers all three refusals above: a null buffer, a null path and a null tree must
    // each be turned down before the client library is reached.
    EXPECT_TRUE(calls().empty());
  }
}

// ---- fsync, fdatasync ----

struct sync_op {
  // Serves as the trace label and also as the start of the expected log entry, for example
  // glfs_fsync followed by (/f), so it must match the double's spelling.
  const char* name;
  std::error_code (moxfs_api::*call)(file_ptr, aio_ptr);
};
const sync_op sync_ops[] = {{"glfs_fsync", &moxfs_api::fsync}, {"glfs_fdatasync", &moxfs_api::fdatasync}};

// Writes `text` at 0 through `f`, in the mode given.
long write_text(moxfs_api& api, file_ptr f, const std::string& text, mode m) {
  // The copy below is not checked against this size, so callers must keep the text within 4096
  // bytes; those here pass four.
  moxfs_api::buff_ptr b = api.alloc_io_buffer(4096);
  std::memcpy(b->get_base(), text.data(), text.size());
  outcome o = run(m, [&](aio_ptr x) { return counted(api.write(f, b, text.size(), 0, 0, x)); });
  // Folds both outcomes into one number: the bytes written, 4 for "data", or the negated errno, so
  // that a failed comparison shows the cause.
  return o.code == 0 ? o.count : -o.code;
}

TEST_F(AddedOps, SyncCallsReachTheirEntryPointOnTheFilesHandle) {
  for (const sync_op& op : sync_ops) {
    for (mode m : modes) {
      SCOPED_TRACE(std::string(op.name) + " " + name_of(m));
      file_ptr f = api.open(root, "/f", O_RDWR);
      ASSERT_TRUE(f);
      ASSERT_EQ(write_text(api, f, "data", m), 4);
      // Discards the open and the write, leaving the sync as the only entry the comparison below
      // may find.
      ctl.clear_calls();
      outcome o = run(m, [&](aio_ptr x) { return status((api.*op.call)(f, x)); });
      EXPECT_EQ(o.code, 0) << strerror(o.code);
      EXPECT_EQ(calls(), std::vector<std::string>{std::string(op.name) + "(/f)"});
      ASSERT_EQ(api.close(f), success);
    }
  }
}

TEST_F(AddedOps, WriteErrorReportedLateByWriteBehindComesBackFromTheSync) {
  for (const sync_op& op : sync_ops) {
    for (int e : {EIO, ENOSPC, EDQUOT}) {
      for (mode m : modes) {
        SCOPED_TRACE(std::string(op.name) + " " + strerror(e) + " " + name_of(m));
        file_ptr f = api.open(root, "/f", O_RDWR);
        ASSERT_TRUE(f);
        ctl.set("late_write_errno", e);
        // Acknowledged in full: the write itself cannot tell.
        EXPECT_EQ(write_text(api, f, "lost", m), 4);
        // Switched off before the sync, so the error the sync returns must have been kept from the
        // earlier write and cannot be a failure injected into the sync itself.
        ctl.set("late_write_errno", 0);
        EXPECT_EQ(run(m, [&](aio_ptr x) { return status((api.*op.call)(f, x)); }).code, e);
        // Told once, as fsync(2) does; the file goes on.
        EXPECT_EQ(run(m, [&](aio_ptr x) { return status((api.*op.call)(f, x)); }).code, 0);
        EXPECT_EQ(api.close(f), success);
      }
    }
  }
}

TEST_F(AddedOps, SyncOfAClosedFileIsEnoentOfADirectoryWhatTheLibrarySays) {
  for (const sync_op& op : sync_ops) {
    for (mode m : modes) {
      SCOPED_TRACE(std::string(op.name) + " " + name_of(m));
      file_ptr f = api.open(root, "/f", O_RDWR);
      ASSERT_TRUE(f);
      // The pointer stays non-null after the close, so the next sync tests a closed file and
      // expects ENOENT; the empty pointer at the end of the loop expects EINVAL. Neither may reach
      // the client library.
      ASSERT_EQ(api.close(f), success);
      ctl.clear_calls();
      EXPECT_EQ(run(m, [&](aio_ptr x) { return status((api.*op.call)(f, x)); }).code, ENOENT);
      EXPECT_TRUE(calls().empty());

      file_ptr d = api.opendir(root, "/");
      ASSERT_TRUE(d);
      ctl.clear_calls();
      EXPECT_EQ(run(m, [&](aio_ptr x) { return status((api.*op.call)(d, x)); }).code, 0);
      EXPECT_EQ(calls(), std::vector<std::string>{std::string(op.name) + "(/)"});
      // The same setting is used for both operations. It must be back at 0 before the next round,
      // whose first directory sync expects success.
      ctl.set("fsync_errno", EBADF);
      EXPECT_EQ(run(m, [&](aio_ptr x) { return status((api.*op.call)(d, x)); }).code, EBADF);
      ctl.set("fsync_errno", 0);
      EXPECT_EQ(api.closedir(d), success);

      ctl.clear_calls();
      EXPECT_EQ(run(m, [&](aio_ptr x) { return status((api.*op.call)(file_ptr(), x)); }).code, EINVAL);
      EXPECT_TRUE(calls().empty());
    }
  }
}

TEST_F(AddedOps, ProfileCountsTheAddedOperationsOnTheirOwnLines) {
  ASSERT_EQ(api.symlink(root, "f", "/p"), success);
  struct stat sb;
  ASSERT_EQ(api.lstat(root, "/p", &sb), success);
  char buf[16];
  iovec iov{buf, sizeof buf};
  ASSERT_EQ(api.readlink(root, "/p", &iov), 1);
  struct statvfs sv;
  ASSERT_EQ(api.statvfs(root, "/p", &sv), success);
  file_ptr f = api.open(root, "/f", O_RDWR);
  ASSERT_TRUE(f);
  ASSERT_EQ(api.fsync(f), success);
  ASSERT_EQ(api.fdatasync(f), success);
  // Called twice on purpose: with one fsync against two fdatasync, samples booked on the wrong
  // line would change the figures.
  ASSERT_EQ(api.fdatasync(f), success);
  ASSERT_EQ(api.close(f), success);
  // Remembers where the log ends, so that only text added by the profile call is searched and not
  // earlier output.
  size_t from = moxfs_test::scratch_registry::log_text().size();
  root->profile();
  std::string report = moxfs_test::scratch_registry::log_text().substr(from);
  // The space after each number is part of the match; without it "samples: 1" would also accept 10
  // or 12.
  for (const char* label : {"statvfs samples: 1 ", "lstat samples: 1 ", "readlink samples: 1 ", "symlink samples: 1 ",
                            "fsync samples: 1 ", "fdatasync samples: 2 "})
    EXPECT_NE(report.find(label), std::string::npos) << label << "\n" << report;
}

}  // namespace
