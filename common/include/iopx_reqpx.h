// The request that carries one file operation through the tree of proxy
// nodes (iopx_req), its data argument (fop_data), the asynchronous result a
// request reports into (moxfs_aio_result) and the one-shot event inside a
// result (MoxEvent).
//
// Ownership: requests, files, results and buffers are held by
// boost::shared_ptr. A request is not copied while it travels; every node
// shares it. A result does not own the MoxEvent it points at: whoever made
// the event keeps it alive until the result is done with it.
#ifndef MOXFS_COMMON_IOPX_REQPX_H
#define MOXFS_COMMON_IOPX_REQPX_H

#include <assert.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>

#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <system_error>

#include "buff.h"
#include "moxfs_dirent.h"
#include "moxfs_file.h"
#include "moxfs_status.h"
#include "mtmap.h"

class HostEvent;

// Precondition checks on a caller's programming error. They stay active in
// release builds (NDEBUG) and abort with the C library's standard assertion
// message naming this header. <assert.h> declares the reporter only without
// NDEBUG, so it is declared here too (same signature as glibc's).
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));
#define MOXFS_REQPX_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : __assert_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

namespace moxfs {

class moxfs_aio_result;

namespace iopx_req {

// The operation a request carries. The values are fixed: 18 to 20 are
// unassigned, and 13/14 put the path form first (unlike 9/10 and 11/12).
// Operations added later take the next free numbers (31 on).
enum fop_type : int32_t {
  OPEN_FOP = 1,
  CLOSE_FOP = 2,
  PREAD_FOP = 3,
  PWRITE_FOP = 4,
  FSTAT_FOP = 5,
  STAT_FOP = 6,
  FTRUNCATE_FOP = 7,
  TRUNCATE_FOP = 8,
  FSETXATTR_FOP = 9,
  SETXATTR_FOP = 10,
  FGETXATTR_FOP = 11,
  GETXATTR_FOP = 12,
  REMOVEXATTR_FOP = 13,
  FREMOVEXATTR_FOP = 14,
  LSEEK_FOP = 15,
  MKDIR_FOP = 16,
  GETUUID_FOP = 17,  // no node serves it
  OPENDIR_FOP = 21,
  READDIR_FOP = 22,
  CLOSEDIR_FOP = 23,
  UNLINK_FOP = 24,
  RMDIR_FOP = 25,
  RENAME_FOP = 26,
  LINK_FOP = 27,
  STATVFS_FOP = 28,
  FLISTXATTR_FOP = 29,
  LISTXATTR_FOP = 30,
  LSTAT_FOP = 31,     // stat of the name itself: a symbolic link is not followed
  READLINK_FOP = 32,  // the target text of a symbolic link
  SYMLINK_FOP = 33,   // a new symbolic link: file = the link's path, desc = its target
  FSYNC_FOP = 34,     // the file's data and attributes to stable storage
  FDATASYNC_FOP = 35, // the file's data (and what reading it needs) to stable storage
  // Directory entries with their attributes: one per request, and a
  // caller's array filled per request (with or without attributes).
  READDIRPLUS_FOP = 36,
  READDIR_BATCH_FOP = 37,
  UNSET_FOP = 127  // a request not yet initialised
};

// The kind of a request's (or result's) data argument.
enum data_type : int32_t {
  IOVEC_DATA = 1,    // iovec*
  BUFF_DATA = 2,     // shared_ptr<buff>
  PTR_DATA = 3,      // void*
  XATTR_DATA = 4,    // shared_ptr<buff> holding an extended-attribute value
  STAT_DATA = 5,     // stat*
  PSTAT_DATA = 6,    // shared_ptr<stat>
  DIR_DATA = 11,     // dirent*
  STATVFS_DATA = 13, // statvfs*
  UNSET_DATA = 127   // nothing yet
};

typedef boost::shared_ptr<moxfs_mem::buff> buff_ptr;
typedef boost::shared_ptr<moxfs_file::moxfs_file> file_ptr;

// A request's data argument: one pointer-like value and its kind. Getters
// for an alternative the variant does not hold throw boost::bad_get.
class fop_data {
 public:
  typedef boost::variant<iovec*, buff_ptr, void*, struct stat*, boost::shared_ptr<struct stat>,
                         struct statvfs*, dirent*, boost::shared_ptr<dirent>,
                         std::list<moxfs_loc::moxfs_loc>*, std::list<std::string>*, std::string*>
      value_type;

  fop_data() : dtype(UNSET_DATA), value(static_cast<iovec*>(nullptr)) {}

