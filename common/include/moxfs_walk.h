// moxfs_walk: a walk of a directory tree of the volume, with many
// directories listed at once, for hosts that scan a live volume.
//
//   moxfs::walk_options o;               // 16 directories in flight
//   moxfs::walk(api, root, "/data", o,
//       [&](const moxfs::walk_entry& e) { ...; return moxfs::walk_action::CONTINUE; },
//       [&](const std::string& path, std::error_code ec) { ... });
//
// What is visited: the start first (depth 0), then every entry below it
// except "." and "..", each once, parents before their children, in no
// fixed order otherwise. Each entry comes with its own attributes from the
// batched listing (moxfs_api::readdir_batch): a symbolic link is visited as
// a link and never followed, whether it names a directory or not. An entry
// the volume brought without attributes is looked up by path, without
// following a link (lstat), when its directory entry says it is a regular
// file or a directory, and visited as what the lookup found (type and inode
// included: a directory replaced by a link meanwhile is visited as the
// link); otherwise it is visited with stat_valid 0. The start itself is
// taken from its parent's listing, so a start that is a link is visited as
// one and not entered.
//
// A directory replaced while the walk runs: a directory is opened by path,
// and opening a link opens its target, so once opened its inode number is
// compared with the one its entry's attributes showed (without attributes,
// with_stat false: with what the path names now, looked up without
// following a link; one more lookup per directory). Another directory (a
// link put in its place, or a directory renamed there) is not read: the
// path is reported with ESTALE and the walk goes on with the rest.
//
// Memory: a directory is read in batches of `batch` entries into one array
// per worker and never held whole, so a directory of any size costs the
// same; what grows is the list of directories found but not yet listed, one
// path string each (depth first, so it stays near the depth times the
// fan-out of the directories being listed).
//
// Threads: walk() runs `jobs` threads of its own, each listing one
// directory at a time with synchronous API calls, and returns once all are
// done and joined. `jobs` is bounded by the threads the process can start
// (each takes a stack, 8 MiB of address space by default, and counts
// against RLIMIT_NPROC): when fewer start, the walk runs with those that
// did, and on the calling thread alone when none did (walk_counts::threads
// says how many listed). The visitor and the error reporter are called on those
// threads, one call at a time (under the walk's own lock), so they need no
// locking of their own but should be quick: while one runs, the other
// threads can go on listing but not report. Neither may call walk() on the
// same api and root recursively from inside (it would wait for itself);
// other API calls are fine. walk() must not be called from a client-library
// thread (its waited calls are refused there, EDEADLK).
//
// Failures: a directory that cannot be opened or read, or an entry that
// vanished before its lookup, is reported through the error reporter with
// its path and the code (ENOENT for an entry removed during the walk,
// ESTALE for a directory replaced by another or by a link to one), and
// the walk goes on with the rest. An exception thrown by the visitor or the
// reporter stops the walk and is rethrown by walk() after every thread is
// joined.
#ifndef MOXFS_COMMON_MOXFS_WALK_H
#define MOXFS_COMMON_MOXFS_WALK_H

#include <functional>
#include <string>
#include <system_error>

#include "moxfs_api.h"
#include "moxfs_dirent.h"

namespace moxfs {

// What the visitor wants next.
enum class walk_action {
  CONTINUE,  // go on; a directory's entries will be visited
  PRUNE,     // do not enter this directory (no effect on other entries)
  STOP       // end the walk: no more visits; walk() returns once the
             // directories being read are closed
};

struct walk_entry {
  // The entry's path in the volume: the start as given (trailing slashes
  // removed, "/" stays "/"), then start + "/" + name below it.
  const std::string& path;
  // Name (d_name: the start's last component, "/" for the volume root),
  // type, and attributes when stat_valid. Valid during the call only.
  const moxfs_direntplus& ent;
  // 0 for the start, 1 for its entries, and so on.
  unsigned depth;
};

struct walk_options {
  // Directories listed at once (threads of the walk); at least 1.
  unsigned jobs = 16;
  // Entries per listing request; at least 1.
  unsigned long batch = 512;
  // Deepest level visited: entries deeper than this are neither listed nor
  // visited (0: the start only). Negative: no limit.
  int max_depth = -1;
  // false: names and types only (stat_valid 0 everywhere, no lookups), for
  // walks that need no attributes; cheaper on the volume.
  bool with_stat = true;
};

typedef std::function<walk_action(const walk_entry&)> walk_visitor;
typedef std::function<void(const std::string& path, std::error_code ec)> walk_error_reporter;

// Counts of one walk, written before walk() returns.
struct walk_counts {
  unsigned long entries = 0;      // visits, the start included
  unsigned long directories = 0;  // directories listed (opened and read)
  unsigned long errors = 0;       // reports made through the error reporter
  unsigned long threads = 0;      // threads that listed: `jobs`, or fewer when
                                  // no more could be started (at least 1)
};

// Walks the tree at `start` (a path in the volume of `root`). Returns
// success when the walk ran (whatever it reported through `on_error`), or
// the start's own failure (ENOENT for a start that does not exist, EINVAL
// for a null root, an empty or relative start, or a null visitor), in
// which case nothing was visited. `on_error` may be empty: reports are then
// only counted. `counts` may be null.
std::error_code walk(moxfs_api& api, moxfs_api::iopx_ptr root, const std::string& start,
                     const walk_options& options, const walk_visitor& visit, const walk_error_reporter& on_error,
                     walk_counts* counts = nullptr);

}  // namespace moxfs

#endif
