// The moxfs program on the real test volume: link targets as every command
// that reads them sees them, and put --inplace with --sparse.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.h"

namespace {

using namespace cli_harness;
namespace fs = std::filesystem;

// The target of the link `path` in the volume, read by the test's own
// session; a failure fails the test.
std::string remote_target(const std::string& path) {
  std::vector<char> text(PATH_MAX + 1);
  iovec v{text.data(), text.size()};
  errno = 0;
  const long n = volume::api().readlink(volume::root(), path.c_str(), &v);
  EXPECT_GE(n, 0) << "readlink " << path << ": " << std::strerror(errno);
  return n < 0 ? std::string() : std::string(text.data(), static_cast<std::size_t>(n));
}

// ls -l shows a link's target, get -r and cp -r copy it: all of it, the
// longest a link can hold (PATH_MAX - 1 bytes) included, and as it is
// written (blanks, quotes, a dangling target).
TEST_F(cli, every_reader_of_a_link_gets_its_whole_target) {
  const std::string d = test_dir("link_targets");
  const std::string src = d + "/src";
  volume::make_dir(src);
  std::string longest;
  while (longest.size() < PATH_MAX - 1) longest += std::string(longest.empty() ? "" : "/") + std::string(200, 'p');
  longest.resize(PATH_MAX - 1);
  const std::vector<std::pair<std::string, std::string>> links = {
      {"short", "f"}, {"odd", "../dir with space/it's"}, {"longest", longest}};
  for (const auto& l : links) {
    ASSERT_FALSE(volume::api().symlink(volume::root(), l.second.c_str(), (src + "/" + l.first).c_str()))
        << l.first << ": " << std::strerror(errno);
    ASSERT_EQ(l.second, remote_target(src + "/" + l.first));
  }

  cli_run ls = run_cli({"ls", "-l", "--quoting-style=literal", src});
  ASSERT_EQ(0, ls.status) << ls.err;
  EXPECT_EQ("", ls.err);
  const std::string back = scratch() + "/link_targets.back";
  fs::remove_all(back);
  cli_run get = run_cli({"get", "-r", "-q", src, back});
  ASSERT_EQ(0, get.status) << get.err;
  cli_run cp = run_cli({"cp", "-r", "-q", src, d + "/copy"});
  ASSERT_EQ(0, cp.status) << cp.err;

  for (const auto& l : links) {
    SCOPED_TRACE(l.first);
    const std::string shown = " " + l.first + " -> " + l.second + "\n";
    EXPECT_NE(std::string::npos, ls.out.find(shown)) << ls.out;
    EXPECT_EQ(l.second, fs::read_symlink(back + "/" + l.first).string());
    EXPECT_EQ(l.second, remote_target(d + "/copy/" + l.first));
  }
}

// put --inplace overwrites a file that has data: its blocks of zeros are
// written too, whatever --sparse says, or the old data would show through
// where the source has zeros. Holes are for a new file only.
TEST_F(cli, put_inplace_writes_zeros_over_old_data) {
  const std::string d = test_dir("inplace_sparse");
  const off_t mib = 1 << 20;
  // Data, a hole of one MiB, data: auto would leave the middle as a hole.
  const std::string source = scratch() + "/inplace_sparse.src";
  {
    const std::string data(static_cast<std::size_t>(mib), 'z');
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(mib), ::pwrite(fd, data.data(), data.size(), 0));
    ASSERT_EQ(static_cast<ssize_t>(mib), ::pwrite(fd, data.data(), data.size(), 2 * mib));
    ::close(fd);
  }
  struct stat lst;
  ASSERT_EQ(0, ::stat(source.c_str(), &lst));
  ASSERT_LT(lst.st_blocks * 512, 3 * mib) << "the local file system keeps no holes";
  const std::string old = scratch() + "/inplace_sparse.old";
  write_random_file(old, static_cast<std::size_t>(4 * mib));

  for (const char* sparse : {"--sparse=auto", "--sparse=always", "--sparse=never"}) {
    SCOPED_TRACE(sparse);
    const std::string target = d + "/" + std::string(sparse + 9);
    ASSERT_EQ(0, run_cli({"put", "-q", old, target}).status);
    const std::vector<std::string> args = {"put", "-q", "--inplace", sparse, source, target};
    cli_run r = run_cli(args);
    ASSERT_EQ(0, r.status) << describe(args, r);
    const std::string copy = scratch() + "/inplace_sparse." + std::string(sparse + 9);
    r = run_cli({"get", "-q", target, copy});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(file_hash(source), file_hash(copy));
  }
}

}  // namespace
