// Directory entries with their attributes (readdirplus, the batched
// readdir) and the library's walk, on the real test volume. Symbolic links
// are made through a FUSE mount of the volume (the library has no call for
// them); everything else through the API.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuse_mount.h"
#include "moxfs_api.h"
#include "moxfs_walk.h"
#include "volume_env.h"

namespace {

using moxfs::moxfs_direntplus;
using moxfs_test::volume_env;
typedef moxfs::moxfs_api::file_ptr file_ptr;

// The tests reach the library through this accessor and volume_env::root(), so they share one api
// and one root. To keep apart, each test works under a volume_env::path() name of its own.
moxfs::moxfs_api& api() { return volume_env::api(); }

// Makes `dir` with `files` files of distinct sizes (name fNNN, NNN+1 bytes)
// and `dirs` empty subdirectories (dNNN); returns every name made.
std::set<std::string> make_dir(const std::string& dir, int files, int dirs) {
  std::set<std::string> names;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return void and this function returns the
  // names. A failure is recorded and the function goes on.
  EXPECT_EQ(api().mkdir(volume_env::root(), dir.c_str(), 0755), moxfs::success) << dir;
  auto buf = api().alloc_io_buffer(4096);
  std::memset(buf->get_base(), 'x', 4096);
  for (int i = 0; i < files; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    const std::string path = dir + "/" + name;
    file_ptr f = api().creat(volume_env::root(), path.c_str(), O_WRONLY, 0644);
    EXPECT_TRUE(f) << path;
    // A file that could not be created stays out of the returned set, and the write and close
    // below are not tried on an empty handle.
    if (!f) continue;
    // The size follows the index: f000 gets 1 byte, f024 gets 25. The modulo caps it at 4000,
    // inside the 4096 byte buffer, though sizes would repeat from index 4000 on.
    EXPECT_EQ(api().write(f, buf, static_cast<unsigned long>(i % 4000 + 1), 0, 0), i % 4000 + 1);
    EXPECT_EQ(api().close(f), moxfs::success);
    names.insert(name);
  }
  for (int i = 0; i < dirs; ++i) {
    char name[16];
    // The first letter tells the type: the readdirplus test expects DT_DIR for a name starting
    // with 'd' and DT_REG otherwise.
    std::snprintf(name, sizeof name, "d%03d", i);
    EXPECT_EQ(api().mkdir(volume_env::root(), (dir + "/" + name).c_str(), 0750), moxfs::success);
    names.insert(name);
  }
  return names;
}

// The attributes a listing brought, against a stat of the same path.
void expect_same_attributes(const std::string& path, const struct stat& listed) {
  struct stat st;
  // The ASSERT leaves this helper, not the calling test, so the caller's loop goes on with its
  // next entry. Without it the comparisons below would read an unset struct.
  ASSERT_EQ(api().stat(volume_env::root(), path.c_str(), &st), moxfs::success) << path;
  EXPECT_EQ(listed.st_ino, st.st_ino) << path;
  // The mode holds the file type as well as the permission bits, so a wrong type shows here too.
  EXPECT_EQ(listed.st_mode, st.st_mode) << path;
  EXPECT_EQ(listed.st_size, st.st_size) << path;
  EXPECT_EQ(listed.st_nlink, st.st_nlink) << path;
  EXPECT_EQ(listed.st_uid, st.st_uid) << path;
  EXPECT_EQ(listed.st_gid, st.st_gid) << path;
  EXPECT_EQ(listed.st_mtim.tv_sec, st.st_mtim.tv_sec) << path;
  // Nanoseconds are compared as well, so a listing that rounds times to whole seconds fails.
  // Access and change times are left out of the comparison.
  EXPECT_EQ(listed.st_mtim.tv_nsec, st.st_mtim.tv_nsec) << path;
  EXPECT_EQ(listed.st_blocks, st.st_blocks) << path;
}

// Reads the whole directory with readdir_batch(n, with_stat); checks each
// batch's count against n, and that the end repeats.
std::vector<moxfs_direntplus> read_all_batched(const std::string& dir, unsigned long n, bool with_stat) {
  std::vector<moxfs_direntplus> all;
  file_ptr d = api().opendir(volume_env::root(), dir.c_str());
  EXPECT_TRUE(d) << dir;
  if (!d) return all;
  // The array has exactly n slots and its size must match the n passed below, since the call gets
  // a bare pointer.
  std::vector<moxfs_direntplus> batch(n);
  for (;;) {
    long got = api().readdir_batch(d, batch.data(), n, with_stat);
    EXPECT_GE(got, 0) << std::strerror(errno);
    EXPECT_LE(got, static_cast<long>(n));
    // 0 is the end and a negative value a failure. Both leave the loop, so a failing volume cannot
    // make it run forever.
    if (got <= 0) break;
    // Just the first `got` slots belong to this batch. Those behind them may still hold entries of
    // an earlier, fuller batch.
    all.insert(all.end(), batch.begin(), batch.begin() + got);
  }
  // Set to 0 first, so that a value left by an earlier call is not taken for one set by the
  // repeated read.
  errno = 0;
  EXPECT_EQ(api().readdir_batch(d, batch.data(), n, with_stat), 0) << "the end repeats";
  EXPECT_EQ(errno, 0) << "the end leaves errno alone";
  EXPECT_EQ(api().closedir(d), moxfs::success);
  return all;
}

// A multiset keeps duplicates: a name listed twice gives two elements and fails the comparison,
// where a set would hide it.
std::multiset<std::string> names_of(const std::vector<moxfs_direntplus>& v) {
  std::multiset<std::string> out;
  for (const moxfs_direntplus& e : v) out.insert(e.entry.d_name);
  return out;
}

// Builds what a full listing must hold, with one "." and one "..", since the names from make_dir
// do not include them.
std::multiset<std::string> with_dots(const std::set<std::string>& names) {
  std::multiset<std::string> out(names.begin(), names.end());
  out.insert(".");
  out.insert("..");
  return out;
}

// 40 files, 3 directories and the two dots make 45 entries, read one per call.
TEST(ApiScan, ReaddirplusListsTheNamesMadeWithTheirStat) {
  const std::string dir = volume_env::path("plus");
  const std::set<std::string> made = make_dir(dir, 40, 3);
  file_ptr d = api().opendir(volume_env::root(), dir.c_str());
  ASSERT_TRUE(d);
  std::vector<moxfs_direntplus> seen;
  moxfs_direntplus e;
  long r;
  while ((r = api().readdirplus(d, &e)) == 1) seen.push_back(e);
  // The loop ends on anything but 1, so r tells the end of the directory (0) from a failure (-1).
  EXPECT_EQ(r, 0) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(api().readdirplus(d, &e), 0) << "the end repeats";
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(api().closedir(d), moxfs::success);

  EXPECT_EQ(names_of(seen), with_dots(made));
  for (const moxfs_direntplus& s : seen) {
    const std::string name = s.entry.d_name;
    // The dots are checked by name alone, in the comparison above. Their attributes and type are
    // not looked at.
    if (name == "." || name == "..") continue;
    ASSERT_EQ(s.stat_valid, 1) << name;
    expect_same_attributes(dir + "/" + name, s.st);
    EXPECT_EQ(s.entry.d_type, name[0] == 'd' ? DT_DIR : DT_REG) << name;
  }
}

TEST(ApiScan, BatchesOfEverySizeGiveTheSameListing) {
  // 25 files, 2 directories and the two dots make 29 entries. With n = 7, four full batches would
  // leave one entry over, so a short last batch is covered.
  const std::string dir = volume_env::path("batch");
  const std::set<std::string> made = make_dir(dir, 25, 2);
  // One entry per batch, a size that does not divide the count, and a
  // batch larger than the directory.
  for (unsigned long n : {1ul, 7ul, 1000ul}) {
    for (bool with_stat : {true, false}) {
      SCOPED_TRACE("batch " + std::to_string(n) + (with_stat ? " with stat" : " names only"));
      std::vector<moxfs_direntplus> all = read_all_batched(dir, n, with_stat);
      EXPECT_EQ(names_of(all), with_dots(made));
      for (const moxfs_direntplus& s : all) {
        const std::string name = s.entry.d_name;
        if (name == "." || name == "..") continue;
        // Without attributes each entry must say so through stat_valid, or a caller could take
        // whatever is in st for real values.
        if (!with_stat) {
          EXPECT_EQ(s.stat_valid, 0) << name;
          continue;
        }
        ASSERT_EQ(s.stat_valid, 1) << name;
        expect_same_attributes(dir + "/" + name, s.st);
      }
    }
  }
}

TEST(ApiScan, EmptyDirectoryHoldsOnlyTheDots) {
  const std::string dir = volume_env::path("empty");
  ASSERT_EQ(api().mkdir(volume_env::root(), dir.c_str(), 0755), moxfs::success);
  // The expected set is built from no names at all, which leaves one "." and one "..".
  EXPECT_EQ(names_of(read_all_batched(dir, 16, true)), with_dots({}));
  file_ptr d = api().opendir(volume_env::root(), dir.c_str());
  ASSERT_TRUE(d);
  moxfs_direntplus e;
  int entries = 0;
  while (api().readdirplus(d, &e) == 1) ++entries;
  // The single entry call must agree with the batched one: two entries, then the end.
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(api().closedir(d), moxfs::success);
}

TEST(ApiScan, FailuresTakeTheCountForm) {
  const std::string dir = volume_env::path("fail");
  ASSERT_EQ(api().mkdir(volume_env::root(), dir.c_str(), 0755), moxfs::success);
  file_ptr d = api().opendir(volume_env::root(), dir.c_str());
  ASSERT_TRUE(d);
  moxfs_direntplus e;
  moxfs_direntplus batch[4];
  // Each call is wrapped in a function, so it runs inside the loop below, after errno is cleared
  // for its row.
  struct row {
    const char* what;
    std::function<long()> call;
    int expected;
  } rows[] = {
      {"readdirplus without a file", [&] { return api().readdirplus(file_ptr(), &e); }, EINVAL},
      {"readdirplus without an entry", [&] { return api().readdirplus(d, nullptr); }, EINVAL},
      {"batch without an array", [&] { return api().readdir_batch(d, nullptr, 4, true); }, EINVAL},
      {"batch of 0", [&] { return api().readdir_batch(d, batch, 0, true); }, EINVAL},
  };
  for (const row& r : rows) {
    // Cleared per row, since three rows before the last also expect EINVAL and a leftover value
    // would let a later row pass without setting it.
    errno = 0;
    EXPECT_EQ(r.call(), -1) << r.what;
    EXPECT_EQ(errno, r.expected) << r.what;
  }
  // A closed handle: the node has no record of it any more.
  EXPECT_EQ(api().closedir(d), moxfs::success);
  errno = 0;
  // The handle is closed but `d` is still not empty, so this is a different case from the missing
  // file above: ENOENT and not EINVAL.
  EXPECT_EQ(api().readdirplus(d, &e), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(api().readdir_batch(d, batch, 4, false), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(ApiScan, AsynchronousCallsAnswerInTheResult) {
  const std::string dir = volume_env::path("async");
  const std::set<std::string> made = make_dir(dir, 5, 0);
  file_ptr d = api().opendir(volume_env::root(), dir.c_str());
  ASSERT_TRUE(d);
  // The array must stay in place and unread until wait() returns, because the call fills it in the
  // meantime. 100 slots are more than the 7 entries expected.
  std::vector<moxfs_direntplus> batch(100);
  // The result holds a pointer to the event, so the event is declared first and thereby outlives
  // the local result pointer.
  MoxEvent ev(true);
  auto res = boost::make_shared<moxfs::moxfs_aio_result>(&ev);
  // The 0 here means that the request was accepted. The number of entries comes from get_ret()
  // after the wait.
  EXPECT_EQ(api().readdir_batch(d, batch.data(), batch.size(), true, res), 0);
  res->wait();
  EXPECT_EQ(res->get_error(), moxfs::success);
  // Five files and the two dots. This is an ASSERT because the resize below relies on the first 7
  // slots being filled.
  ASSERT_EQ(res->get_ret(), 7);
  batch.resize(7);
  EXPECT_EQ(names_of(batch), with_dots(made));

  MoxEvent ev2(true);
  auto res2 = boost::make_shared<moxfs::moxfs_aio_result>(&ev2);
  moxfs_direntplus e;
  // The same handle goes on where the batch stopped. The batch took all 7 entries, so this call
  // finds the end: a count of 0 with success as the error.
  EXPECT_EQ(api().readdirplus(d, &e, res2), 0);
  res2->wait();
  EXPECT_EQ(res2->get_error(), moxfs::success);
  EXPECT_EQ(res2->get_ret(), 0) << "the end of the directory";
  EXPECT_EQ(api().closedir(d), moxfs::success);
}

// Names neither added nor removed while a listing is read are listed once;
// the others at most once; nothing else appears.
TEST(ApiScan, DirectoryChangingDuringTheListing) {
  const std::string dir = volume_env::path("changing");
  const std::set<std::string> made = make_dir(dir, 120, 0);
  file_ptr d = api().opendir(volume_env::root(), dir.c_str());
  ASSERT_TRUE(d);
  // 30 slots against 122 entries, so one batch cannot finish the directory and the changes below
  // fall in the middle of the listing.
  std::vector<moxfs_direntplus> batch(30);
  std::multiset<std::string> seen;
  long got = api().readdir_batch(d, batch.data(), batch.size(), true);
  ASSERT_GT(got, 0);
  for (long i = 0; i < got; ++i) seen.insert(batch[static_cast<std::size_t>(i)].entry.d_name);
  // Remove every third of the names not seen yet, add as many new ones.
  std::set<std::string> removed, added;
  int k = 0;
  for (const std::string& n : made) {
    // The test for seen names comes first, so k counts unseen names alone and those numbered 0, 3,
    // 6 and so on go. If the first batch held both dots and 28 files, 92 names are left and 31 of
    // them are removed.
    if (seen.count(n) || k++ % 3 != 0) continue;
    ASSERT_EQ(api().unlink(volume_env::root(), (dir + "/" + n).c_str()), moxfs::success);
    removed.insert(n);
  }
  // 40 is a third of the 120 files, the highest number of names the loop above can remove.
  for (int i = 0; i < 40; ++i) {
    const std::string n = "new" + std::to_string(i);
    file_ptr f = api().creat(volume_env::root(), (dir + "/" + n).c_str(), O_WRONLY, 0644);
    ASSERT_TRUE(f);
    EXPECT_EQ(api().close(f), moxfs::success);
    added.insert(n);
  }
  // Goes on with the handle opened before the changes. Reopening it would start a new listing and
  // test nothing about a running one.
  while ((got = api().readdir_batch(d, batch.data(), batch.size(), true)) > 0) {
    for (long i = 0; i < got; ++i) {
      const moxfs_direntplus& e = batch[static_cast<std::size_t>(i)];
      seen.insert(e.entry.d_name);
      // An entry listed after the change still carries consistent
      // attributes, or says it has none.
      if (e.stat_valid) {
        EXPECT_NE(e.st.st_ino, 0u) << e.entry.d_name;
      }
    }
  }
  EXPECT_EQ(got, 0) << std::strerror(errno);
  EXPECT_EQ(api().closedir(d), moxfs::success);
  for (const std::string& n : made) {
    if (!removed.count(n)) {
      // An untouched name must appear exactly once: 0 means the change made the listing skip it, 2
      // that it was repeated.
      EXPECT_EQ(seen.count(n), 1u) << n;
    } else {
      // A removed name may still come, for instance if it was fetched before the removal, so both
      // 0 and 1 are right.
      EXPECT_LE(seen.count(n), 1u) << n;
    }
  }
  for (const std::string& n : added) EXPECT_LE(seen.count(n), 1u) << n;
  for (const std::string& n : seen) {
    EXPECT_TRUE(n == "." || n == ".." || made.count(n) || added.count(n)) << "unexpected " << n;
  }
}

// ---- the walk ----

struct visit_record {
  std::map<std::string, unsigned> depth;  // path -> depth; a second visit is counted in twice
  std::vector<std::string> twice;
  // Filled just for entries with valid attributes, so a missing path means that the walk brought
  // none. Look with count() first, as operator[] would add a zeroed struct.
  std::map<std::string, struct stat> st;
  std::vector<std::pair<std::string, std::error_code>> errors;
};

// Runs a walk and records its visits and errors in `rec`. The record is not cleared, so a second
// walk into the same one adds to it. The callbacks take no lock and rely on walk() not running
// them at the same time, also with several jobs.
std::error_code walk_into(const std::string& start, moxfs::walk_options o, visit_record& rec,
                          std::function<moxfs::walk_action(const moxfs::walk_entry&)> decide = nullptr,
                          moxfs::walk_counts* counts = nullptr) {
  return moxfs::walk(
      api(), volume_env::root(), start, o,
      [&](const moxfs::walk_entry& e) {
        // Must come before the assignment below, which would make every path look visited already.
        if (rec.depth.count(e.path)) rec.twice.push_back(e.path);
        rec.depth[e.path] = e.depth;
        if (e.ent.stat_valid) rec.st[e.path] = e.ent.st;
        // The decision is asked after recording, so an entry that answers PRUNE or STOP is itself
        // in the record. Without a `decide` the walk continues everywhere.
        return decide ? decide(e) : moxfs::walk_action::CONTINUE;
      },
      [&](const std::string& path, std::error_code ec) { rec.errors.emplace_back(path, ec); }, counts);
}

// /walk/{a,b,c}/{x,y}/ each with 4 files: 1 + 3 + 6 + 24 + 3*... entries.
std::map<std::string, unsigned> make_tree(const std::string& top) {
  // The map ends up with 34 entries: the top at depth 0, 3 directories at depth 1, 6 at depth 2
  // and 24 files at depth 3.
  std::map<std::string, unsigned> expected{{top, 0}};
  EXPECT_EQ(api().mkdir(volume_env::root(), top.c_str(), 0755), moxfs::success);
  for (const char* a : {"a", "b", "c"}) {
    const std::string l1 = top + "/" + a;
    EXPECT_EQ(api().mkdir(volume_env::root(), l1.c_str(), 0755), moxfs::success);
    expected[l1] = 1;
    for (const char* b : {"x", "y"}) {
      const std::string l2 = l1 + "/" + b;
      EXPECT_EQ(api().mkdir(volume_env::root(), l2.c_str(), 0755), moxfs::success);
      expected[l2] = 2;
      for (int i = 0; i < 4; ++i) {
        const std::string f = l2 + "/f" + std::to_string(i);
        file_ptr h = api().creat(volume_env::root(), f.c_str(), O_WRONLY, 0644);
        EXPECT_TRUE(h) << f;
        if (h) {
          EXPECT_EQ(api().close(h), moxfs::success);
        }
        // Entered even if the file could not be made, so the walk's result then differs from the
        // expected map as well.
        expected[f] = 3;
      }
    }
  }
  return expected;
}

TEST(ApiWalk, VisitsEveryEntryOnceWithItsDepthAndStat) {
  const std::string top = volume_env::path("walk");
  const std::map<std::string, unsigned> expected = make_tree(top);
  for (unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    // A new record for each number of jobs, or the second pass would find all its paths visited
    // twice.
    visit_record rec;
    moxfs::walk_options o;
    o.jobs = jobs;
    o.batch = 3;  // several batches per directory
    moxfs::walk_counts counts;
    // The start has a trailing slash while the expected paths have none and no doubled one, so the
    // walk has to normalise it.
    ASSERT_EQ(walk_into(top + "/", o, rec, nullptr, &counts), moxfs::success);
    EXPECT_EQ(rec.depth, expected);
    EXPECT_TRUE(rec.twice.empty());
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(counts.entries, expected.size());
    // The top, 3 directories below it and 6 below those: 1 + 3 + 6.
    EXPECT_EQ(counts.directories, 10u);
    for (const auto& p : expected) {
      ASSERT_TRUE(rec.st.count(p.first)) << p.first;
      expect_same_attributes(p.first, rec.st[p.first]);
    }
  }
}

TEST(ApiWalk, DepthLimitPruneAndStop) {
  const std::string top = volume_env::path("walklimits");
  const std::map<std::string, unsigned> expected = make_tree(top);
  // The three blocks below share these options, so a block that changes a field has to put it
  // back.
  moxfs::walk_options o;
  o.jobs = 3;
  {
    visit_record rec;
    // Depth 1 still includes a, b and c but not what they hold, which leaves 4 entries.
    o.max_depth = 1;
    ASSERT_EQ(walk_into(top, o, rec), moxfs::success);
    std::map<std::string, unsigned> upto1;
    for (const auto& p : expected)
        if (p.second <= 1) {
        upto1.insert(p);
      }
    EXPECT_EQ(rec.depth, upto1);
    // Takes the limit away again, as the next block expects entries down to depth 3.
    o.max_depth = -1;
  }
  {
    visit_record rec;
    ASSERT_EQ(walk_into(top, o, rec,
                        [&](const moxfs::walk_entry& e) {
                          return e.path == top + "/b" ? moxfs::walk_action::PRUNE : moxfs::walk_action::CONTINUE;
                        }),
              moxfs::success);
    for (const auto& p : expected) {
      // The slash at the end keeps b itself out of the match: a pruned directory is visited, but
      // its 2 directories and 8 files are not. That leaves 24 of the 34 entries.
      const bool below_b = p.first.rfind(top + "/b/", 0) == 0;
      EXPECT_EQ(rec.depth.count(p.first), below_b ? 0u : 1u) << p.first;
    }
  }
  {
    visit_record rec;
    int visits = 0;
    ASSERT_EQ(walk_into(top, o, rec,
                        [&](const moxfs::walk_entry&) {
                          // Stops at the fifth visit. A further callback from one of the three
                          // jobs would raise the counter to 6 and fail the check below. Stopping
                          // early still counts as success.
                          return ++visits == 5 ? moxfs::walk_action::STOP : moxfs::walk_action::CONTINUE;
                        }),
              moxfs::success);
    EXPECT_EQ(visits, 5);
  }
}

TEST(ApiWalk, StartThatDoesNotExistOrIsAFile) {
  visit_record rec;
  moxfs::walk_options o;
  // A start that cannot be found fails the walk itself through the return value, unlike a
  // directory lost on the way, which goes to the error callback.
  EXPECT_EQ(walk_into(volume_env::path("no-such"), o, rec), moxfs::generic_error(ENOENT));
  EXPECT_TRUE(rec.depth.empty());
  EXPECT_EQ(walk_into("relative", o, rec), moxfs::generic_error(EINVAL));

  const std::string file = volume_env::path("lonely");
  file_ptr h = api().creat(volume_env::root(), file.c_str(), O_WRONLY, 0644);
  ASSERT_TRUE(h);
  EXPECT_EQ(api().close(h), moxfs::success);
  ASSERT_EQ(walk_into(file, o, rec), moxfs::success);
  // The record is the one used for the two failed walks, so this equality also shows that the
  // relative start recorded no visit.
  EXPECT_EQ(rec.depth, (std::map<std::string, unsigned>{{file, 0}}));
  ASSERT_TRUE(rec.st.count(file));
  EXPECT_TRUE(S_ISREG(rec.st[file].st_mode));
}

// A directory removed between its visit and its listing is reported with
// its path and ENOENT, and the walk goes on with the rest.
TEST(ApiWalk, VanishedDirectoryIsReportedAndTheWalkGoesOn) {
  const std::string top = volume_env::path("walkvanish");
  const std::map<std::string, unsigned> expected = make_tree(top);
  const std::string victim = top + "/c/y";
  visit_record rec;
  moxfs::walk_options o;
  o.jobs = 2;
  moxfs::walk_counts counts;
  ASSERT_EQ(walk_into(top, o, rec,
                      [&](const moxfs::walk_entry& e) {
                        // The callback runs before the directory is opened for listing, so the
                        // removal falls exactly between the two. The victim was visited by then
                        // and is in the record.
                        if (e.path == victim) volume_env::remove_tree(victim);
                        return moxfs::walk_action::CONTINUE;
                      },
                      &counts),
            moxfs::success);
  // An ASSERT, because the lines below index the first error.
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].first, victim);
  EXPECT_EQ(rec.errors[0].second, moxfs::generic_error(ENOENT));
  EXPECT_EQ(counts.errors, 1u);
  for (const auto& p : expected) {
    // The slash leaves the victim itself in the check: it must have been visited once, while its
    // files are left unchecked.
    if (p.first.rfind(victim + "/", 0) == 0) continue;
    EXPECT_EQ(rec.depth.count(p.first), 1u) << p.first;
  }
}

// Symbolic links (made through a FUSE mount): listed as links, with their
// own attributes, never entered.
TEST(ApiScan, LinksAreListedAsLinksAndNotFollowed) {
  moxfs_test::fuse_mount m;
  ASSERT_TRUE(m.mount()) << m.failure();
  const std::string top = volume_env::path("links");
  const std::map<std::string, unsigned> tree = make_tree(top);
  const std::string seen = m.dir() + top;
  // The binary's directory is emptied through the API at the end, which
  // cannot remove what a link leads it into: the links go here, also when
  // a check below fails.
  struct unlink_links {
    std::string at;
    // Runs before the destructor of `m`, which was declared earlier, so the links are removed
    // while the mount object still exists. Results are ignored, because after an early failure
    // some links were not made yet.
    ~unlink_links() {
      for (const char* l : {"/to-dir", "/to-file", "/dangling", "/a/loop"}) ::unlink((at + l).c_str());
    }
  } cleanup{seen};
  ASSERT_TRUE(moxfs_test::fuse_mount::wait_for([&] { return ::access((seen + "/a/x/f0").c_str(), F_OK) == 0; }));
  // The target is relative to the directory holding the link, so "a" means the a in the same tree.
  ASSERT_EQ(::symlink("a", (seen + "/to-dir").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("a/x/f0", (seen + "/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (seen + "/dangling").c_str()), 0);
  // Leads from a back to the top, so a walk that followed links would go round in a circle.
  ASSERT_EQ(::symlink("..", (seen + "/a/loop").c_str()), 0);

  std::vector<moxfs_direntplus> all = read_all_batched(top, 64, true);
  int links = 0;
  for (const moxfs_direntplus& e : all) {
    const std::string name = e.entry.d_name;
    if (name != "to-dir" && name != "to-file" && name != "dangling") continue;
    ++links;
    ASSERT_EQ(e.stat_valid, 1) << name;
    EXPECT_TRUE(S_ISLNK(e.st.st_mode)) << name << " mode " << std::oct << e.st.st_mode;
    struct stat lst;
    // lstat and not stat: stat would follow the link, giving the target's attributes, and would
    // fail on the dangling one.
    ASSERT_EQ(::lstat((seen + "/" + name).c_str(), &lst), 0);
    EXPECT_EQ(e.st.st_ino, lst.st_ino) << name;
    EXPECT_EQ(e.st.st_size, lst.st_size) << name;
  }
  // The loop skips names it does not know, so without this count a missing link would go
  // unnoticed.
  EXPECT_EQ(links, 3);

  visit_record rec;
  moxfs::walk_options o;
  o.jobs = 4;
  ASSERT_EQ(walk_into(top, o, rec), moxfs::success);
  EXPECT_TRUE(rec.errors.empty());
  // The 34 entries of the tree plus the four links, each at the depth of its own name. Since the
  // maps must be equal, a path such as /to-dir/x in the record fails the test.
  std::map<std::string, unsigned> expected = tree;
  for (const char* l : {"/to-dir", "/to-file", "/dangling"}) expected[top + l] = 1;
  expected[top + "/a/loop"] = 2;
  EXPECT_EQ(rec.depth, expected);
  EXPECT_TRUE(S_ISLNK(rec.st[top + "/to-dir"].st_mode));

  // A start that is a link is visited as one, not entered.
  visit_record at_link;
  ASSERT_EQ(walk_into(top + "/to-dir", o, at_link), moxfs::success);
  EXPECT_EQ(at_link.depth, (std::map<std::string, unsigned>{{top + "/to-dir", 0}}));
  EXPECT_TRUE(S_ISLNK(at_link.st[top + "/to-dir"].st_mode));

}

// Directories replaced by links to other directories while the walk runs,
// by a second client (the FUSE mount) at the moment the walk visits them:
// the walk opens them by path afterwards, which follows the link. Each is
// reported with ESTALE, and nothing below it (the link's target) is visited.
void walk_while_directories_are_replaced(moxfs_test::fuse_mount& m, bool with_stat) {
  // Each mode gets its own tree, because a pass leaves its directories renamed and the tree can't
  // be used again.
  const std::string top = volume_env::path(with_stat ? "walkreplaced" : "walkreplaced-nostat");
  // The bait lies beside the top and not in it, so the walk can reach it just through one of the
  // links.
  const std::string bait = top + "-bait";
  const std::map<std::string, unsigned> tree = make_tree(top);
  ASSERT_EQ(api().mkdir(volume_env::root(), bait.c_str(), 0755), moxfs::success);
  ASSERT_EQ(api().mkdir(volume_env::root(), (bait + "/inside").c_str(), 0755), moxfs::success);
  const std::string seen = m.dir() + top;
  // The volume's directory is emptied through the API at the end, which
  // cannot remove links that lead elsewhere: they go here.
  const std::vector<std::string> victims = {top + "/a", top + "/c/y"};
  struct unlink_links {
    std::string mnt;
    std::vector<std::string> at;
    // unlink() removes a link but not a directory, so a victim that was not replaced yet is left
    // as it is.
    ~unlink_links() {
      for (const std::string& l : at) ::unlink((mnt + l).c_str());
    }
  } cleanup{m.dir(), victims};
  ASSERT_TRUE(moxfs_test::fuse_mount::wait_for([&] { return ::access((seen + "/c/y/f0").c_str(), F_OK) == 0; }));

  visit_record rec;
  moxfs::walk_options o;
  o.jobs = 2;
  o.with_stat = with_stat;
  // Collected here and checked after the walk, because an ASSERT can't be used in a callback that
  // returns a value.
  std::string failure;
  ASSERT_EQ(walk_into(top, o, rec,
                      [&](const moxfs::walk_entry& e) {
                        for (const std::string& v : victims) {
                          if (e.path != v) continue;
                          const std::string at = m.dir() + v;
                          // Relative to the link's directory: up to the
                          // directory holding `top`, then the bait.
                          const std::string up = v == top + "/a" ? "../" : "../../";
                          // For a top named walkreplaced, the link at a gets ../walkreplaced-bait
                          // and the one at c/y gets ../../walkreplaced-bait.
                          const std::string target = up + bait.substr(bait.rfind('/') + 1);
                          // The rename has to come first, as symlink() fails on a name that
                          // exists. The directory lives on as a.old or y.old, which the walk may
                          // or may not meet, so the record is not compared with a whole map below.
                          if (::rename(at.c_str(), (at + ".old").c_str()) != 0 ||
                              ::symlink(target.c_str(), at.c_str()) != 0)
                            failure += v + ": " + std::strerror(errno) + "\n";
                        }
                        return moxfs::walk_action::CONTINUE;
                      }),
            moxfs::success);
  ASSERT_EQ(failure, "");
  // The links lead where the test meant: the bait's inside through each.
  for (const std::string& v : victims) {
    struct stat st;
    // This stat goes through the link, so success shows that entering the victim would really have
    // led into the bait.
    ASSERT_EQ(api().stat(volume_env::root(), (v + "/inside").c_str(), &st), moxfs::success) << v;
  }
  // Compared as sets, because with two jobs the order in which the two errors arrive is not fixed.
  std::set<std::pair<std::string, std::error_code>> want, got(rec.errors.begin(), rec.errors.end());
  for (const std::string& v : victims) want.insert({v, moxfs::generic_error(ESTALE)});
  EXPECT_EQ(got, want);
  for (const auto& p : rec.depth) {
    // rfind with position 0 returns 0 just when the path starts with the victim and a slash. The
    // renamed a.old does not match, so visits there are allowed.
    for (const std::string& v : victims) EXPECT_NE(p.first.rfind(v + "/", 0), 0u) << "entered " << p.first;
  }
  EXPECT_TRUE(rec.twice.empty());
  // Everything else was walked.
  for (const auto& p : tree) {
    // The victims themselves are not below and must have been visited. Taking away the 10 entries
    // under a and the 4 under c/y leaves 20 to check.
    bool below = false;
    for (const std::string& v : victims) below = below || p.first.rfind(v + "/", 0) == 0;
    if (!below) {
      EXPECT_EQ(rec.depth.count(p.first), 1u) << p.first;
    }
  }
}

// With attributes (the entry's inode) and without (what the path names
// when the directory is opened).
TEST(ApiWalk, DirectoriesReplacedByLinksAreReportedNotEntered) {
  moxfs_test::fuse_mount m;
  ASSERT_TRUE(m.mount()) << m.failure();
  for (bool with_stat : {true, false}) {
    SCOPED_TRACE(with_stat ? "with attributes" : "names and types only");
    // An ASSERT that fails in there ends that function alone, so the second mode still runs.
    walk_while_directories_are_replaced(m, with_stat);
  }
}

}  // namespace

// A main of its own, since the volume environment must be registered before the tests run. gtest
// takes ownership of the environment object, so it is not deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new volume_env("api_scan_test"));
  return RUN_ALL_TESTS();
}
