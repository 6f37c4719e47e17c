/*
 * Builds the command line of the moxfs program with CLI11 and ties each command to the function
 * that runs it. The constructor binds options and operands to the fields of one command_args,
 * which the commands share, and records an entry for each runnable command. Validators check the
 * texts while CLI11 parses, and some rewrite them into plain numbers before they are stored. Once
 * parsing is done, chosen() finds the entry whose command was given; its function then receives
 * the filled command_args. Commands that take several operands one at a time are wrapped by
 * each_operand.
 */
#include "command_table.h"

#include <cctype>
#include <exception>
#include <string>

#include "cli_report.h"
#include "commands.h"
#include "interrupt_guard.h"
#include "commands_scan.h"
#include "size_arg.h"

namespace moxfs {
namespace cli {

namespace {

// Operands and options shared by several commands.
// A byte count read as every size of the tool is read (size_arg.h: K, M,
// G, ... and KiB, MiB, ... are powers of 1024, KB, MB, GB, ... powers of
// 1000, as coreutils reads them), handed on as plain digits. A number too
// large for a file offset is refused, never wrapped or capped.
CLI::Validator size_value() {
  // CLI11 passes the text by reference and reads an empty result as success, so the rewritten
  // digits are what gets converted into the field: "1M" is stored as 1048576. The empty
  // description keeps the check out of the help text.
  return CLI::Validator(
      [](std::string& text) {
        size_request r;
        std::string why = parse_size_request(text, r);
        // The parser also accepts truncate's relative sizes such as +1M, which it marks with
        // another sign than '='. An offset or a block size has nothing to be relative to, so they
        // are refused.
        if (why.empty() && r.how != '=') why = "invalid size";
        if (why.empty()) text = std::to_string(r.amount);
        return why;
      },
      "");
}

// Unsigned options would otherwise take "-1" as a huge number.
CLI::Validator not_negative() {
  // Looks for the sign anywhere in the text, so blanks before it do not hide it.
  return CLI::Validator(
      [](std::string& text) {
        return text.find('-') == std::string::npos ? std::string() : std::string("must not be negative");
      },
      "");
}

// Gives put, get, cp, cat and sum the same transfer options. A command that passes false for
// with_quiet does not know -q at all and rejects it.
void copy_options(CLI::App* cmd, command_args& a, bool with_quiet) {
  // capture_default_str copies the field's present value into the help, so the field has to hold
  // its default before the table is built.
  cmd->add_option("-Q,--queue-depth", a.queue_depth, "Requests kept in flight (1 to 1024)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1024u).description(""));
  // The "1M" is help text only; the default in force is the initial value of block_size, 1048576,
  // and the two have to be changed together. The range check reads a plain number, so it depends
  // on size_value having rewritten the text: 64M becomes 67108864, exactly the upper limit, and
  // passes.
  cmd->add_option("-B,--block-size", a.block_size, "Bytes per request (4K to 64M)")
      ->type_name("SIZE")
      ->default_str("1M")
      ->check(not_negative())
      ->transform(size_value())
      ->check(CLI::Range(uint64_t(4096), uint64_t(64) << 20).description(""));
  if (with_quiet) cmd->add_flag("-q,--quiet", a.quiet, "No progress bar and no summary line");
}

// "90", "90s", "30m", "2h", "1d" to seconds.
std::string parse_age(const std::string& text, uint64_t& seconds) {
  std::size_t used = 0;
  unsigned long long n = 0;
  try {
    // stoull would skip leading blanks and accept a sign, turning "-1" into a huge number; asking
    // for a digit first rules both out.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return "invalid age";
    // Throws when the number does not fit, which the handler below turns into the ordinary error
    // text. used receives the count of characters read.
    n = std::stoull(text, &used);
  } catch (const std::exception&) {
    return "invalid age";
  }
  // Whatever follows the digits has to be exactly one unit: "2h" leaves "h" and gives 7200
  // seconds, while "1h30m" leaves "h30m" and is refused.
  const std::string unit = text.substr(used);
  uint64_t scale = 1;
  if (unit == "m") {
    scale = 60;
  } else if (unit == "h") {
    scale = 3600;
  } else if (unit == "d") {
    scale = 86400;
  } else if (!unit.empty() && unit != "s") {
    return "invalid age";
  }
  // Dividing first avoids an overflow in the test itself. The further 1000 keeps the result small
  // enough that the seconds times 1000 still fit in 64 bits.
  if (n > UINT64_MAX / scale / 1000) return "invalid age";
  seconds = n * scale;
  return std::string();
}

// Runs a one-operand command once per operand, as coreutils runs its
// commands: each failure is reported by the command and the rest still
// run; the result is the last failure. Stops early only when interrupted
// or when standard output's reader went away.
std::function<std::error_code(volume_session&, const command_args&)> each_operand(
    std::function<std::error_code(volume_session&, const command_args&)> run) {
  return [run](volume_session& vs, const command_args& a) {
    std::error_code failure;
    for (const std::string& operand : a.operands) {
      // Asked before each operand, so one already started is left to finish or stop by itself. The
      // break sets no failure: if all went well so far, the result is empty and only these two
      // flags tell that operands were left out.
      if (interrupt_guard::interrupted() || broken_pipe_noted()) break;
      // The arguments are const and shared by all operands, so each run gets a copy with the
      // options intact and its own path in first.
      command_args one = a;
      one.first = operand;
      // A later success does not clear an earlier failure: with the second of three operands
      // failing, its code is the result.
      if (std::error_code ec = run(vs, one)) failure = ec;
    }
    return failure;
  };
}

// Only checks; the field keeps the text. Up to four digits covers the permission bits and the
// set-id and sticky bits, so 755 and 1777 pass, while 00755 (five digits) and 789 are refused.
std::string octal_mode(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos) {
    return "mode must be octal, e.g. 755";
  }
  return std::string();
}

}  // namespace

// The options and several callbacks keep references to a, so it has to outlive the parser, and
// parsing has to come after this constructor.
command_table::command_table(CLI::App& app, command_args& a) {
  // Has to come before the commands are added, since a CLI11 subcommand takes this setting over
  // from its parent when it is created.
  app.fallthrough();  // global options are accepted after the command too
  // Exactly one command per run. Once it is found, a later word that equals a command name is an
  // operand, so a local file named cat can be given to put.
  app.require_subcommand(1);

  // No default: a command that reaches a volume names it, so that a slip
  // never sends a removal to a volume the user did not mean.
  app.add_option("--volume", a.volume, "GlusterFS volume to use (required; or set MOXFS_VOLUME)")
      ->type_name("NAME")
      ->envname("MOXFS_VOLUME")
      ->check(CLI::Validator(
          [](std::string& text) { return text.empty() ? std::string("must not be empty") : std::string(); }, ""));
  // The pointer is kept so that --server can exclude this option; giving both is a parse error.
  CLI::Option* volfile = app.add_option("--volfile", a.volfile, "Connect through this volume file instead of the local glusterd")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
  // An option bound to a vector would go on taking words. With extra arguments off, each --server
  // takes one, and in "--server host1 ls" the ls is still read as the command.
  app.add_option("--server", a.servers,
                 "Ask this glusterd for the volume (tcp, port 24007 by default, IPv6 as [ADDR]); repeat it to name "
                 "backup servers, asked in order")
      ->type_name("HOST[:PORT]")
      ->allow_extra_args(false)
      ->excludes(volfile);
  app.add_option("--registry", a.registry,
                 "Registry INI file: [EventManager] dEVLOGDIR (log directory), dEVDEBUGLEVEL (debug level)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
  // Only the = form takes a value, so `--profile get ...` still reads `get`
  // as the command.
  app.add_flag("--profile{text}", a.profile_format,
               "At exit, print the profile report of every operation to standard output; "
               "--profile=json prints it as one JSON document")
      ->check(CLI::IsMember({"text", "json"}))
      ->each([&a](const std::string&) { a.profile = true; });

  // Records a command with its function. The App pointer is borrowed from the parser, which has to
  // live as long as the entries are used. needs_volume is false for commands that work without a
  // connection.
  auto add = [this](CLI::App* cmd, bool needs_volume,
                    std::function<std::error_code(volume_session&, const command_args&)> run) {
    entries.push_back(command_entry{cmd, needs_volume, std::move(run)});
  };

  CLI::App* ls = app.add_subcommand("ls", "List directories (or show files), as ls does");
  // CLI11's default help flag claims -h too, and adding a second -h would throw while the table is
  // built, so the replacement has to come before the flags.
  ls->set_help_flag("--help", "Print this help message and exit");  // -h is --human-readable, as in ls
  ls->add_flag("-l,--long", a.long_listing, "Long listing: mode, links, owner, group, size, time");
  ls->add_flag("-a,--all", a.all, "Also list names that begin with a dot, . and .. included");
  ls->add_flag("-A,--almost-all", a.almost_all, "Also list names that begin with a dot, but not . and ..");
  ls->add_flag("-h,--human-readable", a.human, "With -l, sizes as 1.5K, 12M, 3.1G (powers of 1024, rounded up)");
  ls->add_flag("-d,--directory", a.directory, "List directories themselves, not their contents");
  ls->add_flag("-1", a.one_per_line, "One name per line (always the case)");
  ls->add_option("--quoting-style", a.quoting,
                 "literal or shell-escape (names with spaces, quotes or newlines quoted so a shell takes them back); "
                 "default shell-escape on a terminal, literal otherwise, as ls")
      ->type_name("WORD")
      ->check(CLI::IsMember({"literal", "shell-escape"}).description(""));
  // Not required: with no operand the list stays empty, which stands for the root. The list goes
  // to run_ls as a whole, without each_operand. The empty type name keeps a type such as TEXT out
  // of the help.
  ls->add_option("PATH", a.paths, "Paths in the volume (default /)")->type_name("");
  add(ls, true, run_ls);

  CLI::App* st = app.add_subcommand("stat", "Show files' attributes");
  st->add_option("PATH", a.operands, "Paths in the volume")->type_name("")->required();
  st->add_flag("-L,--dereference", a.dereference,
               "Follow symbolic links (without it a link is shown itself, as stat does)");
  // run_stat is handed one path at a time: CLI11 collects them all in operands, and each_operand
  // places each in first.
  add(st, true, each_operand(run_stat));

  CLI::App* cat = app.add_subcommand("cat", "Write files (or part of each) to standard output");
  cat->add_option("PATH", a.operands, "Files in the volume, in order; - is standard input (a volume file named - is /-)")
      ->type_name("")
      ->required();
  // Offset and length are copied along for every operand, so "cat -o 1K -n 10 a b" writes bytes
  // 1024 to 1033 of a and then the same range of b.
  cat->add_option("-o,--offset", a.offset, "Start at this byte (suffixes K, M, G, ... of 1024; KB, MB, GB, ... of 1000)")
      ->type_name("SIZE")
      ->check(not_negative())
      ->transform(size_value());
  // Without this option the field keeps UINT64_MAX, which means up to the end of the file.
  cat->add_option("-n,--length", a.length, "At most this many bytes (suffixes K, M, G, ... of 1024; KB, MB, GB, ... of 1000)")
      ->type_name("SIZE")
      ->check(not_negative())
      ->transform(size_value());
  copy_options(cat, a, false);
  add(cat, true, each_operand(run_cat));

  CLI::App* put = app.add_subcommand("put", "Copy a local file into the volume");
  put->add_option("LOCAL", a.first, "Local file; - is standard input")->type_name("")->required();
  put->add_option("REMOTE", a.second, "Target in the volume (a directory: keep the name)")->type_name("")->required();
  copy_options(put, a, true);
  put->add_flag("--inplace", a.inplace,
                "Overwrite an existing target's data in place: it keeps its hard links, extended attributes, "
                "owner and mode. An interrupted or failed --inplace leaves a mix of old and new data");
  put->add_option("--sparse", a.sparse,
                  "Leave blocks (-B) of zeros as holes: auto (when the local file has holes, as cp), always or "
                  "never. --inplace writes every block")
      ->type_name("WHEN")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "always", "never"}).description(""));
  put->footer(
      "By default, as rsync does, an existing target is replaced by a new file written beside it under a hidden "
      "temporary name (see tidy) and renamed over it when complete: the target is always the old file or the "
      "whole new one, but its extended attributes and other hard links do not carry over, and its mode is the "
      "local file's less the umask. --inplace keeps the file and gives up that all-or-nothing replacement.");
  put->add_flag("-r,-R,--recursive", a.recursive,
                "Copy a directory and everything below it; symbolic links are copied as links, never followed");
  put->add_flag("-n,--no-clobber", a.no_clobber, "Never replace an existing file (skip it)");
  put->add_flag("-f,--force", a.force, "Replace existing files (the default; overrides nothing set by -n)");
  // The recursive variant also handles a single file when -n is given, so "put -n a /x" goes there
  // even without -r. Standard input has no tree to walk, so a LOCAL of - goes to run_put whatever
  // the flags are.
  add(put, true, [](volume_session& vs, const command_args& args) {
    if ((args.recursive || args.no_clobber) && args.first != "-") return run_put_recursive(vs, args);
    return run_put(vs, args);
  });