  void set_poi(iovec* v);               // dtype 1
  void set_bufp(buff_ptr v);            // dtype 2
  void set_pod(void* v);                // dtype 3
  void set_pos(struct stat* v);         // dtype 5
  void set_statvfs(struct statvfs* v);  // dtype 13
  void set_dirent(dirent* v);           // dtype 11
  void set_xtbufp(buff_ptr v);          // dtype 4
  void set_pstat(boost::shared_ptr<struct stat> v);  // dtype 6

  iovec* get_poi() const;
  buff_ptr get_bufp() const;
  buff_ptr get_xtbufp() const;
  void* get_pod() const;
  struct stat* get_pos() const;
  boost::shared_ptr<struct stat> get_pstat() const;
  struct statvfs* get_statvfs() const;
  dirent* get_dirent() const;

  data_type get_dtype() const { return dtype; }
  const value_type& get_value() const { return value; }

 private:
  data_type dtype;
  value_type value;
};

// One file operation in flight.
//
// Threads: the initialiser fills the request before it is executed; the
// winding thread and whatever thread answers (a pool worker, a client-library
// completion thread, several children at once) touch it afterwards. Only the
// four per-node maps are guarded (each by its own spin lock); ret, ec and the
// data written by a back end are written before the completion event is set
// and read by the waiter after it.
//
// Per-node bookkeeping is keyed by the node's name (moxfs_iopx::get_name), so
// every node of a tree keeps its own counts in the same request, and every
// new request starts with empty maps.
class iopx_req {
 public:
  iopx_req();
  iopx_req(const iopx_req&) = delete;
  iopx_req& operator=(const iopx_req&) = delete;
  ~iopx_req() = default;

  void set_fptr(file_ptr f) { fptr = f; }
  file_ptr get_fptr() const { return fptr; }
  void set_dest_fptr(file_ptr f) { dest_fptr = f; }
  file_ptr get_dest_fptr() const { return dest_fptr; }

  void set_len(unsigned long v) { len = v; }
  unsigned long get_len() const { return len; }
  void set_flags(unsigned long v) { flags = v; }
  unsigned long get_flags() const { return flags; }
  void set_offset(unsigned long v) { offset = v; }
  unsigned long get_offset() const { return offset; }
  // Keeps the low 32 bits.
  void set_mode(unsigned long v) { mode = static_cast<uint32_t>(v); }
  uint32_t get_mode() const { return mode; }
  void set_desc(const std::string& d) { desc = d; }
  std::string& get_desc() { return desc; }

  fop_type get_ftype() const { return ftype; }
  data_type get_dtype() const { return dtype; }
  long get_ret() const { return ret; }
  std::error_code get_ec() const { return ec; }
  const fop_data& get_data() const { return data; }

  bool get_asyncio() const { return asyncio; }
  boost::shared_ptr<moxfs_aio_result> get_asyncio_result() const { return asyncio_result; }
  // Sets only the flag.
  void set_asyncio(bool v) { asyncio = v; }
  // Attaches (r not null: asyncio true) or detaches (null: asyncio false).
  void set_asyncio_result(boost::shared_ptr<moxfs_aio_result> r);

  // Setters that also report into the attached result (asyncio true and a
  // result present); set_pod and set_statvfs never touch the result.
  void set_ftype(fop_type t);
  void set_poi(iovec* v);
  void set_bufp(buff_ptr v);
  void set_pod(void* v);
  void set_pos(struct stat* v);
  void set_statvfs(struct statvfs* v);
  void set_dirent(dirent* v);
  void set_ret(long v);
  void set_ec(std::error_code e);
  // Extended-attribute buffer and shared stat: a result has no place for
  // them, so these never touch it.
  void set_xtbufp(buff_ptr v);
  void set_pstat(boost::shared_ptr<struct stat> v);

  // Data getters; a kind the request does not hold throws boost::bad_get.
  iovec* get_poi() const { return data.get_poi(); }
  buff_ptr get_bufp() const { return data.get_bufp(); }
  void* get_pod() const { return data.get_pod(); }
  buff_ptr get_xtbufp() const { return data.get_xtbufp(); }
  struct stat* get_pos() const { return data.get_pos(); }
  boost::shared_ptr<struct stat> get_pstat() const { return data.get_pstat(); }

  // Completion at the root: hand the request's file to the result (open and
  // opendir), and set the result's event. Both do nothing when no result is
  // attached.
  void set_aio_file();
  void set_aio_done();

  // Per-node bookkeeping; each is one atomic map operation.
  // Records n children and 0 answers; false (nothing recorded) if the node
  // already has a child count in this request.
  bool set_childcount(std::string name, unsigned long n);
  // Adds one answer; false when the node has no answer count here.
  bool post_resp(std::string name);
  bool get_childcount(std::string name, unsigned long& out);
  bool get_resp(std::string name, unsigned long& out);
  // False when the node already has an id in this request.
  bool set_id(std::string name, unsigned long v);
  bool get_id(std::string name, unsigned long& out);
  // Always true, also when there was no id.
  bool erase_id(std::string name);
  // The code a node answered its parent with; insert-only, so exactly one
  // caller per node wins (moxfs_iopx::fop_cbk_default relies on this to
  // answer its parent once per request).
  bool set_retcode(std::string name, long v);
  bool get_retcode(std::string name, long& out);

