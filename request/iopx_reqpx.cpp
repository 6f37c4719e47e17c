// The request object, its data argument, base addresses and initialisers.
#include "iopx_reqpx.h"

#include <fcntl.h>

#include <exception>

#include "buff.h"
#include "moxfs_debug.h"
#include "release_thread.h"

namespace moxfs {
namespace iopx_req {

// ---- fop_data ----

void fop_data::set_poi(iovec* v) {
  // The member and the tag change together: dtype tells a reader which getter matches the
  // alternative now held in value. Only the address is stored, so the iovec must outlive its use
  // through the request.
  value = v;
  dtype = IOVEC_DATA;
}

void fop_data::set_bufp(buff_ptr v) {
  // The shared pointer keeps the buffer alive for as long as this argument holds it, unlike the
  // raw-pointer setters, which own nothing.
  value = std::move(v);
  dtype = BUFF_DATA;
}

void fop_data::set_pod(void* v) {
  value = v;
  dtype = PTR_DATA;
}

void fop_data::set_pos(struct stat* v) {
  value = v;
  dtype = STAT_DATA;
}

void fop_data::set_statvfs(struct statvfs* v) {
  value = v;
  dtype = STATVFS_DATA;
}

void fop_data::set_dirent(dirent* v) {
  value = v;
  dtype = DIR_DATA;
}

void fop_data::set_xtbufp(buff_ptr v) {
  // Stores the same variant alternative as set_bufp; only the tag tells an attribute buffer from a
  // data buffer.
  value = std::move(v);
  dtype = XATTR_DATA;
}

void fop_data::set_pstat(boost::shared_ptr<struct stat> v) {
  value = std::move(v);
  dtype = PSTAT_DATA;
}

// Each getter names the alternative it expects, and boost::get throws boost::bad_get when value
// holds another one. Check the type tag before calling, as the base address functions below do.
iovec* fop_data::get_poi() const { return boost::get<iovec*>(value); }
buff_ptr fop_data::get_bufp() const { return boost::get<buff_ptr>(value); }
// Reads the same alternative as get_bufp, so calling the wrong one of the two goes unnoticed here;
// the caller has to go by the tag.
buff_ptr fop_data::get_xtbufp() const { return boost::get<buff_ptr>(value); }
void* fop_data::get_pod() const { return boost::get<void*>(value); }
struct stat* fop_data::get_pos() const { return boost::get<struct stat*>(value); }
boost::shared_ptr<struct stat> fop_data::get_pstat() const {
  return boost::get<boost::shared_ptr<struct stat>>(value);
}
struct statvfs* fop_data::get_statvfs() const { return boost::get<struct statvfs*>(value); }
dirent* fop_data::get_dirent() const { return boost::get<dirent*>(value); }

// ---- iopx_req ----

iopx_req::iopx_req()
    : ftype(UNSET_FOP),
      dtype(UNSET_DATA),
      len(0),
      flags(0),
      offset(0),
      mode(0),
      ret(-1),
      asyncio(false),
      ec() {}

void iopx_req::set_asyncio_result(boost::shared_ptr<moxfs_aio_result> r) {
  // The flag is derived before the move, because r is empty afterwards. A null r therefore both
  // detaches the old result and turns the request synchronous.
  asyncio = static_cast<bool>(r);
  asyncio_result = std::move(r);
}

// A result counts as attached only while both the flag and the pointer say so.
#define MOXFS_ATTACHED_RESULT (asyncio && asyncio_result)

// Like the other forwarding setters, this copies the value into the attached result at the moment
// of the call. Values set before a result is attached are not replayed into it, so attach the
// result before running an initialiser.
void iopx_req::set_ftype(fop_type t) {
  ftype = t;
  if (MOXFS_ATTACHED_RESULT) asyncio_result->set_fop(t);
}

void iopx_req::set_poi(iovec* v) {
  // v goes into data, which keeps its own tag, and the request's dtype is set to the same value.
  // The two tags must agree, since the getters act on data while the base address functions switch
  // on the request's.
  data.set_poi(v);
  dtype = IOVEC_DATA;
  if (MOXFS_ATTACHED_RESULT) asyncio_result->set_iovec(v);
}

void iopx_req::set_bufp(buff_ptr v) {
  // v is passed on by copy rather than moved because the result may need it two lines below.
  data.set_bufp(v);
  dtype = BUFF_DATA;
  if (MOXFS_ATTACHED_RESULT) asyncio_result->set_buffp(v);
}

// The untyped pointer stays in the request: unlike set_poi or set_bufp, nothing is forwarded to an
// attached result. The same holds for set_statvfs, set_xtbufp and set_pstat.
void iopx_req::set_pod(void* v) {
  data.set_pod(v);
  dtype = PTR_DATA;
}

void iopx_req::set_pos(struct stat* v) {
  data.set_pos(v);
  dtype = STAT_DATA;
  if (MOXFS_ATTACHED_RESULT) asyncio_result->set_stat(v);
}

void iopx_req::set_statvfs(struct statvfs* v) {
  data.set_statvfs(v);
  dtype = STATVFS_DATA;
}

void iopx_req::set_dirent(dirent* v) {
  data.set_dirent(v);
  dtype = DIR_DATA;
  if (MOXFS_ATTACHED_RESULT) asyncio_result->set_dirent(v);
}

void iopx_req::set_ret(long v) {
  ret = v;
  if (MOXFS_ATTACHED_RESULT) asyncio_result->set_ret(v);
}

void iopx_req::set_ec(std::error_code e) {
  // The request keeps its own copy as well, so the outcome stays readable here after the result is
  // detached.
  ec = e;
  if (MOXFS_ATTACHED_RESULT) asyncio_result->set_error(e);
}

#undef MOXFS_ATTACHED_RESULT

void iopx_req::set_xtbufp(buff_ptr v) {
  data.set_xtbufp(std::move(v));
  dtype = XATTR_DATA;
}

void iopx_req::set_pstat(boost::shared_ptr<struct stat> v) {
  data.set_pstat(std::move(v));
  dtype = PSTAT_DATA;
}

void iopx_req::set_aio_file() {
  // Tests the pointer alone, not the asyncio flag, so it still reaches a result after
  // set_asyncio(false). The file handed over is whatever fptr holds now, so fptr must be set
  // first.
  if (asyncio_result) asyncio_result->set_pfile(fptr);
}

void iopx_req::set_aio_done() {
  // Call this after the outcome has been stored: a waiter may read the result as soon as it is
  // marked done.
  if (asyncio_result) asyncio_result->set_io_done();
}

bool iopx_req::set_childcount(std::string name, unsigned long n) {
  // The name is copied because resp needs it too. A failed insert returns before resp is touched,
  // so the answer count already there is not reset. With n = 3 the entry starts at 3 children and
  // 0 answers, and three post_resp calls bring the answers to 3.
  if (!childcount.insert(name, n)) return false;
  // No answer can arrive before the children are wound, which happens only
  // after this returns; a stale answer count cannot exist without a child
  // count, so this insert always succeeds.
  resp.insert(std::move(name), 0);
  return true;
}

bool iopx_req::post_resp(std::string name) { return resp.atomic_increment(std::move(name), 1); }

bool iopx_req::get_childcount(std::string name, unsigned long& out) {
  return childcount.extract(std::move(name), out);
}

bool iopx_req::get_resp(std::string name, unsigned long& out) { return resp.extract(std::move(name), out); }

bool iopx_req::set_id(std::string name, unsigned long v) { return id.insert(std::move(name), v); }

bool iopx_req::get_id(std::string name, unsigned long& out) { return id.extract(std::move(name), out); }

bool iopx_req::erase_id(std::string name) {
  // The outcome of the erase is not reported; the method returns true whether or not an id was
  // recorded under the name.
  id.erase(std::move(name));
  return true;
}

bool iopx_req::set_retcode(std::string name, long v) { return retcode.insert(std::move(name), v); }

bool iopx_req::get_retcode(std::string name, long& out) { return retcode.extract(std::move(name), out); }

// ---- base addresses ----

void* get_buff_baseaddr(req_ptr req) {
  if (!req) return nullptr;
  // The tag picks the getter, which keeps boost::get from throwing. An attribute buffer falls to
  // default and yields null, although it is held as the same pointer type as BUFF_DATA. A null
  // iovec or buffer also yields null.
  switch (req->get_dtype()) {
    case IOVEC_DATA: {
      iovec* v = req->get_poi();
      return v ? v->iov_base : nullptr;
    }
    case BUFF_DATA: {
      buff_ptr b = req->get_bufp();
      return b ? b->get_base() : nullptr;
    }
    case PTR_DATA:
      return req->get_pod();
    default:
      return nullptr;
  }
}

void* get_xtattr_baseaddr(req_ptr req) {
  if (!req) return nullptr;
  // Accepts an iovec or an attribute buffer only; a plain data buffer or raw pointer gives null,
  // so the two address functions are not interchangeable.
  switch (req->get_dtype()) {
    case IOVEC_DATA: {
      iovec* v = req->get_poi();
      return v ? v->iov_base : nullptr;
    }
    case XATTR_DATA: {
      buff_ptr b = req->get_xtbufp();
      return b ? b->get_base() : nullptr;
    }
    default:
      return nullptr;
  }
}

void* get_stat_baseaddr(req_ptr req) {
  if (!req) return nullptr;
  switch (req->get_dtype()) {
    case STAT_DATA:
      return req->get_pos();
    case PSTAT_DATA:
      // get_pstat returns a temporary shared pointer, so the raw address stays valid only while
      // the request, or another owner, still holds the structure.
      return req->get_pstat().get();
    default:
      return nullptr;
  }
}

// ---- initialisers ----

namespace {

// req is dereferenced unchecked here and in the initialisers, so it must not be null. Fields an
// initialiser does not set keep their earlier values, which matters when a request object is
// reused.
inline void start(const file_ptr& fp, const req_ptr& req, fop_type t) {
  req->set_fptr(fp);
  req->set_ftype(t);
}

// Lets the initialisers accept a null iovec: len becomes 0 while dtype is still IOVEC_DATA. An
// iovec with iov_len 64 gives len 64.
inline unsigned long iov_len_of(const iovec* v) { return v ? v->iov_len : 0; }

// Common part of the read and write initialisers; the caller sets the buffer.
void init_rw(const file_ptr& fp, const req_ptr& req, fop_type t, unsigned long offset, unsigned long len,
             unsigned long flags) {
  start(fp, req, t);
  req->set_offset(offset);
  req->set_len(len);
  req->set_flags(flags);
}

void init_setx(const file_ptr& fp, const req_ptr& req, fop_type t, const std::string& name, iovec* value,
               unsigned long flags) {
  start(fp, req, t);
  req->set_desc(name);
  req->set_poi(value);
  req->set_flags(flags);
  // The length is taken from the iovec at this moment; changing iov_len later does not update the
  // request.
  req->set_len(iov_len_of(value));
}

// Here len is the room available for the value, not the size of a value to store. The flags are
// left as they were.
void init_getx(const file_ptr& fp, const req_ptr& req, fop_type t, const std::string& name, iovec* value) {
  start(fp, req, t);
  req->set_desc(name);
  req->set_poi(value);
  req->set_len(iov_len_of(value));
}

void init_iov(const file_ptr& fp, const req_ptr& req, fop_type t, iovec* buf) {
  start(fp, req, t);
  req->set_poi(buf);
  req->set_len(iov_len_of(buf));
}

}  // namespace

void init_open_req(file_ptr fp, req_ptr req, unsigned long flags) {
  start(fp, req, OPEN_FOP);
  req->set_flags(flags);
}

void init_creat_req(file_ptr fp, req_ptr req, unsigned long flags, unsigned long mode) {
  start(fp, req, OPEN_FOP);
  // There is no separate create type: the request travels as an open, and O_CREAT is forced in so
  // that the flags tell the two apart. O_WRONLY becomes O_WRONLY | O_CREAT, and passing O_CREAT
  // already changes nothing.
  req->set_flags(flags | O_CREAT);
  req->set_mode(mode);
}

void init_close_req(file_ptr fp, req_ptr req) { start(fp, req, CLOSE_FOP); }

void init_read_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len, unsigned long flags,
                   iovec* buf) {
  init_rw(fp, req, PREAD_FOP, offset, len, flags);
  req->set_poi(buf);
}
void init_read_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len, unsigned long flags,
                   buff_ptr buf) {
  init_rw(fp, req, PREAD_FOP, offset, len, flags);
  req->set_bufp(std::move(buf));
}
void init_read_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len, unsigned long flags,
                   void* buf) {
  init_rw(fp, req, PREAD_FOP, offset, len, flags);
  // With a raw pointer the attached result learns nothing of the buffer, whereas the iovec and
  // buff_ptr overloads forward theirs.
  req->set_pod(buf);
}
void init_write_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len, unsigned long flags,
                    iovec* buf) {
  init_rw(fp, req, PWRITE_FOP, offset, len, flags);
  req->set_poi(buf);
}
void init_write_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len, unsigned long flags,
                    buff_ptr buf) {
  init_rw(fp, req, PWRITE_FOP, offset, len, flags);
  req->set_bufp(std::move(buf));
}
void init_write_req(file_ptr fp, req_ptr req, unsigned long offset, unsigned long len, unsigned long flags,
                    void* buf) {
  init_rw(fp, req, PWRITE_FOP, offset, len, flags);
  req->set_pod(buf);
}