  CLI::App* get = app.add_subcommand("get", "Copy a file out of the volume");
  get->add_option("REMOTE", a.first, "File in the volume")->type_name("")->required();
  get->add_option("LOCAL", a.second, "Local target (a directory: keep the name); - is standard output")
      ->type_name("")
      ->required();
  copy_options(get, a, true);
  get->add_flag("-r,-R,--recursive", a.recursive,
                "Copy a directory and everything below it; symbolic links are recreated as links, never followed");
  get->add_flag("-n,--no-clobber", a.no_clobber, "Never replace an existing local file (skip it)");
  get->add_flag("-f,--force", a.force, "Replace existing files (the default)");
  // The same choice as for put, but the stream is now the target, so it is second that is compared
  // with -.
  add(get, true, [](volume_session& vs, const command_args& args) {
    if ((args.recursive || args.no_clobber) && args.second != "-") return run_get_recursive(vs, args);
    return run_get(vs, args);
  });

  CLI::App* mk = app.add_subcommand("mkdir", "Create a directory");
  mk->add_flag("-p,--parents", a.parents, "Create missing parents; no error if it exists");
  // Kept as text so that an empty field can mean that no mode was given, which a number could not
  // tell from mode 0.
  mk->add_option("-m,--mode", a.mode_text, "Permission bits, octal (default 777 less the umask)")
      ->type_name("MODE")
      ->check(CLI::Validator(octal_mode, ""));
  mk->add_option("PATH", a.operands, "Directories to create")->type_name("")->required();
  add(mk, true, each_operand(run_mkdir));

