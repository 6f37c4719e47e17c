// The one exception type of the library: thrown only when a spin lock cannot
// be taken (see spinlock_handle).
#ifndef MOXFS_CORE_MOXFS_EXCEPTION_H
#define MOXFS_CORE_MOXFS_EXCEPTION_H

#include <exception>
#include <system_error>

namespace moxfs {
namespace moxfs_core {

class moxfs_exception : public std::exception {
 public:
  explicit moxfs_exception(std::error_code code) : code(code) {}
  ~moxfs_exception() override = default;
  // strerror() of the code's value, whatever its category.
  const char* what() const noexcept override;
  const std::error_code& get_code() const { return code; }

 private:
  std::error_code code;
};

}  // namespace moxfs_core
}  // namespace moxfs

#endif
