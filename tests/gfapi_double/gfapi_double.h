// Control interface of the client-library test double (libgfapi.so built by
// the tests). The double holds one in-memory file tree per process and
// records every client-library call it receives.
//
// Tests reach these functions with dlsym on the already loaded double (see
// gfapi_double_control below), so they never link against it: the library
// under test must find it by its file name, exactly as it finds the real one.
//
// Switches (gfapi_double_set; 0 turns a switch off):
//   "init_failures"    n: the next n glfs_init calls fail (errno ENOTCONN)
//   "new_fail"         glfs_new returns null (errno ENOMEM)
//   "set_volfile_fail" glfs_set_volfile returns -1
//   "set_logging_fail" glfs_set_logging returns -1
//   "set_xlator_option_fail" glfs_set_xlator_option returns -1 (errno ENOMEM)
//   "fini_fail"        glfs_fini returns -1 (the instance stays allocated)
//   "pwrite_errno"     e: glfs_pwrite and asynchronous writes fail with errno e
//   "pread_async_errno" e: glfs_pread_async refuses submissions with errno e
//   "fstat_errno"      e: glfs_fstat fails with errno e
//   "readdir_errno"    e: glfs_readdir returns null with errno e (and
//                      glfs_readdirplus_r fails with it)
//   "readdirplus_nostat" n: glfs_readdirplus_r gives every n-th entry of a
//                      listing zeroed attributes (an entry without valid ones)
//   "closedir_errno"   e: glfs_closedir fails with errno e
//   "async_hold"       1: completions queue up; 0 releases them
//   "async_inline"     1: an asynchronous read or write completes on the
//                      submitting thread before glfs_p*_async returns
//   "stat_delay_ms"    ms: glfs_stat and glfs_lstat sleep that long before
//                      they look
//   "fgetxattr_errno"  e: glfs_fgetxattr fails with errno e
//   "mkdir_errno"      e: glfs_mkdir fails with errno e
//   "pwrite_ok_calls"  n: with "pwrite_errno" set, the next n writes still
//                      succeed before the errno applies
//   "rename_errno"     e: glfs_rename fails with errno e
//   "pread_errno"      e: glfs_pread and asynchronous reads fail with errno e
//                      (asynchronous ones at completion)
//   "pread_ok_calls"   n: with "pread_errno" set, the next n reads still
//                      succeed before the errno applies
//   "late_write_errno" e: writes are acknowledged in full but not stored
//                      (write-behind); the handle's next glfs_fsync,
//                      glfs_fdatasync or glfs_close answers errno e, once
//   "fsync_errno"      e: glfs_fsync and glfs_fdatasync fail with errno e
// A program of its own (the moxfs tool) gets files and switches through the
// environment: GFAPI_DOUBLE_SETUP="file:/a:4096,pread_errno=5" makes /a of
// 4096 bytes (byte i is i % 251) and sets the switch.
//   "reset"            every switch off, call log and file tree emptied
// Counters (gfapi_double_get):
//   "open_fds"      handles open (files and directories)
//   "pending_async" submitted completions not yet delivered
//   "worker_tid"    kernel thread id of the completion thread (0 before the
//                   first asynchronous submission)
//   "instances"     volume instances not yet finalised
//   "close_on_worker" glfs_close and glfs_closedir calls made on the completion thread
//   "fini_on_worker"  glfs_fini calls made on the completion thread
// Call log (gfapi_double_calls): one line per call, e.g.
//   "glfs_new(vol)", "glfs_set_volfile(/p)", "glfs_set_volfile_server(unix,/s,0)",
//   "glfs_set_logging(/d/gfapi-iopx.log,7)", "glfs_init", "glfs_fini",
//   "glfs_open(/a,2)", "glfs_creat(/a,0x41,0644)", "glfs_pread(4096)",
//   "glfs_pwrite(4096)", "glfs_pread_async(4096)", "glfs_pwrite_async(4096)"
//   (the length of each call), "glfs_statvfs(/)", "glfs_lstat(/l)",
//   "glfs_readlink(/l,64)" (path, buffer size), "glfs_symlink(target,/l)",
//   "glfs_fsync(/f)", "glfs_fdatasync(/f)" (the handle's path), ...
// Symbolic links: glfs_stat follows them in the last component of a path;
// the other calls take the name itself.
// Limits of the client library it stands for: a waited write of 1 GiB or
// more fails with EINVAL, an asynchronous one completes with the full count
// and stores nothing, a read of 2 GiB or more fails with ENOMEM.
#ifndef MOXFS_TESTS_GFAPI_DOUBLE_H
#define MOXFS_TESTS_GFAPI_DOUBLE_H

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
int gfapi_double_set(const char* key, long value);
long gfapi_double_get(const char* key);
void gfapi_double_calls(void (*sink)(const char* line, void* ctx), void* ctx);
void gfapi_double_clear_calls();
}

namespace gfapi_double {

// Typed access to the control functions of the double found as
// "libgfapi.so" on the library path. Holds its own reference on the
// library, so the double (and its file tree) stays loaded between nodes.
class control {
 public:
  control() : handle(dlopen("libgfapi.so", RTLD_NOW)) {
    if (!handle) throw std::runtime_error(std::string("gfapi_double: ") + dlerror());
    set_fn = reinterpret_cast<decltype(set_fn)>(dlsym(handle, "gfapi_double_set"));
    get_fn = reinterpret_cast<decltype(get_fn)>(dlsym(handle, "gfapi_double_get"));
    calls_fn = reinterpret_cast<decltype(calls_fn)>(dlsym(handle, "gfapi_double_calls"));
    clear_fn = reinterpret_cast<decltype(clear_fn)>(dlsym(handle, "gfapi_double_clear_calls"));
    if (!set_fn || !get_fn || !calls_fn || !clear_fn)
      throw std::runtime_error("gfapi_double: libgfapi.so on the library path is not the test double");
  }
  ~control() { dlclose(handle); }
  control(const control&) = delete;
  control& operator=(const control&) = delete;

  void set(const char* key, long value) {
    if (set_fn(key, value) != 0) throw std::invalid_argument(std::string("gfapi_double: unknown switch ") + key);
  }
  long get(const char* key) { return get_fn(key); }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    calls_fn([](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); },
             &out);
    return out;
  }
  void clear_calls() { clear_fn(); }
  void reset() { set("reset", 1); }

 private:
  void* handle;
  int (*set_fn)(const char*, long);
  long (*get_fn)(const char*);
  void (*calls_fn)(void (*)(const char*, void*), void*);
  void (*clear_fn)();
};

}  // namespace gfapi_double

#endif
