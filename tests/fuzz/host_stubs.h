// Stand-ins for the host services moxfs_utils.cpp calls, for fuzz targets
// that must not run programs, sleep, resolve names or read a registry.
// Link host_stubs.cpp instead of the library's host/ sources.
#ifndef MOXFS_TESTS_FUZZ_HOST_STUBS_H
#define MOXFS_TESTS_FUZZ_HOST_STUBS_H

#include <string>
#include <vector>

namespace moxfs_fuzz {

// What the next HostProcess::system call answers: its exit status and its
// standard output (nothing on standard error). One thread only.
void host_process_answer(int status, const std::string& output);
// The argument vector of the last HostProcess::system call.
const std::vector<std::string>& host_process_last_argv();

}  // namespace moxfs_fuzz

#endif
