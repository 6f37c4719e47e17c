// Namespace and metadata commands: ls, stat, mkdir, rm, rmdir, mv, ln,
// truncate. Each is a handful of synchronous API calls.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli_report.h"
#include "commands.h"
#include "path_resolve.h"
#include "path_util.h"
#include "progress_meter.h"
#include "size_arg.h"

namespace moxfs {
namespace cli {

namespace {

char type_char(mode_t m) {
  if (S_ISDIR(m)) return 'd';
  if (S_ISLNK(m)) return 'l';
  if (S_ISCHR(m)) return 'c';
  if (S_ISBLK(m)) return 'b';
  if (S_ISFIFO(m)) return 'p';
  if (S_ISSOCK(m)) return 's';
  return '-';
}

const char* type_name(mode_t m) {
  if (S_ISREG(m)) return "regular file";
  if (S_ISDIR(m)) return "directory";
  if (S_ISLNK(m)) return "symbolic link";
  if (S_ISCHR(m)) return "character special file";
  if (S_ISBLK(m)) return "block special file";
  if (S_ISFIFO(m)) return "fifo";
  if (S_ISSOCK(m)) return "socket";
  return "unknown";
}

// "drwxr-xr-x", with the set-id and sticky bits the way ls shows them.
std::string mode_string(mode_t m) {
  std::string s(10, '-');
  s[0] = type_char(m);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (m & (0400 >> i)) s[static_cast<std::size_t>(i + 1)] = rwx[i];
  }
  if (m & S_ISUID) s[3] = (m & S_IXUSR) ? 's' : 'S';
  if (m & S_ISGID) s[6] = (m & S_IXGRP) ? 's' : 'S';
  if (m & S_ISVTX) s[9] = (m & S_IXOTH) ? 't' : 'T';
  return s;
}

std::string user_name(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  struct group gr, *found = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

std::string format_time(const struct timespec& ts, bool full) {
  struct tm tm;
  time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  char text[64];
  if (full) {
    char zone[8];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z", &tm);
    char out[96];
    std::snprintf(out, sizeof out, "%s.%09ld %s", text, static_cast<long>(ts.tv_nsec), zone);
    return out;
  }
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

struct listed_entry {
  std::string name;
  struct stat st;
  bool have_stat;
  std::string target;  // ls -l of a symbolic link: what it points to
};

// A name as ls shows it with --quoting-style=shell-escape (its default on a
// terminal): as it is when the shell would take it as one word, else in
// single quotes, control characters as $'\n' pieces, so a name with a
// newline takes one line and can be pasted back into a shell.
std::string shell_escape(const std::string& name) {
  static const char special[] = "\t\n !\"$&'()*;<>?[\\]^`{|}";
  bool needs = name.empty() || name[0] == '~' || name[0] == '#';
  bool control = false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) control = true;
    if (control || (c != 0 && std::strchr(special, c))) needs = true;
  }
  if (!needs) return name;
  if (!control && name.find('\'') != std::string::npos && name.find_first_of("\"$`\\!") == std::string::npos) {
    return "\"" + name + "\"";
  }
  std::string out = "'";
  for (unsigned char c : name) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c < 0x20 || c == 0x7f) {
      static const char letters[] = "abtnvfr";
      char piece[8];
      if (c >= 7 && c <= 13) {
        std::snprintf(piece, sizeof piece, "\\%c", letters[c - 7]);
      } else {
        std::snprintf(piece, sizeof piece, "\\%03o", c);
      }
      out += "'$'";
      out += piece;
      out += "''";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

std::string shown_name(const std::string& name, bool quote) { return quote ? shell_escape(name) : name; }

// ls -l: columns sized to the widest value of the listing.
void print_long(const std::vector<listed_entry>& entries, bool human, bool quote) {
  std::size_t w_links = 1, w_user = 1, w_group = 1, w_size = 1;
  std::vector<std::string> users, groups, sizes;
  // One lookup per owner, not per entry: a directory holds few owners.
  std::map<uid_t, std::string> user_of;
  std::map<gid_t, std::string> group_of;
  for (const listed_entry& e : entries) {
    if (e.have_stat && !user_of.count(e.st.st_uid)) user_of[e.st.st_uid] = user_name(e.st.st_uid);
    if (e.have_stat && !group_of.count(e.st.st_gid)) group_of[e.st.st_gid] = group_name(e.st.st_gid);
    users.push_back(e.have_stat ? user_of[e.st.st_uid] : "?");
    groups.push_back(e.have_stat ? group_of[e.st.st_gid] : "?");
    sizes.push_back(!e.have_stat ? std::string("?")
                    : human      ? human_size(static_cast<uint64_t>(e.st.st_size))
                                 : std::to_string(e.st.st_size));
    w_links = std::max(w_links, e.have_stat ? std::to_string(e.st.st_nlink).size() : 1);
    w_user = std::max(w_user, users.back().size());
    w_group = std::max(w_group, groups.back().size());
    w_size = std::max(w_size, sizes.back().size());
  }
  // As ls -l: when some name of the listing is quoted, the others move one
  // column right so that the names line up inside the quotes.
  bool some_quoted = false;
  for (const listed_entry& e : entries) some_quoted |= quote && shell_escape(e.name) != e.name;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const listed_entry& e = entries[i];
    std::string name = shown_name(e.name, quote);
    if (some_quoted && name == e.name) name = " " + name;
    if (!e.have_stat) {
      std::printf("?????????? %*s %-*s %-*s %*s %16s %s\n", static_cast<int>(w_links), "?", static_cast<int>(w_user),
                  "?", static_cast<int>(w_group), "?", static_cast<int>(w_size), "?", "?", name.c_str());
      continue;
    }
    if (S_ISLNK(e.st.st_mode) && !e.target.empty()) name += " -> " + shown_name(e.target, quote);
    std::printf("%s %*lu %-*s %-*s %*s %s %s\n", mode_string(e.st.st_mode).c_str(), static_cast<int>(w_links),
                static_cast<unsigned long>(e.st.st_nlink), static_cast<int>(w_user), users[i].c_str(),
                static_cast<int>(w_group), groups[i].c_str(), static_cast<int>(w_size), sizes[i].c_str(),
                format_time(e.st.st_mtim, false).c_str(), name.c_str());
  }
}

void print_entries(const std::vector<listed_entry>& entries, const command_args& a, bool quote) {
  if (a.long_listing) {
    print_long(entries, a.human, quote);
    return;
  }
  for (const listed_entry& e : entries) std::printf("%s\n", shown_name(e.name, quote).c_str());
}

// Reads the target of the link `path` into `e` for "name -> target". A link
// that vanished meanwhile keeps no target; the failure is reported, and kept
// in `failure` when it is the first.
void read_link_target(volume_session& vs, const std::string& path, listed_entry& e, std::error_code& failure) {
  if (std::error_code ec = vs.readlink(path, e.target)) {
    if (!failure) failure = ec;
    report_failure("readlink", path, ec);
  }
}

// The entries of one directory, sorted by name (bytewise, as ls in the C
// locale). The names come in batches, with their attributes for -l, one
// request per batch; an entry the volume brought without attributes is
// looked up on its own. Reports its own failures; what was read before one
// is kept.
std::error_code read_directory(volume_session& vs, const command_args& a, const std::string& path,
                               std::vector<listed_entry>& entries) {
  moxfs_api& api = vs.api();
  file_ptr dir = api.opendir(vs.root(), path.c_str());
  if (!dir) return report_failure("opendir", path, errno_code());
  std::error_code failure;
  std::vector<moxfs_direntplus> batch(512);
  for (;;) {
    long n = api.readdir_batch(dir, batch.data(), batch.size(), a.long_listing);
    if (n < 0) failure = report_failure("readdir", path, errno_code());
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      const moxfs_direntplus& d = batch[static_cast<std::size_t>(i)];
      std::string name = d.entry.d_name;
      if ((name == "." || name == "..") && !a.all) continue;
      if (name[0] == '.' && !a.all && !a.almost_all) continue;
      entries.push_back(listed_entry{name, d.st, d.stat_valid != 0, std::string()});
    }
  }
  if (std::error_code ec = api.closedir(dir)) {
    if (!failure) failure = report_failure("closedir", path, ec);
  }
  std::sort(entries.begin(), entries.end(),
            [](const listed_entry& x, const listed_entry& y) { return x.name < y.name; });
  if (!a.long_listing) return failure;
  for (listed_entry& e : entries) {
    const std::string full = join_path(path, e.name);
    if (!e.have_stat) {
      if (std::error_code ec = api.lstat(vs.root(), full.c_str(), &e.st)) {
        // Like ls: say so, list the rest, fail at the end.
        if (!failure) failure = ec;
        report_failure("stat", full, ec);
        continue;
      }
      e.have_stat = true;
    }
    if (S_ISLNK(e.st.st_mode)) read_link_target(vs, full, e, failure);
  }
  return failure;
}

// The target of mv and ln: into TO when TO is an existing directory.
std::string into_directory(volume_session& vs, const std::string& from, const std::string& to) {
  struct stat st;
  if (!vs.api().stat(vs.root(), to.c_str(), &st) && S_ISDIR(st.st_mode)) return join_path(to, base_name(from));
  return to;
}

// The attributes of an ls operand, as ls takes them without -H or -L: a
// link named on the command line is shown as itself in a long listing and
// with -d; otherwise it is followed (a link to a directory lists that
// directory), and a link whose target is missing (or a loop of links) is
// still shown by its own name. A trailing slash always follows the link.
std::error_code operand_stat(volume_session& vs, const command_args& a, const std::string& path, struct stat* st) {
  if (path.empty() || ends_with_slash(path)) return vs.stat(path, st);  // "" and "F/": as ls, via vs.stat
  if (a.long_listing || a.directory) return vs.api().lstat(vs.root(), path.c_str(), st);
  std::error_code ec = vs.stat(path, st);
  if (ec.value() != ENOENT && ec.value() != ELOOP) return ec;
  struct stat link;
  if (vs.api().lstat(vs.root(), path.c_str(), &link) == ok && S_ISLNK(link.st_mode)) {
    *st = link;
    return success;
  }
  return ec;
}

}  // namespace