 private:
  file_ptr fptr;       // the file (or path) the operation acts on
  file_ptr dest_fptr;  // destination of rename and link
  fop_type ftype;
  data_type dtype;
  fop_data data;
  std::string desc;  // extended-attribute name
  uint64_t len;
  uint64_t flags;
  uint64_t offset;
  uint32_t mode;
  int64_t ret;  // numeric result recorded by the back end
  bool asyncio;
  boost::shared_ptr<moxfs_aio_result> asyncio_result;
  std::error_code ec;  // status recorded by the back end; std::error_code() (0, system) when new
  moxfs_core::mtmap<std::string, long> retcode;  // per node: the code it answered its parent with
  moxfs_core::mtmap<std::string, unsigned long> childcount;
  moxfs_core::mtmap<std::string, unsigned long> resp;
  moxfs_core::mtmap<std::string, unsigned long> id;
};

typedef boost::shared_ptr<iopx_req> req_ptr;

// Base addresses of the request's data; null when the kind does not fit.
// They test the kind first and never throw for a mismatch.
//   get_buff_baseaddr:   iovec's iov_base, buff's base, or the plain pointer
//   get_xtattr_baseaddr: iovec's iov_base, or the base of an XATTR_DATA buff
//   get_stat_baseaddr:   the stat* or the shared stat's raw pointer
void* get_buff_baseaddr(req_ptr req);
void* get_xtattr_baseaddr(req_ptr req);
void* get_stat_baseaddr(req_ptr req);

// Request initialisers. Each sets the file first, then the type (except
// where noted), then its own arguments left to right. Attach the result
// before calling one, so the result learns the type and the data.
void init_open_req(file_ptr fp, req_ptr req, unsigned long flags);
// flags | O_CREAT, then mode.
void init_creat_req(file_ptr fp, req_ptr req, unsigned long flags, unsigned long mode);
void init_close_req(file_ptr fp, req_ptr req);
void init_read_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len,
                   unsigned long flags, iovec* buf);
void init_read_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len,
                   unsigned long flags, buff_ptr buf);
void init_read_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len,
                   unsigned long flags, void* buf);
void init_write_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len,
                    unsigned long flags, iovec* buf);
void init_write_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len,
                    unsigned long flags, buff_ptr buf);
void init_write_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len,
                    unsigned long flags, void* buf);
void init_fstat_req(file_ptr fp, req_ptr req, struct stat* st);
void init_stat_req(file_ptr fp, req_ptr req, struct stat* st);
void init_ftruncate_req(file_ptr fp, req_ptr req, unsigned long length);
// desc = name, data = value, flags, len = value->iov_len.
void init_fsetxattr_req(file_ptr fp, req_ptr req, std::string name, iovec* value, unsigned long flags);
void init_setxattr_req(file_ptr fp, req_ptr req, std::string name, iovec* value, unsigned long flags);
// desc = name, data = value, len = value->iov_len.
void init_fgetxattr_req(file_ptr fp, req_ptr req, std::string name, iovec* value);
void init_getxattr_req(file_ptr fp, req_ptr req, std::string name, iovec* value);
void init_removexattr_req(file_ptr fp, req_ptr req, std::string name);
void init_fremovexattr_req(file_ptr fp, req_ptr req, std::string name);
void init_mkdir_req(file_ptr fp, req_ptr req, unsigned int mode);
void init_getuuid_req(file_ptr fp, req_ptr req, iovec* buf);
void init_opendir_req(file_ptr fp, req_ptr req);
void init_readdir_req(file_ptr fp, req_ptr req);
void init_closedir_req(file_ptr fp, req_ptr req);
void init_unlink_req(file_ptr fp, req_ptr req);
void init_rmdir_req(file_ptr fp, req_ptr req);
// dest_fptr is set before the type.
void init_rename_req(file_ptr src, file_ptr dst, req_ptr req);
void init_link_req(file_ptr src, file_ptr dst, req_ptr req);
// The statvfs buffer is set before the type.
void init_statvfs_req(file_ptr fp, req_ptr req, struct statvfs* st);
void init_flistxattr_req(file_ptr fp, req_ptr req, iovec* buf);
void init_listxattr_req(file_ptr fp, req_ptr req, iovec* buf);
// Additions (31 on).
void init_lstat_req(file_ptr fp, req_ptr req, struct stat* st);
// data = buf, len = buf->iov_len: where the link's target text goes.
void init_readlink_req(file_ptr fp, req_ptr req, iovec* buf);
// fp is the link to make; desc = target, the text the link will hold.
void init_symlink_req(file_ptr fp, req_ptr req, std::string target);
void init_fsync_req(file_ptr fp, req_ptr req);
void init_fdatasync_req(file_ptr fp, req_ptr req);
// The caller's entry (PTR_DATA) is set before the type.
void init_readdirplus_req(file_ptr fp, req_ptr req, moxfs_direntplus* out);
// data = the caller's array (PTR_DATA), len = its capacity in entries,
// flags = READDIR_BATCH_STAT when each entry gets its attributes.
void init_readdir_batch_req(file_ptr fp, req_ptr req, moxfs_direntplus* entries, unsigned long capacity,
                            unsigned long flags);