  CLI::App* rm = app.add_subcommand("rm", "Remove files");
  rm->add_option("PATH", a.operands, "Files in the volume")->type_name("")->required();
  rm->add_flag("-f,--force", a.force, "No failure for a file that does not exist");
  rm->add_flag("-r,-R,--recursive", a.recursive,
               "Remove directories and everything below them; a symbolic link is removed, never followed");
  // The recursive form takes all operands in one call; the plain form goes through each_operand,
  // so one file that cannot be removed does not stop the rest.
  add(rm, true, [](volume_session& vs, const command_args& args) {
    return args.recursive ? run_rm_recursive(vs, args) : each_operand(run_rm)(vs, args);
  });

  CLI::App* rmd = app.add_subcommand("rmdir", "Remove empty directories");
  rmd->add_option("PATH", a.operands, "Directories in the volume")->type_name("")->required();
  add(rmd, true, each_operand(run_rmdir));

  CLI::App* mv = app.add_subcommand("mv", "Rename a file or directory");
  mv->add_option("FROM", a.first, "Existing path")->type_name("")->required();
  mv->add_option("TO", a.second, "New path (an existing directory: move into it)")->type_name("")->required();
  add(mv, true, run_mv);

  CLI::App* ln = app.add_subcommand("ln", "Make a hard link");
  ln->add_option("FROM", a.first, "Existing file")->type_name("")->required();
  ln->add_option("TO", a.second, "New link (an existing directory: link into it)")->type_name("")->required();
  add(ln, true, run_ln);