std::error_code run_ls(volume_session& vs, const command_args& a) {
  std::vector<std::string> operands = a.paths;
  if (operands.empty()) operands.push_back("/");
  const bool quote = a.quoting == "shell-escape" || (a.quoting.empty() && ::isatty(STDOUT_FILENO) == 1);

  // As ls: the operands that are not directories (or all of them with -d)
  // first, as one listing, then each directory under a heading when there
  // is more than one operand.
  std::error_code failure;
  std::vector<listed_entry> files;
  std::vector<std::string> dirs;
  for (const std::string& path : operands) {
    listed_entry e{path, {}, true, std::string()};
    if (std::error_code ec = operand_stat(vs, a, path, &e.st)) {
      if (!failure) failure = ec;
      report_failure("stat", path, ec);
      continue;
    }
    if (S_ISLNK(e.st.st_mode) && a.long_listing) read_link_target(vs, path, e, failure);
    if (S_ISDIR(e.st.st_mode) && !a.directory) {
      dirs.push_back(path);
    } else {
      files.push_back(e);
    }
  }
  std::sort(files.begin(), files.end(),
            [](const listed_entry& x, const listed_entry& y) { return x.name < y.name; });
  std::sort(dirs.begin(), dirs.end());
  print_entries(files, a, quote);
  const bool headings = operands.size() > 1;
  bool first = files.empty();
  for (const std::string& path : dirs) {
    std::vector<listed_entry> entries;
    std::error_code ec = read_directory(vs, a, path, entries);
    if (ec && !failure) failure = ec;
    if (!first) std::printf("\n");
    first = false;
    if (headings) std::printf("%s:\n", shown_name(path, quote).c_str());
    print_entries(entries, a, quote);
  }
  return failure;
}

