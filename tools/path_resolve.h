// Where the commands decide what an operand names: its spelling (".",
// "..", a trailing slash, doubled slashes), its kind (link, directory,
// other) and its identity (the same file, a directory inside another), on
// either side of a copy: the local file system or the volume. Every
// command that removes, replaces or copies asks here, so that a spelling a
// user can type never reaches a destructive call with a meaning the user
// did not intend ("rm -r a/b/.." must not empty "a").
//
// Identity is decided by device and inode number as stat gives them, never
// by comparing strings: on the volume the inode number is GlusterFS's gfid
// folded to 64 bits, unique within the volume. So "..", ".", doubled
// slashes and symbolic links all come to the same answer.
//
// Threads: the functions keep no state; a path_side may be asked from
// several threads at once (each question is one synchronous call).
#ifndef MOXFS_TOOLS_PATH_RESOLVE_H
#define MOXFS_TOOLS_PATH_RESOLVE_H

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "volume_session.h"

namespace moxfs {
namespace cli {

// What an operand's text says, before any file system is asked.
struct path_spelling {
  bool empty = false;           // "": names nothing (ENOENT, as the kernel)
  bool root = false;            // only slashes: the top of its side
  bool trailing_slash = false;  // "x/": the user insists on a directory
  bool last_dot = false;        // last component "." ("x/.", ".", "x/./")
  bool last_dotdot = false;     // last component ".." ("x/..", "..")
  bool last_is_dot_or_dotdot() const { return last_dot || last_dotdot; }
};
path_spelling spell(const std::string& path);

// The text without trailing slashes and with runs of slashes folded to one
// ("//a//b/" -> "/a/b", "///" -> "/"). Lexical only: "." and ".." stay.
std::string folded(const std::string& path);

// The lexical parent of `path` ("/a/b" -> "/a", "b" -> "", "/b" -> "/");
// "" for a name without a slash: the current directory of a local path,
// the root of a volume path.
std::string lexical_parent(const std::string& path);

// One side of a command: the local file system or the volume. Each call is
// one synchronous question; errors as the system call gives them.
class path_side {
 public:
  virtual ~path_side() = default;
  // "local" or "volume": said in messages of commands that touch both.
  virtual const char* label() const = 0;
  virtual std::error_code stat(const std::string& path, struct stat* st) = 0;   // follows links
  virtual std::error_code lstat(const std::string& path, struct stat* st) = 0;  // the entry itself
  // The directory a bare name lives in ("." locally, "/" on the volume).
  virtual std::string here() const = 0;
};

class local_side : public path_side {
 public:
  const char* label() const override { return "local"; }
  std::error_code stat(const std::string& path, struct stat* st) override;
  std::error_code lstat(const std::string& path, struct stat* st) override;
  std::string here() const override { return "."; }
};

class volume_side : public path_side {
 public:
  explicit volume_side(volume_session& vs) : vs_(vs) {}
  const char* label() const override { return "volume"; }
  std::error_code stat(const std::string& path, struct stat* st) override;
  std::error_code lstat(const std::string& path, struct stat* st) override;
  std::string here() const override { return "/"; }

 private:
  volume_session& vs_;
};

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the existing directory `dir` is the directory `outer` or lies
// anywhere below it, by identity: `dir`, `dir/..`, `dir/../..` ... up to the
// top of the side (where ".." is the directory itself). A failure to stat a
// step is returned; a chain deeper than any real tree is ELOOP.
std::error_code lies_within(path_side& side, const std::string& dir, const struct stat& outer, bool& within);

// How a copy's operands resolve (cp, put, get, and their -r forms), the way
// GNU cp resolves them:
//  - the source is followed when it is a link and either the copy is not
//    recursive or its text ends with a slash ("LINK/"); otherwise a link is
//    copied as a link;
//  - an existing directory TARGET (a link to one included) receives the
//    copy under the source's last name; a source whose last component is
//    "." or ".." (or the top itself) has no name of its own, so its contents
//    go into TARGET itself ("cp -r X/. T" fills T);
//  - the copy of a directory into itself (the destination, or the directory
//    it would be made in, is the source or below it) is refused, as is a
//    copy of a file onto itself (the same file, a hard link included).
struct copy_operands {
  std::string source;       // as typed
  struct stat source_st {};  // the source, followed or not as above
  bool follow_source = false;
  std::string dest;           // where the copy lands
  bool dest_exists = false;
  struct stat dest_st {};     // lstat of dest when it exists
};

// Fills `plan`, or says to the user why the copy cannot go ahead and
// returns the code (nothing has been touched then). `command` names the
// command in messages ("cp", "put", "get"). `same_side` is true when both
// operands are on one side (cp): only then can one lie within the other.
std::error_code resolve_copy(const std::string& command, path_side& from, const std::string& source,
                             path_side& to, const std::string& target, bool recursive, bool same_side,
                             copy_operands& plan);

// Where find and du start their walk for the operand `given`: the volume
// path without trailing slashes ("dir" is "/dir"); an operand with a
// trailing slash must be a directory (ENOTDIR otherwise, as find says) and
// a link so named is followed to the directory it points to, as find and
// du follow "LINK/". The walk itself never follows a link.
std::error_code walk_start(volume_session& vs, const std::string& given, std::string& start);

// The refusal of rm, rmdir and find -delete for an operand whose last
// component is "." or "..": said to the user as GNU rm says it, true when
// refused.
bool refuse_dot_operand(const std::string& command, const std::string& path);

// The same, for an operand that is the top of the volume with -r.
bool refuse_root_operand(const std::string& path);

}  // namespace cli
}  // namespace moxfs

#endif
