// Files and locations: where a file lies (moxfs_loc), one node's handle of
// it (file_info) and the caller's file object (moxfs_file).
//
// Ownership: a moxfs_file holds the root of the tree that serves it, so an
// open file keeps its tree alive. The handles in the per-node record map are
// owned by the nodes that stored them; each node releases its own. When the
// last shared pointer to a file object goes, the destructor asks the tree to
// drop every node's state for it (moxfs_iopx::close(moxfs_file&)).
#ifndef MOXFS_COMMON_MOXFS_FILE_H
#define MOXFS_COMMON_MOXFS_FILE_H

#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <map>
#include <string>

#include "spinlock.h"

// The GlusterFS client library's file handle (libgfapi: glfs_fd_t).
struct glfs_fd;

namespace moxfs {

namespace moxfs_iopx {
class moxfs_iopx;
}

namespace moxfs_loc {

// Where a file lies. uuid is always the nil UUID in this system; uuid_str is
// its text form (36 lower-case characters, 8-4-4-4-12).
class moxfs_loc {
 public:
  moxfs_loc();
  moxfs_loc(const std::string& tree_type, const std::string& volume_name, const std::string& path);
  moxfs_loc(const moxfs_loc&) = default;
  moxfs_loc& operator=(const moxfs_loc&) = default;
  ~moxfs_loc() = default;

  std::string& get_pathstr() { return pathstr; }
  const std::string& get_pathstr() const { return pathstr; }
  const std::string& get_tree_type() const { return tree_type; }
  const std::string& get_volume_name() const { return volume_name; }
  const boost::uuids::uuid& get_uuid() const { return uuid; }
  // A new string holding the text form of uuid.
  std::string uuid_to_str() const;

 private:
  std::string tree_type;    // kind of tree; empty in the trees the engine builds
  std::string volume_name;  // empty in the trees the engine builds
  std::string pathstr;      // path inside the volume, as the caller gave it
  boost::uuids::uuid uuid;  // nil
  std::string uuid_str;     // text form of uuid
};

}  // namespace moxfs_loc

namespace moxfs_file {

// Record types a handle may point at; nothing in the system fills them.
struct file_attr {};
struct moxfs_stats {};

// One node's handle of one file. fd_kind says which alternative fd holds;
// it is meaningful only once a setter ran. A getter for an alternative the
// record does not hold throws boost::bad_get.
class file_info {
 public:
  enum : int32_t { GLFS_FD_KIND = 1, SDFS_FD_KIND = 7 };

  typedef boost::variant<glfs_fd*, boost::shared_ptr<file_attr>, uint32_t, unsigned long long,
                         boost::shared_ptr<moxfs_stats>>
      fd_variant;

  file_info() : fd_kind(0), fd(static_cast<glfs_fd*>(nullptr)) {}
  file_info(const file_info&) = default;
  file_info(file_info&&) = default;
  file_info& operator=(const file_info&) = default;
  file_info& operator=(file_info&&) = default;

  // GlusterFS handle: fd_kind 1.
  void set_glfd(glfs_fd* h);
  glfs_fd* get_glfd() const;
  // SAN handle: fd_kind 7.
  void set_sdfsfd(unsigned long long h);
  unsigned long long get_sdfsfd() const;

  int32_t get_fd_kind() const { return fd_kind; }
  const fd_variant& get_fd() const { return fd; }

 private:
  int32_t fd_kind;
  fd_variant fd;
};

// The caller's handle of one file or directory. Not copyable (it owns a lock).
//
// Threads: finfo_map is read and changed by whatever thread runs a request or
// a completion for the file, so every access holds finfo_lock and copies a
// whole record in or out; nobody keeps a reference into the map. loc, iopx and
// file_size are written before the object is shared and read without a lock.
class moxfs_file {
 public:
  moxfs_file();
  explicit moxfs_file(const moxfs_loc::moxfs_loc& loc);
  moxfs_file(const moxfs_file&) = delete;
  moxfs_file& operator=(const moxfs_file&) = delete;
  // Calls the root node's close(moxfs_file&) when a root is set, ignoring its
  // result (and any exception), so no node handle outlives the file object.
  // On a client-library thread (core/release_thread.h: inside a completion,
  // the host's callback included) a file that holds handles is not closed
  // there: its handle records and root go to an object the library's release
  // thread destroys, which closes them a few milliseconds later.
  ~moxfs_file();

  void set_loc(const moxfs_loc::moxfs_loc& l) { loc = l; }
  moxfs_loc::moxfs_loc& get_loc() { return loc; }

  void set_iopx(boost::shared_ptr<moxfs_iopx::moxfs_iopx> root);
  boost::shared_ptr<moxfs_iopx::moxfs_iopx> get_iopx() const;

  void set_file_size(unsigned long size) { file_size = size; }
  unsigned long get_file_size() const { return file_size; }

  // Stores a copy of `info` under `name`; a record already there stays and
  // `info` is dropped (a node that replaces its record erases it first).
  void set_file_info(std::string name, const file_info& info);
  // Copies the record under `name` into `out`; false, `out` untouched, if none.
  bool get_file_info(std::string name, file_info& out);
  // Removes the record under `name` if there is one.
  void erase_file_info(std::string name);

 private:
  // Moves the handle records and the root to a heap copy destroyed by the
  // release thread; false when there was no record (nothing moved).
  bool hand_over_teardown();

  moxfs_loc::moxfs_loc loc;
  moxfs_core::spinlock finfo_lock;               // guards finfo_map
  std::map<std::string, file_info> finfo_map;    // node name -> that node's handle
  boost::shared_ptr<moxfs_iopx::moxfs_iopx> iopx;  // root of the serving tree; may be null
  uint64_t file_size;
};

}  // namespace moxfs_file
}  // namespace moxfs

#endif
