// The profile report after a known workload on the real test volume, read
// back from the log file. The binary has a tree of its own, so the counters
// hold exactly this workload.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api_test_access.h"
#include "moxfs_api.h"
#include "test_env.h"

namespace {

using moxfs::moxfs_api;
using moxfs::success;
using access = moxfs::moxfs_api_test_access;
typedef moxfs_api::aio_ptr aio_ptr;
typedef moxfs_api::file_ptr file_ptr;

struct caller_result {
  caller_result() : event(true), result(boost::make_shared<moxfs::moxfs_aio_result>(&event)) {}
  MoxEvent event;
  aio_ptr result;
};

std::string fmt3(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

TEST(ProfileReport, KnownWorkloadGivesExactlyTheLinesOfTheOperationsThatRan) {
  moxfs_test::use_scratch_registry(0);
  moxfs_api api;
  moxfs::iopx_tree_cfg cfg;
  cfg.tree_type = "glusterfs";
  cfg.volume_name = "moxfstest";
  moxfs_api::iopx_ptr root = api.init(cfg);
  ASSERT_TRUE(root);
  // A directory nobody else uses, so that mkdir runs exactly once.
  const std::string d = "/api_profile_test-" + std::to_string(::getpid());
  std::map<std::string, unsigned long> explicit_calls;

  {
    ASSERT_EQ(api.mkdir(root, d.c_str(), 0755), success) << "volume moxfstest not reachable?";
    std::vector<file_ptr> files;
    for (int i = 0; i < 3; ++i) {
      std::string p = d + "/f" + std::to_string(i);
      if (i == 2) {
        caller_result c;
        ASSERT_FALSE(api.creat(root, p.c_str(), O_RDWR, 0644, c.result));
        c.result->wait();
        files.push_back(c.result->get_pfile());
      } else {
        files.push_back(api.creat(root, p.c_str(), O_RDWR, 0644));
      }
      ASSERT_TRUE(files.back());
    }
    moxfs_api::buff_ptr buf = api.alloc_io_buffer(1000);
    std::memset(buf->get_base(), 'p', 1000);
    for (int i = 0; i < 4; ++i) {
      if (i % 2) {
        caller_result c;
        ASSERT_EQ(api.write(files[0], buf, 1000, i * 1000, 0, c.result), 0);
        c.result->wait();
        ASSERT_EQ(c.result->get_ret(), 1000);
      } else {
        ASSERT_EQ(api.write(files[0], buf, 1000, i * 1000, 0), 1000);
      }
    }
    ASSERT_EQ(api.read(files[0], buf, 1000, 0, 0), 1000);
    caller_result rc;
    ASSERT_EQ(api.read(files[0], buf, 1000, 3000, 0, rc.result), 0);
    rc.result->wait();
    ASSERT_EQ(rc.result->get_ret(), 1000);
    struct stat st;
    ASSERT_EQ(api.fstat(files[0], &st), success);
    for (file_ptr& f : files) ASSERT_EQ(api.close(f), success);
    files.clear();

    file_ptr dir = api.opendir(root, d.c_str());
    ASSERT_TRUE(dir);
    int readdirs = 1;  // the last one answers the end of the directory
    while (api.readdir(dir)) ++readdirs;
    ASSERT_EQ(readdirs, 6);  // ".", "..", three files, end
    ASSERT_EQ(api.closedir(dir), success);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(api.unlink(root, (d + "/f" + std::to_string(i)).c_str()), success);
    ASSERT_EQ(api.rmdir(root, d.c_str()), success);
  }
  // Every file object is gone. Each was closed (or held no handle) before
  // its destruction, which therefore counts nothing: the close line holds
  // the three close requests alone.
  ASSERT_EQ(access::files_out(api), 0u);
  ASSERT_GT(access::files_made(api), 3u);
  const unsigned long closes = 3;

  size_t from = moxfs_test::scratch_registry::log_text().size();
  root->profile();
  std::string text = moxfs_test::scratch_registry::log_text().substr(from);

  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    for (const char* fn : {"perf_iopx::log_avg_time id=0 ", "perf_iopx::log_throughput id=0 "}) {
      size_t at = line.find(fn);
      if (at != std::string::npos) lines.push_back(line.substr(at + std::strlen(fn)));
    }
  }

  // (label, samples) of the average lines in report order, then the two
  // throughput lines with their bytes.
  const std::vector<std::pair<std::string, unsigned long>> averages = {
      {"open", 3}, {"close", closes}, {"pread", 2}, {"pwrite", 4}, {"fstat", 1}, {"mkdir", 1},
      {"opendir", 1}, {"readdir", 6}, {"closedir", 1}, {"unlink", 3}, {"rmdir", 1},
  };
  ASSERT_EQ(lines.size(), averages.size() + 2) << text;
  std::regex avg_re(R"(^(\w+) samples: (\d+) elapsed time: (\d+) microsec average time: (\d+\.\d{3}) microsec$)");
  std::map<std::string, unsigned long> elapsed;
  for (size_t i = 0; i < averages.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, avg_re)) << lines[i];
    EXPECT_EQ(m[1].str(), averages[i].first);
    EXPECT_EQ(std::stoul(m[2].str()), averages[i].second) << lines[i];
    unsigned long e = std::stoul(m[3].str());
    elapsed[m[1].str()] = e;
    EXPECT_EQ(m[4].str(), fmt3(static_cast<double>(e) / static_cast<double>(averages[i].second))) << lines[i];
  }
  std::regex thr_re(R"(^(\w+) total bytes: (\d+) elapsed time: (\d+) throughput: (\d+\.\d{3}) MB/Sec$)");
  const std::pair<std::string, unsigned long> throughputs[] = {{"pread", 2000}, {"pwrite", 4000}};
  for (size_t i = 0; i < 2; ++i) {
    const std::string& l = lines[averages.size() + i];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, thr_re)) << l;
    EXPECT_EQ(m[1].str(), throughputs[i].first);
    EXPECT_EQ(std::stoul(m[2].str()), throughputs[i].second);
    unsigned long e = std::stoul(m[3].str());
    EXPECT_EQ(e, elapsed[throughputs[i].first]);  // the same counter as its average line
    EXPECT_EQ(m[4].str(), fmt3(static_cast<double>(throughputs[i].second) * 0.95367 / static_cast<double>(e)));
  }

  root->reset_links();
  root.reset();
}

}  // namespace