// Completes the request's attached result with `ec` where no node will: a
// submission refused without an answer, or an answer that cannot be routed
// back to the root (the tree's links were reset while it was in flight).
// Stores the error, sets the result's event, runs its callback (an
// exception from it is swallowed: this runs on worker and client-library
// threads) and detaches the result. Does nothing when no result is attached
// (the request was completed already). The caller must be the only one
// completing the request.
void complete_unanswered(req_ptr req, std::error_code ec);

}  // namespace iopx_req
}  // namespace moxfs

// One-shot signal inside a result: owns a host event. Not copyable.
class MoxEvent {
 public:
  // Throws the C string "Not enough memory to initialize MoxEvent" when the
  // host event cannot be created. The library always passes true.
  explicit MoxEvent(bool flag);
  MoxEvent(const MoxEvent&) = delete;
  MoxEvent& operator=(const MoxEvent&) = delete;
  ~MoxEvent();

  void set();
  // Returns once set() has been called (also when it came first).
  void wait();

 private:
  HostEvent* event;  // owned
};

namespace moxfs {

// Where a request's outcome is written while it travels and read by its
// issuer after the event is set.
//
// Threads: written by the thread that runs the request and by the one that
// completes it, read by the issuer after io_done is set; the setters take no
// lock, the event is the only synchronisation. `callback` and `io_done` are
// the caller's: the library never changes them.
class moxfs_aio_result {
 public:
  typedef void (*callback_fn)(boost::shared_ptr<moxfs_aio_result>);
  typedef boost::variant<struct stat*, dirent*, iovec*, iopx_req::buff_ptr, iopx_req::file_ptr>
      data_variant;

  // ev may be null: set_io_done() then does nothing.
  explicit moxfs_aio_result(MoxEvent* ev);
  // Copies every member; the copy shares its source's event.
  moxfs_aio_result(const moxfs_aio_result&) = default;
  moxfs_aio_result& operator=(const moxfs_aio_result&) = default;
  ~moxfs_aio_result() = default;

  void set_fop(iopx_req::fop_type t) { ftype = t; }
  void set_iovec(iovec* v);                 // dtype 1
  void set_buffp(iopx_req::buff_ptr v);     // dtype 2
  void set_stat(struct stat* v);            // dtype 5
  void set_dirent(dirent* v);               // dtype 11
  // The file an open or opendir produced; dtype is left as it was.
  void set_pfile(iopx_req::file_ptr f) { data = f; }
  void set_ret(long v) { ret = v; }
  void set_error(std::error_code e) { error = e; }

  // Sets the event if there is one.
  void set_io_done();

  std::error_code get_error() const { return error; }
  long get_ret() const { return ret; }
  callback_fn get_callback() const { return callback; }
  iopx_req::fop_type get_ftype() const { return ftype; }
  iopx_req::data_type get_dtype() const { return dtype; }
  const data_variant& get_data() const { return data; }
  // The file held in data, or null when data holds something else.
  iopx_req::file_ptr get_pfile() const;

  // The directory entry of a readdir (null at the end of the directory).
  // Aborts when the result is not a readdir's or holds no entry.
  dirent* get_dirent() const {
    MOXFS_REQPX_ASSERT(ftype == moxfs::iopx_req::READDIR_FOP);
    MOXFS_REQPX_ASSERT(dtype == moxfs::iopx_req::DIR_DATA);
    dirent* const* d = boost::get<dirent*>(&data);
    return d ? *d : nullptr;
  }

  // Blocks until the event is set. Aborts when the result has no event.
  void wait() {
    MOXFS_REQPX_ASSERT(io_done);
    io_done->wait();
  }

 private:
  iopx_req::fop_type ftype;
  iopx_req::data_type dtype;
  data_variant data;
  std::error_code error;
  int64_t ret;

 public:
  callback_fn callback;  // called once on completion; null unless the caller sets it
  MoxEvent* io_done;     // not owned; may be null
};

}  // namespace moxfs

#endif