void init_fstat_req(file_ptr fp, req_ptr req, struct stat* st) {
  start(fp, req, FSTAT_FOP);
  req->set_pos(st);
}

void init_stat_req(file_ptr fp, req_ptr req, struct stat* st) {
  start(fp, req, STAT_FOP);
  req->set_pos(st);
}

void init_ftruncate_req(file_ptr fp, req_ptr req, unsigned long length) {
  start(fp, req, FTRUNCATE_FOP);
  // The new file size travels in len; offset is not touched.
  req->set_len(length);
}

void init_fsetxattr_req(file_ptr fp, req_ptr req, std::string name, iovec* value, unsigned long flags) {
  init_setx(fp, req, FSETXATTR_FOP, name, value, flags);
}
void init_setxattr_req(file_ptr fp, req_ptr req, std::string name, iovec* value, unsigned long flags) {
  init_setx(fp, req, SETXATTR_FOP, name, value, flags);
}
void init_fgetxattr_req(file_ptr fp, req_ptr req, std::string name, iovec* value) {
  init_getx(fp, req, FGETXATTR_FOP, name, value);
}
void init_getxattr_req(file_ptr fp, req_ptr req, std::string name, iovec* value) {
  init_getx(fp, req, GETXATTR_FOP, name, value);
}

void init_removexattr_req(file_ptr fp, req_ptr req, std::string name) {
  start(fp, req, REMOVEXATTR_FOP);
  req->set_desc(name);
}