std::error_code run_stat(volume_session& vs, const command_args& a) {
  // As GNU stat: a link is shown itself ("File: a -> b") unless -L; a
  // trailing slash resolves it as a directory either way.
  struct stat st;
  volume_side side(vs);
  std::error_code ec = a.dereference ? side.stat(a.first, &st) : side.lstat(a.first, &st);
  if (ec) return report_failure("stat", a.first, ec);
  std::string shown = a.first;
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    if (std::error_code lec = vs.readlink(a.first, target)) return report_failure("readlink", a.first, lec);
    shown += " -> " + target;
  }
  std::printf("  File: %s\n", shown.c_str());
  std::printf("  Type: %s\n", type_name(st.st_mode));
  std::printf("  Size: %lld (%s)   Blocks: %lld   IO Block: %ld\n", static_cast<long long>(st.st_size),
              progress_meter::human_bytes(static_cast<double>(st.st_size)).c_str(),
              static_cast<long long>(st.st_blocks), static_cast<long>(st.st_blksize));
  std::printf(" Inode: %llu   Links: %lu\n", static_cast<unsigned long long>(st.st_ino),
              static_cast<unsigned long>(st.st_nlink));
  std::printf("Access: (%04o/%s)  Uid: (%u/%s)  Gid: (%u/%s)\n", static_cast<unsigned>(st.st_mode & 07777),
              mode_string(st.st_mode).c_str(), static_cast<unsigned>(st.st_uid), user_name(st.st_uid).c_str(),
              static_cast<unsigned>(st.st_gid), group_name(st.st_gid).c_str());
  std::printf("Access: %s\n", format_time(st.st_atim, true).c_str());
  std::printf("Modify: %s\n", format_time(st.st_mtim, true).c_str());
  std::printf("Change: %s\n", format_time(st.st_ctim, true).c_str());
  return success;
}

