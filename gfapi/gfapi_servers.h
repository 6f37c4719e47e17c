// Volume-file servers of a GlusterFS node: reading the host's server
// strings, and finding out, before the client library is asked, whether any
// of them can be reached.
//
// A server string is "HOST" or "HOST:PORT": a host name, an IPv4 address,
// or an IPv6 address in brackets ("[fd00::2]", "[fd00::2]:24008"). The port
// defaults to 24007 (glusterd's); the transport is always tcp.
//
// Why probe first: the client library moves from a volume-file server that
// does not answer to the next one only after its reconnect delay (3 s with
// GlusterFS 10.3), so three refusing servers cost it about 6 s, a server
// whose packets vanish much longer, and one that accepts the connection but
// never answers holds glfs_init indefinitely. The probe resolves every name,
// connects to every server and asks it one RPC question (the NULL procedure
// of GlusterFS's handshake program), all at once, within a fixed time. The
// servers that answer go on to the client library, in the order given; the
// others are left out, each with its own reason. A tree none of whose
// servers answers is not ready at once, instead of after the client
// library's rounds.
//
// Used by the GlusterFS node; the moxfs tool calls parse_volfile_server too,
// to refuse a malformed --server value as a usage error before it builds a
// tree.
#ifndef MOXFS_GFAPI_GFAPI_SERVERS_H
#define MOXFS_GFAPI_GFAPI_SERVERS_H

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

namespace moxfs {
namespace gfapi_iopx {

// glusterd's port, used when a server string names none.
constexpr int default_volfile_port = 24007;

struct volfile_server {
  std::string text;  // as the host wrote it, for messages
  std::string host;  // without brackets: what the client library is given
  int port = default_volfile_port;
};

// Parses one server string. success, or EINVAL with `reason` naming the
// server and what is wrong with it: an empty host, a port that is missing,
// not a number or outside 1-65535, an IPv6 address without brackets or a
// bracketed text that is no IPv6 address, a blank or control character in
// the host. Pure: resolves nothing.
std::error_code parse_volfile_server(const std::string& text, volfile_server& out, std::string& reason);

// Resolves, connects to and questions every server at once, waiting at
// most `budget` in all. `answering` gets the servers that answered, in the
// order of `servers`. Returns:
//  - success when at least one server answers; `reason` is empty when all
//    did, else "volume-file servers left out: " and each other server's
//    outcome ("HOST:PORT: Connection refused", "...: the host name does not
//    resolve (...)", "...: accepted the connection but gave no answer
//    within 3 s", "...: no answer within 3 s"), in order;
//  - EHOSTUNREACH when no server answers and no name resolves (or not
//    within the budget): the reason names each, "volume-file server 'TEXT':
//    the host name does not resolve (...)";
//  - ENOTCONN when no server answers otherwise: "no volume-file server
//    answers (" and every server's outcome ")".
// Each server is tried on a thread of its own that owns its state, so a
// name lookup stuck in the resolver outlives the call harmlessly. Called on
// the thread that builds the node.
std::error_code probe_volfile_servers(const std::vector<volfile_server>& servers, std::chrono::milliseconds budget,
                                      std::vector<volfile_server>& answering, std::string& reason);

// Why the local daemon's socket at `path` cannot be opened ("No such file or
// directory", "Connection refused"), or an empty string when a connection
// to it succeeds. Immediate: a Unix socket answers or refuses at once.
std::string unix_socket_failure(const std::string& path);

}  // namespace gfapi_iopx
}  // namespace moxfs

#endif