void init_fremovexattr_req(file_ptr fp, req_ptr req, std::string name) {
  start(fp, req, FREMOVEXATTR_FOP);
  req->set_desc(name);
}

void init_mkdir_req(file_ptr fp, req_ptr req, unsigned int mode) {
  start(fp, req, MKDIR_FOP);
  req->set_mode(mode);
}

void init_getuuid_req(file_ptr fp, req_ptr req, iovec* buf) { init_iov(fp, req, GETUUID_FOP, buf); }

void init_opendir_req(file_ptr fp, req_ptr req) { start(fp, req, OPENDIR_FOP); }
void init_readdir_req(file_ptr fp, req_ptr req) { start(fp, req, READDIR_FOP); }
void init_closedir_req(file_ptr fp, req_ptr req) { start(fp, req, CLOSEDIR_FOP); }
void init_unlink_req(file_ptr fp, req_ptr req) { start(fp, req, UNLINK_FOP); }
void init_rmdir_req(file_ptr fp, req_ptr req) { start(fp, req, RMDIR_FOP); }

// Takes two files: src becomes the request's main file and dst its destination file. init_link_req
// fills the same two slots.
void init_rename_req(file_ptr src, file_ptr dst, req_ptr req) {
  req->set_fptr(src);
  req->set_dest_fptr(dst);
  req->set_ftype(RENAME_FOP);
}

