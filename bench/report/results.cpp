/*
 * Writes the figures of a run as tab-separated lines and reads them back into vectors. The first
 * field decides the kind of a line, and the rest are taken by position, so each writer format and
 * its branch in read() must change together.
 */
#include "results.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/lexical_cast.hpp>
#include <fstream>

namespace moxfs_report {

namespace {

// Tabs and line ends would break the line format: messages carry spaces.
std::string flat(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

// Throws bad_lexical_cast unless the whole text is a number; read() catches it.
double num(const std::string& s) { return boost::lexical_cast<double>(s); }

}  // namespace

// The first of several equal keys wins, so a value appended later does not replace an earlier one.
std::string results::param(const std::string& key, const std::string& fallback) const {
  for (const auto& p : params)
    if (p.first == key) return p.second;
  return fallback;
}

// Adds to what the vectors already hold; nothing is cleared first.
bool results::read(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    // Adjacent tabs give an empty field, so the later positions hold.
    boost::split(f, line, boost::is_any_of("\t"));
    // Guards one line at a time. A record is stored only after all its numbers are converted, so a
    // bad line leaves nothing half filled.
    try {
      if (f.size() >= 3 && f[0] == "param") {
        params.emplace_back(f[1], f[2]);
      } else if (f.size() >= 6 && f[0] == "memory") {
        memory_line m;
        m.count = boost::lexical_cast<long>(f[1]);
        m.way = f[2];
        m.idle_kib = num(f[3]);
        m.peak_kib = num(f[4]);
        m.completed = boost::lexical_cast<long>(f[5]);
        memory.push_back(m);
      } else if (f.size() >= 6 && f[0] == "error") {
        error_line e;
        e.section = f[1];
        e.row = f[2];
        e.way = f[3];
        e.round = boost::lexical_cast<int>(f[4]);
        e.message = f[5];
        errors.push_back(e);
      } else if (f.size() >= 10) {
        case_line c;
        c.section = f[0];
        c.row = f[1];
        c.way = f[2];
        c.round = boost::lexical_cast<int>(f[3]);
        c.f.ops = num(f[4]);
        c.f.seconds = num(f[5]);
        c.f.bytes = num(f[6]);
        c.f.mean_us = num(f[7]);
        c.f.p99_us = num(f[8]);
        c.f.failures = boost::lexical_cast<long>(f[9]);
        // The CPU field is optional: a line of ten fields is accepted without it.
        if (f.size() >= 11) c.f.cpu_seconds = num(f[10]);
        cases.push_back(c);
      }
    } catch (const boost::bad_lexical_cast&) {
      // A line cut short by an interrupted run.
    }
  }
  return true;
}

// Append mode keeps the lines of earlier writers. If opening fails, every later call does nothing,
// so callers should check ok().
results_writer::results_writer(const std::string& path) : out(std::fopen(path.c_str(), "a")) {}

results_writer::~results_writer() {
  if (out) std::fclose(out);
}

void results_writer::param(const std::string& key, const std::string& value) {
  if (!out) return;
  std::fprintf(out, "param\t%s\t%s\n", flat(key).c_str(), flat(value).c_str());
  std::fflush(out);
}

void results_writer::add(const case_line& c) {
  if (!out) return;
  // Section, row and way are written as they are and must contain no tab or line end.
  std::fprintf(out, "%s\t%s\t%s\t%d\t%.0f\t%.6f\t%.0f\t%.3f\t%.3f\t%ld\t%.6f\n", c.section.c_str(), c.row.c_str(),
               c.way.c_str(), c.round, c.f.ops, c.f.seconds, c.f.bytes, c.f.mean_us, c.f.p99_us, c.f.failures,
               c.f.cpu_seconds);
  std::fflush(out);
}

void results_writer::add(const memory_line& m) {
  if (!out) return;
  std::fprintf(out, "memory\t%ld\t%s\t%.0f\t%.0f\t%ld\n", m.count, m.way.c_str(), m.idle_kib, m.peak_kib,
               m.completed);
  std::fflush(out);
}

void results_writer::add(const error_line& e) {
  if (!out) return;
  std::fprintf(out, "error\t%s\t%s\t%s\t%d\t%s\n", e.section.c_str(), e.row.c_str(), e.way.c_str(), e.round,
               flat(e.message).c_str());
  std::fflush(out);
}

}  // namespace moxfs_report
