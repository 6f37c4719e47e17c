// The moxfs program, run as a user runs it, against the real test volume.
//
// Every test starts the built binary with a scratch registry (its logs go to
// a temporary directory) and looks at its exit status, standard output and
// standard error. The test process itself holds one API session on the same
// volume to prepare directories and to check what the program left behind;
// everything lives below /tools_cli_test, which is removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <boost/process.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "moxfs_api.h"
#include "cli_run.h"
#include "test_env.h"

#include "cli_harness.h"

namespace {

using namespace cli_harness;

// ---- put and get ----

struct copy_case {
  const char* name;
  std::size_t size;
  const char* queue_depth;
  const char* block_size;
  bool into_directories;  // REMOTE and LOCAL name directories: the file keeps its name
};

TEST_F(cli, put_then_get_gives_back_every_byte) {
  const copy_case cases[] = {
      {"20mib_default", 20u << 20, "16", "1M", false},
      {"20mib_one_in_flight_small_blocks", 20u << 20, "1", "4K", true},
      {"odd_size_odd_blocks", (5u << 20) + 7, "3", "100000", false},
      {"empty", 0, "16", "1M", false},
      {"small", 3000, "16", "1M", false},
  };
  const std::string d = test_dir("copy");
  for (const copy_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local = scratch() + "/" + c.name + ".src";
    const std::string back_dir = scratch() + "/" + c.name + ".back";
    ASSERT_EQ(0, ::mkdir(back_dir.c_str(), 0755));
    write_random_file(local, c.size);
    const std::string remote = d + "/" + c.name + ".src";
    const std::string back = back_dir + "/" + c.name + ".src";

    std::vector<std::string> put = {"put", "--queue-depth", c.queue_depth, "--block-size", c.block_size, local,
                                    c.into_directories ? d : remote};
    cli_run r = run_cli(put);
    ASSERT_EQ(0, r.status) << describe(put, r);
    EXPECT_EQ("", r.out);  // the summary goes to standard error
    // A rate in the unit that suits it; an empty copy has none.
    const std::string summary =
        c.size == 0 ? std::string(R"(0 bytes copied, [0-9.]+ s\n)")
                    : std::to_string(c.size) +
                          R"( bytes \([0-9.]+ [KMG]?i?B\) copied, [0-9.]+ s, [1-9][0-9]*\.[0-9] [KMG]?i?B/s\n)";
    EXPECT_TRUE(std::regex_match(r.err, std::regex(summary))) << r.err;

    struct stat st;
    ASSERT_TRUE(volume::stat(remote, st));
    EXPECT_EQ(static_cast<off_t>(c.size), st.st_size);

    std::vector<std::string> get = {"get", "--queue-depth", c.queue_depth, "--block-size", c.block_size, remote,
                                    c.into_directories ? back_dir : back};
    r = run_cli(get);
    ASSERT_EQ(0, r.status) << describe(get, r);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(summary))) << r.err;
    EXPECT_EQ(c.size, read_file(back).size());
    EXPECT_EQ(file_hash(local), file_hash(back));
  }
  // No temporary file is left anywhere: only the targets.
  std::set<std::string> expected;
  for (const copy_case& c : cases) expected.insert(std::string(c.name) + ".src");
  EXPECT_EQ(expected, volume::list(d));
}

// Names up to the 255-byte limit can be put and fetched: the temporary
// name beside the target stays within the limit too.
TEST_F(cli, long_names_copy_both_ways) {
  const std::string d = test_dir("long_names");
  const std::string local_dir = scratch() + "/long_names";
  ASSERT_EQ(0, ::mkdir(local_dir.c_str(), 0755));
  const std::string back_dir = scratch() + "/long_names.back";
  ASSERT_EQ(0, ::mkdir(back_dir.c_str(), 0755));
  for (std::size_t length : {231u, 232u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, static_cast<char>('a' + length % 26));
    const std::string local = local_dir + "/" + name;
    write_random_file(local, 5000 + length);
    cli_run r = run_cli({"put", "-q", local, d + "/"});
    EXPECT_EQ(0, r.status) << r.err;
    r = run_cli({"get", "-q", d + "/" + name, back_dir});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(file_hash(local), file_hash(back_dir + "/" + name));
    // Again, over the existing files.
    r = run_cli({"put", "-q", local, d + "/" + name});
    EXPECT_EQ(0, r.status) << r.err;
    r = run_cli({"get", "-q", d + "/" + name, back_dir + "/" + name});
    EXPECT_EQ(0, r.status) << r.err;
  }
  EXPECT_EQ(3u, volume::list(d).size());
  EXPECT_EQ(3, std::distance(std::filesystem::directory_iterator(back_dir), std::filesystem::directory_iterator()));
}

// put --sparse: blocks of zeros stay holes when the local file has holes of
// its own (auto, as cp) or always; the bytes and the size are the source's
// either way, a hole at the end included.
TEST_F(cli, put_leaves_holes_as_cp_sparse_does) {
  const std::string d = test_dir("sparse");
  const off_t size = 8 << 20;
  // Data in the second and the sixth MiB; the last two MiB are a hole.
  const std::string data1(5000, 'x'), data2(1 << 20, 'y');
  const std::string holes = scratch() + "/holes.src", dense = scratch() + "/dense.src";
  {
    int fd = ::open(holes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(data1.size()), ::pwrite(fd, data1.data(), data1.size(), 1 << 20));
    ASSERT_EQ(static_cast<ssize_t>(data2.size()), ::pwrite(fd, data2.data(), data2.size(), 5 << 20));
    ASSERT_EQ(0, ::ftruncate(fd, size));
    ::close(fd);
    std::string all = read_file(holes);
    std::ofstream(dense, std::ios::binary).write(all.data(), static_cast<std::streamsize>(all.size()));
  }
  struct stat lst;
  ASSERT_EQ(0, ::stat(holes.c_str(), &lst));
  ASSERT_LT(lst.st_blocks * 512, size) << "the local file system keeps no holes";
  ASSERT_EQ(0, ::stat(dense.c_str(), &lst));
  ASSERT_GE(lst.st_blocks * 512, size);

  struct sparse_case {
    const char* name;
    const std::string& source;
    const char* option;  // nullptr: the default
    bool holes;
  };
  const sparse_case cases[] = {
      {"holes_default", holes, nullptr, true},
      {"holes_never", holes, "--sparse=never", false},
      {"dense_auto", dense, "--sparse=auto", false},
      {"dense_always", dense, "--sparse=always", true},
  };
  for (const sparse_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"put", "-q", c.source, d + "/" + c.name};
    if (c.option) args.insert(args.begin() + 1, c.option);
    cli_run r = run_cli(args);
    ASSERT_EQ(0, r.status) << describe(args, r);
    struct stat st;
    ASSERT_TRUE(volume::stat(d + "/" + c.name, st));
    EXPECT_EQ(size, st.st_size);
    // Two blocks of 1 MiB hold data; the rest is a hole or was written.
    if (c.holes) {
      EXPECT_LE(st.st_blocks * 512, 3 << 20);
    } else {
      EXPECT_GE(st.st_blocks * 512, size);
    }
    const std::string back = scratch() + "/" + c.name + ".back";
    r = run_cli({"get", "-q", d + "/" + c.name, back});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(file_hash(holes), file_hash(back));
  }
  cli_run bad = run_cli({"put", "--sparse=sometimes", holes, d + "/bad"});
  EXPECT_EQ(2, bad.status) << bad.err;
}

