// Data commands: cat, put, get. They move data with copy_engine, so
// several requests are always in flight.
//
// put writes the volume file under a hidden temporary name beside the
// target and renames it into place once the file is complete and closed, so
// an existing target is replaced by a new file (its extended attributes and
// other hard links do not carry over); with --inplace it overwrites the
// existing file's data instead, keeping the file. get
// does the same on the local side. A failure or an interrupt removes the
// temporary file, so a target is either the old file or the complete new
// one. get writes through a local symbolic link (the file it points to is
// replaced the same way), streams into a FIFO or a character device, and
// never renames over anything but a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_report.h"
#include "commands.h"
#include "copy_engine.h"
#include "interrupt_guard.h"
#include "local_output.h"
#include "path_resolve.h"
#include "path_util.h"
#include "progress_meter.h"

namespace moxfs {
namespace cli {

namespace {

copy_settings settings_of(const command_args& a) {
  copy_settings s;
  s.queue_depth = a.queue_depth;
  s.block_size = static_cast<unsigned long>(a.block_size);
  return s;
}

std::error_code report_copy_failure(const copy_failure& where, std::error_code ec) {
  if (ec == copy_engine::interrupted_code() && interrupt_guard::interrupted()) {
    report_message("interrupted");
    return ec;
  }
  return report_failure(where.op, where.subject, ec);
}

void print_summary(const command_args& a, uint64_t bytes, double seconds) {
  if (a.quiet) return;
  // Standard error, like dd: standard output stays for data and listings.
  std::fprintf(stderr, "%s\n", progress_meter::summary(bytes, seconds).c_str());
}

// Where get puts its data once LOCAL named the entry itself.
struct local_target {
  std::string path;     // a symbolic link resolved: the file it points to
  bool stream = false;  // a FIFO or a character device: written in place, in order
};

// Like cp: a symbolic link is written through (its target is replaced, the
// link stays), a FIFO or a character device receives the data as a stream,
// and only a regular file (or nothing) is ever replaced by a rename. Anything
// else (a directory, a socket, a block device) is refused before a byte is
// read. Reports its own failures.
std::error_code resolve_local_target(const std::string& target, local_target& dest) {
  dest.path = target;
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return success;  // a new file
    return report_failure("stat", target, errno_code());
  }
  if (S_ISLNK(st.st_mode)) {
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) {
      if (errno == ENOENT) {
        report_message("get: not writing through dangling symbolic link " + target);
        return generic_error(ENOENT);
      }
      return report_failure("resolve", target, errno_code());
    }
    dest.path = real;
    std::free(real);
    if (::stat(dest.path.c_str(), &st) != 0) return report_failure("stat", dest.path, errno_code());
  }
  if (S_ISREG(st.st_mode)) return success;
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    dest.stream = true;
    return success;
  }
  if (S_ISDIR(st.st_mode)) {
    report_message("get: cannot overwrite directory " + target);
    return generic_error(EISDIR);
  }
  report_message("get: not replacing " + target + ": not a regular file, FIFO or character device");
  return generic_error(EINVAL);
}

// Opens a FIFO or character device for writing. A FIFO without a reader
// would block the open; it is retried every 20 ms instead, so an interrupt
// still ends the wait.
std::error_code open_stream(const std::string& path, local_file& out) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      out = local_file(fd);
      int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_code();
      return success;
    }
    if (errno != ENXIO) return errno_code();  // ENXIO: a FIFO nobody reads yet
    if (interrupt_guard::interrupted()) return copy_engine::interrupted_code();
    ::usleep(20000);
  }
}

// cat -: standard input to standard output, as coreutils' cat, so that
// `moxfs cat /a - /b` can frame local data with remote files.
std::error_code copy_standard_input() {
  std::fflush(stdout);
  std::vector<char> block(1 << 16);
  for (;;) {
    if (interrupt_guard::interrupted()) return report_copy_failure({"interrupted", ""}, copy_engine::interrupted_code());
    ssize_t got = ::read(STDIN_FILENO, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return report_failure("read", "standard input", errno_code());
    if (got == 0) return success;
    local_file out(STDOUT_FILENO);
    std::error_code ec = out.write_full(block.data(), static_cast<std::size_t>(got));
    out.release();  // standard output stays open
    if (ec && ec.value() == EPIPE) {
      note_broken_pipe();
      return ec;
    }
    if (ec) return report_failure("write", "standard output", ec);
  }
}

}  // namespace