void init_link_req(file_ptr src, file_ptr dst, req_ptr req) {
  req->set_fptr(src);
  req->set_dest_fptr(dst);
  req->set_ftype(LINK_FOP);
}

void init_statvfs_req(file_ptr fp, req_ptr req, struct statvfs* st) {
  req->set_fptr(fp);
  req->set_statvfs(st);
  req->set_ftype(STATVFS_FOP);
}

void init_flistxattr_req(file_ptr fp, req_ptr req, iovec* buf) { init_iov(fp, req, FLISTXATTR_FOP, buf); }
void init_listxattr_req(file_ptr fp, req_ptr req, iovec* buf) { init_iov(fp, req, LISTXATTR_FOP, buf); }

void init_lstat_req(file_ptr fp, req_ptr req, struct stat* st) {
  start(fp, req, LSTAT_FOP);
  req->set_pos(st);
}

void init_readlink_req(file_ptr fp, req_ptr req, iovec* buf) { init_iov(fp, req, READLINK_FOP, buf); }

void init_fsync_req(file_ptr fp, req_ptr req) { start(fp, req, FSYNC_FOP); }
void init_fdatasync_req(file_ptr fp, req_ptr req) { start(fp, req, FDATASYNC_FOP); }

void init_symlink_req(file_ptr fp, req_ptr req, std::string target) {
  start(fp, req, SYMLINK_FOP);
  // The link's target text uses the desc field, the same one that carries attribute names in the
  // xattr requests.
  req->set_desc(target);
}