  CLI::App* tr = app.add_subcommand("truncate", "Set a file's size (created if missing)");
  tr->add_option("PATH", a.first, "File in the volume")->type_name("")->required();
  // The size stays text because a relative one can be worked out only when the file's current size
  // is known. The check here parses it for its form alone and drops the result, so a bad size is
  // refused before run_truncate is called.
  tr->add_option("SIZE", a.size_text,
                 "New size in bytes, or relative to the current size: +N grow by, -N shrink by, <N at most, "
                 ">N at least, /N round down to a multiple of, %N round up to a multiple of. Suffixes K M G T P E "
                 "(powers of 1024, also KiB MiB ...) or KB MB GB ... (powers of 1000), as in coreutils")
      ->type_name("")
      ->required()
      ->check(CLI::Validator(
          [](std::string& text) {
            size_request r;
            return parse_size_request(text, r);
          },
          ""));
  tr->add_flag("-c,--no-create", a.no_create, "Fail when the file does not exist");
  add(tr, true, run_truncate);

  CLI::App* xa = app.add_subcommand("xattr", "Read and change extended attributes");
  // xattr itself gets no entry, only its four subcommands do; requiring one of them ensures that a
  // successful parse always leads to an entry.
  xa->require_subcommand(1);
  CLI::App* xget = xa->add_subcommand("get", "Print one attribute's value, as getfattr prints it");
  xget->add_option("PATH", a.first, "Path in the volume")->type_name("")->required();
  xget->add_option("NAME", a.name, "Attribute, e.g. user.color")->type_name("")->required();
  xget->add_flag("-x,--hex", a.hex, "Print the value in hex (the same as -e hex)");
  xget->add_option("-e,--encoding", a.encoding,
                   "text (in double quotes, \\ \" escaped, NUL and newlines as \\ooo), hex (0x...) or base64 "
                   "(0s...); default, as getfattr: text when printable, else base64")
      ->type_name("WORD")
      ->check(CLI::IsMember({"text", "hex", "base64"}).description(""));
  add(xget, true, run_xattr_get);
  CLI::App* xset = xa->add_subcommand("set", "Set an attribute");
  xset->add_option("PATH", a.first, "Path in the volume")->type_name("")->required();
  xset->add_option("NAME", a.name, "Attribute, e.g. user.color")->type_name("")->required();
  xset->add_option("VALUE", a.value, "Value")->type_name("")->required();
  xset->add_flag("-x,--hex", a.hex, "VALUE is hex, e.g. 0x00ff");
  // Whether VALUE must be hex depends on -x, which may come after it, so a check on the operand
  // alone could not decide. This runs when the whole line has been read. The decoded bytes are
  // dropped and a.value keeps the text; 0x00ff passes, 0x0 has an odd number of digits and fails
  // the parse like any bad option.
  xset->final_callback([&a] {
    std::string bytes;
    if (a.hex && !from_hex(a.value, bytes)) {
      throw CLI::ValidationError("VALUE", "not hex: an even number of hex digits, 0x optional");
    }
  });
  add(xset, true, run_xattr_set);
  CLI::App* xlist = xa->add_subcommand("list", "List attribute names");
  xlist->add_option("PATH", a.first, "Path in the volume")->type_name("")->required();
  add(xlist, true, run_xattr_list);
  CLI::App* xrm = xa->add_subcommand("rm", "Remove an attribute");
  xrm->add_option("PATH", a.first, "Path in the volume")->type_name("")->required();
  xrm->add_option("NAME", a.name, "Attribute")->type_name("")->required();
  add(xrm, true, run_xattr_rm);

