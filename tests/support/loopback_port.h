// Test support: a TCP port on 127.0.0.1 that refuses, stays silent, or
// answers as a GlusterFS volume-file server answers the readiness probe.
//
//   moxfs_test::loopback_port closed(false);  // a port just closed: connections are refused
//   moxfs_test::loopback_port silent(true);   // accepts connections (the kernel's backlog) and
//                                             // never answers, until destroyed
//   moxfs_test::loopback_port good(moxfs_test::loopback_port::answering);
//                                             // answers every ONC RPC call with a reply that
//                                             // carries the call's xid (procedure unavailable),
//                                             // as glusterd does, then closes the connection
//   good.text()  -> "127.0.0.1:40123"
//
// The kernel picks the port (above 1023: the client library asserts in its
// log on a volume-file server port below). An answering port serves on a
// thread of its own, joined by the destructor. Throws std::runtime_error
// when no socket can be bound.
#ifndef MOXFS_TEST_SUPPORT_LOOPBACK_PORT_H
#define MOXFS_TEST_SUPPORT_LOOPBACK_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace moxfs_test {

class loopback_port {
 public:
  enum kind { refusing, silent, answering };

  explicit loopback_port(bool listening) : loopback_port(listening ? silent : refusing) {}
  explicit loopback_port(kind k) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("loopback_port: cannot bind a loopback port");
    port = ntohs(a.sin_port);
    if (k == refusing) {
      ::close(fd);
      fd = -1;
      return;
    }
    if (::listen(fd, 8) != 0) throw std::runtime_error("loopback_port: cannot listen");
    if (k == answering) server = std::thread([this] { serve(); });
  }
  ~loopback_port() {
    stopping = true;
    if (server.joinable()) server.join();
    if (fd >= 0) ::close(fd);
  }
  loopback_port(const loopback_port&) = delete;
  loopback_port& operator=(const loopback_port&) = delete;

  std::string text() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  // One connection at a time: read the call's record mark and xid, answer
  // with an accepted reply of status 3 (procedure unavailable).
  void serve() {
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      unsigned char call[8];
      size_t got = 0;
      while (got < sizeof call && !stopping) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(c, call + got, sizeof call - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got == sizeof call) {
        unsigned char reply[28] = {0x80, 0, 0, 24, call[4], call[5], call[6], call[7], 0, 0, 0, 1, 0, 0,
                                   0,    0, 0, 0, 0,       0,       0,       0,       0, 0, 0, 3};
        (void)::send(c, reply, sizeof reply, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  int fd = -1;
  std::atomic<bool> stopping{false};
  std::thread server;
};

}  // namespace moxfs_test

#endif