std::error_code run_cat(volume_session& vs, const command_args& a) {
  interrupt_guard guard;
  if (standard_input_taken(a.first)) return generic_error(EINVAL);
  if (a.first == "-") return copy_standard_input();
  moxfs_api& api = vs.api();
  const std::string& path = a.first;
  if (std::error_code ec = vs.check_operand(path)) return report_failure("open", path, ec);
  errno = 0;
  file_ptr file = api.open(vs.root(), path.c_str(), O_RDONLY);
  if (!file) return report_failure("open", path, errno_code());
  struct stat st;
  if (std::error_code ec = api.fstat(file, &st)) {
    api.close(file);
    return report_failure("fstat", path, ec);
  }
  if (S_ISDIR(st.st_mode)) {
    api.close(file);
    return report_failure("read", path, generic_error(EISDIR));
  }

  progress_meter progress(false, 0, path);  // standard output carries the data
  copy_engine engine(api, settings_of(a), progress);
  local_file out(STDOUT_FILENO);
  uint64_t bytes = 0;
  copy_failure where;
  std::fflush(stdout);
  std::error_code ec = engine.download(
      file, path, a.offset, a.length, static_cast<uint64_t>(st.st_size),
      [&out](const char* data, std::size_t len) { return out.write_full(data, len); }, "standard output", bytes,
      where);
  out.release();  // standard output stays open
  std::error_code cec = api.close(file);
  if (ec && ec.value() == EPIPE && where.subject == "standard output") {
    note_broken_pipe();  // the reader has what it wanted, like cat | head
    return ec;
  }
  if (ec) return report_copy_failure(where, ec);
  if (cec) return report_failure("close", path, cec);
  return success;
}

std::error_code run_put(volume_session& vs, const command_args& a) {
  // From before the source is opened: a signal from then on finds the
  // handler, whatever the source is (a FIFO may block the open).
  interrupt_guard guard;
  moxfs_api& api = vs.api();
  const std::string& local = a.first;

  // "-": standard input, which is never closed here.
  if (standard_input_taken(local)) return generic_error(EINVAL);
  const bool from_stdin = local == "-";
  local_file source;
  struct stdin_release {
    local_file& file;
    bool active;
    ~stdin_release() {
      if (active) file.release();
    }
  } keep_stdin{source, from_stdin};
  if (from_stdin) {
    source = local_file(STDIN_FILENO);
  } else if (std::error_code ec = local_file::open_read(local, source)) {
    return report_failure("open", local, ec);
  }
  const std::string source_name = from_stdin ? std::string("standard input") : local;
  struct stat lst;
  if (::fstat(source.fd(), &lst) != 0) return report_failure("stat", source_name, errno_code());
  if (S_ISDIR(lst.st_mode)) return report_failure("read", source_name, generic_error(EISDIR));
  // Data from standard input has no mode of its own: a new file's, as a
  // shell's redirection creates it.
  if (from_stdin) lst.st_mode = (lst.st_mode & ~07777) | 0666;

  // Like cp: into REMOTE when it is a directory, the source's name kept
  // (path_resolve.h decides it for every spelling).
  std::string target = a.second;
  if (target.empty()) return report_failure("stat", target, generic_error(ENOENT));
  if (!from_stdin) {
    local_side from;
    volume_side to(vs);
    copy_operands plan;
    if (std::error_code ec = resolve_copy("put", from, local, to, target, false, false, plan)) return ec;
    target = plan.dest;
  }
  struct stat rst;
  std::error_code sec = api.stat(vs.root(), target.c_str(), &rst);
  if (!sec && S_ISDIR(rst.st_mode) && from_stdin) {
    report_message("put: standard input has no name: give the file's path in " + target);
    return generic_error(EISDIR);
  } else if (!sec && S_ISDIR(rst.st_mode)) {
    target = join_path(target, base_name(local));
    sec = api.stat(vs.root(), target.c_str(), &rst);
    if (sec && sec.value() != ENOENT) return report_failure("stat", target, sec);
  } else if (!sec && ends_with_slash(target)) {
    return report_failure("put", target, generic_error(ENOTDIR));
  } else if (sec && (sec.value() != ENOENT || ends_with_slash(target))) {
    return report_failure("stat", target, sec);
  }
  const bool exists = !sec;
  // Checked before a byte moves: the rename at the end would fail on it.
  if (exists && S_ISDIR(rst.st_mode)) {
    report_message("put: cannot overwrite directory " + target);
    return generic_error(EISDIR);
  }

  const bool inplace = a.inplace && exists && S_ISREG(rst.st_mode);
  const bool show = !a.quiet && progress_meter::stderr_is_terminal();
  progress_meter progress(show, S_ISREG(lst.st_mode) ? static_cast<uint64_t>(lst.st_size) : 0, "put " + target);
  copy_settings settings = settings_of(a);
  // Blocks of zeros are left as holes only in a new, empty file, where a
  // block not written reads as zeros; a file overwritten in place would
  // keep its old data there.
  settings.skip_zero_blocks = !inplace && leave_holes(a.sparse, lst);
  copy_engine engine(api, settings, progress);
  uint64_t bytes = 0;
  copy_failure where;

  if (inplace) {
    // The existing file keeps its identity: its links, attributes and mode
    // stay; its data is overwritten from the start and cut to the new size.
    errno = 0;
    file_ptr dest = api.open(vs.root(), target.c_str(), O_WRONLY);
    if (!dest) return report_failure("open", target, errno_code());
    std::error_code ec = engine.upload(source, source_name, dest, target, bytes, where);
    if (!ec) {
      ec = api.ftruncate(dest, bytes);
      if (ec) where = {"ftruncate", target};
    }
    if (!ec) {
      ec = api.fsync(dest);
      if (ec) where = {"fsync", target};
    }
    std::error_code cec = api.close(dest);
    if (!ec && cec) {
      ec = cec;
      where = {"close", target};
    }
    if (ec) {
      report_copy_failure(where, ec);
      if (bytes > 0 || ec == copy_engine::interrupted_code()) {
        report_message("put: " + target + " is partly overwritten (--inplace)");
      }
      return ec;
    }
    print_summary(a, bytes, progress.elapsed());
    return success;
  }

  // A new file, like cp and rsync: the local file's permission bits less
  // the umask.
  const mode_t mode = lst.st_mode & 0777 & ~current_umask();
  const std::string temp = temp_sibling(target);
  errno = 0;
  file_ptr dest = api.creat(vs.root(), temp.c_str(), O_WRONLY | O_EXCL, mode);
  if (!dest) return report_failure("creat", target, errno_code());

  std::error_code ec = engine.upload(source, source_name, dest, target, bytes, where);
  // The data on stable storage before the rename: a name that exists always
  // names a complete file, and a write error that write-behind held back
  // arrives here at the latest.
  if (!ec) {
    ec = api.fsync(dest);
    if (ec) where = {"fsync", target};
  }
  std::error_code cec = api.close(dest);
  dest.reset();
  if (!ec && cec) {
    ec = cec;
    where = {"close", target};
  }
  if (!ec) {
    if (std::error_code rec = api.rename(vs.root(), temp.c_str(), target.c_str())) {
      ec = rec;
      where = {"rename", temp + " to " + target};
    }
  }
  if (ec) {
    api.unlink(vs.root(), temp.c_str());  // nothing half-written stays behind
    return report_copy_failure(where, ec);
  }
  print_summary(a, bytes, progress.elapsed());
  return success;
}

