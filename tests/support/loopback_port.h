// Test support: a TCP port on 127.0.0.1, listening or refusing.
//
//   moxfs_test::loopback_port open(true);    // accepts connections until destroyed
//   moxfs_test::loopback_port closed(false); // a port just closed: connections are refused
//   open.text()  -> "127.0.0.1:40123"
//
// The kernel picks the port (above 1023: the client library asserts in its
// log on a volume-file server port below). Throws std::runtime_error when no
// socket can be bound.
#ifndef MOXFS_TEST_SUPPORT_LOOPBACK_PORT_H
#define MOXFS_TEST_SUPPORT_LOOPBACK_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace moxfs_test {

class loopback_port {
 public:
  explicit loopback_port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("loopback_port: cannot bind a loopback port");
    port = ntohs(a.sin_port);
    if (listening && ::listen(fd, 8) == 0) return;
    ::close(fd);
    fd = -1;
    if (listening) throw std::runtime_error("loopback_port: cannot listen");
  }
  ~loopback_port() {
    if (fd >= 0) ::close(fd);
  }
  loopback_port(const loopback_port&) = delete;
  loopback_port& operator=(const loopback_port&) = delete;

  std::string text() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  int fd = -1;
};

}  // namespace moxfs_test

#endif
