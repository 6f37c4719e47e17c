// Fuzz target: the reading of the gluster tool's answer by
// moxfs_utils::get_snap_volfile (and the splitting of a program's output
// into lines by execute_command underneath it).
//
// The tool is not run: host_stubs.cpp stands in for HostProcess and hands
// back the answer the fuzzer made. Input layout: byte 0 the tool's exit
// status (0 when it is a multiple of 4), byte 1 the length of the snapshot
// name, that many bytes of name, then the tool's standard output.
//
// Checked: the tool is asked exactly "gluster snap info [--] <name>", with
// "--" only and always before a name starting with '-'; a failing tool's
// status is returned; a 0 result names a volume file below the snapshot's
// own directory, of the expected form, on one line; any other result leaves
// the volume file untouched.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_stubs.h"
#include "moxfs_utils.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = data[0] % 4 == 0 ? 0 : data[0];
  size_t name_len = data[1];
  if (name_len > size - 2) name_len = size - 2;
  const std::string name(reinterpret_cast<const char*>(data) + 2, name_len);
  const std::string answer(reinterpret_cast<const char*>(data) + 2 + name_len, size - 2 - name_len);

  moxfs_fuzz::host_process_answer(status, answer);
  std::string volfile = "\x01untouched";
  int result = moxfs::moxfs_utils::moxfs_utils::get_snap_volfile(name, volfile);

  const std::vector<std::string>& argv = moxfs_fuzz::host_process_last_argv();
  const bool dashed = !name.empty() && name[0] == '-';
  check(argv.size() == (dashed ? 5u : 4u));
  check(argv[0] == "gluster" && argv[1] == "snap" && argv[2] == "info");
  if (dashed) check(argv[3] == "--");
  check(argv.back() == name);

  if (status != 0) {
    check(result == status);
    check(volfile == "\x01untouched");
    return 0;
  }
  if (result != 0) {
    check(result == -1);
    check(volfile == "\x01untouched");
    return 0;
  }
  const std::string prefix = "/var/lib/glusterd/snaps/" + name + "/";
  check(volfile.compare(0, prefix.size(), prefix) == 0);
  check(ends_with(volfile, ".tcp-fuse.vol"));
  check(volfile.find("/trusted-", prefix.size()) != std::string::npos);
  check(volfile.find('\n') == std::string::npos || name.find('\n') != std::string::npos);
  check(answer.find("Snap Volume Name") != std::string::npos);
  return 0;
}