  CLI::App* td = app.add_subcommand(
      "tidy", "Remove the temporary files of put runs that died (SIGKILL, a crash, a lost machine)");
  td->footer(
      "put writes into a hidden file beside its target, named .NAME.moxfs-XXXXXXXXXXXXXXXX (the target's name, "
      "cut short to keep within 255 bytes, and 16 hex digits), and renames it into place when complete. A put "
      "that is killed outright leaves it behind. tidy removes, in each DIR (not below it), the regular files "
      "with that name whose last change is at least --min-age old.\n"
      "A put in progress writes its temporary file with every block, so its age stays as short as the longest "
      "pause of its source; the minimum of 1h keeps the one of a slow or briefly stalled source safe. A put "
      "whose source (a pipe, a FIFO) stalls for longer than --min-age could lose its file: choose the age "
      "accordingly.");
  // The text is replaced by seconds before it is stored: 2h becomes 7200. The "1d" is help text
  // only; the default in force is the field's initial 86400, which does not pass through this
  // function.
  td->add_option("--min-age", a.min_age, "Only files unchanged for this long: N with s, m, h or d (at least 1h)")
      ->type_name("AGE")
      ->default_str("1d")
      ->transform(CLI::Validator(
          [](std::string& text) {
            uint64_t seconds = 0;
            std::string why = parse_age(text, seconds);
            if (!why.empty()) return why;
            // The limit holds after conversion, so 60m is accepted and 30m (1800 seconds) is not.
            // Lowering it would let tidy remove the file of a put that is still running.
            if (seconds < 3600) return std::string("must be at least 1h: a younger file may belong to a put in progress");
            text = std::to_string(seconds);
            return std::string();
          },
          ""));
  td->add_flag("-n,--dry-run", a.dry_run, "Only print what would be removed");
  td->add_option("DIR", a.paths, "Directories in the volume")->type_name("")->required();
  add(td, true, run_tidy);

