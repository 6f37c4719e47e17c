#include "path_resolve.h"

#include <cerrno>
#include <string>

#include "cli_report.h"
#include "commands_scan.h"
#include "path_util.h"

namespace moxfs {
namespace cli {

namespace {

// Deeper than any tree a path can name (PATH_MAX / 2 components of one
// byte): a chain of ".." longer than this is a loop.
constexpr int deepest_chain = 2048;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A path in a message of a command that touches both sides says which.
std::string named(const path_side& side, const std::string& path, bool same_side) {
  return same_side ? quoted(path) : std::string(side.label()) + " " + quoted(path);
}

}  // namespace

path_spelling spell(const std::string& path) {
  path_spelling s;
  if (path.empty()) {
    s.empty = true;
    return s;
  }
  const std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    s.root = true;
    return s;
  }
  s.trailing_slash = end + 1 < path.size();
  const std::string last = base_name(path);
  s.last_dot = last == ".";
  s.last_dotdot = last == "..";
  return s;
}

std::string folded(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string lexical_parent(const std::string& path) {
  const std::string f = folded(path);
  const std::string::size_type slash = f.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return f.substr(0, slash);
}

std::error_code local_side::stat(const std::string& path, struct stat* st) {
  if (path.empty()) return generic_error(ENOENT);
  return ::stat(path.c_str(), st) == 0 ? success : errno_code();
}

std::error_code local_side::lstat(const std::string& path, struct stat* st) {
  if (path.empty()) return generic_error(ENOENT);
  return ::lstat(path.c_str(), st) == 0 ? success : errno_code();
}

std::error_code volume_side::stat(const std::string& path, struct stat* st) { return vs_.stat(path, st); }

std::error_code volume_side::lstat(const std::string& path, struct stat* st) {
  if (path.empty()) return generic_error(ENOENT);
  // A trailing slash resolves the entry as a directory, a link included,
  // as the kernel does; the volume's lstat would give the link itself.
  if (spell(path).trailing_slash) return vs_.stat(path, st);
  return vs_.api().lstat(vs_.root(), path.c_str(), st);
}

std::error_code lies_within(path_side& side, const std::string& dir, const struct stat& outer, bool& within) {
  within = false;
  std::string step = dir.empty() ? side.here() : folded(dir);
  struct stat here;
  if (std::error_code ec = side.stat(step, &here)) return ec;
  for (int depth = 0; depth < deepest_chain; ++depth) {
    if (same_file(here, outer)) {
      within = true;
      return success;
    }
    step = join_path(step, "..");
    struct stat up;
    if (std::error_code ec = side.stat(step, &up)) return ec;
    if (same_file(up, here)) return success;  // the top: its ".." is itself
    here = up;
  }
  return generic_error(ELOOP);
}

std::error_code resolve_copy(const std::string& command, path_side& from, const std::string& source,
                             path_side& to, const std::string& target, bool recursive, bool same_side,
                             copy_operands& plan) {
  plan = copy_operands();
  plan.source = source;
  const path_spelling src = spell(source);
  const path_spelling dst = spell(target);

  // The source: a link is followed where cp follows it.
  struct stat link_st;
  std::error_code ec = from.lstat(source, &link_st);
  if (ec) {
    report_message(command + ": cannot stat " + named(from, source, same_side) + ": " + reason(ec));
    return ec;
  }
  plan.source_st = link_st;
  if (S_ISLNK(link_st.st_mode) && (!recursive || src.trailing_slash)) {
    if ((ec = from.stat(source, &plan.source_st))) {
      report_message(command + ": cannot stat " + named(from, source, same_side) + ": " + reason(ec));
      return ec;
    }
    plan.follow_source = true;
  }
  // "LINK/": the lstat above already resolved it as the directory it names;
  // the copy must go on following it (a plain lstat of the text would give
  // the link again).
  if (src.trailing_slash) plan.follow_source = true;
  const bool source_is_dir = S_ISDIR(plan.source_st.st_mode);
  if (source_is_dir && !recursive) {
    report_message(command + ": -r not specified; omitting directory " + named(from, source, same_side));
    return generic_error(EISDIR);
  }

  // The destination: inside an existing directory, or the target itself.
  if (dst.empty) {
    report_message(command + ": cannot create " + named(to, target, same_side) + ": " + reason(generic_error(ENOENT)));
    return generic_error(ENOENT);
  }
  struct stat target_st;
  std::error_code tec = to.stat(target, &target_st);
  if (tec && tec.value() != ENOENT) {
    report_message(command + ": cannot stat " + named(to, target, same_side) + ": " + reason(tec));
    return tec;
  }
  const bool into = !tec && S_ISDIR(target_st.st_mode);
  if (!tec && !into && dst.trailing_slash) {
    report_message(command + ": cannot create " + named(to, target, same_side) + ": " + reason(generic_error(ENOTDIR)));
    return generic_error(ENOTDIR);
  }
  if (tec && dst.trailing_slash && !source_is_dir) {
    report_message(command + ": cannot create regular file " + named(to, target, same_side) + ": " +
                   reason(generic_error(ENOTDIR)));
    return generic_error(ENOTDIR);
  }
  if (into) {
    // "X/." and "X/.." have no name of their own: their contents merge
    // into the target, as GNU cp does; so does the top of a side.
    plan.dest = (src.root || src.last_is_dot_or_dotdot()) ? folded(target) : join_path(target, base_name(source));
  } else {
    plan.dest = folded(target);
  }

  std::error_code dec = to.lstat(plan.dest, &plan.dest_st);
  if (dec && dec.value() != ENOENT) {
    report_message(command + ": cannot stat " + named(to, plan.dest, same_side) + ": " + reason(dec));
    return dec;
  }
  plan.dest_exists = !dec;
  if (plan.dest_exists && S_ISDIR(plan.dest_st.st_mode) && !source_is_dir) {
    report_message(command + ": cannot overwrite directory " + named(to, plan.dest, same_side) + " with non-directory");
    return generic_error(EISDIR);
  }
  if (plan.dest_exists && !S_ISDIR(plan.dest_st.st_mode) && source_is_dir) {
    report_message(command + ": cannot overwrite non-directory " + named(to, plan.dest, same_side) + " with directory " +
                   named(from, source, same_side));
    return generic_error(ENOTDIR);
  }
  if (!same_side) return success;

  if (!source_is_dir) {
    // Onto itself: the destination as cp would open it (through a link
    // when the copy follows one).
    struct stat dest_followed;
    const bool dest_follows = !S_ISLNK(plan.source_st.st_mode);
    std::error_code sec = dest_follows ? to.stat(plan.dest, &dest_followed) : to.lstat(plan.dest, &dest_followed);
    if (!sec && same_file(dest_followed, plan.source_st)) {
      report_message(command + ": " + named(from, source, same_side) + " and " + named(to, plan.dest, same_side) + " are the same file");
      return generic_error(EEXIST);
    }
    return success;
  }

  // Into itself: the directory that receives the copy (the destination
  // when it exists, else the one it would be made in) must not be the
  // source or lie below it.
  const std::string receiving = plan.dest_exists ? plan.dest : lexical_parent(plan.dest);
  bool within = false;
  if (std::error_code wec = lies_within(to, receiving, plan.source_st, within)) {
    report_message(command + ": cannot stat " + named(to, receiving.empty() ? to.here() : receiving, same_side) + ": " +
                   reason(wec));
    return wec;
  }
  if (within) {
    report_message(command + ": cannot copy a directory, " + named(from, source, same_side) + ", into itself, " +
                   named(to, plan.dest, same_side));
    return generic_error(EINVAL);
  }
  return success;
}

std::error_code walk_start(volume_session& vs, const std::string& given, std::string& start) {
  start = volume_start(given);
  if (!spell(given).trailing_slash) return success;
  struct stat st;
  if (std::error_code ec = vs.stat(given, &st)) return ec;
  // The operand's own links, followed by their text the way the volume
  // resolves them: relative to the link's directory, absolute from the
  // volume's top. Bounded as the kernel bounds a chain of links.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link;
    if (std::error_code ec = vs.api().lstat(vs.root(), start.c_str(), &link)) return ec;
    if (!S_ISLNK(link.st_mode)) return success;
    std::string text;
    if (std::error_code ec = vs.readlink(start, text)) return ec;
    if (text.empty()) return generic_error(ENOENT);
    start = volume_start(text[0] == '/' ? text : join_path(lexical_parent(start), text));
  }
  return generic_error(ELOOP);
}

bool refuse_dot_operand(const std::string& command, const std::string& path) {
  if (!spell(path).last_is_dot_or_dotdot()) return false;
  report_message(command + ": refusing to remove '.' or '..' directory: skipping " + quoted(path));
  return true;
}

bool refuse_root_operand(const std::string& path) {
  if (!spell(path).root) return false;
  report_message("it is dangerous to operate recursively on " + quoted(path) + "; not removing it");
  return true;
}

}  // namespace cli
}  // namespace moxfs