void init_readdirplus_req(file_ptr fp, req_ptr req, moxfs_direntplus* out) {
  req->set_fptr(fp);
  req->set_pod(out);
  req->set_ftype(READDIRPLUS_FOP);
}

void init_readdir_batch_req(file_ptr fp, req_ptr req, moxfs_direntplus* entries, unsigned long capacity,
                            unsigned long flags) {
  req->set_fptr(fp);
  req->set_pod(entries);
  // len carries the capacity of the caller's array, which the raw pointer alone cannot convey. The
  // array is not owned and must stay alive until the request is finished.
  req->set_len(capacity);
  req->set_flags(flags);
  req->set_ftype(READDIR_BATCH_FOP);
}

// Finishes an asynchronous request with ec on the calling thread: error, done mark, callback, then
// detachment. A null request, or one without a result, is left unchanged. ret is not set, so a
// fresh request still has -1.
void complete_unanswered(req_ptr req, std::error_code ec) {
  if (!req) return;
  // Held to the end: the waiter may drop its own reference once woken.
  boost::shared_ptr<moxfs_aio_result> result = req->get_asyncio_result();
  if (!result) return;
  // The error must be stored before the done mark, or a woken waiter could read an outdated one.
  // It also has to come before the detachment below, since set_ec forwards only while the result
  // is attached.
  req->set_ec(ec);
  req->set_aio_done();
  moxfs_aio_result::callback_fn callback = result->get_callback();
  if (callback) {
    // The host's callback owns its failures; escaping here would end the
    // process on a thread the host does not control. Logged once, like the
    // callbacks of answered requests (perf_iopx::work_done_cbk); the logger
    // is made only then, so a normal completion pays nothing for it.
    moxfs_core::callback_scope scope;  // this frame holds `req` until the callback returns
    try {
      callback(result);
    } catch (const std::exception& e) {
      moxfs_debug::moxfs_debug().error("iopx_req::complete_unanswered", "completion callback threw: %s", e.what());
    } catch (...) {
      moxfs_debug::moxfs_debug().error("iopx_req::complete_unanswered",
                                       "completion callback threw an unknown exception");
    }
  }
  // Reached even when the callback threw. Detaching ends the request's hold on the result, and
  // later calls to the setters no longer write into it; the local pointer keeps it alive until
  // this function returns.
  req->set_asyncio(false);
  req->set_asyncio_result(boost::shared_ptr<moxfs_aio_result>());
}

}  // namespace iopx_req
}  // namespace moxfs