TEST_F(cli, put_replaces_an_existing_file_whole) {
  const std::string d = test_dir("replace");
  const std::string big = scratch() + "/replace.big", small = scratch() + "/replace.small";
  write_random_file(big, 3u << 20);
  write_random_file(small, 1000);
  for (const std::string& src : {big, small}) {
    cli_run r = run_cli({"put", "-q", src, d + "/target"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);  // --quiet: no summary
    EXPECT_EQ("", r.err);
  }
  struct stat st;
  ASSERT_TRUE(volume::stat(d + "/target", st));
  EXPECT_EQ(1000, st.st_size);
  EXPECT_EQ(std::set<std::string>{"target"}, volume::list(d));
}

// put over an existing file: by default a new file replaces it (as rsync
// does: attributes and other links stay with the old file, the mode is the
// local file's less the umask); --inplace overwrites the data of the file
// that is there, which keeps its links, attributes and mode.
TEST_F(cli, put_replaces_or_overwrites_in_place) {
  const std::string d = test_dir("inplace");
  const std::string local = scratch() + "/inplace.src";
  write_random_file(local, 3000);
  ASSERT_EQ(0, ::chmod(local.c_str(), 0666));
  const std::string data = read_file(local);
  const std::string old_data(10000, 'o');
  const std::string old_local = scratch() + "/inplace.old";
  std::ofstream(old_local, std::ios::binary) << old_data;
  const mode_t mask = ::umask(022);
  ::umask(mask);

  struct inplace_case {
    const char* name;
    bool inplace;
    bool keeps_file;  // attribute, link and mode of the old file stay
  };
  const inplace_case cases[] = {{"replace", false, false}, {"inplace", true, true}};
  for (const inplace_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = d + "/" + c.name, other = d + "/" + c.name + ".link";
    ASSERT_EQ(0, run_cli({"put", "-q", old_local, target}).status);
    ASSERT_EQ(0, run_cli({"xattr", "set", target, "user.keep", "yes"}).status);
    ASSERT_EQ(0, run_cli({"ln", target, other}).status);
    ASSERT_EQ(0, run_cli({"truncate", target, "+0"}).status);  // an open for writing, to read the mode below
    struct stat before;
    ASSERT_TRUE(volume::stat(target, before));

    std::vector<std::string> args = {"put", "-q", local, target};
    if (c.inplace) args.insert(args.begin() + 1, "--inplace");
    cli_run r = run_cli(args);
    ASSERT_EQ(0, r.status) << describe(args, r);
    EXPECT_EQ("", r.err);

    EXPECT_TRUE(run_cli({"cat", target}).out == data);
    EXPECT_TRUE(run_cli({"cat", other}).out == (c.keeps_file ? data : old_data));
    struct stat after;
    ASSERT_TRUE(volume::stat(target, after));
    EXPECT_EQ(c.keeps_file ? 2u : 1u, after.st_nlink);
    EXPECT_EQ(c.keeps_file, after.st_ino == before.st_ino);
    EXPECT_EQ(c.keeps_file ? (before.st_mode & 07777) : (0666 & ~mask), after.st_mode & 07777);
    r = run_cli({"xattr", "get", target, "user.keep"});
    EXPECT_EQ(c.keeps_file ? 0 : 1, r.status) << r.err;
  }
  EXPECT_EQ((std::set<std::string>{"inplace", "inplace.link", "replace", "replace.link"}), volume::list(d));
}

// put FILE DIR/ where DIR/FILE is a directory: refused before any data
// moves, with no temporary name in the message and none left behind.
TEST_F(cli, put_onto_a_directory_is_refused_first) {
  const std::string d = test_dir("onto_dir");
  volume::make_dir(d + "/f");
  const std::string local = scratch() + "/f";
  write_random_file(local, 100000);
  for (const std::string& to : {d + "/", d}) {
    for (const char* mode : {"--quiet", "--inplace"}) {
      const std::vector<std::string> args = {"put", mode, local, to};
      cli_run r = run_cli(args);
      EXPECT_EQ(1, r.status) << describe(args, r);
      EXPECT_EQ("moxfs: put: cannot overwrite directory volume '" + d + "/f' with non-directory\n", r.err)
          << describe(args, r);
      EXPECT_EQ("", r.out);
    }
  }
  EXPECT_EQ(std::set<std::string>{"f"}, volume::list(d));
  EXPECT_EQ(std::set<std::string>{}, volume::list(d + "/f"));
}

// An interrupt in the middle of a put: the program stops, waits for its
// requests, removes its temporary file and exits with 128 + the signal's
// number. SIGHUP (a terminal that went away) counts as an interrupt like
// SIGINT and SIGTERM. The source is a FIFO, so the test decides when the
// program has data and when it is inside the transfer.
TEST_F(cli, interrupted_put_leaves_nothing_behind) {
  const std::string d = test_dir("interrupt");
  struct signal_case {
    int sig;
    int status;
  };
  const signal_case cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  std::signal(SIGPIPE, SIG_IGN);
  for (const signal_case& c : cases) {
    SCOPED_TRACE(c.sig);
    const std::string fifo = scratch() + "/interrupt" + std::to_string(c.sig) + ".fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    cli_process p = spawn_cli({"put", "--block-size", "64K", fifo, d + "/target"});
    int fd = ::open(fifo.c_str(), O_WRONLY);  // returns once the program opened its source
    ASSERT_GE(fd, 0);
    std::string chunk(256 * 1024, 'x');
    ASSERT_EQ(static_cast<ssize_t>(chunk.size()), ::write(fd, chunk.data(), chunk.size()));
    ::kill(p.child.id(), c.sig);
    // Keep feeding until the program lets go of the FIFO.
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
    cli_run r = finish_cli(p);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_EQ("moxfs: interrupted\n", r.err);
    EXPECT_EQ(std::set<std::string>{}, volume::list(d));
  }
}

// tidy removes what a killed put left: only names of the temporary form,
// only regular files, only those unchanged for --min-age. The old times are
// set through a FUSE mount of the volume (the API cannot set times).
TEST_F(cli, tidy_removes_only_old_temporary_files) {
  const std::string d = test_dir("tidy");
  const std::string tag = ".moxfs-0123456789abcdef";
  struct entry_case {
    std::string name;
    bool old;
    bool removed;  // by tidy --min-age 1h
  };
  const entry_case entries[] = {
      {".f" + tag, true, true},
      {".young" + tag, false, false},
      {".upper.moxfs-0123456789ABCDEF", true, false},
      {"f" + tag, true, false},  // not hidden
      {tag, true, false},        // no name before the tag
      {".short.moxfs-0123456789abcde", true, false},
      {"plain", true, false},
  };
  for (const entry_case& e : entries) volume::make_file(d + "/" + e.name, 10);
  volume::make_dir(d + "/.dir" + tag);

  char mnt_pattern[] = "/tmp/moxfs-tidy-mnt-XXXXXX";
  ASSERT_TRUE(::mkdtemp(mnt_pattern));
  const std::string mnt = mnt_pattern;
  ASSERT_EQ(0, bp::system(bp::search_path("mount"), "-t", "glusterfs", "localhost:/" + test_volume(), mnt));
  int touched = 0;
  for (const entry_case& e : entries) {
    if (e.old) touched += bp::system(bp::search_path("touch"), "-d", "2 hours ago", mnt + d + "/" + e.name) == 0;
  }
  touched += bp::system(bp::search_path("touch"), "-d", "2 hours ago", mnt + d + "/.dir" + tag) == 0;
  EXPECT_EQ(0, bp::system(bp::search_path("umount"), mnt));
  ::rmdir(mnt.c_str());
  ASSERT_EQ(7, touched);

  struct run_case {
    std::vector<std::string> args;
    std::string out;
    bool removes;
  };
  const run_case runs[] = {
      {{"tidy", "--dry-run", "--min-age", "1h", d}, "would remove " + d + "/.f" + tag + "\n", false},
      {{"tidy", d}, "", false},  // the default age (a day) spares two-hour-old files
      {{"tidy", "--min-age", "90m", d}, "removed " + d + "/.f" + tag + "\n", true},
  };
  for (const run_case& c : runs) {
    cli_run r = run_cli(c.args);
    EXPECT_EQ(0, r.status) << describe(c.args, r);
    EXPECT_EQ(c.out, r.out) << describe(c.args, r);
    EXPECT_EQ("", r.err) << describe(c.args, r);
    std::set<std::string> expected = {".dir" + tag};
    for (const entry_case& e : entries) {
      if (!(c.removes && e.removed)) expected.insert(e.name);
    }
    EXPECT_EQ(expected, volume::list(d)) << describe(c.args, r);
  }
}

// get into a local entry that is not a plain file or nothing: a symbolic
// link is written through (the link stays, its target gets the data), a
// FIFO and a character device receive the data as a stream and stay what
// they were; what cannot take a file's data is refused before anything is
// read, and nothing is renamed over it. The device is made in the scratch
// directory with /dev/null's numbers, never the machine's own /dev entries.
TEST_F(cli, get_into_links_fifos_and_devices_keeps_them) {
  const std::string d = test_dir("get_special");
  const std::string local = scratch() + "/special.src";
  write_random_file(local, 200000);
  const std::string data = read_file(local);
  ASSERT_EQ(0, run_cli({"put", "-q", local, d + "/f"}).status);

  const std::string s = scratch() + "/special";
  ASSERT_EQ(0, ::mkdir(s.c_str(), 0755));
  std::ofstream(s + "/linked") << "old";
  ASSERT_EQ(0, ::symlink("linked", (s + "/link").c_str()));
  ASSERT_EQ(0, ::symlink("nowhere", (s + "/dangling").c_str()));
  ASSERT_EQ(0, ::mkfifo((s + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, ::mknod((s + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
  ASSERT_EQ(0, ::mkdir((s + "/sub").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((s + "/sub/f").c_str(), 0755));  // get f into sub/ meets a directory
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = s + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  struct special_case {
    const char* local;
    int status;
    mode_t type_after;      // what the local entry is afterwards (lstat)
    const char* err_start;  // "" for no message
  };
  const special_case cases[] = {
      {"link", 0, S_IFLNK, ""},
      {"fifo", 0, S_IFIFO, ""},
      {"null", 0, S_IFCHR, ""},
      {"dangling", 1, S_IFLNK, "moxfs: get: not writing through dangling symbolic link "},
      {"sock", 1, S_IFSOCK, "moxfs: get: not replacing "},
      {"sub/", 1, S_IFDIR, "moxfs: get: cannot overwrite directory "},
  };
  for (const special_case& c : cases) {
    SCOPED_TRACE(c.local);
    const std::string target = s + "/" + c.local;
    std::string fifo_data;
    int fifo_fd = -1;
    if (std::string(c.local) == "fifo") {
      fifo_fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK);  // a reader, so the program can open it
      ASSERT_GE(fifo_fd, 0);
    }
    const std::vector<std::string> args = {"get", "-q", d + "/f", target};
    cli_process p = spawn_cli(args);
    if (fifo_fd >= 0) {
      char buf[65536];
      for (;;) {
        const bool running = p.child.running();
        ssize_t n = ::read(fifo_fd, buf, sizeof buf);
        if (n > 0) {
          fifo_data.append(buf, static_cast<std::size_t>(n));
        } else if (!running) {
          break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      ::close(fifo_fd);
    }
    cli_run r = finish_cli(p);
    EXPECT_EQ(c.status, r.status) << describe(args, r);
    EXPECT_EQ(0u, r.err.rfind(c.err_start, 0)) << describe(args, r);
    if (!*c.err_start) {
      EXPECT_EQ("", r.err);
    }
    const std::string entry = std::string(c.local) == "sub/" ? s + "/sub/f" : target;
    struct stat st;
    ASSERT_EQ(0, ::lstat(entry.c_str(), &st));
    EXPECT_EQ(c.type_after, st.st_mode & S_IFMT);
    if (S_ISCHR(st.st_mode)) {
      EXPECT_EQ(makedev(1, 3), st.st_rdev);
    }
    if (fifo_fd >= 0) {
      EXPECT_TRUE(fifo_data == data) << fifo_data.size() << " bytes through the FIFO";
    }
  }
  EXPECT_TRUE(read_file(s + "/linked") == data);  // the link's target got the data
  char link_text[64] = {};
  ASSERT_GT(::readlink((s + "/link").c_str(), link_text, sizeof link_text - 1), 0);
  EXPECT_STREQ("linked", link_text);
  EXPECT_FALSE(local_exists(s + "/nowhere"));
  ::close(sock);
  // No temporary file is left beside any of them.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(s)) names.insert(e.path().filename().string());
  EXPECT_EQ((std::set<std::string>{"dangling", "fifo", "link", "linked", "null", "sock", "sub"}), names);
}

// ---- listing ----

TEST_F(cli, ls_lists_the_known_entries) {
  const std::string d = test_dir("listing");
  volume::make_file(d + "/beta", 1234);
  volume::make_file(d + "/alpha", 0);
  volume::make_file(d + "/.hidden", 5);
  volume::make_dir(d + "/gamma");

  cli_run r = run_cli({"ls", d});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("alpha\nbeta\ngamma\n", r.out);

  r = run_cli({"ls", "-a", d});  // as ls: . and .. too
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(".\n..\n.hidden\nalpha\nbeta\ngamma\n", r.out);

  r = run_cli({"ls", "-A", d});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(".hidden\nalpha\nbeta\ngamma\n", r.out);

  r = run_cli({"ls", "-l", d});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  const std::string date = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2})";
  std::regex form("-rw-r--r-- +1 \\S+ \\S+ +0 " + date + " alpha\n" +  //
                  "-rw-r--r-- +1 \\S+ \\S+ +1234 " + date + " beta\n" +  //
                  "drwxr-xr-x +[0-9]+ \\S+ \\S+ +[0-9]+ " + date + " gamma\n");
  EXPECT_TRUE(std::regex_match(r.out, form)) << r.out;

  r = run_cli({"ls", "-l", d + "/beta"});  // a file: the file itself
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("-rw-r--r-- +1 \\S+ \\S+ +1234 " + date + " " + d + "/beta\n")))
      << r.out;
}

// ls against coreutils' ls on a local copy of the same small tree: -a with
// . and .., -A, -d, -1, several operands, names with newlines, spaces and
// quotes quoted as ls quotes them on a terminal, and -lh sizes.
TEST_F(cli, ls_matches_coreutils) {
  const std::string d = test_dir("ls_like");
  const std::string local = scratch() + "/ls_like";
  ASSERT_EQ(0, ::mkdir(local.c_str(), 0755));
  struct file_case {
    std::string name;
    std::size_t size;
  };
  const file_case files[] = {{"alpha", 0},      {"beta", 1234},       {".hidden", 5},  {"tiny", 1023},
                             {"kk", 1024},      {"k", 1536},          {"ten", 10240},  {"ten_minus", 10239},
                             {"big", 5000000},  {"a\nb", 3},          {"with space", 1}, {"it's", 1},
                             {"tab\there", 2}};
  const std::string lst = d + "/lst";
  volume::make_dir(lst);
  volume::make_dir(lst + "/gamma");
  ASSERT_EQ(0, ::mkdir((local + "/lst").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((local + "/lst/gamma").c_str(), 0755));
  for (const file_case& f : files) {
    volume::make_file(lst + "/" + f.name, f.size);
    std::ofstream(local + "/lst/" + f.name).close();
    ASSERT_EQ(0, ::truncate((local + "/lst/" + f.name).c_str(), static_cast<off_t>(f.size)));
    ASSERT_EQ(0, ::chmod((local + "/lst/" + f.name).c_str(), 0644));
  }
  // Symbolic links: -l shows "name -> target", the target quoted as names are.
  // "to odd" points nowhere; "to_gamma" to a directory.
  const std::pair<std::string, std::string> links[] = {
      {"to_beta", "beta"}, {"to odd", "gamma/a b"}, {"to_gamma", "gamma"}};
  for (const auto& l : links) {
    ASSERT_FALSE(volume::api().symlink(volume::root(), l.second.c_str(), (lst + "/" + l.first).c_str()));
    ASSERT_EQ(0, ::symlink(l.second.c_str(), (local + "/lst/" + l.first).c_str()));
  }

  const std::vector<std::vector<std::string>> cases = {
      {"--quoting-style=shell-escape", "lst"},
      {"-a", "--quoting-style=shell-escape", "lst"},
      {"-A", "--quoting-style=literal", "lst"},
      {"-d", "lst", "lst/beta"},
      {"-1", "--quoting-style=shell-escape", "lst/gamma", "lst", "lst/beta", "lst/alpha"},
      {"-lh", "--quoting-style=shell-escape", "lst"},
      // Links named as operands: with -l or -d the links themselves; without,
      // a link to a directory lists it and a dangling one is still shown;
      // a trailing slash follows.
      {"-l", "--quoting-style=shell-escape", "lst/to_beta", "lst/to odd", "lst/to_gamma"},
      {"-d", "--quoting-style=shell-escape", "lst/to_gamma", "lst/to odd"},
      {"--quoting-style=shell-escape", "lst/to_gamma", "lst/to odd", "lst/to_beta"},
      {"-l", "lst/to_gamma/"},
  };
  // A long line reduced to mode, size and name (owners, links and times
  // differ between the two file systems).
  const std::regex long_line(R"(^(\S+) +[0-9]+ +\S+ +\S+ +(\S+) [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} (.*)$)");
  auto reduce = [&](const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("total ", 0) == 0) continue;
      std::smatch m;
      if (std::regex_match(line, m, long_line)) line = m[1].str() + " " + m[2].str() + " " + m[3].str();
      out += line + "\n";
    }
    return out;
  };
  for (const auto& c : cases) {
    std::vector<std::string> ours = {"ls"};
    std::vector<std::string> theirs = {"--time-style=long-iso"};
    for (const std::string& arg : c) {
      ours.push_back(arg.rfind("lst", 0) == 0 ? d + "/" + arg : arg);
      theirs.push_back(arg);
    }
    cli_run r = run_cli(ours);
    EXPECT_EQ(0, r.status) << describe(ours, r);
    EXPECT_EQ("", r.err);
    std::string got = r.out;
    for (std::size_t at; (at = got.find(d + "/")) != std::string::npos;) got.erase(at, d.size() + 1);

    bp::ipstream pipe;
    bp::child ls(bp::search_path("ls"), bp::args = theirs, bp::start_dir = local, bp::std_out > pipe,
                 bp::env["LC_ALL"] = "C");
    std::string expected((std::istreambuf_iterator<char>(pipe)), std::istreambuf_iterator<char>());
    ls.wait();
    ASSERT_EQ(0, ls.exit_code());
    EXPECT_EQ(reduce(expected), reduce(got)) << describe(ours, r);
  }

  // -lh used to print the help text and succeed.
  cli_run r = run_cli({"ls", "-lh", lst + "/big"});
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(std::regex_search(r.out, std::regex(" 4\\.8M .*/big\n$"))) << r.out;
}

// ---- the namespace commands ----

TEST_F(cli, namespace_commands_change_the_volume) {
  const std::string d = test_dir("names");
  struct step {
    std::vector<std::string> args;
  };
  const step steps[] = {
      {{"mkdir", "-p", d + "/a/b/c"}},
      {{"mkdir", "-p", d + "/a/b"}},  // exists: fine with -p
      {{"truncate", d + "/a/f", "5000"}},
      {{"truncate", d + "/a/f", "10"}},
      {{"mv", d + "/a/f", d + "/a/b"}},  // into the directory
      {{"ln", d + "/a/b/f", d + "/a/g"}},
      {{"rmdir", d + "/a/b/c"}},
      {{"rm", d + "/a/g"}},
  };
  for (const step& s : steps) {
    cli_run r = run_cli(s.args);
    ASSERT_EQ(0, r.status) << describe(s.args, r);
    EXPECT_EQ("", r.err);
  }
  struct stat st;
  ASSERT_TRUE(volume::stat(d + "/a/b/f", st));
  EXPECT_EQ(10, st.st_size);
  EXPECT_EQ(1u, st.st_nlink);  // the link came and went
  EXPECT_EQ(std::set<std::string>{"b"}, volume::list(d + "/a"));
  EXPECT_EQ(std::set<std::string>{"f"}, volume::list(d + "/a/b"));

  cli_run r = run_cli({"stat", d + "/a/b/f"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("  File: " + d + "/a/b/f\n"));
  EXPECT_NE(std::string::npos, r.out.find("  Type: regular file\n"));
  EXPECT_NE(std::string::npos, r.out.find("  Size: 10 (10 B)"));

  r = run_cli({"cat", "--offset", "3", "--length", "4", d + "/a/b/f"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string(4, '\0'), r.out);  // truncate extends with zeros
}

// truncate's SIZE as coreutils reads it: absolute or relative to the
// current size, with coreutils' suffixes. Each case starts from a 100-byte
// file; coreutils' truncate on a local file of the same size gives the
// expected size, so the two are compared too.
TEST_F(cli, truncate_sizes_as_coreutils) {
  const std::string d = test_dir("truncate");
  struct size_case {
    const char* size;
    int status;
    off_t expected;
  };
  const size_case cases[] = {
      {"+5", 0, 105},   {"-5", 0, 95},     {"-500", 0, 0},   {"<50", 0, 50},   {"<500", 0, 100},
      {">500", 0, 500}, {">50", 0, 100},   {"/30", 0, 90},   {"%30", 0, 120},  {"%25", 0, 100},
      {"7", 0, 7},      {"1K", 0, 1024},   {"1KB", 0, 1000}, {"1KiB", 0, 1024}, {"+1k", 0, 1124},
      {"0", 0, 0},      {"+9223372036854775807", 1, 100},
  };
  const std::string local = scratch() + "/truncate.local";
  int n = 0;
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string f = d + "/f" + std::to_string(n++);
    volume::make_file(f, 100);
    const std::vector<std::string> args = {"truncate", f, c.size};
    cli_run r = run_cli(args);
    EXPECT_EQ(c.status, r.status) << describe(args, r);
    struct stat st;
    ASSERT_TRUE(volume::stat(f, st));
    EXPECT_EQ(c.expected, st.st_size) << describe(args, r);

    std::ofstream(local, std::ios::trunc) << std::string(100, 'x');
    const int coreutils = bp::system(bp::search_path("truncate"), "-s", c.size, local, bp::std_err > bp::null);
    EXPECT_EQ(c.status, coreutils);
    ASSERT_EQ(0, ::stat(local.c_str(), &st));
    EXPECT_EQ(c.expected, st.st_size) << "coreutils";
  }
}

TEST_F(cli, cat_writes_the_requested_part) {
  const std::string d = test_dir("cat");
  const std::string local = scratch() + "/cat.src";
  write_random_file(local, (3u << 20) + 11);
  const std::string data = read_file(local);
  ASSERT_EQ(0, run_cli({"put", "-q", local, d + "/f"}).status);

  struct part {
    std::vector<std::string> options;
    std::size_t offset, length;
  };
  const part parts[] = {
      {{}, 0, data.size()},
      {{"--offset", "1M", "--length", "100"}, 1u << 20, 100},
      {{"--offset", "3145730"}, 3145730, data.size() - 3145730},  // up to the end
      {{"--offset", "10M"}, data.size(), 0},                     // beyond the end: nothing
      {{"--block-size", "4K", "--queue-depth", "2", "--offset", "5", "--length", "50000"}, 5, 50000},
  };
  for (const part& p : parts) {
    std::vector<std::string> args = {"cat"};
    args.insert(args.end(), p.options.begin(), p.options.end());
    args.push_back(d + "/f");
    cli_run r = run_cli(args);
    ASSERT_EQ(0, r.status) << describe(args, r);
    EXPECT_TRUE(r.out == data.substr(p.offset, p.length)) << describe(args, r).substr(0, 200);
  }
}

// Standard output closed (`moxfs cat F >&-`): nothing may take its number,
// so no file's bytes land in the log; the write fails and is reported. A
// reader that goes away (`| head -c 100`) ends the program quietly by
// SIGPIPE, as cat does.
TEST_F(cli, output_to_a_closed_or_departed_reader) {
  const std::string d = test_dir("closed_out");
  const std::string marker = "MARKER-closed-stdout-";
  std::string text;
  while (text.size() < (4u << 20)) text += marker + std::to_string(text.size()) + "\n";
  const std::string local = scratch() + "/closed_out.src";
  std::ofstream(local, std::ios::binary) << text;
  ASSERT_EQ(0, run_cli({"put", "-q", local, d + "/f"}).status);

  struct closed_case {
    std::vector<std::string> args;
  };
  const closed_case cases[] = {{{"cat", d + "/f"}}, {{"ls", d}}, {{"stat", d + "/f"}}};
  for (const closed_case& c : cases) {
    std::vector<std::string> full = {"--registry", moxfs_test::use_scratch_registry(0).ini_path(), "--volume",
                                     test_volume()};
    full.insert(full.end(), c.args.begin(), c.args.end());
    const std::string err_path = scratch() + "/closed_out.err";
    bp::child child(bp::exe = MOXFS_CLI_PATH, bp::args = full, bp::std_out.close(), bp::std_err > err_path,
                    bp::std_in < bp::null);
    child.wait();
    EXPECT_EQ(1, child.exit_code()) << describe(c.args, cli_run{});
    cli_run r;
    r.err = read_file(err_path);
    take_log_record(r);
    EXPECT_EQ("moxfs: write standard output: Bad file descriptor\n", r.err) << describe(c.args, r);
    EXPECT_TRUE(local_exists(r.log_record)) << describe(c.args, r);
  }
  for (const auto& e : std::filesystem::directory_iterator(scratch())) {
    if (e.path().extension() == ".log") {
      EXPECT_EQ(std::string::npos, read_file(e.path().string()).find(marker)) << e.path();
    }
  }

  const std::string err_path = scratch() + "/pipe.err";
  const std::string cmd = std::string("'") + MOXFS_CLI_PATH + "' --registry '" +
                          moxfs_test::use_scratch_registry(0).ini_path() + "' --volume '" + test_volume() + "' cat " + d + "/f 2>'" + err_path +
                          "' | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}";
  EXPECT_EQ(141, bp::system(bp::search_path("bash"), "-c", cmd));
  EXPECT_EQ("", read_file(err_path));
}

// ---- extended attributes ----

TEST_F(cli, xattr_round_trip) {
  const std::string d = test_dir("xattr");
  const std::string f = d + "/f";
  volume::make_file(f, 10);

  struct step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const step steps[] = {
      {{"xattr", "set", f, "user.color", "deep blue"}, 0, "", ""},
      {{"xattr", "get", f, "user.color"}, 0, "\"deep blue\"\n", ""},
      {{"xattr", "set", "--hex", f, "user.raw", "0x00ff10"}, 0, "", ""},
      {{"xattr", "get", f, "user.raw"}, 0, "0sAP8Q\n", ""},  // not printable: base64, as getfattr
      {{"xattr", "get", "--hex", f, "user.color"}, 0, "0x6465657020626c7565\n", ""},
      // GlusterFS's own form: text with a trailing NUL, shown as text.
      {{"xattr", "set", "-x", f, "user.nul", "0x61626300"}, 0, "", ""},
      {{"xattr", "get", f, "user.nul"}, 0, "\"abc\"\n", ""},
      {{"xattr", "set", "-x", f, "user.mixed", "0x225c0a4100"}, 0, "", ""},
      {{"xattr", "get", "-e", "text", f, "user.mixed"}, 0, "\"\\\"\\\\\\012A\"\n", ""},
      {{"xattr", "get", "-e", "base64", f, "user.color"}, 0, "0sZGVlcCBibHVl\n", ""},
      {{"xattr", "get", "-e", "hex", f, "user.nul"}, 0, "0x61626300\n", ""},
      {{"xattr", "rm", f, "user.nul"}, 0, "", ""},
      {{"xattr", "rm", f, "user.mixed"}, 0, "", ""},
      {{"xattr", "rm", f, "user.raw"}, 0, "", ""},
      {{"xattr", "get", f, "user.raw"}, 1, "", "moxfs: getxattr " + f + " user.raw: No data available\n"},
      {{"xattr", "rm", f, "user.raw"}, 1, "", "moxfs: removexattr " + f + " user.raw: No data available\n"},
  };
  for (const step& s : steps) {
    cli_run r = run_cli(s.args);
    EXPECT_EQ(s.status, r.status) << describe(s.args, r);
    EXPECT_EQ(s.out, r.out) << describe(s.args, r);
    EXPECT_EQ(s.err, r.err) << describe(s.args, r);
  }
  cli_run r = run_cli({"xattr", "list", f});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, ("\n" + r.out).find("\nuser.color\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("user.raw")) << r.out;
}

// ---- collect-file distribution ----

TEST_F(cli, split_shares_a_collection_by_weight) {
  // The configuration puts every working directory below this test's own.
  const std::string base = std::string(dir).substr(1) + "/split";  // relative to the volume's root, as configured
  const std::string config = scratch() + "/cluster.json";
  std::ofstream(config) << R"({
    "transientdirname": ")" << base << R"(",
    "zuverovolname": "v", "backupvolname": "b",
    "nodes": [
      {"weight": 70, "ip": "127.0.0.1", "hostname": "h1", "serialno": "s1", "uuid": "heavy"},
      {"weight": 30, "ip": "127.0.0.2", "hostname": "h2", "serialno": "s2", "uuid": "light"}
    ]})";
  const std::string scanner = "/" + base + "/working/scanner/coll";
  // The cluster keeps the working directories; split makes only the
  // collection's own output directory.
  for (const std::string& d : {"/" + base, "/" + base + "/working", "/" + base + "/working/scanner", scanner,
                               "/" + base + "/working/container"}) {
    volume::make_dir(d);
  }
  std::set<std::string> all;
  for (int i = 0; i < 10; ++i) {
    volume::make_file(scanner + "/f" + std::to_string(i), 0);
    all.insert(base + "/working/scanner/coll/f" + std::to_string(i));
  }

  cli_run r = run_cli({"split", "coll", "--config", config});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  const std::string out_dir = "/" + base + "/working/container/coll";
  EXPECT_EQ("10 collect files of coll shared among 2 nodes\n"
            "  light: 3 files -> " + out_dir + "/light_coll\n"
            "  heavy: 7 files -> " + out_dir + "/heavy_coll\n",
            r.out);

  // The line files name every collect file once, 3 for the light node and
  // 7 for the heavy one.
  std::set<std::string> seen;
  for (const auto& node : {std::make_pair("light", 3), std::make_pair("heavy", 7)}) {
    cli_run c = run_cli({"cat", out_dir + "/" + node.first + "_coll"});
    ASSERT_EQ(0, c.status) << c.err;
    std::istringstream lines(c.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      EXPECT_TRUE(all.count(line)) << line;
      EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
      ++count;
    }
    EXPECT_EQ(node.second, count) << node.first;
  }
  EXPECT_EQ(all, seen);

  r = run_cli({"split", "nothere", "--config", config});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.err.rfind("moxfs: split nothere: No such file or directory", 0)) << r.err;

  const std::string broken = scratch() + "/broken.json";
  std::ofstream(broken) << "{ not json";
  r = run_cli({"split", "coll", "--config", broken});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.err.rfind("moxfs: configuration " + broken + ": ", 0)) << r.err;
}

// ---- failures ----

TEST_F(cli, failures_print_one_line_and_exit_with_1) {
  const std::string d = test_dir("failures");
  volume::make_dir(d + "/full");
  volume::make_file(d + "/full/f", 3);
  const std::string local = scratch() + "/failures.src";
  write_random_file(local, 100);
  const std::string m = d + "/missing";
  const std::string enoent = ": No such file or directory\n";

  struct failure_case {
    std::vector<std::string> args;
    std::string err;
  };
  const failure_case cases[] = {
      {{"cat", m}, "moxfs: open " + m + enoent},
      {{"stat", m}, "moxfs: stat " + m + enoent},
      {{"ls", m}, "moxfs: stat " + m + enoent},
      {{"rm", m}, "moxfs: unlink " + m + enoent},
      {{"get", m, scratch() + "/never"}, "moxfs: get: cannot stat volume '" + m + "'" + enoent},
      {{"put", "/nonexistent/local", d + "/x"}, "moxfs: open /nonexistent/local" + enoent},
      {{"put", local, m + "/x"}, "moxfs: creat " + m + "/x" + enoent},
      {{"truncate", "--no-create", m, "1"}, "moxfs: open " + m + enoent},
      {{"mv", m, d + "/y"}, "moxfs: rename " + m + " to " + d + "/y" + enoent},
      {{"rmdir", d + "/full"}, "moxfs: rmdir " + d + "/full: Directory not empty\n"},
      {{"mkdir", d + "/full"}, "moxfs: mkdir " + d + "/full: File exists\n"},
      {{"cat", d + "/full"}, "moxfs: read " + d + "/full: Is a directory\n"},
  };
  for (const failure_case& c : cases) {
    cli_run r = run_cli(c.args);
    EXPECT_EQ(1, r.status) << describe(c.args, r);
    EXPECT_EQ(c.err, r.err) << describe(c.args, r);
    EXPECT_EQ("", r.out) << describe(c.args, r);
  }
  EXPECT_FALSE(local_exists(scratch() + "/never"));
  EXPECT_EQ((std::set<std::string>{"full"}), volume::list(d));  // no temporary file from the failed put
}

TEST_F(cli, unreachable_volume_fails_after_the_connection_attempts) {
  const std::string name = "nosuchvolume" + std::to_string(::getpid());
  cli_run r = run_cli({"--volume", name, "ls", "/"});
  std::printf("unreachable volume reported after %.1f s\n", r.seconds);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("moxfs: volume " + name + ": cannot connect: the local glusterd does not know volume '" + name + "'\n",
            r.err);
}

// A message that sends the user to a log names a file that is still there
// when the program has ended (the run's record), never one in the run's
// private directory, which is gone by then.
TEST_F(cli, a_connection_failure_names_a_log_that_remains) {
  const std::string volfile = scratch() + "/garbage.vol";
  std::ofstream(volfile) << "volume nothing\n  type no/such/translator\nend-volume\n";
  cli_run r = run_cli({"--volfile", volfile, "stat", "/"});
  EXPECT_EQ(1, r.status) << r.err;
  std::smatch named;
  ASSERT_TRUE(std::regex_search(r.err, named, std::regex("details in ([^)]+)\\)"))) << r.err;
  EXPECT_EQ(r.log_record, named[1].str()) << r.err;
  EXPECT_TRUE(local_exists(named[1].str())) << named[1].str();
}

// --server: the reason the library gives, one line; a good server works.
TEST_F(cli, volume_file_servers_and_why_they_do_not_answer) {
  struct server_case {
    std::vector<std::string> args;
    int status;
    std::string err;  // what standard error begins with
  };
  const std::string vol = "moxfs: volume moxfstest: cannot connect: ";
  const std::vector<server_case> cases = {
      {{"--server", "no-such-host.invalid"}, 1,
       vol + "volume-file server 'no-such-host.invalid': the host name does not resolve"},
      {{"--server", "127.0.0.1:0"}, 2, vol + "volume-file server '127.0.0.1:0': port 0 is out of range (1-65535)"},
      {{"--server", ":24007"}, 2, vol + "volume-file server ':24007': the host is empty"},
      // Every value is read before anything connects: a bad one behind a
      // good one too.
      {{"--server", "127.0.0.1", "--server", "fd00::2"}, 2,
       vol + "volume-file server 'fd00::2': an IPv6 address goes in brackets"},
      {{"--server", "[fd00::2", "--server", "127.0.0.1"}, 2,
       vol + "volume-file server '[fd00::2': missing ']' after the IPv6 address"},
      {{"--server", "127.0.0.1:7", "--server", "127.0.0.1:9"}, 1,
       vol + "no volume-file server answers (127.0.0.1:7: Connection refused; 127.0.0.1:9: Connection refused)"},
      {{"--server", "127.0.0.1", "--volfile", "/etc/hostname"}, 2, "moxfs: --volfile excludes --server"},
      {{"--server", "127.0.0.1"}, 0, ""},
  };
  for (const server_case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"stat", "/"});
    cli_run r = run_cli(args);
    EXPECT_EQ(c.status, r.status) << describe(args, r);
    EXPECT_EQ(0u, r.err.rfind(c.err, 0)) << describe(args, r);
    if (c.status == 1) {
      EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
    }
  }
}

