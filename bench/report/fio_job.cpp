/*
 * Runs fio as a child process that keeps its files beside one path stem, and turns its JSON report
 * into a `figures`. start() launches the child, wait_measured() polls for the marker file so that
 * the caller may go on while fio is still tearing down, and finish() reaps the child and parses
 * the report. The calls belong in that order, and `started` guards the later two: without a
 * running job wait_measured() answers true at once and finish() answers false. A failed start() or
 * finish() leaves its reason in `why`.
 */
#include "fio_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/process/args.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/start_dir.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace moxfs_report {

namespace bp = boost::process;
namespace pt = boost::property_tree;

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Child polling: Boost.Process's timed waits are unreliable in 1.74, and a
// 20 ms step is far below the length of any case.
constexpr std::chrono::milliseconds poll_step(20);

}  // namespace

fio_job::fio_job(std::string fio, std::vector<std::string> args, std::string work_path)
    : fio(std::move(fio)), args(std::move(args)), work_path(std::move(work_path)) {}

fio_job::~fio_job() {
  // A job abandoned on an error path: end our own child rather than leave it.
  if (started && child.valid()) {
    // The error_code forms keep the destructor from throwing. A child that has already ended is
    // still waited for, so that no zombie stays behind.
    std::error_code ec;
    if (child.running(ec)) child.terminate(ec);
    if (child.joinable()) child.wait(ec);
  }
}

bool fio_job::plain_path(const std::string& path) {
  if (path.empty()) return false;
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Files of an earlier run on the same stem go first: an old ".done" would end wait_measured() at
// once, and an old ".json" could be read as this run's report.
bool fio_job::start() {
  if (!plain_path(work_path)) {
    why = "work path '" + work_path + "' has characters the postrun command would need quoted";
    return false;
  }
  ::unlink((work_path + ".done").c_str());
  ::unlink((work_path + ".json").c_str());
  std::vector<std::string> argv = args;
  argv.push_back("--output-format=json");
  argv.push_back("--output=" + work_path + ".json");
  argv.push_back("--exec_postrun=touch " + work_path + ".done");
  try {
    // fio leaves its postrun command's output in its working directory.
    std::string dir = work_path.substr(0, work_path.find_last_of('/') + 1);
    child = bp::child(bp::exe = fio, bp::args = argv, bp::start_dir = dir.empty() ? std::string(".") : dir,
                      bp::std_in < bp::null, bp::std_out > work_path + ".log", bp::std_err > work_path + ".log");
  } catch (const std::exception& e) {
    why = std::string("cannot start fio: ") + e.what();
    return false;
  }
  started = true;
  return true;
}

bool fio_job::wait_measured(double timeout_s) {
  if (!started) return true;
  clk::time_point end = deadline(timeout_s);
  const std::string marker = work_path + ".done";
  while (clk::now() < end) {
    std::error_code ec;
    // A fio that fails early never makes the marker, so the end of the process ends the wait too;
    // finish() then finds out why.
    if (exists(marker) || !child.running(ec)) return true;
    std::this_thread::sleep_for(poll_step);
  }
  return false;
}

bool fio_job::finish(double timeout_s, const std::string& rw, figures& out) {
  if (!started) return false;
  clk::time_point end = deadline(timeout_s);
  std::error_code ec;
  while (child.running(ec) && clk::now() < end) std::this_thread::sleep_for(poll_step);
  if (child.running(ec)) {
    child.terminate(ec);
    child.wait(ec);
    why = "fio overran its time and was ended (see " + work_path + ".log)";
    return false;
  }
  child.wait(ec);
  int code = child.exit_code();
  if (code != 0) {
    why = "fio exited with " + std::to_string(code) + " (see " + work_path + ".log)";
    return false;
  }
  try {
    // fio may put notes before the JSON document in its output file.
    std::ifstream in(work_path + ".json");
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    size_t brace = doc.find('{');
    if (brace == std::string::npos) throw std::runtime_error("no JSON document");
    std::istringstream json(doc.substr(brace));
    pt::ptree root;
    pt::read_json(json, root);
    // The options name one job, so the first is the one wanted. property_tree keeps array elements
    // as pairs with an empty key, hence `second`.
    const pt::ptree& job = root.get_child("jobs").front().second;
    if (job.get<int>("error", 0) != 0) {
      why = "fio reported error " + job.get<std::string>("error") + " (see " + work_path + ".log)";
      return false;
    }
    const pt::ptree& side = job.get_child(rw);
    // Percentile keys contain dots: walk with another separator.
    typedef pt::ptree::path_type path;
    out.ops = side.get<double>("total_ios");
    // fio reports run time in milliseconds and latencies in nanoseconds: a runtime of 2000 becomes
    // 2 s, a mean of 85000 becomes 85 us.
    out.seconds = side.get<double>("runtime") / 1000.0;
    out.bytes = side.get<double>("io_bytes");
    out.mean_us = side.get<double>(path("lat_ns/mean", '/')) / 1000.0;
    // A missing percentile reads as 0, while the fields above have no default: without one of them
    // get() throws and the report counts as unreadable.
    out.p99_us = side.get<double>(path("clat_ns/percentile/99.000000", '/'), 0.0) / 1000.0;
    out.failures = 0;
    if (out.ops <= 0 || out.seconds <= 0) {
      why = "fio did no I/O (see " + work_path + ".log)";
      return false;
    }
  } catch (const std::exception& e) {
    why = "unreadable fio report " + work_path + ".json: " + e.what();
    return false;
  }
  return true;
}

}  // namespace moxfs_report
