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
// GlusterFS 10.3), so three refusing servers cost it about 6 s, and a
// server whose packets vanish much longer. The probe resolves every name and
// opens one TCP connection to every server, all at once, within a fixed
// time; a tree none of whose servers answers is then not ready at once, with
// each server's own reason, instead of after the client library's rounds.
// When at least one server answers, the whole list still goes to the client
// library in order: it keeps them as its backup servers for later.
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

// Resolves and connects to every server at once, waiting at most `budget`
// in all, and returns:
//  - EHOSTUNREACH when a host name does not resolve (or not within the
//    budget): the reason names the first such server in the list;
//  - ENOTCONN when no server accepts a connection: the reason gives every
//    server's outcome ("refused the connection", "no answer within 3 s");
//  - success when at least one server accepts.
// Each server is tried on a thread of its own that owns its state, so a
// name lookup stuck in the resolver outlives the call harmlessly. Called on
// the thread that builds the node.
std::error_code probe_volfile_servers(const std::vector<volfile_server>& servers, std::chrono::milliseconds budget,
                                      std::string& reason);

// Why the local daemon's socket at `path` cannot be opened ("No such file or
// directory", "Connection refused"), or an empty string when a connection
// to it succeeds. Immediate: a Unix socket answers or refuses at once.
std::string unix_socket_failure(const std::string& path);

}  // namespace gfapi_iopx
}  // namespace moxfs

#endif
