// Static utilities of the library: the log directory, host commands and the
// volume files of GlusterFS snapshots, host names, trimming and number
// conversions.
//
// Every member is static and keeps no state between calls, so all of them may
// be called from any thread at once; each runs entirely on the caller's thread.
#ifndef MOXFS_UTILS_MOXFS_UTILS_H
#define MOXFS_UTILS_MOXFS_UTILS_H

#include <boost/shared_ptr.hpp>
#include <initializer_list>
#include <list>
#include <string>
#include <system_error>
#include <vector>

namespace moxfs {

class moxfs_api;
namespace moxfs_iopx {
class moxfs_iopx;
}
namespace moxfs_file {
class moxfs_file;
}
namespace moxfs_debug {
class moxfs_debug;
}

namespace moxfs_utils {

class moxfs_utils {
 public:
  // ---- log directory ----

  // Reads [section] key from the host registry. 0 with `value` set when the
  // key is there with a non-empty text; -1 otherwise, `value` untouched.
  static int get_reg_key(const std::string& section, const std::string& key, std::string& value);

  // The directory the library's own log files go to: [EventManager]
  // dEVLOGDIR from the host registry, "/var/log" when unset or empty.
  static void get_log_dir(std::string& dir);

  // ---- line files and collect-file distribution ----
  //
  // Every file access goes through `api` on the tree of `root`, synchronously,
  // so every path is a path inside the volume. Errors are generic-category
  // errno codes.

  // Shares the collect files of the collection `name` among the nodes of the
  // cluster configuration at `config_path`, by weight. The files listed in
  // <scanner work dir>/<name> are ordered by listing; nodes sorted by weight
  // (ascending, equal weights in file order) each get a contiguous run of
  // weight * total / 100 of them, the lightest node also what is left over.
  // Each node that got files gets the line file
  // <container work dir>/<name>/<uuid>_<name>, one path per line.
  //
  // `name` and every node's uuid become parts of paths: an empty one, one
  // holding '/' or a NUL, "." and ".." are refused with EINVAL before
  // anything is read from the volume. Files to share and no node: EINVAL. The
  // configuration reader's exceptions reach the caller (moxfs_config).
  // Each line file is written as <line file>.partial and renamed into place
  // once written and closed, so a node never finds a line file cut short by
  // a failed write; on a failed write, close or rename the partial file is
  // removed, line files of nodes handled before stay.
  // Every failure is logged through `logger`. Result: success once a line
  // file was written; with no file to share, the code of creating the output
  // directory (EEXIST when it was there already).
  static std::error_code split_collect_files(moxfs_api& api, boost::shared_ptr<moxfs_iopx::moxfs_iopx> root,
                                             const std::string& name, moxfs_debug::moxfs_debug& logger,
                                             const std::string& config_path);
  // The same with the cluster's own configuration file
  // "/run/gluster/shared_storage/zuvero.json".
  static std::error_code split_collect_files(moxfs_api& api, boost::shared_ptr<moxfs_iopx::moxfs_iopx> root,
                                             const std::string& name, moxfs_debug::moxfs_debug& logger);

  // Appends the lines of `file` to `lines` (never clears it). Lines are
  // separated by runs of "\n": empty lines are not returned, except one for
  // a newline at the very start of the file; a last line without a newline
  // is returned. On a read failure its errno is returned and the lines
  // appended so far stay. ENOMEM when no read buffer can be had.
  static std::error_code readlines(moxfs_api& api, boost::shared_ptr<moxfs_file::moxfs_file> file,
                                   std::vector<std::string>& lines);

  // Writes every line followed by "\n" from offset 0 on, packing whole lines
  // into writes of at most 1 MiB; a line longer than that is written in
  // pieces. A failed or short write returns its errno (EIO when it gave
  // none). No lines: nothing written, success.
  static std::error_code writelines(moxfs_api& api, boost::shared_ptr<moxfs_file::moxfs_file> file,
                                    const std::vector<std::string>& lines);

  // ---- host commands ----

