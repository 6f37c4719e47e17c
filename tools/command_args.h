// Everything the command line can carry, filled by CLI11 while it parses.
// Each command reads the fields its options and operands bind.
#ifndef MOXFS_TOOLS_COMMAND_ARGS_H
#define MOXFS_TOOLS_COMMAND_ARGS_H

#include <cstdint>
#include <string>
#include <vector>

namespace moxfs {
namespace cli {

struct command_args {
  // Global options.
  std::string volume;  // --volume or MOXFS_VOLUME; none is bad usage for a command that needs one
  std::string volfile;               // empty: ask the local glusterd
  std::vector<std::string> servers;  // --server, in order; used when volfile is empty
  std::string registry;              // empty: the registry's default file
  bool profile = false;
  std::string profile_format;  // "text" (--profile) or "json" (--profile=json)

  // Operands: PATH, or FROM TO, LOCAL REMOTE, REMOTE LOCAL.
  std::string first;
  std::string second;

  // ls (its operands in `paths`)
  bool long_listing = false;
  bool all = false;         // -a: every name, . and .. too
  bool almost_all = false;  // -A: every name but . and ..
  bool human = false;
  bool directory = false;
  bool one_per_line = false;  // accepted: the listing is one name per line anyway
  std::string quoting;        // empty: shell-escape on a terminal, literal otherwise
  // mkdir
  bool parents = false;
  std::string mode_text;  // octal; empty: 0777 less the umask
  // truncate: the SIZE operand as given (size_arg.h reads it)
  std::string size_text;
  bool no_create = false;
  // cat
  uint64_t offset = 0;
  uint64_t length = UINT64_MAX;  // to the end
  // put, get, cat
  unsigned queue_depth = 16;
  uint64_t block_size = 1 << 20;
  bool quiet = false;
  bool inplace = false;  // put: overwrite an existing target's data
  std::string sparse = "auto";  // put: auto, always or never (leave_holes)
  // xattr
  std::string name;
  std::string value;
  bool hex = false;
  std::string encoding;  // xattr get: text, hex or base64; empty: as getfattr
  // tidy
  std::vector<std::string> paths;
  uint64_t min_age = 24 * 3600;  // seconds
  bool dry_run = false;
  // split
  std::string config;  // empty: the cluster's shared configuration file

  // Added by the bulk commands (several operands, shell, sum, df, recursion).
  std::vector<std::string> operands;  // rm, rmdir, mkdir, stat, cat, sum: every PATH
  bool force = false;      // rm -f: missing operands are no failure; put/get/cp -f: replace
  bool recursive = false;  // rm, put, get, cp -r
  bool no_clobber = false; // put, get, cp -n: never replace an existing target
  bool errexit = false;    // shell -e: stop at the first failure
  std::string script;      // shell: read commands from this file ("" or "-": standard input)
  std::string algorithm = "xxh64";  // sum: xxh64 or sha256
  bool df_human = false;   // df -h
  // find: its paths and expression as typed (commands_find.cpp reads them)
  std::vector<std::string> find_args;
  // du (its operands in `paths`)
  bool du_summarize = false;
  bool du_human = false;
  bool du_apparent = false;
  std::string du_block_size;  // -B; empty: 1024
  unsigned du_jobs = 16;
  // stat -L: follow a link operand (without it the link itself is shown)
  bool dereference = false;
};

}  // namespace cli
}  // namespace moxfs

#endif
