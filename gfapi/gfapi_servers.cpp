// Volume-file server strings and the probe that runs before the client
// library is asked (see gfapi_servers.h).
#include "gfapi_servers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace moxfs {
namespace gfapi_iopx {

namespace {

std::error_code invalid(std::string& reason, const std::string& text, const std::string& what) {
  reason = "volume-file server '" + text + "': " + what;
  return std::error_code(EINVAL, std::generic_category());
}

std::error_code parse_port(const std::string& text, const std::string& digits, int& port, std::string& reason) {
  if (digits.empty()) return invalid(reason, text, "the port is missing after ':'");
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return invalid(reason, text, "port '" + digits + "' is not a number");
  }
  // Five digits at most keep the value far from overflow before the range
  // check; more (even with leading zeros) is out of range anyway.
  const long value = digits.size() > 5 ? 0 : std::stol(digits);
  if (value < 1 || value > 65535) return invalid(reason, text, "port " + digits + " is out of range (1-65535)");
  port = static_cast<int>(value);
  return std::error_code(0, std::generic_category());
}

std::string seconds_text(std::chrono::milliseconds d) {
  const long ms = static_cast<long>(d.count());
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// What happened to one server; written by its probing thread under `lock`.
struct probe_state {
  std::mutex lock;
  std::condition_variable done_cv;
  bool resolved = false;
  bool done = false;
  bool accepted = false;
  bool unresolvable = false;
  std::string failure;  // why not accepted; empty while running
};

// Connects to `ai` within `deadline`: empty string on success, else why not.
std::string try_connect(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return strerror(errno);
  std::string why;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      why = strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      int err = 0;
      socklen_t len = sizeof err;
      if (n == 0) {
        why = "no answer";
      } else if (n < 0) {
        why = strerror(errno);
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        why = strerror(errno);
      } else if (err != 0) {
        why = strerror(err);
      }
    }
  }
  ::close(fd);
  return why;
}

void probe_one(std::shared_ptr<probe_state> st, volfile_server server, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  const int rc = ::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    std::lock_guard<std::mutex> hold(st->lock);
    st->unresolvable = true;
    st->failure = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc != 0 ? rc : EAI_NONAME);
    st->done = true;
    st->done_cv.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(st->lock);
    st->resolved = true;
  }
  std::string why;
  bool accepted = false;
  for (const addrinfo* ai = found; ai && !accepted; ai = ai->ai_next) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::string w = try_connect(ai, deadline);
    if (w.empty()) accepted = true;
    else if (why.empty()) why = w;
  }
  ::freeaddrinfo(found);
  std::lock_guard<std::mutex> hold(st->lock);
  st->accepted = accepted;
  st->failure = accepted ? std::string() : (why.empty() ? std::string("no answer") : why);
  st->done = true;
  st->done_cv.notify_all();
}

}  // namespace

std::error_code parse_volfile_server(const std::string& text, volfile_server& out, std::string& reason) {
  out = volfile_server();
  out.text = text;
  std::string host;
  std::string rest;  // what follows the host: empty or ":PORT"
  bool bracketed = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return invalid(reason, text, "missing ']' after the IPv6 address");
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    bracketed = true;
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos)
      return invalid(reason, text, "an IPv6 address goes in brackets, as [" + text + "] or [" + text + "]:24007");
    host = text.substr(0, colon);
    if (colon != std::string::npos) rest = text.substr(colon);
  }
  if (host.empty()) return invalid(reason, text, "the host is empty");
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)))
      return invalid(reason, text, "the host contains a blank or a control character");
  }
  if (bracketed) {
    in6_addr a6;
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1)
      return invalid(reason, text, "'" + host + "' is not an IPv6 address");
  }
  if (!rest.empty()) {
    if (rest[0] != ':') return invalid(reason, text, "unexpected '" + rest + "' after the address");
    std::error_code ec = parse_port(text, rest.substr(1), out.port, reason);
    if (ec) return ec;
  }
  out.host = host;
  reason.clear();
  return std::error_code(0, std::generic_category());
}

std::error_code probe_volfile_servers(const std::vector<volfile_server>& servers, std::chrono::milliseconds budget,
                                      std::string& reason) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::vector<std::shared_ptr<probe_state>> states;
  for (const volfile_server& s : servers) {
    auto st = std::make_shared<probe_state>();
    states.push_back(st);
    // Detached: the thread holds its own state; a resolver that never
    // returns keeps only that alive.
    std::thread(probe_one, st, s, deadline).detach();
  }
  for (auto& st : states) {
    std::unique_lock<std::mutex> hold(st->lock);
    st->done_cv.wait_until(hold, deadline, [&] { return st->done; });
  }

  std::string outcomes;
  bool any = false;
  for (size_t i = 0; i < servers.size(); ++i) {
    probe_state& st = *states[i];
    std::lock_guard<std::mutex> hold(st.lock);
    const std::string name = servers[i].host + ":" + std::to_string(servers[i].port);
    if (st.unresolvable || (!st.done && !st.resolved)) {
      reason = "volume-file server '" + servers[i].text + "': the host name does not resolve (" +
               (st.done ? st.failure : "no answer within " + seconds_text(budget)) + ")";
      return std::error_code(EHOSTUNREACH, std::generic_category());
    }
    if (st.done && st.accepted) {
      any = true;
      continue;
    }
    const std::string why = st.done && st.failure != "no answer" ? st.failure : "no answer within " + seconds_text(budget);
    outcomes += (outcomes.empty() ? "" : "; ") + name + ": " + why;
  }
  if (any) {
    reason.clear();
    return std::error_code(0, std::generic_category());
  }
  reason = "no volume-file server answers (" + outcomes + ")";
  return std::error_code(ENOTCONN, std::generic_category());
}

std::string unix_socket_failure(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return strerror(ENAMETOOLONG);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return strerror(errno);
  std::string why;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) why = strerror(errno);
  ::close(fd);
  return why;
}

}  // namespace gfapi_iopx
}  // namespace moxfs
