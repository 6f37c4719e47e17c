/*
 * Looks up the exception's message at each what() call, storing none.
 */
#include "moxfs_exception.h"

#include <cstring>

namespace moxfs {
namespace moxfs_core {

const char* moxfs_exception::what() const noexcept { return strerror(code.value()); }

}  // namespace moxfs_core
}  // namespace moxfs