std::error_code run_mkdir(volume_session& vs, const command_args& a) {
  mode_t mode = 0777 & ~current_umask();
  if (!a.mode_text.empty()) mode = static_cast<mode_t>(std::stoul(a.mode_text, nullptr, 8));  // validated by the parser
  const std::string& path = a.first;
  if (path.empty()) return report_failure("mkdir", path, generic_error(ENOENT));
  if (!a.parents) {
    if (std::error_code ec = vs.api().mkdir(vs.root(), path.c_str(), mode)) return report_failure("mkdir", path, ec);
    return success;
  }
  // -p: every missing component, none of them an error when it is a
  // directory already.
  std::string::size_type pos = 0;
  for (;;) {
    pos = path.find_first_not_of('/', pos);
    if (pos == std::string::npos) break;
    pos = path.find('/', pos);
    const std::string prefix = path.substr(0, pos);
    std::error_code ec = vs.api().mkdir(vs.root(), prefix.c_str(), mode);
    if (ec && ec.value() == EEXIST) {
      struct stat st;
      std::error_code sec = vs.api().stat(vs.root(), prefix.c_str(), &st);
      if (sec) return report_failure("stat", prefix, sec);
      if (!S_ISDIR(st.st_mode)) return report_failure("mkdir", prefix, generic_error(ENOTDIR));
    } else if (ec) {
      return report_failure("mkdir", prefix, ec);
    }
    if (pos == std::string::npos) break;
  }
  return success;
}

std::error_code run_rm(volume_session& vs, const command_args& a) {
  if (refuse_dot_operand("rm", a.first)) return generic_error(EINVAL);
  std::error_code ec = vs.check_operand(a.first);
  if (!ec) ec = vs.api().unlink(vs.root(), a.first.c_str());
  if (ec && a.force && ec.value() == ENOENT) return success;  // rm -f: what is missing is no failure
  if (ec) return report_failure("unlink", a.first, ec);
  return success;
}

std::error_code run_rmdir(volume_session& vs, const command_args& a) {
  // As rmdir(2): "x/." is an invalid argument and "x/.." is never empty;
  // the volume would resolve either and remove another directory.
  const path_spelling spelled = spell(a.first);
  if (spelled.last_dot) return report_failure("rmdir", a.first, generic_error(EINVAL));
  if (spelled.last_dotdot) return report_failure("rmdir", a.first, generic_error(ENOTEMPTY));
  if (spelled.root) return report_failure("rmdir", a.first, generic_error(EBUSY));
  std::error_code ec = vs.check_operand(a.first);
  if (!ec) ec = vs.api().rmdir(vs.root(), a.first.c_str());
  if (ec) return report_failure("rmdir", a.first, ec);
  return success;
}

