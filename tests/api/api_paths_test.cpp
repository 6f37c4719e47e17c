// Every spelling of a path names the same entry in every path operation, on
// the real test volume: repeated slashes at the start ("//", "///x"), in the
// middle ("/x//y"), a trailing slash on a directory ("/x/"), and no leading
// slash ("x", taken from the volume root). Each operation runs once per
// spelling on fresh entries and is checked against what the plain spelling
// names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "moxfs_api.h"
#include "volume_env.h"

namespace {

using moxfs_test::volume_env;
typedef moxfs::moxfs_api::file_ptr file_ptr;

moxfs::moxfs_api& api() { return volume_env::api(); }

// Another spelling of the absolute path `p` ("/a/b/c").
struct spelling {
  const char* label;
  bool directories_only;  // a trailing slash: only a directory may be named so
  // Expects an absolute path with at least one slash: the spellings below prepend to it, cut its
  // first character or split it at its last slash.
  std::function<std::string(const std::string&)> spell;
};

const std::vector<spelling>& spellings() {
  // Built on the first call and kept for the life of the process, so the reference handed out
  // stays valid while the tests loop over it.
  static const std::vector<spelling> all = {
      {"two leading slashes", false, [](const std::string& p) { return "/" + p; }},
      {"three leading slashes", false, [](const std::string& p) { return "//" + p; }},
      {"doubled inner slash", false,
       [](const std::string& p) {
         // For "/a/b/c" the last slash is at 4, giving "/a/b" + "//" + "c" = "/a/b//c". The path
         // needs two components or more: "/x" would become "//x", which is the leading-slash case
         // again.
         const std::string::size_type last = p.rfind('/');
         return p.substr(0, last) + "//" + p.substr(last + 1);
       }},
      {"trailing slash", true, [](const std::string& p) { return p + "/"; }},
      {"no leading slash", false, [](const std::string& p) { return p.substr(1); }},
  };
  return all;
}

// Fresh entries for one case: <c>/dir (empty directory), <c>/file (4
// bytes), <c>/link -> file.
struct entries {
  // All four are kept in the plain spelling. An operation respells a path just for the call under
  // test and uses the plain one to check the effect.
  std::string c, dir, file, link;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so need
// a void function. After a failed step the entries still come back, and the operation run on them
// reports what it finds.
entries make_entries() {
  // Counts across all cases in the process, so each gets a directory of its own (c0, c1, ...).
  // Operations that rename or remove entries therefore cannot disturb a later case.
  static int n = 0;
  entries e;
  e.c = volume_env::path("c" + std::to_string(n++));
  e.dir = e.c + "/dir";
  e.file = e.c + "/file";
  e.link = e.c + "/link";
  EXPECT_EQ(api().mkdir(volume_env::root(), e.c.c_str(), 0755), moxfs::success);
  EXPECT_EQ(api().mkdir(volume_env::root(), e.dir.c_str(), 0755), moxfs::success);
  file_ptr f = api().creat(volume_env::root(), e.file.c_str(), O_WRONLY, 0644);
  EXPECT_TRUE(f);
  // A failed creat has already been recorded by the line above; the guard keeps the null handle
  // out of write and close.
  if (f) {
    auto buf = api().alloc_io_buffer(4096);
    std::memcpy(buf->get_base(), "abcd", 4);
    // The buffer is 4096 bytes long but the write asks for 4, and the call answers with the number
    // of bytes written, not with an error code.
    EXPECT_EQ(api().write(f, buf, 4, 0, 0), 4);
    EXPECT_EQ(api().close(f), moxfs::success);
  }
  // The target is relative, so it resolves in the link's own directory and names <c>/file. The
  // readlink operation expects exactly this text back.
  EXPECT_EQ(api().symlink(volume_env::root(), "file", e.link.c_str()), moxfs::success);
  return e;
}

// What the plain spelling names now: ENOENT when nothing.
std::error_code lstat_of(const std::string& p, struct stat& st) { return api().lstat(volume_env::root(), p.c_str(), &st); }

// Gives 0 when lstat fails for whatever reason, so callers can treat 0 as "no such entry". It uses
// lstat, so for a link it is the link's own inode and not that of the file behind it.
ino_t ino_of(const std::string& p) {
  struct stat st;
  return lstat_of(p, st) ? 0 : st.st_ino;
}

// One path operation: runs it on entries `e` with `spell` applied to the
// path(s) it names, and says what is wrong afterwards ("" when nothing).
struct operation {
  const char* name;
  bool on_directory;  // its path names a directory (may take a trailing slash)
  // May use up its entries (rmdir, unlink and the renames do), so every run needs a fresh set.
  // `spell` turns a plain path into the spelling under test.
  std::function<std::string(const entries& e, const std::function<std::string(const std::string&)>& spell)> run;
};

std::string fails(const char* what, std::error_code ec) { return std::string(what) + ": " + ec.message(); }

std::string same_ino(const char* what, ino_t got, ino_t want) {
  // Tested before the comparison: when both lookups fail, both inodes are 0 and would otherwise
  // count as a match.
  if (want == 0) return std::string(what) + ": the plain spelling names nothing";
  return got == want ? std::string() : std::string(what) + ": another entry (inode " + std::to_string(got) + ", not " +
                                           std::to_string(want) + ")";
}

// The common pattern is to make the call with the respelt path, then look at the result through
// the plain one. Comparing inodes catches a call that succeeds on some other entry, which a check
// of the return code alone would miss.
const std::vector<operation>& operations() {
  static const std::vector<operation> all = {
      {"stat", true,
       [](const entries& e, auto spell) {
         struct stat st;
         // An error_code converts to true when it holds an error, so the branch is taken on
         // failure.
         if (auto ec = api().stat(volume_env::root(), spell(e.dir).c_str(), &st)) return fails("stat", ec);
         return same_ino("stat", st.st_ino, ino_of(e.dir));
       }},
      {"lstat", true,
       [](const entries& e, auto spell) {
         struct stat st;
         if (auto ec = lstat_of(spell(e.dir), st)) return fails("lstat", ec);
         if (!S_ISDIR(st.st_mode)) return std::string("lstat: not a directory");
         return same_ino("lstat", st.st_ino, ino_of(e.dir));
       }},
      {"lstat of a link", false,
       [](const entries& e, auto spell) {
         struct stat st;
         if (auto ec = lstat_of(spell(e.link), st)) return fails("lstat", ec);
         // Had the call followed the link, the mode would be that of the regular file "file".
         if (!S_ISLNK(st.st_mode)) return std::string("lstat: not the link itself");
         return same_ino("lstat", st.st_ino, ino_of(e.link));
       }},
      {"opendir", true,
       [](const entries& e, auto spell) {
         file_ptr d = api().opendir(volume_env::root(), spell(e.dir).c_str());
         // Calls that return a handle report their error through errno, so it is read at once,
         // before another call can overwrite it.
         if (!d) return fails("opendir", moxfs::generic_error(errno));
         struct stat st;
         // The result is kept while the handle is closed, so the handle is released whether or not
         // fstat succeeded.
         std::error_code ec = api().fstat(d, &st);
         (void)api().closedir(d);
         return ec ? fails("fstat", ec) : same_ino("opendir", st.st_ino, ino_of(e.dir));
       }},
      {"open", false,
       [](const entries& e, auto spell) {
         file_ptr f = api().open(volume_env::root(), spell(e.file).c_str(), O_RDONLY);
         if (!f) return fails("open", moxfs::generic_error(errno));
         struct stat st;
         std::error_code ec = api().fstat(f, &st);
         (void)api().close(f);
         return ec ? fails("fstat", ec) : same_ino("open", st.st_ino, ino_of(e.file));
       }},
      {"creat", false,
       [](const entries& e, auto spell) {
         // This name does not exist yet. The call gets it respelt, and the lstat below must then
         // find a regular file under the plain name.
         const std::string made = e.c + "/new";
         file_ptr f = api().creat(volume_env::root(), spell(made).c_str(), O_WRONLY, 0644);
         if (!f) return fails("creat", moxfs::generic_error(errno));
         (void)api().close(f);
         struct stat st;
         // The mode is looked at only if lstat succeeded, since `st` is not filled in otherwise.
         return lstat_of(made, st) || !S_ISREG(st.st_mode) ? std::string("creat: no file at the plain spelling")
                                                            : std::string();
       }},
      {"statvfs", true,
       [](const entries& e, auto spell) {
         struct statvfs sv;
         // Zeroed first so that a non-zero block count below can only have come from the call.
         std::memset(&sv, 0, sizeof sv);
         if (auto ec = api().statvfs(volume_env::root(), spell(e.dir).c_str(), &sv)) return fails("statvfs", ec);
         return sv.f_blocks != 0 ? std::string() : std::string("statvfs: no blocks");
       }},
      {"setxattr, getxattr, listxattr, removexattr", false,
       [](const entries& e, auto spell) {
         // Writes and removals go through the respelt path and are confirmed through the plain
         // one; reading and listing then go through the respelt path. An implementation that kept
         // a separate entry per spelling would fail the cross-checks.
         const std::string p = spell(e.file);
         char value[] = "v1";
         // The length is 2, so the terminating zero is not stored and getxattr has to answer 2.
         iovec v{value, 2};
         if (auto ec = api().setxattr(volume_env::root(), p.c_str(), "user.moxfs_paths", &v, 0))
           return fails("setxattr", ec);
         char got[16] = {0};
         iovec g{got, sizeof got};
         if (api().getxattr(volume_env::root(), e.file.c_str(), "user.moxfs_paths", &g) != 2 ||
             std::string(got, 2) != "v1")
           return std::string("setxattr: not set at the plain spelling");
         std::memset(got, 0, sizeof got);
         if (api().getxattr(volume_env::root(), p.c_str(), "user.moxfs_paths", &g) != 2)
           return fails("getxattr", moxfs::generic_error(errno));
         char list[4096];
         iovec l{list, sizeof list};
         const long n = api().listxattr(volume_env::root(), p.c_str(), &l);
         if (n < 0) return fails("listxattr", moxfs::generic_error(errno));
         // The list is a run of zero-terminated names. Building the string with an explicit length
         // keeps the zeros, so the search also reaches names after the first.
         if (std::string(list, static_cast<size_t>(n)).find("user.moxfs_paths") == std::string::npos)
           return std::string("listxattr: the attribute is not listed");
         if (auto ec = api().removexattr(volume_env::root(), p.c_str(), "user.moxfs_paths"))
           return fails("removexattr", ec);
         // Here success is the failure: a count of 0 or more means the attribute can still be
         // read.
         if (api().getxattr(volume_env::root(), e.file.c_str(), "user.moxfs_paths", &g) >= 0)
           return std::string("removexattr: still there at the plain spelling");
         return std::string();
       }},
      {"readlink", false,
       [](const entries& e, auto spell) {
         char buf[64];
         iovec b{buf, sizeof buf};
         const long n = api().readlink(volume_env::root(), spell(e.link).c_str(), &b);
         if (n < 0) return fails("readlink", moxfs::generic_error(errno));
         // readlink does not terminate the text, so the string is built from the returned length.
         return std::string(buf, static_cast<size_t>(n)) == "file" ? std::string() : "readlink: " + std::string(buf, n);
       }},
      {"mkdir", true,
       [](const entries& e, auto spell) {
         const std::string made = e.c + "/newdir";
         if (auto ec = api().mkdir(volume_env::root(), spell(made).c_str(), 0755)) return fails("mkdir", ec);
         struct stat st;
         return lstat_of(made, st) || !S_ISDIR(st.st_mode) ? std::string("mkdir: no directory at the plain spelling")
                                                            : std::string();
       }},
      {"rmdir", true,
       [](const entries& e, auto spell) {
         // Works because make_entries leaves this directory empty.
         if (auto ec = api().rmdir(volume_env::root(), spell(e.dir).c_str())) return fails("rmdir", ec);
         return ino_of(e.dir) == 0 ? std::string() : std::string("rmdir: still there at the plain spelling");
       }},
      {"unlink", false,
       [](const entries& e, auto spell) {
         if (auto ec = api().unlink(volume_env::root(), spell(e.file).c_str())) return fails("unlink", ec);
         return ino_of(e.file) == 0 ? std::string() : std::string("unlink: still there at the plain spelling");
       }},
      {"rename from", false,
       [](const entries& e, auto spell) {
         // Taken before the rename, since afterwards the old name no longer leads to the inode. A
         // rename keeps the inode, so the new name must show the same number.
         const ino_t was = ino_of(e.file);
         const std::string to = e.c + "/renamed";
         if (auto ec = api().rename(volume_env::root(), spell(e.file).c_str(), to.c_str())) return fails("rename", ec);
         return same_ino("rename", ino_of(to), was);
       }},
      {"rename to", false,
       [](const entries& e, auto spell) {
         const ino_t was = ino_of(e.file);
         const std::string to = e.c + "/renamed";
         if (auto ec = api().rename(volume_env::root(), e.file.c_str(), spell(to).c_str())) return fails("rename", ec);
         return same_ino("rename", ino_of(to), was);
       }},
      {"rename a directory to", true,
       [](const entries& e, auto spell) {
         const ino_t was = ino_of(e.dir);
         const std::string to = e.c + "/moved";
         // Both paths are respelt here. The source is a directory, so the trailing slash can be
         // tried on source and destination together: ".../dir/" to ".../moved/".
         if (auto ec = api().rename(volume_env::root(), spell(e.dir).c_str(), spell(to).c_str()))
           return fails("rename", ec);
         return same_ino("rename", ino_of(to), was);
       }},
      {"link from", false,
       [](const entries& e, auto spell) {
         const std::string to = e.c + "/hard";
         if (auto ec = api().link(volume_env::root(), spell(e.file).c_str(), to.c_str())) return fails("link", ec);
         // A hard link is a second name for the same inode and the source stays in place, so both
         // can be looked up after the call.
         return same_ino("link", ino_of(to), ino_of(e.file));
       }},
      {"link to", false,
       [](const entries& e, auto spell) {
         const std::string to = e.c + "/hard";
         if (auto ec = api().link(volume_env::root(), e.file.c_str(), spell(to).c_str())) return fails("link", ec);
         return same_ino("link", ino_of(to), ino_of(e.file));
       }},
      {"symlink", false,
       [](const entries& e, auto spell) {
         const std::string at = e.c + "/soft";
         // Only the place of the link is respelt. The target is text stored in the link, not a
         // path this call looks up.
         if (auto ec = api().symlink(volume_env::root(), "file", spell(at).c_str())) return fails("symlink", ec);
         struct stat st;
         return lstat_of(at, st) || !S_ISLNK(st.st_mode) ? std::string("symlink: no link at the plain spelling")
                                                         : std::string();
       }},
  };
  return all;
}

TEST(Paths, EverySpellingNamesTheSameEntryInEveryPathOperation) {
  int cases = 0;
  for (const operation& op : operations()) {
    for (const spelling& s : spellings()) {
      // Of the 18 operations 7 name a directory and run with all 5 spellings; the other 11 skip
      // the trailing slash. That makes 7 * 5 + 11 * 4 = 79 cases.
      if (s.directories_only && !op.on_directory) continue;
      const entries e = make_entries();
      const std::string wrong = op.run(e, s.spell);
      // EXPECT lets the loop go on, so one run lists every failing pair. The path in brackets is
      // the file's, shown as a sample of the spelling whichever entry the operation used.
      EXPECT_EQ(wrong, "") << op.name << " with " << s.label << " (" << s.spell(e.file) << ")";
      ++cases;
    }
  }
  std::printf("paths: %d cases\n", cases);
}

// The volume root spelt with several slashes, in every path operation that
// can name it without changing it: the same answer as "/" (code, and the
// inode where there is one).
struct outcome {
  std::error_code code;
  ino_t ino = 0;
  // Codes compare by value and category, so two different errors are a mismatch even though both
  // carry inode 0.
  bool operator==(const outcome& o) const { return code == o.code && ino == o.ino; }
};

// gtest finds this through the type's namespace and uses it to print both sides when a comparison
// fails.
std::ostream& operator<<(std::ostream& os, const outcome& o) {
  return os << o.code.message() << ", inode " << o.ino;
}

// On an error the inode is forced to 0, so whatever the stat structure holds then has no part in
// the comparison.
outcome of_call(std::error_code ec, ino_t ino = 0) { return outcome{ec, ec ? 0 : ino}; }
// For calls that answer with a count and put the error in errno. The count is not kept: two
// answers are equal when both succeed or both fail with the same errno.
outcome of_count(long n, ino_t ino = 0) { return n < 0 ? outcome{moxfs::generic_error(errno), 0} : outcome{{}, ino}; }

TEST(Paths, TheVolumeRootSpeltWithSeveralSlashes) {
  // An error can be the expected answer here, as for reading an absent attribute or making a
  // directory that exists. What matters is that the other spellings of the root get the same one.
  const std::vector<std::pair<const char*, std::function<outcome(const char*)>>> ops = {
      {"stat", [](const char* p) { struct stat st{}; auto ec = api().stat(volume_env::root(), p, &st); return of_call(ec, st.st_ino); }},
      {"lstat", [](const char* p) { struct stat st{}; auto ec = api().lstat(volume_env::root(), p, &st); return of_call(ec, st.st_ino); }},
      {"opendir",
       [](const char* p) {
         file_ptr d = api().opendir(volume_env::root(), p);
         if (!d) return outcome{moxfs::generic_error(errno), 0};
         struct stat st{};
         auto ec = api().fstat(d, &st);
         (void)api().closedir(d);
         return of_call(ec, st.st_ino);
       }},
      {"open",
       [](const char* p) {
         file_ptr f = api().open(volume_env::root(), p, O_RDONLY);
         if (!f) return outcome{moxfs::generic_error(errno), 0};
         struct stat st{};
         auto ec = api().fstat(f, &st);
         (void)api().close(f);
         return of_call(ec, st.st_ino);
       }},
      {"statvfs", [](const char* p) { struct statvfs sv{}; return of_call(api().statvfs(volume_env::root(), p, &sv), sv.f_blocks); }},
      {"listxattr",
       [](const char* p) { char l[4096]; iovec v{l, sizeof l}; return of_count(api().listxattr(volume_env::root(), p, &v)); }},
      {"getxattr",
       [](const char* p) { char g[64]; iovec v{g, sizeof g}; return of_count(api().getxattr(volume_env::root(), p, "user.moxfs_absent", &v)); }},
      {"readlink",
       [](const char* p) { char b[64]; iovec v{b, sizeof b}; return of_count(api().readlink(volume_env::root(), p, &v)); }},
      {"mkdir", [](const char* p) { return of_call(api().mkdir(volume_env::root(), p, 0755)); }},
  };
  for (const auto& op : ops) {
    // The answer for "/" is taken afresh for each operation and serves as the reference for the
    // three other spellings.
    const outcome plain = op.second("/");
    for (const char* root : {"//", "///", "////"}) EXPECT_EQ(op.second(root), plain) << op.first << " of " << root;
  }
  struct stat st;
  // The comparisons above would also hold if "/" and its other spellings all failed alike, so this
  // pins down that "//" really reaches a directory. ASSERT stops the test before an unfilled `st`
  // is read.
  ASSERT_EQ(api().lstat(volume_env::root(), "//", &st), moxfs::success);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "lstat of // mode " << std::oct << st.st_mode;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new volume_env("api_paths_test"));
  // The environment has to be registered before this call, which sets it up ahead of the first
  // test. gtest owns the environment object and deletes it, so nothing here may. The result must
  // be returned, as it is what makes a failed test fail the process.
  return RUN_ALL_TESTS();
}