std::error_code run_get(volume_session& vs, const command_args& a) {
  if (a.second == "-") {
    // To standard output: what cat gives, the whole file.
    command_args whole = a;
    whole.offset = 0;
    whole.length = copy_engine::to_end;
    if (a.first == "-") return report_failure("open", a.first, generic_error(ENOENT));
    return run_cat(vs, whole);
  }
  interrupt_guard guard;
  moxfs_api& api = vs.api();
  const std::string& remote = a.first;
  volume_side from(vs);
  local_side to;
  copy_operands plan;
  if (std::error_code ec = resolve_copy("get", from, remote, to, a.second, false, false, plan)) return ec;
  errno = 0;
  file_ptr source = api.open(vs.root(), remote.c_str(), O_RDONLY);
  if (!source) return report_failure("open", remote, errno_code());
  struct stat rst;
  if (std::error_code ec = api.fstat(source, &rst)) {
    api.close(source);
    return report_failure("fstat", remote, ec);
  }
  if (S_ISDIR(rst.st_mode)) {
    api.close(source);
    return report_failure("read", remote, generic_error(EISDIR));
  }

  // Like cp: into LOCAL when it is a directory (decided above).
  const std::string target = plan.dest;

  local_target dest;
  if (std::error_code ec = resolve_local_target(target, dest)) {
    api.close(source);
    return ec;
  }
  local_output out;
  local_file stream;
  if (dest.stream) {
    if (std::error_code ec = open_stream(dest.path, stream)) {
      api.close(source);
      if (ec == copy_engine::interrupted_code()) return report_copy_failure({"interrupted", ""}, ec);
      return report_failure("open", dest.path, ec);
    }
  } else if (std::error_code ec = out.create(dest.path, rst.st_mode & 0777)) {
    api.close(source);
    return report_failure("open", dest.path, ec);
  }

  const bool show = !a.quiet && progress_meter::stderr_is_terminal();
  progress_meter progress(show, static_cast<uint64_t>(rst.st_size), "get " + remote);
  copy_engine engine(api, settings_of(a), progress);
  uint64_t bytes = 0;
  copy_failure where;
  local_file& sink_file = dest.stream ? stream : out.file();
  std::error_code ec = engine.download(
      source, remote, 0, copy_engine::to_end, static_cast<uint64_t>(rst.st_size),
      [&sink_file](const char* data, std::size_t len) { return sink_file.write_full(data, len); }, dest.path, bytes,
      where);
  std::error_code cec = api.close(source);
  if (!ec && cec) {
    ec = cec;
    where = {"close", remote};
  }
  if (!ec && dest.stream) {
    if (std::error_code wec = stream.close()) {
      ec = wec;
      where = {"write", dest.path};
    }
  } else if (!ec) {
    if (std::error_code rec = out.commit()) {
      ec = rec;
      where = {"rename", "to " + dest.path};
    }
  }
  if (ec) {
    out.discard();
    return report_copy_failure(where, ec);
  }
  print_summary(a, bytes, progress.elapsed());
  return success;
}

}  // namespace cli
}  // namespace moxfs
