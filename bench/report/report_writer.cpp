/*
 * Sums the result lines of a run over their rounds into one aggregate per section, row and way,
 * then looks these up by key and turns them into a Markdown report and three chart data files. The
 * goals are judged in a first pass, because their summary stands above the tables; the tables then
 * judge the same pairs again for their own cells. All text gathers in string streams and reaches
 * the disk only at the end, so an unreadable results file leaves earlier outputs untouched.
 */
#include "report_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cases.h"
#include "results.h"

namespace moxfs_report {

namespace {

// One case and way over all its rounds.
struct aggregate {
  // Counts figure lines only. It stays 0 for a case that has nothing but error lines, and
  // figure_cell relies on that.
  int rounds = 0;
  // Plain sums over the rounds. lat_sum holds mean latency times operations, in microseconds; cpu
  // is in seconds.
  double ops = 0, seconds = 0, bytes = 0, lat_sum = 0, cpu = 0;
  long failures = 0;
  // One entry per round that gave a value above zero, so either list may be shorter than `rounds`.
  std::vector<double> p99s, rates;
  std::vector<std::string> errors;

  // A single failed operation in any round rules the whole case out of ratios, latency and spread.
  bool usable() const { return rounds > 0 && seconds > 0 && failures == 0; }
  // Total operations over total time, so longer rounds weigh more: 1000 operations in 1 s and 1000
  // in 3 s give 500 per second, not the mean of 1000 and 333.
  double rate() const { return seconds > 0 ? ops / seconds : 0; }
  double mibs() const { return seconds > 0 ? bytes / seconds / (1 << 20) : 0; }
  // A mean weighted by operations: 100 at 10 us and 300 at 20 us give 7000 / 400 = 17.5 us.
  double mean_us() const { return ops > 0 ? lat_sum / ops : 0; }
  double cpu_us() const { return ops > 0 ? cpu * 1e6 / ops : 0; }
  // Percentiles of separate rounds cannot be added up, so this takes the median of the rounds'
  // values. With an even count it is the upper of the two middle ones: of four, index 2, the third
  // smallest.
  double p99_us() const {
    if (p99s.empty()) return 0;
    // Sorted on a copy, since the method is const and the stored order is that of the rounds.
    std::vector<double> v = p99s;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  // Largest distance of a round's rate from the overall rate, relative.
  double spread() const {
    // Two rounds of equal length at 900 and 1100 per second have an overall rate of 1000 and a
    // spread of 0.1. A single round gives 0, which leaves judge no noise margin from this side.
    double r = rate(), s = 0;
    if (r <= 0) return 0;
    for (double x : rates) s = std::max(s, std::fabs(x - r) / r);
    return s;
  }
};

// A map keeps its elements in place, so the pointers that find() hands out stay valid for as long
// as the table lives.
typedef std::map<std::string, aggregate> table;

// Different triples give different keys only while no part contains '|'. gather and find must both
// build their keys here.
std::string key(const std::string& section, const std::string& row, const std::string& way) {
  return section + "|" + row + "|" + way;
}

// The first line of a case creates its zeroed aggregate through operator[]; later rounds add to
// it, in whatever order the lines come.
table gather(const results& res) {
  table t;
  for (const case_line& c : res.cases) {
    aggregate& a = t[key(c.section, c.row, c.way)];
    a.rounds += 1;
    a.ops += c.f.ops;
    a.seconds += c.f.seconds;
    a.bytes += c.f.bytes;
    // Undoes the round's averaging, so that mean_us() can divide by the operations of all rounds.
    a.lat_sum += c.f.mean_us * c.f.ops;
    a.failures += c.f.failures;
    a.cpu += c.f.cpu_seconds;
    // A zero percentile is left out, as it would pull the median down.
    if (c.f.p99_us > 0) a.p99s.push_back(c.f.p99_us);
    if (c.f.seconds > 0) a.rates.push_back(c.f.ops / c.f.seconds);
  }
  // Creates an aggregate with no rounds when every round of the case failed. This is how a table
  // cell can say "failed" instead of "n/a".
  for (const error_line& e : res.errors) t[key(e.section, e.row, e.way)].errors.push_back(e.message);
  return t;
}

// Returns nullptr when the case has neither figures nor errors. The table keeps ownership of the
// result.
const aggregate* find(const table& t, const std::string& section, const std::string& row, const std::string& way) {
  auto it = t.find(key(section, row, way));
  return it == t.end() ? nullptr : &it->second;
}

// 12345.6 -> "12 346"; small values keep a decimal.
std::string num(double v) {
  // Negative values print as "0" too, so callers that need a sign pass the absolute value and
  // write the sign themselves.
  if (v <= 0) return "0";
  char b[64];
  if (v < 100) {
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
  }
  std::snprintf(b, sizeof b, "%.0f", v);
  std::string s = b, out;
  int n = 0;
  // Works from the last digit to the front and puts a space before every further group of three.
  // For 12346 it places 6, 4, 3, then a space, then 2 and 1; the test n > 0 keeps a space off the
  // end.
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (n > 0 && n % 3 == 0) out.insert(out.begin(), ' ');
    out.insert(out.begin(), *it);
    ++n;
  }
  return out;
}

// Rounds for display only. judge compares the full value, so 0.948 is shown as 0.95 and still
// misses a goal of 0.95.
std::string ratio_text(double r) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", r);
  return b;
}

// The library's figure against another way's: ratio and verdict against
// `goal` (`strict`: must be above, not equal). "n/a" when either is missing.
struct verdict {
  bool known = false;
  double ratio = 0;
  bool met = false;
  bool within_noise = false;  // missed by less than the rounds' spread
};

// Both sides must be usable; otherwise the verdict stays unknown, which counts neither as met nor
// as missed.
verdict judge(const aggregate* lib, const aggregate* other, double goal, bool strict) {
  verdict v;
  if (!lib || !other || !lib->usable() || !other->usable() || other->rate() <= 0) return v;
  v.known = true;
  v.ratio = lib->rate() / other->rate();
  // The small tolerance keeps a ratio that equals the goal from missing it through floating-point
  // rounding. The strict form has none: exactly 1.0 misses a strict goal of 1.0.
  v.met = strict ? v.ratio > goal : v.ratio >= goal - 1e-9;
  double noise = std::max(lib->spread(), other->spread());
  // The larger of the two spreads widens the goal downwards. With goal 0.95, ratio 0.91 and
  // spreads 0.02 and 0.05, the limit is 0.90, so the miss counts as noise.
  v.within_noise = !v.met && v.ratio >= goal - noise;
  return v;
}

// Gives "1.02" for a goal met, "**0.91**" for a miss and "**0.91**~" for a miss within the noise.
// The report's legend explains these marks, so change both together.
std::string cell(const verdict& v) {
  if (!v.known) return "n/a";
  std::string s = ratio_text(v.ratio);
  if (v.met) return s;
  return "**" + s + "**" + (v.within_noise ? "~" : "");
}

std::string figure_cell(const aggregate* a, bool mib) {
  // Errors matter here only when no round gave figures. A case with one failed round and one good
  // one shows the good round's figure, and the error appears in the list near the report's end.
  if (!a || a->rounds == 0) return a && !a->errors.empty() ? "failed" : "n/a";
  if (a->failures > 0) return "failed (" + std::to_string(a->failures) + " errors)";
  return mib ? num(a->mibs()) + " MiB/s" : num(a->rate());
}

// Tally of the verdicts for one goal, filled by add() and turned into a table cell by text().
struct goal_count {
  int met = 0, missed = 0, noise = 0, unknown = 0;
  std::vector<std::string> misses;
  void add(const verdict& v, const std::string& what) {
    // Unknown verdicts are kept apart so that they change neither the total nor the result.
    if (!v.known) {
      ++unknown;
      return;
    }
    if (v.met) {
      ++met;
      return;
    }
    ++missed;
    if (v.within_noise) ++noise;
    misses.push_back(what + ": " + ratio_text(v.ratio) + (v.within_noise ? " (within the rounds' spread)" : ""));
  }
  std::string text() const {
    std::ostringstream s;
    // The total covers measured cases only. Ten met, two missed and one unknown read "**missed**
    // in 2 of 12 cases: ...", followed by " (1 not measured)".
    int total = met + missed;
    if (total == 0) return "not measured";
    if (missed == 0)
      s << "**met** in all " << total << " cases";
    else
      s << "**missed** in " << missed << " of " << total << " cases: ";
    // Adds nothing when the goal is met, because `misses` is then empty.
    for (size_t i = 0; i < misses.size(); ++i) s << (i ? "; " : "") << misses[i];
    if (unknown) s << " (" << unknown << " not measured)";
    return s.str();
  }
};

std::string short_label(const data_case& c) {
  // Every block size other than 4096 is labelled "1M", so a third size in data_cases() would need
  // its own branch. A random 4096-byte write at depth 16 becomes "4k randwr QD16".
  std::string s = c.block == 4096 ? "4k " : "1M ";
  s += c.write ? (c.random ? "randwr" : "seqwr") : (c.random ? "randrd" : "seqrd");
  s += c.depth == 1 ? " QD1" : " QD" + std::to_string(c.depth);
  return s;
}

// A file that cannot be opened gives an empty list, just as an empty path does: the first getline
// fails at once. Blank lines are dropped, since each line becomes a list item.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> v;
  if (path.empty()) return v;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) v.push_back(line);
  return v;
}