  CLI::App* fd = app.add_subcommand("find", "Search trees of the volume, as find does, many directories at a time");
  fd->footer(
      "Usage: moxfs find [--jobs N] [PATH...] [TEST...]\n"
      "PATH: directories (or files) in the volume, default /. Every TEST must hold (find's implicit -a):\n"
      "  -type f|d|l|b|c|p|s[,...]   the entry's type (links are never followed)\n"
      "  -name GLOB, -iname GLOB     the last component matches GLOB (-iname ignoring case)\n"
      "  -size [+-]N[cwbkMG]         size in units rounded up (b: 512 bytes, the default; c: bytes)\n"
      "  -mtime [+-]N                modified N days ago (whole 24-hour periods)\n"
      "  -newer FILE                 modified later than FILE of the volume\n"
      "  -maxdepth N, -mindepth N    levels below PATH (PATH itself is level 0)\n"
      "  -print, -print0             end each path with a newline (default) or a NUL\n"
      "  --jobs N                    directories listed at once, 1 to 256 (default 16)\n"
      "Paths come parents before children but otherwise in no fixed order. An entry that cannot be read or\n"
      "vanished during the walk is reported on standard error and the walk goes on; the status is then 1.");
  // Its arguments are find's own language (one-dash tests, a GLOB like -x): they are
  // read by run_find, not by the parser, nor passed up as global options.
  fd->fallthrough(false);
  // CLI11 stops at the first word it does not know and leaves the rest unparsed. With fallthrough
  // off as well, a global option such as --volume has to stand before find; after it, the word
  // belongs to find's expression.
  fd->prefix_command();
  // Runs once find's part of the line has been parsed, when the leftover words are complete;
  // run_find sees them only through this copy.
  fd->callback([fd, &a] { a.find_args = fd->remaining(); });
  add(fd, true, run_find);

