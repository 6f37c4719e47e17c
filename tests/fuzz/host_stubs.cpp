// Stand-ins for the host services (see host_stubs.h): no program is run, no
// time passes, no name is resolved, the registry is empty.
#include "host_stubs.h"

#include "HostProcess.h"
#include "HostRegistry.h"
#include "HostResolver.h"
#include "HostSleep.h"

namespace {
// The answer is not used up by a call: the same status and output are given again until
// host_process_answer replaces both.
int next_status = 0;
std::string next_output;
std::vector<std::string> last_argv;
std::string registry_path = HostRegistry::default_path;
}  // namespace

namespace moxfs_fuzz {
void host_process_answer(int status, const std::string& output) {
  next_status = status;
  next_output = output;
}
// This is a reference to the live vector, which the next HostProcess::system call overwrites; copy
// it to compare two calls.
const std::vector<std::string>& host_process_last_argv() { return last_argv; }
}  // namespace moxfs_fuzz

int HostProcess::system(const std::vector<std::string>& argv, std::string* output, std::string* error_output,
                        int /*timeout_seconds*/, bool /*background*/) {
  last_argv = argv;
  // Either output pointer may be null. Text already in the caller's strings is replaced, not
  // appended to.
  if (output) *output = next_output;
  if (error_output) error_output->clear();
  return next_status;
}

HostRegistry::HostRegistry() {}
HostRegistry::~HostRegistry() {}
// The output string is not written, so the caller keeps whatever it held before the call.
int HostRegistry::getString(const std::string&, const std::string&, std::string*) const { return 0; }
void HostRegistry::set_path(const std::string& path) { registry_path = path; }
std::string HostRegistry::path() { return registry_path; }

HostStatus HostResolver::GetByName(const std::string&, HostResolver&, int) {
  HostStatus s;
  s.code = -1;
  return s;
}
HostStatus HostResolver::GetAddressString(std::string& text) const {
  // The text is assigned even when the code is -1, so an empty address also clears what the caller
  // had there.
  text = address;
  HostStatus s;
  s.code = address.empty() ? -1 : 0;
  return s;
}

void HostSleep(unsigned long, const char*, int) {}
