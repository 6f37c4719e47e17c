// The SAN back-end node: a leaf proxy node with the node interface of every
// back end, but no SAN client behind it in this build.
//
// A new node is not ready and nothing in the library makes it ready, so
// every operation fails:
//  - open, close, stat, truncate, lseek, mkdir, unlink, rmdir, pread and
//    pwrite need the SAN server: EIO (5), logged as "san server instance is
//    not ready";
//  - every other operation: EOPNOTSUPP (95), nothing logged.
// Request-carrying operations answer through call_back: a synchronous
// request gets the code returned; an asynchronous request on a node with a
// parent gets the code (and for pread/pwrite the result -1) stored in the
// request and is answered through the parent's callback, whose result is
// returned. No operation changes the file, its handle records or the node.
//
// `ready` is protected so that a SAN client built on this class can make the
// node usable; validate_fop_request and close then look at the file's handle
// record under the node's name (its zezu fd).
//
// Threads: after construction no field changes, so every operation may run
// on any thread at once without a lock. The static logger is shared by every
// SAN node.
#ifndef MOXFS_SCSI_SCSI_IOPX_H
#define MOXFS_SCSI_SCSI_IOPX_H

#include <boost/shared_ptr.hpp>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "iopx_reqpx.h"
#include "moxfs_debug.h"
#include "moxfs_file.h"
#include "moxfs_iopx.h"
#include "mtmap.h"

namespace moxfs {
namespace scsi_iopx {

// How the node would reach its SAN server; stored, read by nothing.
enum sds_transport_type : int32_t {
  TCP_TRANSPORT = 0,
  RDMA_TRANSPORT = 1,
  ISCSI_TRANSPORT = 2,
  FC_TRANSPORT = 3,
};

class scsi_iopx : public moxfs::moxfs_iopx::moxfs_iopx {
 public:
  typedef boost::shared_ptr<moxfs::moxfs_file::moxfs_file> file_ptr;
  typedef boost::shared_ptr<moxfs::iopx_req::iopx_req> req_ptr;
  typedef boost::shared_ptr<moxfs::moxfs_iopx::moxfs_iopx> iopx_ptr;

  // Logs "Successfully initialized zezu instance" at debug level 1.
  scsi_iopx(std::string name, std::string instance, sds_transport_type transport);
  // Waits, checking once per second, until no handle holds the node.
  ~scsi_iopx() override;

  std::error_code open(file_ptr file, req_ptr req) override;
  std::error_code close(file_ptr file, req_ptr req) override;
  // Returns EIO directly (never through a callback) while not ready.
  std::error_code close(moxfs::moxfs_file::moxfs_file& file) override;
  std::error_code pread(file_ptr file, req_ptr req) override;
  std::error_code pwrite(file_ptr file, req_ptr req) override;
  std::error_code fstat(file_ptr file, req_ptr req) override;
  std::error_code stat(file_ptr file, req_ptr req) override;
  std::error_code ftruncate(file_ptr file, req_ptr req) override;
  std::error_code truncate(file_ptr file, req_ptr req) override;
  std::error_code fsetxattr(file_ptr file, req_ptr req) override;
  std::error_code setxattr(file_ptr file, req_ptr req) override;
  std::error_code fgetxattr(file_ptr file, req_ptr req) override;
  std::error_code getxattr(file_ptr file, req_ptr req) override;
  std::error_code fremovexattr(file_ptr file, req_ptr req) override;
  std::error_code removexattr(file_ptr file, req_ptr req) override;
  std::error_code lseek(file_ptr file, req_ptr req) override;
  // EOPNOTSUPP directly; neither file is touched.
  std::error_code dup(file_ptr src, file_ptr dst) override;
  std::error_code flistxattr(file_ptr file, req_ptr req) override;
  std::error_code listxattr(file_ptr file, req_ptr req) override;
  std::error_code mkdir(file_ptr file, req_ptr req) override;
  std::error_code opendir(file_ptr file, req_ptr req) override;
  std::error_code readdir(file_ptr file, req_ptr req) override;
  std::error_code closedir(file_ptr file, req_ptr req) override;
  std::error_code unlink(file_ptr file, req_ptr req) override;
  std::error_code rmdir(file_ptr file, req_ptr req) override;
  std::error_code rename(file_ptr file, req_ptr req) override;
  std::error_code link(file_ptr file, req_ptr req) override;
  std::error_code statvfs(file_ptr file, req_ptr req) override;
  // Added operations; a SAN back end offers none of them: EOPNOTSUPP
  // (readlink with the result -1).
  std::error_code lstat(file_ptr file, req_ptr req) override;
  std::error_code readlink(file_ptr file, req_ptr req) override;
  std::error_code symlink(file_ptr file, req_ptr req) override;
  std::error_code fsync(file_ptr file, req_ptr req) override;
  std::error_code fdatasync(file_ptr file, req_ptr req) override;
  std::error_code readdirplus(file_ptr file, req_ptr req) override;
  std::error_code readdir_batch(file_ptr file, req_ptr req) override;

  // The check before pread and pwrite. Not ready: EIO, logged, `fd` not
  // written. Ready: ENOENT without a handle record under the node's name,
  // ENXIO for a zero zezu fd, otherwise success with the zezu fd in `fd`.
  std::error_code validate_fop_request(file_ptr file, req_ptr req, unsigned long long* fd);

  // How an answer travels. For an asynchronous request on a node with a
  // parent: store `result` (forms that take one) and `code` in the request
  // and return the parent's callback for the request's type; otherwise
  // return `code` and leave the request untouched.
  std::error_code call_back(file_ptr file, req_ptr req, std::error_code code);
  std::error_code call_back(file_ptr file, req_ptr req, std::error_code code, long result);
  // The same with the parent given, for a completion that runs without a node.
  static std::error_code call_back(file_ptr file, req_ptr req, std::error_code code, long result, iopx_ptr parent);
  // The parent's callback for the request's type, its result returned;
  // EBADSLT (57), nothing called, for a type no callback serves or a node
  // without a parent.
  std::error_code call_back_fop(file_ptr file, req_ptr req, std::error_code code);
  // Only pread and pwrite (the completion path); EBADSLT for any other type
  // or a null parent.
  static std::error_code call_back_fop(file_ptr file, req_ptr req, std::error_code code, iopx_ptr parent);

  const std::string& get_instance() const { return instance; }
  sds_transport_type get_transport() const { return transport; }
  bool is_ready() const { return ready; }
  // success when ready; otherwise EIO and "the SAN back end is not connected".
  std::error_code readiness(std::string* reason) const override {
    if (ready) return std::error_code(0, std::generic_category());
    if (reason) *reason = "the SAN back end is not connected";
    return std::error_code(EIO, std::generic_category());
  }

  // Shared by every SAN node; built when the library is loaded.
  static moxfs::moxfs_debug::moxfs_debug logger;
  // Registry of requests in flight by id; kept for a SAN client, unused here.
  static moxfs::moxfs_core::mtmap<unsigned long, boost::shared_ptr<moxfs::iopx_req::iopx_req>> req_obj_map;

 protected:
  // Answers an operation that needs the SAN server, for `function`: EIO and
  // the message while not ready; EOPNOTSUPP when ready, since this build has
  // no SAN call behind it.
  std::error_code needs_server(const char* function, file_ptr file, req_ptr req);

  std::string instance;          // second constructor argument; read by nothing
  sds_transport_type transport;  // third constructor argument; read by nothing
  bool ready;                    // false after construction; nothing here sets it
};

}  // namespace scsi_iopx
}  // namespace moxfs

#endif