  // Runs the program argv[0] (looked up on PATH) with the arguments argv[1..]
  // exactly as given: no shell sees them, so blanks, quotes, ';', '$(...)' or
  // a leading '-' in an argument are never interpreted by this side.
  //
  // Returns the program's exit status (0 on success; -1 when it could not be
  // started, was killed, or argv is empty). When the status is nonzero and
  // the program wrote nothing to its standard output, `lines` is untouched.
  // Otherwise `pause` (milliseconds; 0 for none) is slept, `lines` is
  // cleared and receives every non-empty "\n"-separated piece of the output,
  // trimmed, in order (a piece made only of blanks becomes an empty entry).
  // `error_output` receives the program's standard error and, with -1, a
  // last line saying why (HostProcess::system).
  // `timeout_seconds` > 0 kills a program that runs longer (status -1).
  static int execute_command(const std::vector<std::string>& argv, std::list<std::string>& lines,
                             std::string& error_output, int pause, int timeout_seconds = 0);

  // The same for a braced list of arguments. This overload makes
  // execute_command({"prog", "arg"}, ...) pick the argument-vector form:
  // without it the list would be ambiguous with the command-line form (a
  // std::string can be built from two const char*).
  static int execute_command(std::initializer_list<std::string> argv, std::list<std::string>& lines,
                             std::string& error_output, int pause, int timeout_seconds = 0) {
    return execute_command(std::vector<std::string>(argv), lines, error_output, pause, timeout_seconds);
  }

  // The same for a command line, split into words without any shell: words
  // are separated by blanks and tabs, double quotes group a word that holds
  // blanks, and a backslash takes the next character (\\, \", a blank, or
  // \n for a newline) literally. Nothing else is special: no variables, no
  // globbing, no redirection, no command separators. A command line that
  // cannot be split (a trailing or unknown escape, a double quote left
  // open) gives -1 with the reason in `error_output`; so does one without a
  // word. An empty word cannot be
  // written in this form: use the argument-vector form for it.
  static int execute_command(const std::string& command, std::list<std::string>& lines, std::string& error_output,
                             int pause);

  // Finds the volume file of the GlusterFS snapshot `snapshot` by running
  // `gluster snap info <snapshot>` (the name passed as one argument, after
  // "--" when it starts with '-' so that the tool cannot take it for one of
  // its options) and
  // reading its "Snap Volume Name" line: volfile becomes
  // "/var/lib/glusterd/snaps/<snapshot>/<name>/trusted-<name>.tcp-fuse.vol"
  // and the result is 0. A failing tool gives its nonzero status; an answer
  // without that line gives -1. On failure `volfile` is untouched.
  static int get_snap_volfile(const std::string& snapshot, std::string& volfile);

  // Splits `line` at its first separator into a trimmed name and a trimmed
  // value (later separators stay in the value). 0 on success; -2 when the
  // line holds no separator, `name` and `value` untouched.
  static int get_name_value_pair(const std::string& line, std::string& name, std::string& value);
  static int get_name_value_pair(const std::string& line, char separator, std::string& name, std::string& value);

  // ---- host names ----

  // The local host name and its IPv4 address. When the name cannot be read
  // the result is -1 and both are untouched; when it cannot be resolved
  // `name` is set, the result is -1 and `address` is untouched.
  static int get_hname(std::string& name, std::string& address);

  // The dotted-quad IPv4 address of `name`: 0 with `address` set, or -1 with
  // `address` untouched.
  static int resolve_hname(const std::string& name, std::string& address);

  // ---- strings ----

  // `text` without the blanks, newlines, carriage returns and tabs at both
  // ends; inner white space and other characters stay.
  static std::string trim(const std::string& text);
  // `text` from its first character not among `characters` (empty if none).
  static std::string trim_left(const std::string& text, const std::string& characters);
  // `text` up to its last character not among `characters` (empty if none).
  static std::string trim_right(const std::string& text, const std::string& characters);

  // Decimal digits of `value`.
  static std::string uint_to_string(unsigned int value);
  // atoi semantics: leading white space skipped, an optional sign and the
  // digits that follow are read, the rest ignored; no number gives 0. A
  // number outside the int range gives INT_MAX or INT_MIN.
  static int string_to_uint(const std::string& text);
};

}  // namespace moxfs_utils
}  // namespace moxfs

#endif
