#include "command_table.h"

#include <string>

#include "commands.h"

namespace moxfs {
namespace cli {

namespace {

// Operands and options shared by several commands.
void copy_options(CLI::App* cmd, command_args& a, bool with_quiet) {
  cmd->add_option("-Q,--queue-depth", a.queue_depth, "Requests kept in flight")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1024u));
  cmd->add_option("-B,--block-size", a.block_size, "Bytes per request (suffixes K, M: 1024-based)")
      ->capture_default_str()
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(uint64_t(4096), uint64_t(64) << 20));
  if (with_quiet) cmd->add_flag("-q,--quiet", a.quiet, "No progress bar and no summary line");
}

std::string octal_mode(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos) {
    return "mode must be octal, e.g. 755";
  }
  return std::string();
}

}  // namespace

command_table::command_table(CLI::App& app, command_args& a) {
  app.fallthrough();  // global options are accepted after the command too
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Print help for every command");

  app.add_option("--volume", a.volume, "GlusterFS volume to use")->capture_default_str();
  app.add_option("--volfile", a.volfile, "Connect through this volume file instead of the local glusterd")
      ->check(CLI::ExistingFile);
  app.add_option("--registry", a.registry,
                 "Registry INI file: [EventManager] dEVLOGDIR (log directory), dEVDEBUGLEVEL (debug level)")
      ->check(CLI::ExistingFile);
  app.add_flag("--profile", a.profile, "At exit, print the profile report of every operation to standard output");

  auto add = [this](CLI::App* cmd, bool needs_volume,
                    std::function<std::error_code(volume_session&, const command_args&)> run) {
    entries.push_back(command_entry{cmd, needs_volume, std::move(run)});
  };

  CLI::App* ls = app.add_subcommand("ls", "List a directory (or show one file)");
  ls->add_flag("-l,--long", a.long_listing, "Long listing: mode, links, owner, group, size, time");
  ls->add_flag("-a,--all", a.all, "Also list names that begin with a dot");
  ls->add_option("PATH", a.first, "Directory in the volume (default /)");
  add(ls, true, run_ls);

  CLI::App* st = app.add_subcommand("stat", "Show a file's attributes");
  st->add_option("PATH", a.first, "Path in the volume")->required();
  add(st, true, run_stat);

  CLI::App* cat = app.add_subcommand("cat", "Write a file (or part of it) to standard output");
  cat->add_option("PATH", a.first, "File in the volume")->required();
  cat->add_option("-o,--offset", a.offset, "Start at this byte (suffixes K, M, G)")->transform(CLI::AsSizeValue(false));
  cat->add_option("-n,--length", a.length, "At most this many bytes (suffixes K, M, G)")
      ->transform(CLI::AsSizeValue(false));
  copy_options(cat, a, false);
  add(cat, true, run_cat);

  CLI::App* put = app.add_subcommand("put", "Copy a local file into the volume");
  put->add_option("LOCAL", a.first, "Local file")->required();
  put->add_option("REMOTE", a.second, "Target in the volume (a directory: keep the name)")->required();
  copy_options(put, a, true);
  add(put, true, run_put);

  CLI::App* get = app.add_subcommand("get", "Copy a file out of the volume");
  get->add_option("REMOTE", a.first, "File in the volume")->required();
  get->add_option("LOCAL", a.second, "Local target (a directory: keep the name)")->required();
  copy_options(get, a, true);
  add(get, true, run_get);

  CLI::App* mk = app.add_subcommand("mkdir", "Create a directory");
  mk->add_flag("-p,--parents", a.parents, "Create missing parents; no error if it exists");
  mk->add_option("-m,--mode", a.mode_text, "Permission bits, octal (default 777 less the umask)")
      ->check(CLI::Validator(octal_mode, "OCTAL"));
  mk->add_option("PATH", a.first, "Directory to create")->required();
  add(mk, true, run_mkdir);

  CLI::App* rm = app.add_subcommand("rm", "Remove a file");
  rm->add_option("PATH", a.first, "File in the volume")->required();
  add(rm, true, run_rm);

  CLI::App* rmd = app.add_subcommand("rmdir", "Remove an empty directory");
  rmd->add_option("PATH", a.first, "Directory in the volume")->required();
  add(rmd, true, run_rmdir);

  CLI::App* mv = app.add_subcommand("mv", "Rename a file or directory");
  mv->add_option("FROM", a.first, "Existing path")->required();
  mv->add_option("TO", a.second, "New path (an existing directory: move into it)")->required();
  add(mv, true, run_mv);

  CLI::App* ln = app.add_subcommand("ln", "Make a hard link");
  ln->add_option("FROM", a.first, "Existing file")->required();
  ln->add_option("TO", a.second, "New link (an existing directory: link into it)")->required();
  add(ln, true, run_ln);

  CLI::App* tr = app.add_subcommand("truncate", "Set a file's size (created if missing)");
  tr->add_option("PATH", a.first, "File in the volume")->required();
  tr->add_option("SIZE", a.size, "New size in bytes (suffixes K, M, G)")
      ->required()
      ->transform(CLI::AsSizeValue(false));
  tr->add_flag("-c,--no-create", a.no_create, "Fail when the file does not exist");
  add(tr, true, run_truncate);

  CLI::App* xa = app.add_subcommand("xattr", "Read and change extended attributes");
  xa->require_subcommand(1);
  CLI::App* xget = xa->add_subcommand("get", "Print one attribute's value (hex when not printable)");
  xget->add_option("PATH", a.first, "Path in the volume")->required();
  xget->add_option("NAME", a.name, "Attribute, e.g. user.color")->required();
  xget->add_flag("-x,--hex", a.hex, "Print the value in hex");
  add(xget, true, run_xattr_get);
  CLI::App* xset = xa->add_subcommand("set", "Set an attribute");
  xset->add_option("PATH", a.first, "Path in the volume")->required();
  xset->add_option("NAME", a.name, "Attribute, e.g. user.color")->required();
  xset->add_option("VALUE", a.value, "Value")->required();
  xset->add_flag("-x,--hex", a.hex, "VALUE is hex, e.g. 0x00ff");
  add(xset, true, run_xattr_set);
  CLI::App* xlist = xa->add_subcommand("list", "List attribute names");
  xlist->add_option("PATH", a.first, "Path in the volume")->required();
  add(xlist, true, run_xattr_list);
  CLI::App* xrm = xa->add_subcommand("rm", "Remove an attribute");
  xrm->add_option("PATH", a.first, "Path in the volume")->required();
  xrm->add_option("NAME", a.name, "Attribute")->required();
  add(xrm, true, run_xattr_rm);

  CLI::App* sp = app.add_subcommand("split", "Share a collection's collect files among the cluster's nodes by weight");
  sp->add_option("COLLECTION", a.first, "Collection name")->required();
  sp->add_option("--config", a.config, "Cluster configuration file (default /run/gluster/shared_storage/zuvero.json)")
      ->check(CLI::ExistingFile);
  add(sp, true, run_split);

  CLI::App* sv = app.add_subcommand("snap-volfile", "Print the volume file of a GlusterFS snapshot");
  sv->add_option("SNAPSHOT", a.first, "Snapshot name")->required();
  add(sv, false, [](volume_session&, const command_args& args) { return run_snap_volfile(args); });

  CLI::App* hn = app.add_subcommand("hostname", "Print this host's name and IPv4 address");
  add(hn, false, [](volume_session&, const command_args& args) { return run_hostname(args); });
}

const command_entry* command_table::chosen() const {
  for (const command_entry& e : entries) {
    if (e.app->parsed()) return &e;
  }
  return nullptr;
}

}  // namespace cli
}  // namespace moxfs
