/*
 * Opens the GlusterFS client library by file name with dlopen and turns a fixed list of its
 * symbols into typed function pointers that the rest of the node calls through. The constructor
 * drives everything in order: clear the table, open, resolve, log the addresses, then mark the
 * loader loaded. A failed open stops that sequence early with all pointers null. The destructor
 * records which thread is unloading before it closes the library. Each entry point appears once in
 * the type checks, once in the resolve list and once in the dump list, so a new table entry needs
 * a line in all three.
 */
#include "gfapi_fops.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <glusterfs/api/glfs-handles.h>
#include <glusterfs/api/glfs.h>

#include <cstdint>
#include <type_traits>

#include "release_thread.h"

namespace moxfs {
namespace gfapi_fops {

// Every table entry has exactly the type of the installed headers' function,
// so a call through the table is a call with the library's own signature.
#define MOXFS_GFAPI_CHECK_TYPE(name)                                                       \
  static_assert(std::is_same<decltype(gfapi_fops_table::name), decltype(&::name)>::value, \
                "table entry " #name " does not match the client library's signature");
// decltype does not evaluate its operand, so naming ::glfs_new here creates no link-time reference
// to the library. An entry left out of this list would still compile, but a mismatch with the
// headers would then surface only as a bad call at run time.
MOXFS_GFAPI_CHECK_TYPE(glfs_new)
MOXFS_GFAPI_CHECK_TYPE(glfs_set_volfile)
MOXFS_GFAPI_CHECK_TYPE(glfs_set_volfile_server)
MOXFS_GFAPI_CHECK_TYPE(glfs_unset_volfile_server)
MOXFS_GFAPI_CHECK_TYPE(glfs_set_logging)
MOXFS_GFAPI_CHECK_TYPE(glfs_init)
MOXFS_GFAPI_CHECK_TYPE(glfs_fini)
MOXFS_GFAPI_CHECK_TYPE(glfs_get_volfile)
MOXFS_GFAPI_CHECK_TYPE(glfs_open)
MOXFS_GFAPI_CHECK_TYPE(glfs_creat)
MOXFS_GFAPI_CHECK_TYPE(glfs_close)
MOXFS_GFAPI_CHECK_TYPE(glfs_from_glfd)
MOXFS_GFAPI_CHECK_TYPE(glfs_pread)
MOXFS_GFAPI_CHECK_TYPE(glfs_pwrite)
MOXFS_GFAPI_CHECK_TYPE(glfs_pread_async)
MOXFS_GFAPI_CHECK_TYPE(glfs_pwrite_async)
MOXFS_GFAPI_CHECK_TYPE(glfs_lseek)
MOXFS_GFAPI_CHECK_TYPE(glfs_truncate)
MOXFS_GFAPI_CHECK_TYPE(glfs_ftruncate)
MOXFS_GFAPI_CHECK_TYPE(glfs_stat)
MOXFS_GFAPI_CHECK_TYPE(glfs_fstat)
MOXFS_GFAPI_CHECK_TYPE(glfs_getxattr)
MOXFS_GFAPI_CHECK_TYPE(glfs_fgetxattr)
MOXFS_GFAPI_CHECK_TYPE(glfs_setxattr)
MOXFS_GFAPI_CHECK_TYPE(glfs_fsetxattr)
MOXFS_GFAPI_CHECK_TYPE(glfs_removexattr)
MOXFS_GFAPI_CHECK_TYPE(glfs_fremovexattr)
MOXFS_GFAPI_CHECK_TYPE(glfs_free)
MOXFS_GFAPI_CHECK_TYPE(glfs_mkdir)
MOXFS_GFAPI_CHECK_TYPE(glfs_h_extract_handle)
MOXFS_GFAPI_CHECK_TYPE(glfs_h_lookupat)
MOXFS_GFAPI_CHECK_TYPE(glfs_dup)
MOXFS_GFAPI_CHECK_TYPE(glfs_unlink)
MOXFS_GFAPI_CHECK_TYPE(glfs_opendir)
MOXFS_GFAPI_CHECK_TYPE(glfs_readdir)
MOXFS_GFAPI_CHECK_TYPE(glfs_closedir)
MOXFS_GFAPI_CHECK_TYPE(glfs_rmdir)
MOXFS_GFAPI_CHECK_TYPE(glfs_rename)
MOXFS_GFAPI_CHECK_TYPE(glfs_link)
MOXFS_GFAPI_CHECK_TYPE(glfs_statvfs)
MOXFS_GFAPI_CHECK_TYPE(glfs_listxattr)
MOXFS_GFAPI_CHECK_TYPE(glfs_flistxattr)
MOXFS_GFAPI_CHECK_TYPE(glfs_lstat)
MOXFS_GFAPI_CHECK_TYPE(glfs_readlink)
MOXFS_GFAPI_CHECK_TYPE(glfs_symlink)
MOXFS_GFAPI_CHECK_TYPE(glfs_fsync)
MOXFS_GFAPI_CHECK_TYPE(glfs_fdatasync)
MOXFS_GFAPI_CHECK_TYPE(glfs_readdirplus_r)
MOXFS_GFAPI_CHECK_TYPE(glfs_set_xlator_option)
#undef MOXFS_GFAPI_CHECK_TYPE
static_assert(std::is_same<glfs_io_cbk_t, ::glfs_io_cbk>::value, "completion function type differs");

namespace {

// Entry points the library exports in more than one version. The table uses
// the signature of the version named here; the library's default version
// may change in a later release, so these are looked up by version.
constexpr const char* level6 = "GFAPI_6.0";
constexpr const char* lookupat_version = "GFAPI_3.7.4";  // the level with the `follow` argument

// Untyped address -> table entry. Function pointers and object pointers
// have the same representation on every platform the library runs on.
template <typename F>
void set_entry(F& entry, void* address) {
  static_assert(sizeof(F) == sizeof(void*), "function pointers must fit an object pointer");
  // F is deduced from the table field, so the cast always targets that field's own signature. A
  // null address becomes a null function pointer, which callers can test.
  entry = reinterpret_cast<F>(address);
}

// Turns a function pointer into an integer for the dump, since printf-style formats have no
// conversion for function pointers; unsigned long matches the %#lx used there.
template <typename F>
unsigned long address_of(F entry) {
  return reinterpret_cast<unsigned long>(reinterpret_cast<void*>(entry));
}

}  // namespace

gfapi_fops::gfapi_fops(std::string library_name)
    : loaded(false), lib_handle(nullptr), libname(std::move(library_name)), fops(), logger() {
  init_fops();
  // Discards any error left by an earlier dl call on this thread, so the message read below
  // belongs to this dlopen.
  dlerror();
  // RTLD_NOW binds the library's undefined functions at once, so a missing dependency fails here
  // and not in the middle of a later call. The parameter was moved from in the initialiser list,
  // so only the member libname holds the name now.
  lib_handle = dlopen(libname.c_str(), RTLD_NOW);
  if (lib_handle == nullptr) {
    const char* why = dlerror();
    logger.error("gfapi_fops::gfapi_fops", "failed to open: %s error: %s", libname.c_str(), why ? why : "");
    return;
  }
  extract_all_symbols();
  dump_all_symbols();
  // Means the library opened, even if some symbols were missing. The node's create_instance relies
  // on this to tell a library that could not be loaded (ELIBACC) from one without glfs_new
  // (ENOSYS).
  loaded = true;
}

std::atomic<long> gfapi_fops::unloads(0);
std::atomic<long> gfapi_fops::unloads_on_completion_threads(0);
std::atomic<long> gfapi_fops::last_unload_tid(0);

gfapi_fops::~gfapi_fops() {
  // A loader whose dlopen failed has nothing to close and is not counted as an unload.
  if (lib_handle != nullptr) {
    // The thread id and the completion-thread count are stored before unloads is raised, so a
    // reader that sees the new unloads value also sees the details of that unload or of a later
    // one.
    last_unload_tid.store(static_cast<long>(::syscall(SYS_gettid)));
    if (moxfs_core::on_completion_thread()) unloads_on_completion_threads.fetch_add(1);
    unloads.fetch_add(1);
    // dlclose drops one reference: if another loader holds the same library open, it stays mapped
    // until that one closes too.
    dlclose(lib_handle);
    lib_handle = nullptr;
  }
}

// Value-initialising the aggregate zeroes every pointer, including fields added later.
void gfapi_fops::init_fops() { fops = gfapi_fops_table(); }

void* gfapi_fops::extract_symbol(std::string name) {
  // A symbol's value may itself be null, so dlsym's result alone does not prove failure. The error
  // state is cleared first and read afterwards; without the clearing, an old message would make a
  // good lookup look failed.
  dlerror();
  void* address = dlsym(lib_handle, name.c_str());
  const char* why = dlerror();
  if (why != nullptr) {
    logger.error("gfapi_fops::extract_symbol", "failed to find %s in %s error desc: %s", name.c_str(),
                 libname.c_str(), why);
    return nullptr;
  }
  return address;
}

// Same clear, look up and test sequence, but name and version must both match. Asking for
// glfs_pread at GFAPI_6.0 from a versioned library that only has an older one logs an error and
// yields null, not the older function.
void* gfapi_fops::extract_symbol(std::string name, std::string version) {
  dlerror();
  void* address = dlvsym(lib_handle, name.c_str(), version.c_str());
  const char* why = dlerror();
  if (why != nullptr) {
    logger.error("gfapi_fops::extract_symbol", "failed to find %s in %s error desc: %s", name.c_str(),
                 libname.c_str(), why);
    return nullptr;
  }
  return address;
}

void gfapi_fops::extract_all_symbols() {
  // The guard matters because glibc treats a null handle as RTLD_DEFAULT, and dlsym would then
  // search the libraries already loaded in the process.
  if (lib_handle == nullptr) return;  // nothing to resolve from; entries stay null
// One token supplies both the field and the looked-up string, so they cannot drift apart:
// MOXFS_RESOLVE(glfs_open) becomes set_entry(fops.glfs_open, extract_symbol("glfs_open")).
#define MOXFS_RESOLVE(name) set_entry(fops.name, extract_symbol(#name))
#define MOXFS_RESOLVE_AT(name, version) set_entry(fops.name, extract_symbol(#name, version))
  MOXFS_RESOLVE(glfs_new);
  MOXFS_RESOLVE(glfs_set_volfile);
  MOXFS_RESOLVE(glfs_set_volfile_server);
  MOXFS_RESOLVE(glfs_unset_volfile_server);
  MOXFS_RESOLVE(glfs_set_logging);
  MOXFS_RESOLVE(glfs_init);
  MOXFS_RESOLVE(glfs_fini);
  MOXFS_RESOLVE(glfs_get_volfile);
  MOXFS_RESOLVE(glfs_open);
  MOXFS_RESOLVE(glfs_creat);
  MOXFS_RESOLVE(glfs_close);
  MOXFS_RESOLVE(glfs_from_glfd);
  // The versioned lookups must stay paired with the table's signatures. This entry passes a
  // trailing poststat pointer, and a function of another version would read its arguments
  // differently.
  MOXFS_RESOLVE_AT(glfs_pread, level6);
  MOXFS_RESOLVE_AT(glfs_pwrite, level6);
  MOXFS_RESOLVE_AT(glfs_pread_async, level6);
  MOXFS_RESOLVE_AT(glfs_pwrite_async, level6);
  MOXFS_RESOLVE(glfs_lseek);
  MOXFS_RESOLVE(glfs_truncate);
  MOXFS_RESOLVE_AT(glfs_ftruncate, level6);
  MOXFS_RESOLVE(glfs_stat);
  MOXFS_RESOLVE(glfs_fstat);
  MOXFS_RESOLVE(glfs_getxattr);
  MOXFS_RESOLVE(glfs_fgetxattr);
  MOXFS_RESOLVE(glfs_setxattr);
  MOXFS_RESOLVE(glfs_fsetxattr);
  MOXFS_RESOLVE(glfs_removexattr);
  MOXFS_RESOLVE(glfs_fremovexattr);
  MOXFS_RESOLVE(glfs_free);
  MOXFS_RESOLVE(glfs_mkdir);
  MOXFS_RESOLVE(glfs_h_extract_handle);
  MOXFS_RESOLVE_AT(glfs_h_lookupat, lookupat_version);
  MOXFS_RESOLVE(glfs_dup);
  MOXFS_RESOLVE(glfs_unlink);
  MOXFS_RESOLVE(glfs_opendir);
  MOXFS_RESOLVE(glfs_readdir);
  MOXFS_RESOLVE(glfs_closedir);
  MOXFS_RESOLVE(glfs_rmdir);
  MOXFS_RESOLVE(glfs_rename);
  MOXFS_RESOLVE(glfs_link);
  MOXFS_RESOLVE(glfs_statvfs);
  MOXFS_RESOLVE(glfs_listxattr);
  MOXFS_RESOLVE(glfs_flistxattr);
  MOXFS_RESOLVE(glfs_lstat);
  MOXFS_RESOLVE(glfs_readlink);
  MOXFS_RESOLVE(glfs_symlink);
  MOXFS_RESOLVE_AT(glfs_fsync, level6);
  MOXFS_RESOLVE_AT(glfs_fdatasync, level6);
  MOXFS_RESOLVE(glfs_readdirplus_r);
  MOXFS_RESOLVE(glfs_set_xlator_option);
#undef MOXFS_RESOLVE
#undef MOXFS_RESOLVE_AT
}

void gfapi_fops::dump_all_symbols() {
  const char* fn = "gfapi_fops::dump_all_symbols";
  logger.debug(fn, 0, "Dumping all the symbols from %s", libname.c_str());
  // The synchronous and asynchronous reads are listed side by side, ahead of
  // the writes.
#define MOXFS_DUMP(name) logger.debug(fn, 0, "%-27s%#lx", #name ":", address_of(fops.name))
  // The label is padded to 27 columns so the addresses line up: "glfs_unset_volfile_server:" has
  // 26 characters and gets one space. An unresolved entry prints as plain 0, because %#lx adds no
  // 0x to zero.
  MOXFS_DUMP(glfs_new);
  MOXFS_DUMP(glfs_set_volfile);
  MOXFS_DUMP(glfs_set_volfile_server);
  MOXFS_DUMP(glfs_unset_volfile_server);
  MOXFS_DUMP(glfs_set_logging);
  MOXFS_DUMP(glfs_init);
  MOXFS_DUMP(glfs_fini);
  MOXFS_DUMP(glfs_get_volfile);
  MOXFS_DUMP(glfs_open);
  MOXFS_DUMP(glfs_creat);
  MOXFS_DUMP(glfs_close);
  MOXFS_DUMP(glfs_from_glfd);
  MOXFS_DUMP(glfs_pread);
  MOXFS_DUMP(glfs_pread_async);
  MOXFS_DUMP(glfs_pwrite);
  MOXFS_DUMP(glfs_pwrite_async);
  MOXFS_DUMP(glfs_lseek);
  MOXFS_DUMP(glfs_truncate);
  MOXFS_DUMP(glfs_ftruncate);
  MOXFS_DUMP(glfs_stat);
  MOXFS_DUMP(glfs_fstat);
  MOXFS_DUMP(glfs_getxattr);
  MOXFS_DUMP(glfs_fgetxattr);
  MOXFS_DUMP(glfs_setxattr);
  MOXFS_DUMP(glfs_fsetxattr);
  MOXFS_DUMP(glfs_removexattr);
  MOXFS_DUMP(glfs_fremovexattr);
  MOXFS_DUMP(glfs_free);
  MOXFS_DUMP(glfs_mkdir);
  MOXFS_DUMP(glfs_h_extract_handle);
  MOXFS_DUMP(glfs_h_lookupat);
  MOXFS_DUMP(glfs_dup);
  MOXFS_DUMP(glfs_unlink);
  MOXFS_DUMP(glfs_opendir);
  MOXFS_DUMP(glfs_readdir);
  MOXFS_DUMP(glfs_closedir);
  MOXFS_DUMP(glfs_rmdir);
  MOXFS_DUMP(glfs_rename);
  MOXFS_DUMP(glfs_link);
  MOXFS_DUMP(glfs_statvfs);
  MOXFS_DUMP(glfs_listxattr);
  MOXFS_DUMP(glfs_flistxattr);
  MOXFS_DUMP(glfs_lstat);
  MOXFS_DUMP(glfs_readlink);
  MOXFS_DUMP(glfs_symlink);
  MOXFS_DUMP(glfs_fsync);
  MOXFS_DUMP(glfs_fdatasync);
  MOXFS_DUMP(glfs_readdirplus_r);
  MOXFS_DUMP(glfs_set_xlator_option);
#undef MOXFS_DUMP
}

}  // namespace gfapi_fops
}  // namespace moxfs
