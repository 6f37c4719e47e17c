/*
 * Turns a host name into dotted-quad text through the system resolver and keeps it in the object,
 * where an empty string marks an address not yet resolved.
 */
#include "HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

HostStatus HostResolver::GetByName(const std::string& name, HostResolver& address, int family) {
  HostStatus status;
  // Failure is the default: the code becomes 0 only once an address has been stored, so a failed
  // lookup leaves the caller's object unchanged.
  status.code = -1;
  if (family != AF_INET || name.empty()) return status;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return status;

  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
      address.address = text;
      status.code = 0;
      // The first usable entry wins; leaving by break still reaches freeaddrinfo.
      break;
    }
  }
  ::freeaddrinfo(found);
  return status;
}

HostStatus HostResolver::GetAddressString(std::string& text) const {
  HostStatus status;
  if (address.empty()) {
    status.code = -1;
    return status;
  }
  text = address;
  return status;
}
