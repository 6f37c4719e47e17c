// A directory entry together with its attributes, as the readdirplus and
// batched readdir operations fill it (moxfs_api::readdirplus,
// moxfs_api::readdir_batch) and the walk hands it on (moxfs_walk.h).
//
// Ownership: the storage is always the caller's. The library copies the
// name into `entry.d_name` (NUL-terminated, at most NAME_MAX bytes), so a
// name stays valid for as long as the caller keeps the array and does not
// hand it to another call; nothing in it points into the client library.
#ifndef MOXFS_COMMON_MOXFS_DIRENT_H
#define MOXFS_COMMON_MOXFS_DIRENT_H

#include <dirent.h>
#include <sys/stat.h>

namespace moxfs {

struct moxfs_direntplus {
  // d_ino, d_off, d_type and d_name as the volume reports them. d_type may
  // be DT_UNKNOWN; stat_valid's st_mode is then the one to trust.
  struct dirent entry;
  // The entry's own attributes (a symbolic link's, never its target's),
  // meaningful only when stat_valid is 1.
  struct stat st;
  // 1: `st` holds the attributes the client library brought with the entry.
  // 0: it brought none (a listing without attributes, or an entry the
  // volume gave no valid attributes for, such as ".." at the top of a
  // volume or an entry that changed while the listing was read); `st` is
  // then all zero. The library does not look such an entry up itself: a
  // host that needs its attributes asks for them (the walk does, without
  // following links).
  int stat_valid;
};

// Flags of the batched readdir request (iopx_req's flags).
enum : unsigned long { READDIR_BATCH_STAT = 1 };

}  // namespace moxfs

#endif
