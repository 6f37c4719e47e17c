// Name resolution (IPv4) with getaddrinfo.
#ifndef MOXFS_HOST_HOSTRESOLVER_H
#define MOXFS_HOST_HOSTRESOLVER_H

#include <cstdint>
#include <string>

// Status of a host call: a negative code is a failure.
struct HostStatus {
  int32_t code = 0;
};

// An address; empty when default-constructed.
class HostResolver {
 public:
  HostResolver() = default;

  // Resolves `name` for `family` (2 = AF_INET, the only one supported) into
  // `address`; code -1 when the name does not resolve or the family is not
  // supported, 0 otherwise.
  static HostStatus GetByName(const std::string& name, HostResolver& address, int family);

  // Dotted-quad text of the address; code -1 on an empty address.
  HostStatus GetAddressString(std::string& text) const;

 private:
  std::string address;  // dotted quad, empty until resolved
};

#endif