std::string dat(double v) {
  // Written as a negation so that NaN is caught as well as zero and negative values. The "?" holds
  // the column's place, so the values after it do not shift.
  if (!(v > 0)) return "?";
  char b[32];
  std::snprintf(b, sizeof b, "%.4f", v);
  return b;
}

}  // namespace

// WORK must exist already: the output streams create files but no directories.
int write_report(const std::string& work, const std::string& machine, const std::string& notes,
                 const std::string& chart) {
  results res;
  if (!res.read(work + "/results.tsv")) {
    std::fprintf(stderr, "report_bench: cannot read %s/results.tsv\n", work.c_str());
    return 1;
  }
  table t = gather(res);
  // A parameter that was not recorded reads as "", so FUSE counts as measured only when the run
  // wrote exactly "yes".
  const bool fuse = res.param("fuse") == "yes";
  std::ostringstream md;
  // One stream per chart file, filled alongside the table that shows the same figures.
  std::ostringstream cdata, cmeta, cscale;

  md << "# Performance report: the moxfs API against the tools users would pick instead\n\n";
  md << "The library's API (`moxfs_api`, over the default tree: profiling node over GlusterFS node) against "
        "libgfapi called directly, fio's `gfapi` and `gfapi_async` engines, and the FUSE mount of the same "
        "volume, on one machine, in one run. Produced by `bench/report/report.sh`; every figure below comes "
        "from that run.\n\n";

  md << "## Machine\n\n";
  for (const std::string& l : read_lines(machine)) md << "- " << l << "\n";
  md << "- Run: data path " << res.param("rounds") << " interleaved round(s) of " << res.param("seconds")
     << " s per case and way on a " << res.param("file_mib") << " MiB file; metadata " << res.param("files")
     << " files per way, " << res.param("meta_rounds") << " round(s); scaling " << res.param("rounds")
     << " round(s) of " << res.param("scale_seconds") << " s per case and way\n\n";

  // ---- goals ----
  goal_count g_gfapi, g_fio, g_fuse, g_meta, g_scale;
  // The goal values 0.95 and 1.0 and the strict flag appear again in the table loops below and in
  // the wording of the goals table. Change them together, or the cells and the summary will
  // disagree.
  for (const data_case& c : data_cases()) {
    const aggregate* lib = find(t, "data", c.name, way_api);
    g_gfapi.add(judge(lib, find(t, "data", c.name, way_gfapi), 0.95, false), c.label);
    g_fio.add(judge(lib, find(t, "data", c.name, way_fio), 1.0, false), c.label);
    // The only strict goal: the API has to be ahead of the mount, so a tie is a miss.
    if (fuse) g_fuse.add(judge(lib, find(t, "data", c.name, way_fuse), 1.0, true), c.label);
  }
  for (const std::string& op : meta_ops())
    g_meta.add(judge(find(t, "meta", op, way_api), find(t, "meta", op, way_gfapi), 0.95, false), op);
  std::vector<std::string> threads;
  {
    std::string s = res.param("threads");
    // Splits "1,2,4" into its parts and keeps their order, which matters later: the first entry is
    // the base of the growth columns. An empty parameter gives no threads at all.
    std::istringstream in(s);
    std::string x;
    while (std::getline(in, x, ',')) threads.push_back(x);
  }
  for (const std::string& n : threads)
    g_scale.add(judge(find(t, "scale", n, way_api), find(t, "scale", n, way_gfapi), 0.95, false), n + " threads");

  md << "## Goals\n\n";
  md << "| goal | result |\n|---|---|\n";
  md << "| data path: API at least 0.95 of libgfapi called directly, every case | " << g_gfapi.text() << " |\n";
  md << "| data path: API at least 1.0 of fio's engine of the same kind (`gfapi` at QD 1, `gfapi_async` at QD 16) | "
     << g_fio.text() << " |\n";
  md << "| data path: API ahead of the FUSE mount, every case | " << (fuse ? g_fuse.text() : "not measured")
     << " |\n";
  md << "| metadata: API at least 0.95 of libgfapi, every operation | " << g_meta.text() << " |\n";
  md << "| scaling: asynchronous reads grow with host threads as far as libgfapi's do (API at least 0.95 of "
        "libgfapi at every thread count) | "
     << g_scale.text() << " |\n\n";
  md << "Ratios are the API's throughput divided by the other way's (higher is better for the library). A ratio "
        "in **bold** misses its goal; `~` marks a miss smaller than the largest round-to-round spread of the "
        "two figures, that is, within the noise of this run.\n\n";

  md << "![ratios of the API to each other way, and scaling](" << chart << ")\n\n";

  if (!notes.empty()) {
    std::ifstream in(notes);
    if (in) md << in.rdbuf() << "\n";
  }

  // ---- data path ----
  md << "## Data path\n\n";
  md << "Throughput: operations per second for 4 KiB cases, MiB/s for 1 MiB cases. QD 1 runs every way "
        "synchronously (API call without a result, `glfs_pread`/`glfs_pwrite`, fio `gfapi`, fio `psync` on the "
        "mount); QD 16 keeps 16 asynchronous operations in flight (API calls with a result, "
        "`glfs_pread_async`/`glfs_pwrite_async`, fio `gfapi_async`, fio `libaio` on the mount).\n\n";
  md << "| case | API | libgfapi | fio engine | FUSE | API / libgfapi | API / fio | API / FUSE |\n";
  md << "|---|--:|--:|--:|--:|--:|--:|--:|\n";
  cdata << "# case api/libgfapi api/fio api/fuse\n";
  for (const data_case& c : data_cases()) {
    const aggregate* lib = find(t, "data", c.name, way_api);
    const aggregate* gf = find(t, "data", c.name, way_gfapi);
    const aggregate* fio = find(t, "data", c.name, way_fio);
    const aggregate* fu = find(t, "data", c.name, way_fuse);
    // A case with neither figures nor errors for any way gets no row and no chart line. One known
    // way is enough to keep it.
    if (!lib && !gf && !fio && !fu) continue;
    // Selects the unit of the whole row and must agree with the sentence above the table:
    // operations for 4 KiB, MiB/s for larger blocks.
    bool mib = c.block > 4096;
    verdict vg = judge(lib, gf, 0.95, false), vf = judge(lib, fio, 1.0, false), vu = judge(lib, fu, 1.0, true);
    md << "| " << c.label << " | " << figure_cell(lib, mib) << " | " << figure_cell(gf, mib) << " | "
       << figure_cell(fio, mib) << " | " << (fuse ? figure_cell(fu, mib) : "n/a") << " | " << cell(vg) << " | "
       << cell(vf) << " | " << (fuse ? cell(vu) : "n/a") << " |\n";
    // The label contains spaces and is quoted to remain one column. An unknown ratio goes in as 0,
    // which dat turns into "?".
    cdata << "\"" << short_label(c) << "\" " << dat(vg.known ? vg.ratio : 0) << " " << dat(vf.known ? vf.ratio : 0)
          << " " << dat(vu.known ? vu.ratio : 0) << "\n";
  }
  md << "\nLatency, mean / 99th percentile in microseconds (fio: completion latency percentile); CPU time of the "
        "measuring process per operation in microseconds (every thread of the process, the client library's "
        "included; the API and libgfapi only); and the largest distance of one round's throughput from the "
        "figure above:\n\n";
  md << "| case | API | libgfapi | fio engine | FUSE | CPU per op API / libgfapi | spread API / libgfapi / fio / FUSE "
        "|\n";
  md << "|---|--:|--:|--:|--:|--:|--:|\n";
  // Stricter than figure_cell: a case with any failed operation shows no latency, although its
  // rounds have some.
  auto lat = [](const aggregate* a) -> std::string {
    if (!a || !a->usable()) return "n/a";
    return num(a->mean_us()) + " / " + num(a->p99_us());
  };
  auto cpu = [](const aggregate* a) -> std::string {
    // A total of zero means that no CPU time was recorded, so it shows as "n/a" and not as a cost
    // of nothing. The metadata and scaling tables use this helper too.
    if (!a || !a->usable() || a->cpu <= 0) return "n/a";
    return num(a->cpu_us());
  };
  auto spr = [](const aggregate* a) -> std::string {
    if (!a || !a->usable()) return "n/a";
    char b[16];
    // The spread is a fraction: 0.08 prints as "8%".
    std::snprintf(b, sizeof b, "%.0f%%", 100 * a->spread());
    return b;
  };
  // Uses the same order and the same skip rule as the table above, so the rows of the two match
  // case by case.
  for (const data_case& c : data_cases()) {
    const aggregate* lib = find(t, "data", c.name, way_api);
    const aggregate* gf = find(t, "data", c.name, way_gfapi);
    const aggregate* fio = find(t, "data", c.name, way_fio);
    const aggregate* fu = find(t, "data", c.name, way_fuse);
    if (!lib && !gf && !fio && !fu) continue;
    md << "| " << c.label << " | " << lat(lib) << " | " << lat(gf) << " | " << lat(fio) << " | " << lat(fu) << " | "
       << cpu(lib) << " / " << cpu(gf) << " | " << spr(lib) << " / " << spr(gf) << " / " << spr(fio) << " / "
       << spr(fu) << " |\n";
  }
  md << "\n";

  // ---- metadata ----
  md << "## Metadata\n\n";
  md << "Operations per second over " << res.param("files")
     << " small files, each way in its own directory: create (create and close), stat, setxattr and getxattr "
        "(a 16-byte user attribute), readdir (every entry of the directory, one call per entry; five passes), unlink. "
        "The ways take turns in slices of a twentieth of the files, the order rotating from slice to slice.\n\n";
  md << "| operation | API | libgfapi | FUSE | API / libgfapi | API / FUSE | CPU per op API / libgfapi / FUSE "
        "|\n|---|--:|--:|--:|--:|--:|--:|\n";
  cmeta << "# operation api/libgfapi api/fuse\n";
  for (const std::string& op : meta_ops()) {
    const aggregate* lib = find(t, "meta", op, way_api);
    const aggregate* gf = find(t, "meta", op, way_gfapi);
    const aggregate* fu = find(t, "meta", op, way_fuse);
    if (!lib && !gf && !fu) continue;
    // The FUSE verdict here only shapes its cell and chart value; no goal_count receives it.
    verdict vg = judge(lib, gf, 0.95, false), vu = judge(lib, fu, 1.0, true);
    md << "| " << op << " | " << figure_cell(lib, false) << " | " << figure_cell(gf, false) << " | "
       << (fuse ? figure_cell(fu, false) : "n/a") << " | " << cell(vg) << " | " << (fuse ? cell(vu) : "n/a") << " | "
       << cpu(lib) << " / " << cpu(gf) << " / " << cpu(fu) << " |\n";
    // The operation is written without quotes, so its name must not contain a space.
    cmeta << op << " " << dat(vg.known ? vg.ratio : 0) << " " << dat(vu.known ? vu.ratio : 0) << "\n";
  }
  md << "\nThe FUSE column is informational (no goal): the kernel caches attributes and directory entries, and "
        "readdir there fetches many entries per call. CPU per op: the measuring process only (for FUSE that "
        "leaves out the mount's client process and the kernel's share).\n\n";

  // ---- scaling ----
  md << "## Scaling\n\n";
  md << "4 KiB random asynchronous reads from several host threads, each keeping " << res.param("scale_depth")
     << " read(s) in flight; operations per second of all threads together.\n\n";
  md << "| host threads | API | libgfapi | API / libgfapi | API against 1 thread | libgfapi against 1 thread | CPU "
        "per op API / libgfapi |\n";
  md << "|--:|--:|--:|--:|--:|--:|--:|\n";
  cscale << "# threads api libgfapi\n";
  // Growth is measured against the first listed thread count. The column headings say "against 1
  // thread", so the list has to start with 1.
  const aggregate* lib1 = threads.empty() ? nullptr : find(t, "scale", threads.front(), way_api);
  const aggregate* gf1 = threads.empty() ? nullptr : find(t, "scale", threads.front(), way_gfapi);
  for (const std::string& n : threads) {
    const aggregate* lib = find(t, "scale", n, way_api);
    const aggregate* gf = find(t, "scale", n, way_gfapi);
    if (!lib && !gf) continue;
    verdict v = judge(lib, gf, 0.95, false);
    auto growth = [](const aggregate* a, const aggregate* base) -> std::string {
      // The base row compares with itself and shows "1.00x"; 30000 per second over a base of 10000
      // shows "3.00x".
      if (!a || !base || !a->usable() || !base->usable() || base->rate() <= 0) return "n/a";
      return ratio_text(a->rate() / base->rate()) + "x";
    };
    md << "| " << n << " | " << figure_cell(lib, false) << " | " << figure_cell(gf, false) << " | " << cell(v)
       << " | " << growth(lib, lib1) << " | " << growth(gf, gf1) << " | " << cpu(lib) << " / " << cpu(gf) << " |\n";
    // Unlike the other two chart files, this one holds absolute rates, with the thread count as
    // its first column.
    cscale << n << " " << dat(lib && lib->usable() ? lib->rate() : 0) << " "
           << dat(gf && gf->usable() ? gf->rate() : 0) << "\n";
  }
  md << "\n";

  // ---- memory ----
  md << "## Memory\n\n";
  md << "Resident memory of a fresh process with N asynchronous 4 KiB reads in flight (completions held back "
        "until the figure is taken), against the same process idle after one read. All reads share one buffer, "
        "so the figures are the requests' own memory, not their data's.\n\n";
  md << "| in flight | API: resident | API: per request | libgfapi: resident | libgfapi: per request | the "
        "library's own, per request |\n";
  md << "|--:|--:|--:|--:|--:|--:|\n";
  // The distinct request counts, sorted, so the rows rise whatever the order of the lines in the
  // file.
  std::vector<long> counts;
  for (const memory_line& m : res.memory)
    if (std::find(counts.begin(), counts.end(), m.count) == counts.end()) counts.push_back(m.count);
  std::sort(counts.begin(), counts.end());
  for (long n : counts) {
    // The two sides of one row: `a` for the API, `d` for every other way. When a count and way
    // occur more than once, the last line wins; nothing is averaged. The pointers lead into
    // res.memory, which must not change meanwhile.
    const memory_line* a = nullptr;
    const memory_line* d = nullptr;
    for (const memory_line& m : res.memory)
      if (m.count == n) (m.way == way_api ? a : d) = &m;
    // Growth from 20000 to 21000 KiB with 1000 requests is 1000 * 1024 / 1000 = 1024 bytes each. A
    // missing line gives 0, so callers test the pointer first.
    auto per = [n](const memory_line* m) -> double { return m ? (m->peak_kib - m->idle_kib) * 1024.0 / n : 0; };
    auto res_cell = [](const memory_line* m) -> std::string {
      return m ? num(m->peak_kib / 1024.0) + " MiB" : "n/a";
    };
    auto per_cell = [&](const memory_line* m) -> std::string {
      if (!m) return "n/a";
      double b = per(m);
      // The resident size can shrink, and num() would print a negative value as "0"; hence the
      // sign apart and the absolute value.
      return (b < 0 ? "-" : "") + num(std::fabs(b)) + " B";
    };
    // Needs both sides: 1500 B for the API and 1100 B for libgfapi leave "400 B". The result is
    // negative when the API needs less.
    std::string own = (a && d) ? ((per(a) - per(d)) < 0 ? "-" : "") + num(std::fabs(per(a) - per(d))) + " B" : "n/a";
    if (n < 100) {
      // A few requests move the resident size by whole pages or not at all.
      md << "| " << n << " | " << res_cell(a) << " | - | " << res_cell(d) << " | - | - |\n";
      continue;
    }
    md << "| " << num(static_cast<double>(n)) << " | " << res_cell(a) << " | " << per_cell(a) << " | " << res_cell(d)
       << " | " << per_cell(d) << " | " << own << " |\n";
  }
  md << "\nPer request: the growth of the resident size over the idle process, divided by the requests in flight "
        "(not given below 100 requests, where it is page-granular noise). The library's own: the API's figure "
        "less libgfapi's.\n\n";

  // ---- failures ----
  if (!res.errors.empty()) {
    md << "## Cases without figures\n\n";
    // Lists every error line in file order with its round, including those of cases whose other
    // rounds gave figures.
    for (const error_line& e : res.errors)
      md << "- " << e.section << " " << e.row << " " << e.way << " round " << e.round << ": " << e.message << "\n";
    md << "\n";
  }

  // ---- method ----
  md << "## How it was measured\n\n";
  md << "- One data file of " << res.param("file_mib")
     << " MiB of random bytes on the volume, written once through libgfapi, read and overwritten by every "
        "way; random offsets are block-aligned over the whole file, sequential ones wrap around at its end.\n";
  md << "- Each data case runs every way for the same time, block size and queue depth, in "
     << res.param("rounds")
     << " rounds; the order of the ways rotates from case to case and reverses every other round, so drift of "
        "the machine or the volume hits every way alike. A figure is the operations of all rounds over their "
        "time together.\n";
  md << "- The API and libgfapi run in one process with one volume instance each; their asynchronous "
        "completions pass through the same queue to the issuing thread. The API is used as a host uses it: a "
        "request and a result per call, asynchronous calls handed to its worker pool, its log written (level "
        "0).\n";
  md << "- fio: `--time_based --norandommap --randrepeat=1 --size` equal to the data file, `--iodepth` as the "
        "case. The `gfapi` engines connect to the volume through the management daemon at `localhost`; fio "
        "does not count their set-up and tear-down, and neither does this report.\n";
  md << "- FUSE: `mount -t glusterfs localhost:/" << res.param("volume")
     << "` made and removed by the script; fio with `--direct=1`, so that the kernel's page cache does not "
        "answer reads the volume never sees (every other way reaches the volume on every call).\n";
  md << "- Nothing is tuned: the volume keeps its options as listed above, the library its defaults.\n";

  // Each stream is a temporary that is flushed and closed at the end of its statement, so the file
  // is complete before it is opened again below. Earlier contents are replaced.
  std::ofstream(work + "/report.md") << md.str();
  std::ofstream(work + "/chart-data.dat") << cdata.str();
  std::ofstream(work + "/chart-meta.dat") << cmeta.str();
  std::ofstream(work + "/chart-scale.dat") << cscale.str();
  std::ifstream check(work + "/report.md");
  if (!check) {
    std::fprintf(stderr, "report_bench: cannot write %s/report.md\n", work.c_str());
    return 1;
  }
  return 0;
}

}  // namespace moxfs_report
