// The asynchronous result and its one-shot event.
#include <new>

#include "HostEvent.h"
#include "iopx_reqpx.h"

// Holds an asynchronous request's outcome: each setter stores a payload pointer with its matching
// type tag, and set_io_done signals an optional event that wraps a heap-allocated HostEvent.
MoxEvent::MoxEvent(bool flag) : event(new (std::nothrow) HostEvent(flag)) {
  if (!event) throw "Not enough memory to initialize MoxEvent";
}

MoxEvent::~MoxEvent() { delete event; }

void MoxEvent::set() { event->set(); }

void MoxEvent::wait() { event->wait(); }

namespace moxfs {

moxfs_aio_result::moxfs_aio_result(MoxEvent* ev)
    : ftype(iopx_req::UNSET_FOP),
      dtype(iopx_req::UNSET_DATA),
      data(static_cast<struct stat*>(nullptr)),
      error(),
      ret(-1),
      callback(nullptr),
      io_done(ev) {}

void moxfs_aio_result::set_iovec(iovec* v) {
  dtype = iopx_req::IOVEC_DATA;
  data = v;
}

void moxfs_aio_result::set_buffp(iopx_req::buff_ptr v) {
  dtype = iopx_req::BUFF_DATA;
  data = std::move(v);
}

void moxfs_aio_result::set_stat(struct stat* v) {
  dtype = iopx_req::STAT_DATA;
  data = v;
}

void moxfs_aio_result::set_dirent(dirent* v) {
  dtype = iopx_req::DIR_DATA;
  data = v;
}

void moxfs_aio_result::set_io_done() {
  // A result built with a null event signals nothing.
  if (io_done) io_done->set();
}

iopx_req::file_ptr moxfs_aio_result::get_pfile() const {
  // The pointer form of get yields null on another payload kind instead of throwing, so callers
  // receive an empty file_ptr.
  const iopx_req::file_ptr* f = boost::get<iopx_req::file_ptr>(&data);
  return f ? *f : iopx_req::file_ptr();
}

}  // namespace moxfs
