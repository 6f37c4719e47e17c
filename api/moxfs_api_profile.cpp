// The profile of a tree as data (JSON and the report's lines), and calls at
// the client library's cost (direct calls): the parts of moxfs_api beside
// the described operations.
#include <cerrno>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "moxfs_api.h"
#include "perf_iopx.h"
#include "release_thread.h"

namespace moxfs {

namespace {

using moxfs::perf_iopx::node_profile;
using moxfs::perf_iopx::op_profile;
using profiling_node = moxfs::perf_iopx::perf_iopx;

// Every profiling node of the tree under `node`, depth first from the root.
// Links are fixed once the tree is built and are read without a lock.
void profiling_nodes(const moxfs_api::iopx_ptr& node, std::vector<const profiling_node*>& out) {
  if (!node) return;
  if (auto* p = dynamic_cast<const profiling_node*>(node.get())) out.push_back(p);
  for (const auto& child : node->get_children()) profiling_nodes(child, out);
}

double us_of(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

nlohmann::json operation_json(const op_profile& op) {
  nlohmann::json o;
  o["fop_type"] = op.fop_type;
  o["samples"] = op.samples;
  o["elapsed_us"] = op.elapsed_us;
  o["average_us"] = op.samples ? static_cast<double>(op.elapsed_us) / static_cast<double>(op.samples) : 0.0;
  if (op.moves_bytes) {
    o["bytes"] = op.bytes;
    // The report's throughput line: bytes per microsecond times 0.95367.
    o["throughput_mb_per_s"] =
        op.elapsed_us ? static_cast<double>(op.bytes) * 0.95367 / static_cast<double>(op.elapsed_us) : 0.0;
  }
  o["latency_us"] = {{"p50", us_of(op.latency.p50_ns)},
                     {"p90", us_of(op.latency.p90_ns)},
                     {"p99", us_of(op.latency.p99_ns)},
                     {"max", us_of(op.latency.max_ns)}};
  return o;
}

}  // namespace

std::string moxfs_api::profile_json(iopx_ptr root) {
  if (!root) {
    errno = EINVAL;
    return std::string();
  }
  try {
    std::vector<const profiling_node*> nodes;
    profiling_nodes(root, nodes);
    nlohmann::json doc;
    doc["schema_version"] = 1;
    doc["units"] = {{"elapsed_us", "microseconds"},
                    {"average_us", "microseconds"},
                    {"latency_us", "microseconds"},
                    {"seconds_since_built", "seconds"},
                    {"bytes", "bytes"},
                    {"throughput_mb_per_s", "bytes per microsecond times 0.95367, as the text report's MB/Sec"}};
    doc["nodes"] = nlohmann::json::array();
    for (const profiling_node* node : nodes) {
      node_profile p = node->profile_data();
      nlohmann::json n;
      n["node"] = p.node;
      n["seconds_since_built"] = p.seconds_since_built;
      n["operations"] = nlohmann::json::object();
      for (const op_profile& op : p.operations) n["operations"][op.name] = operation_json(op);
      doc["nodes"].push_back(std::move(n));
    }
    return doc.dump();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return std::string();
  }
}

std::error_code moxfs_api::profile_report(iopx_ptr root, std::vector<std::string>& lines) {
  if (!root) return generic_error(EINVAL);
  try {
    std::vector<const profiling_node*> nodes;
    profiling_nodes(root, nodes);
    std::vector<std::string> all;
    for (const profiling_node* node : nodes) {
      std::vector<std::string> own = node->report_lines();
      all.insert(all.end(), own.begin(), own.end());
    }
    lines.swap(all);
    return success;
  } catch (const std::bad_alloc&) {
    return generic_error(ENOMEM);
  }
}

// ---- direct calls ----

namespace {

// Direct submissions waiting on this thread. A direct call completes its
// result (callback included) on the calling thread before it returns, and a
// callback may issue the next call: run there at once, a chain of N calls
// would nest N frames deep and end the process with a stack overflow long
// before N reaches 100 000. So while a direct submission runs on a thread,
// direct calls made on that thread (from the callbacks it completes) are
// queued, and the outermost submission runs them one after another once the
// frame that queued them has returned. Touched by its own thread only.
struct direct_queue {
  std::deque<moxfs_api::req_ptr> waiting;
};
thread_local direct_queue* running_direct = nullptr;

// Ends the outermost submission's turn, even when a submission throws: a
// later call on this thread must not queue on a frame that is gone.
struct direct_turn {
  explicit direct_turn(direct_queue& q) { running_direct = &q; }
  ~direct_turn() { running_direct = nullptr; }
  direct_turn(const direct_turn&) = delete;
  direct_turn& operator=(const direct_turn&) = delete;
};

}  // namespace

std::error_code moxfs_api::submit_here(req_ptr req) {
  if (running_direct) {
    // Inside a completion of a direct call on this thread: after it returns.
    running_direct->waiting.push_back(std::move(req));
    return success;
  }
  direct_queue queue;
  direct_turn turn(queue);
  std::error_code own = success;
  for (bool first = true;; first = false) {
    std::error_code submitted;
    try {
      submitted = submit_io(req);
    } catch (const std::bad_alloc&) {
      // The caller's own request fails in its call, as any allocation
      // failure before the hand-off; a queued one's call has returned, so
      // its result learns it.
      if (first) own = generic_error(ENOMEM);
      submitted = first ? success : generic_error(ENOMEM);
    }
    // As a posted submission: a refusal that left the result attached was
    // never answered (an answer detaches it, and after a refusal no
    // completion is on its way), so the caller's result learns it here, once.
    if (submitted != ok) iopx_req::complete_unanswered(req, submitted);
    if (queue.waiting.empty()) break;
    req = std::move(queue.waiting.front());
    queue.waiting.pop_front();
  }
  return own;
}

std::error_code moxfs_api::direct_io(bool write, file_ptr file, buff_ptr buf, unsigned long len, long offset,
                                     int flags, long& ret) {
  req_ptr req = alloc_iopx_req();
  if (!req) return generic_error(ENOMEM);
  // No result attached: the request is not asynchronous, so the profiling
  // node times the child's work around the call and the GlusterFS node uses
  // glfs_pread / glfs_pwrite, answering by return.
  if (write)
    iopx_req::init_write_req(file, req, static_cast<unsigned long>(offset), len, static_cast<unsigned long>(flags),
                             buf);
  else
    iopx_req::init_read_req(file, req, static_cast<unsigned long>(offset), len, static_cast<unsigned long>(flags),
                            buf);
  // perform_io refuses it on a client-library thread (EDEADLK).
  std::error_code ec = perform_io(req, true);
  ret = req->get_ret();
  return ec;
}

}  // namespace moxfs
