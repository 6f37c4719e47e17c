// moxfs find: find's common tests over a walk of the volume with many
// directories listed at once (moxfs_walk.h). The expression is a list of
// tests that must all hold (find's implicit -a); the output is find's, in
// the order the walk meets the entries (parents before their children, no
// fixed order otherwise: sort it where order matters).
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cli_report.h"
#include "commands_scan.h"
#include "path_resolve.h"
#include "moxfs_walk.h"
#include "walk_report.h"

namespace moxfs {
namespace cli {

namespace {

// A numeric test with find's sign: +N more than N, -N less than N, N exactly.
struct compare_n {
  int sign = 0;  // +1, -1, 0
  unsigned long long n = 0;
  // Strict on both sides: with n = 5, "+5" holds from 6 up, "-5" holds up to 4, and "5" holds for
  // 5 alone.
  bool holds(unsigned long long v) const { return sign > 0 ? v > n : sign < 0 ? v < n : v == n; }
};

// What parse_find gathers from the command line and matches then applies to each entry. A list
// left empty puts no condition on the entry.
struct find_expr {
  std::vector<std::string> starts;
  std::string types;  // letters of -type, empty: any
  struct name_test {
    std::string glob;
    bool fold;
  };
  std::vector<name_test> names;
  struct size_test {
    compare_n cmp;
    // Bytes per unit of the suffix; the entry's size is converted to this unit before cmp sees it.
    unsigned long long unit;
  };
  std::vector<size_test> sizes;
  std::vector<compare_n> mtimes;  // in days
  std::vector<struct timespec> newer;
  // -1 stands until -maxdepth is given. run_find hands this limit to the walk, while mindepth is
  // checked per entry in matches.
  int maxdepth = -1;
  int mindepth = 0;
  // -print and -print0 in the order given, each printing; none: one -print
  std::string terminators;
  unsigned jobs = default_walk_jobs;
  // Decides whether the walk is asked for attributes, so a new test that reads w.ent.st must be
  // added here too.
  bool needs_stat() const { return !sizes.empty() || !mtimes.empty() || !newer.empty(); }
};

// Splits "+10k" into sign 1, n 10 and suffix "k". The suffix is handed back unjudged, so each
// caller must refuse what it does not accept.
bool parse_number(const std::string& text, compare_n& out, std::string& suffix) {
  std::size_t i = 0;
  out.sign = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.sign = text[i++] == '+' ? 1 : -1;
  std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // At least one digit is required, and at most 18: the largest such number is below 2^64, so
  // strtoull cannot overflow.
  if (i == digits || i - digits > 18) return false;
  out.n = std::strtoull(text.substr(digits, i - digits).c_str(), nullptr, 10);
  suffix = text.substr(i);
  return true;
}

// Reports and hands back EINVAL in one step, so a parse error is a single return and run_find need
// not print it again.
std::error_code bad(const std::string& text) {
  report_message("find: " + text);
  return generic_error(EINVAL);
}

// Reads find's arguments: paths first, then the tests. `--jobs N` may stand
// anywhere.
std::error_code parse_find(volume_session& vs, const std::vector<std::string>& args, find_expr& e) {
  std::size_t i = 0;
  // Takes the argument after the current one and moves i onto it, so the loop's own ++i then steps
  // past it. At the end of the list, i and out stay as they were.
  auto value = [&](const std::string& opt, std::string& out) -> bool {
    if (i + 1 >= args.size()) return false;
    out = args[++i];
    (void)opt;
    return true;
  };
  bool tests_started = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v;
    // Handled before the path and test branches and without touching tests_started, so paths may
    // still follow it.
    if (a == "--jobs" || a.rfind("--jobs=", 0) == 0) {
      if (a == "--jobs" && !value(a, v)) return bad("missing argument to '--jobs'");
      if (a != "--jobs") v = a.substr(7);
      compare_n n;
      std::string rest;
      if (!parse_number(v, n, rest) || n.sign != 0 || !rest.empty() || n.n < 1 || n.n > 256)
        return bad("invalid argument '" + v + "' to '--jobs' (1 to 256)");
      e.jobs = static_cast<unsigned>(n.n);
      continue;
    }
    // Once a test has been seen, a bare word is no longer a path and ends up as an unknown
    // predicate, as do "!" and "(" anywhere.
    if (!tests_started && !a.empty() && a[0] != '-' && a != "!" && a != "(") {
      e.starts.push_back(a);
      continue;
    }
    tests_started = true;
    if (a == "-print") {
      e.terminators += '\n';
    } else if (a == "-print0") {
      // Appends a real NUL character, which the string counts in its length; terminators must
      // therefore be walked by size, not read through c_str().
      e.terminators += '\0';
    } else if (a == "-type") {
      if (!value(a, v)) return bad("missing argument to '-type'");
      // Letters sit at even positions and commas at odd ones: "f,d" adds 'f' and 'd', while "fd"
      // fails at position 1.
      for (std::size_t k = 0; k < v.size(); ++k) {
        if (k % 2 == 1) {
          if (v[k] != ',') return bad("Must separate multiple arguments to -type using: ','");
          continue;
        }
        if (std::string("fdlbcps").find(v[k]) == std::string::npos) return bad("Unknown argument to -type: " + v);
        e.types += v[k];
      }
      // The loop accepts "f," and an empty value, so both are refused here.
      if (v.empty() || v.back() == ',') return bad("Unknown argument to -type: " + v);
    } else if (a == "-name" || a == "-iname") {
      if (!value(a, v)) return bad("missing argument to '" + a + "'");
      e.names.push_back({v, a == "-iname"});
    } else if (a == "-size") {
      if (!value(a, v)) return bad("missing argument to '-size'");
      compare_n n;
      std::string unit;
      if (!parse_number(v, n, unit) || unit.size() > 1) return bad("invalid -size type in '" + v + "'");
      unsigned long long bytes = 512;
      // A number without a suffix counts 512-byte blocks, the same as 'b'.
      switch (unit.empty() ? 'b' : unit[0]) {
        case 'b': bytes = 512; break;
        case 'c': bytes = 1; break;
        case 'w': bytes = 2; break;
        case 'k': bytes = 1024; break;
        case 'M': bytes = 1024ull * 1024; break;
        case 'G': bytes = 1024ull * 1024 * 1024; break;
        default: return bad("invalid -size type in '" + v + "'");
      }
      e.sizes.push_back({n, bytes});
    } else if (a == "-mtime") {
      if (!value(a, v)) return bad("missing argument to '-mtime'");
      compare_n n;
      std::string rest;
      if (!parse_number(v, n, rest) || !rest.empty()) return bad("invalid argument '" + v + "' to '-mtime'");
      e.mtimes.push_back(n);
    } else if (a == "-newer") {
      if (!value(a, v)) return bad("missing argument to '-newer'");
      struct stat st;
      // The reference time is read once, before any walk starts; if that fails, the whole command
      // ends with this error.
      if (std::error_code ec = vs.api().stat(vs.root(), v.c_str(), &st)) {
        report_message("find: '" + v + "': " + reason(ec));
        return ec;
      }
      e.newer.push_back(st.st_mtim);
    } else if (a == "-maxdepth" || a == "-mindepth") {
      compare_n n;
      std::string rest;
      // A sign is refused, and the upper bound keeps the cast to int below within range.
      if (!value(a, v) || !parse_number(v, n, rest) || n.sign != 0 || !rest.empty() || n.n > 1000000)
        return bad("Expected a positive decimal integer argument to " + a + ", but got '" + v + "'");
      (a == "-maxdepth" ? e.maxdepth : e.mindepth) = static_cast<int>(n.n);
    } else {
      return bad("unknown predicate '" + a + "'");
    }
  }
  if (e.starts.empty()) e.starts.push_back("/");
  return success;
}

// Prefers the mode from the attributes and falls back to d_type when the entry came without them.
// '?' is not a letter parse_find accepts, so such an entry fails a -type test.
char type_letter(const moxfs_direntplus& d) {
  mode_t m = d.stat_valid ? d.st.st_mode : 0;
  if (!d.stat_valid) {
    switch (d.entry.d_type) {
      case DT_REG: return 'f';
      case DT_DIR: return 'd';
      case DT_LNK: return 'l';
      case DT_BLK: return 'b';
      case DT_CHR: return 'c';
      case DT_FIFO: return 'p';
      case DT_SOCK: return 's';
      default: return '?';
    }
  }
  if (S_ISREG(m)) return 'f';
  if (S_ISDIR(m)) return 'd';
  if (S_ISLNK(m)) return 'l';
  if (S_ISBLK(m)) return 'b';
  if (S_ISCHR(m)) return 'c';
  if (S_ISFIFO(m)) return 'p';
  if (S_ISSOCK(m)) return 's';
  return '?';
}

// Strictly later, down to the nanosecond: a file with the same time as the reference is not newer
// than it.
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Tests that need only the name, type and depth come first; those reading attributes follow the
// needs_stat check.
bool matches(const find_expr& e, const walk_entry& w, const std::string& name, const struct timespec& now) {
  if (static_cast<int>(w.depth) < e.mindepth) return false;
  if (!e.types.empty() && e.types.find(type_letter(w.ent)) == std::string::npos) return false;
  for (const auto& n : e.names) {
    // Without FNM_PERIOD a leading dot is nothing special, so "*" also matches ".profile".
    if (::fnmatch(n.glob.c_str(), name.c_str(), n.fold ? FNM_CASEFOLD : 0) != 0) return false;
  }
  if (!e.needs_stat()) return true;
  // An attribute test cannot be decided without attributes, so the entry is left out.
  if (!w.ent.stat_valid) return false;
  const struct stat& st = w.ent.st;
  for (const auto& s : e.sizes) {
    // find rounds the size up to whole units.
    unsigned long long size = static_cast<unsigned long long>(st.st_size);
    // With -size -1M a 1-byte file counts as 1 unit and fails, so only empty files pass.
    if (!s.cmp.holds((size + s.unit - 1) / s.unit)) return false;
  }
  for (const compare_n& m : e.mtimes) {
    // The nanosecond difference may be negative; adding it as a double borrows from the seconds
    // correctly.
    double age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
                 static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
    // Whole days, fraction dropped: an age of 36 hours is 1.5 days and becomes 1, so "1" and "-2"
    // hold but "+1" does not.
    double days = std::floor(age / 86400.0);
    if (days < 0) days = -1;  // in the future: younger than any +N or N
    // Compared as doubles rather than through compare_n::holds, whose unsigned parameter would
    // turn -1 into a huge number that passes any +N.
    if (m.sign > 0 ? !(days > static_cast<double>(m.n))
        : m.sign < 0 ? !(days < static_cast<double>(m.n))
                     : days != static_cast<double>(m.n))
      return false;
  }
  for (const struct timespec& t : e.newer) {
    if (!later(st.st_mtim, t)) return false;
  }
  return true;
}

}  // namespace

// Parses everything first, then walks each start in turn with the same expression. A start that
// fails does not stop the others; the first such error is kept for the outcome.
std::error_code run_find(volume_session& vs, const command_args& a) {
  find_expr e;
  if (std::error_code ec = parse_find(vs, a.find_args, e)) return ec;
  // Taken once, so that -mtime measures all entries against the same instant however long the walk
  // runs.
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  walk_report progress("find");
  std::error_code failure;
  for (const std::string& given : e.starts) {
    walk_options o;
    o.jobs = e.jobs;
    o.max_depth = e.maxdepth;
    // Attributes are requested only when a test reads them; types and names can do with the
    // directory entry alone.
    o.with_stat = e.needs_stat();
    std::string start;
    if (std::error_code ec = walk_start(vs, given, start)) {
      progress.failure(given, ec);
      if (!failure) failure = ec;
      continue;
    }
    std::error_code ec = walk(
        vs.api(), vs.root(), start, o,
        [&](const walk_entry& w) {
          const bool dir = w.ent.stat_valid ? S_ISDIR(w.ent.st.st_mode) : w.ent.entry.d_type == DT_DIR;
          progress.entry(dir);
          // The start's name for -name comes from the operand as typed, not from the walk's entry.
          const std::string name = w.depth == 0 ? start_name(given) : std::string(w.ent.entry.d_name);
          if (matches(e, w, name, now)) {
            const std::string shown = shown_path(given, start, w.path);
            const std::string ends = e.terminators.empty() ? std::string("\n") : e.terminators;
            // One full line per terminator: "-print -print0" writes the path with a newline, then
            // the path again with a NUL.
            for (char end : ends) {
              std::fwrite(shown.data(), 1, shown.size(), stdout);
              std::fputc(end, stdout);
            }
          }
          // A failed test only suppresses the output; the walk still goes on below a directory
          // that did not match.
          return walk_action::CONTINUE;
        },
        [&](const std::string& path, std::error_code err) { progress.failure(shown_path(given, start, path), err); });
    if (ec) {
      progress.failure(given, ec);
      if (!failure) failure = ec;
    }
  }
  // Failures on single paths inside a walk went to progress alone; failure holds just the first
  // error of a start or of a whole walk.
  return progress.outcome(failure);
}

}  // namespace cli
}  // namespace moxfs