TEST_F(cli, bad_arguments_are_usage_errors) {
  const std::vector<std::vector<std::string>> cases = {
      {"frobnicate"},
      {"put", "only-one"},
      {"put", "--queue-depth", "0", "a", "b"},
      {"get", "--block-size", "1x", "a", "b"},
      {"get", "--block-size", "1K", "a", "b"},  // below 4 KiB
      {"truncate", "/x", "lots"},
      {"truncate", "/x", "99999999999999999999999"},
      {"truncate", "/x", "/0"},
      {"truncate", "/x", "+"},
      {"truncate", "/x", "5X"},
      {"truncate", "/x", "5KiBB"},
      {"tidy", "--min-age", "59m", "/x"},
      {"tidy", "--min-age", "1w", "/x"},
      {"tidy"},
      {"xattr", "set", "-x", "/x", "user.a", "0xabc"},
      {"xattr", "set", "-x", "/x", "user.a", "zz"},
      {"xattr", "get", "-e", "octal", "/x", "user.a"},
      {"cat", "--offset", "-5", "/x"},
      {"cat", "--offset", "99999999999999999999999", "/x"},
      {"cat", "--length", "99999999999999999999999", "/x"},
      {"--volume", "", "ls"},
      {"mkdir", "--mode", "99", "/x"},
      {"xattr"},
      {"xattr", "get", "/x"},
      {"--volfile", "/nonexistent/volfile", "ls"},
      {"--registry", "/nonexistent/registry.ini", "ls"},
      {"ls", "--no-such-option"},
  };
  for (const auto& args : cases) {
    cli_run r = run_cli(args, false);
    EXPECT_EQ(2, r.status) << describe(args, r);
    EXPECT_EQ("", r.out) << describe(args, r);
    EXPECT_EQ(0u, r.err.rfind("moxfs: ", 0)) << describe(args, r);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\nTry 'moxfs ([a-z]+ )*--help' for [a-z ]+\\.\n$")))
        << describe(args, r);
    EXPECT_EQ(2, std::count(r.err.begin(), r.err.end(), '\n')) << describe(args, r);
  }

  // No volume named (no --volume, MOXFS_VOLUME unset or empty): a usage
  // error that says how to name one, before anything is connected or
  // touched, whatever the command.
  const std::vector<std::vector<std::string>> unnamed = {{"ls", "/"}, {"rm", "-rf", "/x"}, {"put", "/etc/hostname", "/x"}};
  for (const auto& args : unnamed) {
    moxfs_test::cli_process p = moxfs_test::spawn_cli(MOXFS_CLI_PATH, args, {{"MOXFS_VOLUME", ""}});
    cli_run r = moxfs_test::finish_cli(p);
    EXPECT_EQ(2, r.status) << describe(args, r);
    EXPECT_EQ("moxfs: no volume named: give --volume NAME or set MOXFS_VOLUME=NAME\nTry 'moxfs --help' for more "
              "information.\n",
              r.err)
        << describe(args, r);
  }
  {
    // The variable names it as well as the option would.
    moxfs_test::cli_process p = moxfs_test::spawn_cli(MOXFS_CLI_PATH, {"ls", "/"}, {{"MOXFS_VOLUME", test_volume()}});
    cli_run r = moxfs_test::finish_cli(p);
    EXPECT_EQ(0, r.status) << describe({"ls", "/"}, r);
  }

  // The messages: an unknown command is called that, a file name that
  // looks like an option gets the '--' hint, and the help named is the
  // command's own.
  struct message_case {
    std::vector<std::string> args;
    std::string err;
  };
  const message_case messages[] = {
      {{"frobnicate"}, "moxfs: unknown command 'frobnicate'\nTry 'moxfs --help' for the list of commands.\n"},
      {{"--volume", "v", "frobnicate", "x"},
       "moxfs: unknown command 'frobnicate'\nTry 'moxfs --help' for the list of commands.\n"},
      {{"put", "-dash.txt", "/x"},
       "moxfs: REMOTE is required\nmoxfs: to name a file that begins with '-', put '--' before it: moxfs put -- "
       "-dash.txt ...\nTry 'moxfs put --help' for more information.\n"},
      {{"xattr", "get", "/x"}, "moxfs: NAME is required\nTry 'moxfs xattr get --help' for more information.\n"},
      {{"ls", "--no-such-option"},
       "moxfs: The following argument was not expected: --no-such-option\nTry 'moxfs ls --help' for more "
       "information.\n"},
  };
  for (const message_case& c : messages) {
    cli_run r = run_cli(c.args, false);
    EXPECT_EQ(2, r.status) << describe(c.args, r);
    EXPECT_EQ(c.err, r.err) << describe(c.args, r);
  }

  cli_run r = run_cli({}, false);  // nothing at all: the usage, as an error
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("Usage: moxfs"));

  r = run_cli({"--help"}, false);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.err);
  for (const char* word : {"Usage: moxfs", "--volume", "--profile", "put", "get", "xattr", "split", "Exit status"}) {
    EXPECT_NE(std::string::npos, r.out.find(word)) << word;
  }

  r = run_cli({"put", "--help"}, false);
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("--queue-depth"));

  r = run_cli({"--version"}, false);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("moxfs [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
}

