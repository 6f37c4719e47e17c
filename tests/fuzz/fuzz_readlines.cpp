// Fuzz target: the line reader (moxfs_utils::readlines) through the API,
// over a back end that serves a file from memory in reads of sizes the
// fuzzer picks.
//
// Input layout: byte 0 the number n (0..7) of read sizes that follow as
// 3-byte little-endian numbers (0 stands for 1), then the file's content.
// The back end answers every read with at most the next size of that list,
// round robin (all of the asked length when n is 0); sizes are raised so
// that a pass takes at most about 256 reads.
//
// Checked: the lines do not depend on how the file was cut into reads, and
// they are what the reader promises: the texts between runs of newlines,
// with one empty line for newlines at the very start and a last line
// without a newline kept.
#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moxfs_api.h"
#include "moxfs_iopx.h"
#include "moxfs_utils.h"
#include "perf_iopx.h"
#include "test_env.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A back end holding one file in memory. Reads are answered like the
// GlusterFS node answers them: through the parent's callback when the
// request carries a result.
class memory_node : public moxfs::moxfs_iopx::moxfs_iopx {
 public:
  memory_node() : moxfs_iopx("gfapi") {}
  std::string content;
  std::vector<unsigned long> sizes;  // read sizes, round robin; empty: as asked
  size_t next = 0;

  std::error_code pread(file_ptr file, req_ptr req) override {
    unsigned long len = req->get_len();
    if (!sizes.empty()) len = std::min(len, sizes[next++ % sizes.size()]);
    unsigned long offset = req->get_offset();
    unsigned long n = offset >= content.size() ? 0 : std::min<unsigned long>(len, content.size() - offset);
    void* buf = moxfs::iopx_req::get_buff_baseaddr(req);
    if (n != 0) std::memcpy(buf, content.data() + offset, n);
    req->set_ret(static_cast<long>(n));
    req->set_ec(moxfs::success);
    if (req->get_asyncio() && get_parent()) return get_parent()->pread_cbk(file, req, moxfs::success);
    return moxfs::success;
  }
};

struct fixture {
  fixture() : node(boost::make_shared<memory_node>()), root(boost::make_shared<moxfs::perf_iopx::perf_iopx>("perf")) {
    root->add_child(node);
    node->set_parent(root);
  }
  ~fixture() { root->reset_links(); }
  moxfs::moxfs_api api;
  boost::shared_ptr<memory_node> node;
  boost::shared_ptr<moxfs::perf_iopx::perf_iopx> root;
};

fixture& the_fixture() {
  static fixture* f = [] {
    moxfs_test::use_scratch_registry(0);  // the library's log goes to a scratch directory
    return new fixture();                 // kept for the whole run
  }();
  return *f;
}

std::vector<std::string> read_all(fixture& f) {
  std::vector<std::string> lines;
  f.node->next = 0;
  moxfs::moxfs_api::file_ptr file = f.api.init_fp(f.root, "/lines");
  check(static_cast<bool>(file));
  check(moxfs::moxfs_utils::moxfs_utils::readlines(f.api, file, lines) == moxfs::success);
  return lines;
}

// The promise, computed independently.
std::vector<std::string> expected_lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t pos = 0;
  if (!s.empty() && s[0] == '\n') {
    lines.emplace_back();
    while (pos < s.size() && s[pos] == '\n') ++pos;
  }
  while (pos < s.size()) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    lines.push_back(s.substr(pos, end - pos));
    pos = end;
    while (pos < s.size() && s[pos] == '\n') ++pos;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fixture& f = the_fixture();
  size_t n = data[0] % 8;
  size_t pos = 1;
  std::vector<unsigned long> sizes;
  for (size_t i = 0; i < n && pos + 3 <= size; ++i, pos += 3) {
    unsigned long v = data[pos] | (data[pos + 1] << 8) | (static_cast<unsigned long>(data[pos + 2]) << 16);
    sizes.push_back(v == 0 ? 1 : v);
  }
  if (pos > size) pos = size;
  f.node->content.assign(reinterpret_cast<const char*>(data) + pos, size - pos);
  // At most about 256 reads per pass: every read is a full trip through
  // the API (and two log lines), and more pieces find nothing new.
  for (unsigned long& v : sizes) v = std::max<unsigned long>(v, f.node->content.size() / 256 + 1);

  f.node->sizes.clear();
  std::vector<std::string> whole = read_all(f);
  f.node->sizes = sizes;
  std::vector<std::string> pieces = read_all(f);
  check(whole == pieces);
  check(whole == expected_lines(f.node->content));
  return 0;
}
