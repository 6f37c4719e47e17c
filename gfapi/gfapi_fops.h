// The GlusterFS client library (libgfapi), loaded at run time, and its table
// of entry points.
//
// The library is never linked: one gfapi_fops opens it by file name and
// resolves a fixed list of entry points into a gfapi_fops_table. Every caller
// tests an entry for null before calling it, so a library that lacks a symbol
// disables only what needs that symbol, and a library that fails to open
// leaves every entry null.
//
// The pointer types are the client library's API-level-6 signatures (the
// level whose asynchronous completion receives pre- and post-operation
// attributes); gfapi_fops.cpp checks them at compile time against the
// installed GlusterFS headers. Entry points the library exports in two
// versions are resolved by the version whose signature the table uses, so an
// older library is never called with the wrong signature: there the entry is
// simply missing.
//
// Lifetime: the table's pointers are valid only while the owning gfapi_fops
// lives (its destructor closes the library). The table is written only by
// the constructor and read without locks afterwards, from any thread.
#ifndef MOXFS_GFAPI_GFAPI_FOPS_H
#define MOXFS_GFAPI_GFAPI_FOPS_H

#include <sys/types.h>

#include <atomic>
#include <string>

#include "moxfs_debug.h"

// The client library's opaque types, as its headers name them.
struct glfs;
struct glfs_fd;
struct glfs_stat;
struct glfs_object;
struct stat;
struct statvfs;
struct dirent;

namespace moxfs {
namespace gfapi_fops {

// Completion function of glfs_pread_async and glfs_pwrite_async: file handle,
// byte count (-1 with errno set on failure), pre- and post-operation
// attributes (owned by the library, valid during the call), context.
typedef void (*glfs_io_cbk_t)(struct glfs_fd* fd, ssize_t ret, struct glfs_stat* prestat,
                              struct glfs_stat* poststat, void* data);

// One pointer per entry point, in resolution order. All null until resolved.
struct gfapi_fops_table {
  struct glfs* (*glfs_new)(const char* volname) noexcept;
  int (*glfs_set_volfile)(struct glfs* fs, const char* volfile) noexcept;
  int (*glfs_set_volfile_server)(struct glfs* fs, const char* transport, const char* host, int port) noexcept;
  int (*glfs_unset_volfile_server)(struct glfs* fs, const char* transport, const char* host, int port) noexcept;
  int (*glfs_set_logging)(struct glfs* fs, const char* logfile, int loglevel) noexcept;
  int (*glfs_init)(struct glfs* fs) noexcept;
  int (*glfs_fini)(struct glfs* fs) noexcept;
  ssize_t (*glfs_get_volfile)(struct glfs* fs, void* buf, size_t len) noexcept;
  struct glfs_fd* (*glfs_open)(struct glfs* fs, const char* path, int flags) noexcept;
  struct glfs_fd* (*glfs_creat)(struct glfs* fs, const char* path, int flags, mode_t mode) noexcept;
  int (*glfs_close)(struct glfs_fd* fd) noexcept;
  struct glfs* (*glfs_from_glfd)(struct glfs_fd* fd) noexcept;
  ssize_t (*glfs_pread)(struct glfs_fd* fd, void* buf, size_t count, off_t offset, int flags,
                        struct glfs_stat* poststat) noexcept;
  ssize_t (*glfs_pwrite)(struct glfs_fd* fd, const void* buf, size_t count, off_t offset, int flags,
                         struct glfs_stat* prestat, struct glfs_stat* poststat) noexcept;
  int (*glfs_pread_async)(struct glfs_fd* fd, void* buf, size_t count, off_t offset, int flags, glfs_io_cbk_t fn,
                          void* data) noexcept;
  int (*glfs_pwrite_async)(struct glfs_fd* fd, const void* buf, int count, off_t offset, int flags,
                           glfs_io_cbk_t fn, void* data) noexcept;
  off_t (*glfs_lseek)(struct glfs_fd* fd, off_t offset, int whence) noexcept;
  int (*glfs_truncate)(struct glfs* fs, const char* path, off_t length) noexcept;
  int (*glfs_ftruncate)(struct glfs_fd* fd, off_t length, struct glfs_stat* prestat,
                        struct glfs_stat* poststat) noexcept;
  int (*glfs_stat)(struct glfs* fs, const char* path, struct stat* buf) noexcept;
  int (*glfs_fstat)(struct glfs_fd* fd, struct stat* buf) noexcept;
  ssize_t (*glfs_getxattr)(struct glfs* fs, const char* path, const char* name, void* value, size_t size) noexcept;
  ssize_t (*glfs_fgetxattr)(struct glfs_fd* fd, const char* name, void* value, size_t size) noexcept;
  int (*glfs_setxattr)(struct glfs* fs, const char* path, const char* name, const void* value, size_t size,
                       int flags) noexcept;
  int (*glfs_fsetxattr)(struct glfs_fd* fd, const char* name, const void* value, size_t size, int flags) noexcept;
  int (*glfs_removexattr)(struct glfs* fs, const char* path, const char* name) noexcept;
  int (*glfs_fremovexattr)(struct glfs_fd* fd, const char* name) noexcept;
  void (*glfs_free)(void* ptr) noexcept;
  int (*glfs_mkdir)(struct glfs* fs, const char* path, mode_t mode) noexcept;
  ssize_t (*glfs_h_extract_handle)(struct glfs_object* object, unsigned char* handle, int len) noexcept;
  struct glfs_object* (*glfs_h_lookupat)(struct glfs* fs, struct glfs_object* parent, const char* path,
                                         struct stat* stat, int follow) noexcept;
  struct glfs_fd* (*glfs_dup)(struct glfs_fd* fd) noexcept;
  int (*glfs_unlink)(struct glfs* fs, const char* path) noexcept;
  struct glfs_fd* (*glfs_opendir)(struct glfs* fs, const char* path) noexcept;
  struct dirent* (*glfs_readdir)(struct glfs_fd* fd) noexcept;
  int (*glfs_closedir)(struct glfs_fd* fd) noexcept;
  int (*glfs_rmdir)(struct glfs* fs, const char* path) noexcept;
  int (*glfs_rename)(struct glfs* fs, const char* oldpath, const char* newpath) noexcept;
  int (*glfs_link)(struct glfs* fs, const char* oldpath, const char* newpath) noexcept;
  int (*glfs_statvfs)(struct glfs* fs, const char* path, struct statvfs* buf) noexcept;
  ssize_t (*glfs_listxattr)(struct glfs* fs, const char* path, void* value, size_t size) noexcept;
  ssize_t (*glfs_flistxattr)(struct glfs_fd* fd, void* value, size_t size) noexcept;
  // Entries added after the first 42, resolved (and dumped) after them.
  int (*glfs_lstat)(struct glfs* fs, const char* path, struct stat* buf) noexcept;
  int (*glfs_readlink)(struct glfs* fs, const char* path, char* buf, size_t bufsiz) noexcept;
  int (*glfs_symlink)(struct glfs* fs, const char* target, const char* linkpath) noexcept;
  int (*glfs_fsync)(struct glfs_fd* fd, struct glfs_stat* prestat, struct glfs_stat* poststat) noexcept;
  int (*glfs_fdatasync)(struct glfs_fd* fd, struct glfs_stat* prestat, struct glfs_stat* poststat) noexcept;
  // Directory entries with their attributes (and, with a null stat, without
  // them) into the caller's dirent: the listing calls of the scan
  // operations. Resolved after the entries above.
  int (*glfs_readdirplus_r)(struct glfs_fd* fd, struct stat* stat, struct dirent* ext,
                            struct dirent** res) noexcept;
  int (*glfs_set_xlator_option)(struct glfs* fs, const char* xlator, const char* key, const char* value) noexcept;
};

class gfapi_fops {
 public:
  // Opens `library_name` with dlopen(RTLD_NOW) and resolves the table.
  // Reports no failure: a library that does not open leaves every entry
  // null (one error logged), a missing symbol leaves its entry null (one
  // error logged per symbol).
  explicit gfapi_fops(std::string library_name);
  // Closes the library when it was opened. No entry may be called after.
  ~gfapi_fops();
  gfapi_fops(const gfapi_fops&) = delete;
  gfapi_fops& operator=(const gfapi_fops&) = delete;