// The kernel's rule for a trailing slash in rename and link: the source
// must then be a directory, and so must a target that ends in one unless
// it is an existing directory the source goes into ("mv f DIR/"). A source
// that is the top or ends in "." or ".." is busy, as rename(2) says: the
// volume would resolve it and move another directory.
static std::error_code check_rename_operands(volume_session& vs, const std::string& from, const std::string& to) {
  const path_spelling spelled = spell(from);
  if (spelled.root || spelled.last_is_dot_or_dotdot()) return generic_error(EBUSY);
  if (spell(to).root) return generic_error(EBUSY);
  if (std::error_code ec = vs.check_operand(from)) return ec;
  if (std::error_code ec = vs.check_operand(to)) return ec;
  if (!ends_with_slash(to)) return success;
  struct stat st;
  if (!vs.api().stat(vs.root(), to.c_str(), &st) && S_ISDIR(st.st_mode)) return success;  // into it
  if (vs.api().stat(vs.root(), from.c_str(), &st)) return success;  // the operation says what is wrong
  return S_ISDIR(st.st_mode) ? success : generic_error(ENOTDIR);
}

std::error_code run_mv(volume_session& vs, const command_args& a) {
  if (std::error_code ec = check_rename_operands(vs, a.first, a.second)) {
    return report_failure("rename", a.first + " to " + a.second, ec);
  }
  const std::string to = into_directory(vs, a.first, a.second);
  // As GNU mv: a move onto the same file (the name itself, a hard link of
  // it, or the file a link source points to) is refused; rename(2) would
  // answer success and do nothing, or drop one of the names.
  struct stat from_st, to_st;
  if (!vs.api().lstat(vs.root(), a.first.c_str(), &from_st) && !vs.api().lstat(vs.root(), to.c_str(), &to_st)) {
    struct stat followed;
    const bool same = same_file(from_st, to_st) ||
                      (S_ISLNK(from_st.st_mode) && !vs.api().stat(vs.root(), a.first.c_str(), &followed) &&
                       same_file(followed, to_st));
    if (same) {
      report_message("mv: '" + a.first + "' and '" + to + "' are the same file");
      return generic_error(EEXIST);
    }
  }
  if (std::error_code ec = vs.api().rename(vs.root(), a.first.c_str(), to.c_str())) {
    return report_failure("rename", a.first + " to " + to, ec);
  }
  return success;
}

std::error_code run_ln(volume_session& vs, const command_args& a) {
  if (std::error_code ec = check_rename_operands(vs, a.first, a.second)) {
    return report_failure("link", a.first + " to " + a.second, ec);
  }
  const std::string to = into_directory(vs, a.first, a.second);
  if (std::error_code ec = vs.api().link(vs.root(), a.first.c_str(), to.c_str())) {
    return report_failure("link", a.first + " to " + to, ec);
  }
  return success;
}

std::error_code run_truncate(volume_session& vs, const command_args& a) {
  moxfs_api& api = vs.api();
  const std::string& path = a.first;
  if (std::error_code ec = vs.check_operand(path)) return report_failure("open", path, ec);
  errno = 0;
  file_ptr file = api.open(vs.root(), path.c_str(), O_WRONLY);
  if (!file && errno == ENOENT && !a.no_create) {
    errno = 0;
    file = api.creat(vs.root(), path.c_str(), O_WRONLY, 0666 & ~current_umask());
    if (!file) return report_failure("creat", path, errno_code());
  }
  if (!file) return report_failure("open", path, errno_code());
  size_request request;
  parse_size_request(a.size_text, request);  // validated by the parser
  uint64_t size = request.amount;
  std::error_code ec;
  if (request.how != '=') {
    struct stat st;
    ec = api.fstat(file, &st);
    if (ec) {
      api.close(file);
      return report_failure("fstat", path, ec);
    }
    if (!apply_size_request(request, static_cast<uint64_t>(st.st_size), size)) {
      api.close(file);
      return report_failure("truncate", path, generic_error(EFBIG));
    }
  }
  if (!ec) ec = api.ftruncate(file, size);
  std::error_code cec = api.close(file);
  if (ec) return report_failure("ftruncate", path, ec);
  if (cec) return report_failure("close", path, cec);
  return success;
}

}  // namespace cli
}  // namespace moxfs
