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
#include <cstdint>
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
  bool connected = false;  // accepted the connection; the answer is awaited
  bool done = false;
  bool answered = false;
  bool unresolvable = false;
  std::string failure;  // why it did not answer; empty while running
};

// The question the probe asks: an ONC RPC call of procedure 0 (NULL) of
// GlusterFS's handshake program (14398633, version 2) with no credentials,
// in one record. glusterd answers it at once (a reply, accepted or not,
// carrying the call's xid); a socket that accepts and never answers does
// not, and the client library would wait on it in glfs_init.
constexpr uint32_t probe_xid = 0x6d6f7866;  // "moxf"
const unsigned char probe_call[] = {
    0x80, 0x00, 0x00, 0x28,                          // last fragment, 40 bytes
    0x6d, 0x6f, 0x78, 0x66,                          // xid
    0x00, 0x00, 0x00, 0x00,                          // CALL
    0x00, 0x00, 0x00, 0x02,                          // RPC version 2
    0x00, 0xdb, 0xb4, 0xa9,                          // program 14398633
    0x00, 0x00, 0x00, 0x02,                          // version 2
    0x00, 0x00, 0x00, 0x00,                          // procedure 0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // credentials: none
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // verifier: none
};

int ms_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until `deadline`: empty string when they came,
// else why not ("no answer" when the time ran out).
std::string wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, ms_left(deadline));
  if (n == 0) return "no answer";
  if (n < 0) return strerror(errno);
  return std::string();
}

constexpr const char* silent_answer = "accepted the connection but gave no answer";

// Connects to `ai`, asks the RPC question and reads the reply's first 8
// bytes (record mark and xid), all within `deadline`: empty string when a
// reply to the question came, else why not.
std::string try_server(const addrinfo* ai, std::chrono::steady_clock::time_point deadline, probe_state& st) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return strerror(errno);
  std::string why;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      why = strerror(errno);
    } else if ((why = wait_for(fd, POLLOUT, deadline)).empty()) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) why = strerror(errno);
      else if (err != 0) why = strerror(err);
    }
  }
  if (why.empty()) {
    std::lock_guard<std::mutex> hold(st.lock);
    st.connected = true;
  }
  if (why.empty() && ::send(fd, probe_call, sizeof probe_call, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof probe_call))
    why = "accepted the connection but not the question";
  unsigned char reply[8];
  size_t got = 0;
  while (why.empty() && got < sizeof reply) {
    if (!(why = wait_for(fd, POLLIN, deadline)).empty()) {
      why = silent_answer;
      break;
    }
    const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (n == 0) why = "closed the connection without an answer";
    else if (errno != EAGAIN && errno != EINTR) why = strerror(errno);
  }
  if (why.empty()) {
    const uint32_t xid = (uint32_t{reply[4]} << 24) | (uint32_t{reply[5]} << 16) | (uint32_t{reply[6]} << 8) | reply[7];
    if (xid != probe_xid) why = "answered, but not as a GlusterFS server";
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
  bool answered = false;
  for (const addrinfo* ai = found; ai && !answered; ai = ai->ai_next) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::string w = try_server(ai, deadline, *st);
    if (w.empty()) answered = true;
    else if (why.empty()) why = w;
  }
  ::freeaddrinfo(found);
  std::lock_guard<std::mutex> hold(st->lock);
  st->answered = answered;
  st->failure = answered ? std::string() : (why.empty() ? std::string("no answer") : why);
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
                                      std::vector<volfile_server>& answering, std::string& reason) {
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

  answering.clear();
  std::string outcomes;      // every server that did not answer, in order
  std::string unresolvable;  // the same, when none of them resolved
  bool all_unresolvable = true;
  for (size_t i = 0; i < servers.size(); ++i) {
    probe_state& st = *states[i];
    std::lock_guard<std::mutex> hold(st.lock);
    if (st.done && st.answered) {
      answering.push_back(servers[i]);
      continue;
    }
    const std::string name = servers[i].host + ":" + std::to_string(servers[i].port);
    std::string why;
    if (st.unresolvable || (!st.done && !st.resolved)) {
      const std::string how = st.done ? st.failure : "no answer within " + seconds_text(budget);
      why = "the host name does not resolve (" + how + ")";
      unresolvable += (unresolvable.empty() ? "" : "; ") + ("volume-file server '" + servers[i].text + "': " + why);
    } else {
      all_unresolvable = false;
      const std::string within = " within " + seconds_text(budget);
      if (st.done && st.failure == silent_answer) why = st.failure + within;
      else if (st.done && st.failure != "no answer") why = st.failure;
      else why = (st.connected ? std::string(silent_answer) : std::string("no answer")) + within;
    }
    outcomes += (outcomes.empty() ? "" : "; ") + name + ": " + why;
  }
  if (!answering.empty()) {
    reason = outcomes.empty() ? std::string() : "volume-file servers left out: " + outcomes;
    return std::error_code(0, std::generic_category());
  }
  if (all_unresolvable) {
    reason = unresolvable;
    return std::error_code(EHOSTUNREACH, std::generic_category());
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