  // Sets every entry to null.
  void init_fops();
  // Address of `name` in the opened library (its default version), or null
  // when it cannot be resolved (logged).
  void* extract_symbol(std::string name);
  // Address of `name` at symbol version `version` (e.g. "GFAPI_6.0"), or
  // null when the library has no such version of it (logged). A library
  // without symbol versions answers with its only definition.
  void* extract_symbol(std::string name, std::string version);
  // Resolves all entries in table order; each entry gets an address or null.
  void extract_all_symbols();
  // Logs (debug level 0) the library name and every entry's address.
  void dump_all_symbols();
  // The table; valid for this object's lifetime.
  gfapi_fops_table* get_fops() { return &fops; }

  bool is_loaded() const { return loaded; }

  // Who unloaded a client library, process-wide, for the checks that no
  // dlclose ever runs on a client-library thread: how many loaders closed
  // their library, how many of them inside a client-library completion, and
  // the kernel thread id of the last one.
  static std::atomic<long> unloads;
  static std::atomic<long> unloads_on_completion_threads;
  static std::atomic<long> last_unload_tid;
  const std::string& get_libname() const { return libname; }

 private:
  bool loaded;       // library opened and table filled; informational
  void* lib_handle;  // dlopen result; null when not opened and after destruction
  std::string libname;
  gfapi_fops_table fops;
  moxfs_debug::moxfs_debug logger;
};

}  // namespace gfapi_fops
}  // namespace moxfs

#endif