  CLI::App* du = app.add_subcommand("du", "Disk usage of trees of the volume, as du gives it");
  du->set_help_flag("--help", "Print this help message and exit");  // -h is --human-readable, as in du
  du->add_flag("-s,--summarize", a.du_summarize, "Only a total for each PATH");
  du->add_flag("-h,--human-readable", a.du_human, "Sizes as 4.0K, 12M, 3.1G (powers of 1024, rounded up)");
  du->add_flag("--apparent-size", a.du_apparent, "Sizes in bytes of content, not the space allocated");
  // Here -B is the unit for printing, not the request size that copy_options binds, so it has its
  // own field. It is stored unchecked as text, because a bare unit such as M is allowed too.
  du->add_option("-B,--block-size", a.du_block_size, "Sizes in units of SIZE (1K, M, 512, 1MB; default 1K)")
      ->type_name("SIZE");
  du->add_option("--jobs", a.du_jobs, "Directories listed at once (default 16)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u).description(""));
  du->add_option("PATH", a.paths, "Paths in the volume (default /)")->type_name("");
  du->footer(
      "Every directory's total covers everything below it; a file with several links is counted once; links are\n"
      "never followed. Directories come children before parents but otherwise in no fixed order. An entry that\n"
      "cannot be read or vanished during the walk is reported on standard error; the status is then 1.");
  add(du, true, run_du);

  CLI::App* sp = app.add_subcommand("split", "Share a collection's collect files among the cluster's nodes by weight");
  sp->add_option("COLLECTION", a.first, "Collection name")->type_name("")->required();
  sp->add_option("--config", a.config, "Cluster configuration file (default /run/gluster/shared_storage/zuvero.json)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
  // COLLECTION is a name and not a path, but the command still needs a volume and gets the
  // session.
  add(sp, true, run_split);

  CLI::App* sv = app.add_subcommand("snap-volfile", "Print the volume file of a GlusterFS snapshot");
  sv->add_option("SNAPSHOT", a.first, "Snapshot name")->type_name("")->required();
  // Needs no volume, so the session parameter is left unnamed and unused; the lambda only adapts
  // the function to the signature that entries share.
  add(sv, false, [](volume_session&, const command_args& args) { return run_snap_volfile(args); });

  CLI::App* hn = app.add_subcommand("hostname", "Print this host's name and IPv4 address");
  add(hn, false, [](volume_session&, const command_args& args) { return run_hostname(args); });

  CLI::App* sh = app.add_subcommand("shell", "Run many commands over one connection, one per line");
  // Optional: an empty script and - both mean standard input.
  sh->add_option("FILE", a.script, "Read the commands from this file (default, or -: standard input)")->type_name("");
  sh->add_flag("-e,--errexit", a.errexit, "Stop at the first command that fails (default: go on)");
  sh->footer(
      "Each line is one command as it would follow 'moxfs' on a command line, e.g. 'put ./a /dir/' or "
      "'rm \"/dir/with space\"'. Words are split as sh splits them (blanks; '...' literal; \"...\" where a "
      "backslash escapes only $ ` \" \\; a backslash outside quotes; # at the start of a word begins a comment), "
      "but no shell runs them: nothing is expanded ($, *, ~ are plain characters). A line with a quote left "
      "open is refused, naming its line number. 'exit' ends the script; 'help' lists the commands and "
      "'help COMMAND' shows a command's help. On a terminal a prompt (moxfs>) is written to standard error. "
      "The global options belong to the shell's own command line. Exit status: that of the last command that "
      "failed (1, or 2 for a bad line), 0 when none did.");
  add(sh, true, run_shell);

  CLI::App* cp = app.add_subcommand("cp", "Copy files (and with -r directories) within the volume");
  cp->add_option("FROM", a.first, "Existing path")->type_name("")->required();
  cp->add_option("TO", a.second, "New path (an existing directory: copy into it)")->type_name("")->required();
  cp->add_flag("-r,-R,--recursive", a.recursive, "Copy directories; symbolic links are copied as links");
  cp->add_flag("-n,--no-clobber", a.no_clobber, "Never replace an existing file (skip it)");
  cp->add_flag("-f,--force", a.force, "Replace existing files (the default)");
  copy_options(cp, a, true);
  // Unlike put and get, cp makes no choice here: run_cp receives the recursive and no_clobber
  // flags and handles every case itself.
  add(cp, true, run_cp);

  CLI::App* sm = app.add_subcommand("sum", "Checksums of files, as xxhsum (XXH64) or sha256sum print them");
  sm->add_option("PATH", a.operands, "Files in the volume")->type_name("")->required();
  sm->add_option("-a,--algorithm", a.algorithm, "xxh64 or sha256")
      ->type_name("NAME")
      ->capture_default_str()
      ->check(CLI::IsMember({"xxh64", "sha256"}).description(""));
  copy_options(sm, a, false);
  sm->footer("The lines can be checked against local copies with 'xxhsum -c' or 'sha256sum -c'.");
  // Each file is summed in a run of its own, so an unreadable one is reported and the others still
  // get their line.
  add(sm, true, each_operand(run_sum));

  CLI::App* df = app.add_subcommand("df", "Show the volume's size, used and available space");
  df->set_help_flag("--help", "Print this help message and exit");  // -h is --human-readable, as in df
  // A field of its own, apart from the human flag of ls and the du_human of du.
  df->add_flag("-h,--human-readable", a.df_human, "Sizes as 1.5K, 12M, 3.1G (powers of 1024) instead of 1K blocks");
  add(df, true, run_df);

  // After the commands, so that they do not inherit it.
  app.set_help_all_flag("--help-all", "Print help for every command");
}

// Meaningful only after parsing; before it, or when no recorded command was given, the answer is
// null. At most one entry can match, since the program and xattr each accept a single subcommand.
// The pointer leads into the table, so it must not be used after the table is gone.
const command_entry* command_table::chosen() const {
  for (const command_entry& e : entries) {
    if (e.app->parsed()) return &e;
  }
  return nullptr;
}

}  // namespace cli
}  // namespace moxfs
