// Test support: a TCP forwarder from a port on IPv6 loopback ([::1]) to an
// IPv4 address and port, so that a client can be made to reach a server
// that listens on IPv4 only (the local glusterd) over IPv6.
//
//   auto* f = moxfs_test::tcp_forwarder::start("127.0.0.1", 24007);
//   f->text()            -> "[::1]:40123"
//   f->relayed_back()    -> bytes the server sent back through it so far
//
// start() throws std::runtime_error when IPv6 loopback cannot be bound (no
// IPv6 on the machine) or the target is not an IPv4 address. The
// forwarder lives until the process ends and is never freed: the client
// library keeps its connection for the life of the volume instance, which
// the tests finalise at the end of the binary. Threads: one accepting, two
// per connection (one each way), all detached; the counters are atomics.
#ifndef MOXFS_TEST_SUPPORT_TCP_FORWARDER_H
#define MOXFS_TEST_SUPPORT_TCP_FORWARDER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace moxfs_test {

class tcp_forwarder {
 public:
  static tcp_forwarder* start(const std::string& ipv4, int target_port) {
    auto* f = new tcp_forwarder();
    f->target.sin_family = AF_INET;
    f->target.sin_port = htons(static_cast<uint16_t>(target_port));
    if (::inet_pton(AF_INET, ipv4.c_str(), &f->target.sin_addr) != 1)
      throw std::runtime_error("tcp_forwarder: not an IPv4 address: " + ipv4);
    f->listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (f->listener < 0 || ::bind(f->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(f->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(f->listener, 16) != 0)
      throw std::runtime_error("tcp_forwarder: cannot listen on [::1] (no IPv6 loopback?)");
    f->port = ntohs(a.sin6_port);
    std::thread([f] { f->accept_loop(); }).detach();
    return f;
  }

  std::string text() const { return "[::1]:" + std::to_string(port); }
  uint64_t connections() const { return accepted.load(); }
  uint64_t relayed_back() const { return back.load(); }

  int port = 0;

 private:
  tcp_forwarder() = default;

  void accept_loop() {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++accepted;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      std::thread([this, client, server] { pump(client, server, nullptr); }).detach();
      std::thread([this, client, server] { pump(server, client, &back); }).detach();
    }
  }

  // Copies FROM to TO until either side ends, then shuts TO's sending side
  // so that the other pump ends too. The sockets are not closed: the other
  // pump may still use them, and a number reused under it would send bytes
  // elsewhere; a test binary makes a handful.
  static void pump(int from, int to, std::atomic<uint64_t>* count) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          n = -1;
          break;
        }
        off += w;
      }
      if (n < 0) break;
      if (count) *count += static_cast<uint64_t>(n);
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  int listener = -1;
  sockaddr_in target{};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> back{0};
};

}  // namespace moxfs_test

#endif
