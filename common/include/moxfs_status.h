// Status conventions shared by every unit of the library.
//
// Every fallible operation returns a std::error_code. A result is a failure
// when it compares unequal to `ok`; Linux errno numbers travel in the generic
// category (`generic_error`).
#ifndef MOXFS_STATUS_H
#define MOXFS_STATUS_H

#include <system_error>

namespace moxfs {

// Constants with internal linkage: every unit gets its own copy, so there is
// no static-initialisation order to worry about.
static const std::error_code success(0, std::generic_category());
static const std::error_condition ok;

inline std::error_code generic_error(int n) { return std::error_code(n, std::generic_category()); }

}  // namespace moxfs

#endif