// ---- profile report ----

TEST_F(cli, profile_report_follows_the_output) {
  const std::string d = test_dir("profile");
  const std::string local = scratch() + "/profile.src";
  write_random_file(local, 3u << 20);
  ASSERT_EQ(0, run_cli({"put", "-q", local, d + "/f"}).status);

  cli_run r = run_cli({"--profile", "get", "-q", "--block-size", "1M", d + "/f", scratch() + "/profile.back"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  const std::string avg = R"( samples: [0-9]+ elapsed time: [0-9]+ microsec average time: [0-9]+\.[0-9]{3} microsec\n)";
  const std::string lat =
      R"( latency p50: [0-9]+\.[0-9]{3} p90: [0-9]+\.[0-9]{3} p99: [0-9]+\.[0-9]{3} max: [0-9]+\.[0-9]{3} microsec\n)";
  // The command's open, fstat, reads and close, in the report's order, and
  // the lstat that resolves the source before anything is copied (the
  // connection is checked with the readiness query, which sends nothing).
  std::regex form("profile report \\(volume " + test_volume() + "\\):\n" +  //
                  "  open samples: 1 elapsed time: [0-9]+ microsec average time: [0-9.]+ microsec\n" +
                  "  close" + avg +  //
                  "  pread samples: 4 elapsed time: [0-9]+ microsec average time: [0-9.]+ microsec\n" +
                  "  fstat" + avg +  //
                  "  pread total bytes: 3145728 elapsed time: [0-9]+ throughput: [0-9]+\\.[0-9]{3} MB/Sec\n" +
                  "  lstat" + avg +  //
                  "  open" + lat + "  close" + lat + "  pread" + lat + "  fstat" + lat + "  lstat" + lat);
  EXPECT_TRUE(std::regex_match(r.out, form)) << r.out;
}

TEST_F(cli, profile_json_is_one_document_after_the_output) {
  const std::string d = test_dir("profile-json");
  const std::string local = scratch() + "/profile-json.src";
  write_random_file(local, 2u << 20);
  ASSERT_EQ(0, run_cli({"put", "-q", local, d + "/f"}).status);

  cli_run r = run_cli({"--profile=json", "get", "-q", "--block-size", "1M", d + "/f", scratch() + "/profile-json.back"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  // One line, one document.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc.at("schema_version"), 1);
  const nlohmann::json& ops = doc.at("nodes").at(0).at("operations");
  EXPECT_EQ(ops.at("pread").at("samples"), 3) << r.out;  // two blocks and the end of the file
  EXPECT_EQ(ops.at("pread").at("bytes"), 2u << 20);
  EXPECT_GT(ops.at("pread").at("latency_us").at("max").get<double>(), 0.0);
  // A value only with the = form: a bad one is refused, a bare --profile is the text report.
  cli_run bad = run_cli({"--profile=xml", "stat", d + "/f"});
  EXPECT_NE(0, bad.status);
  EXPECT_NE(std::string::npos, bad.err.find("--profile")) << bad.err;
}

}  // namespace
