/*
 * Parses karv's command line and hands it to the command functions. --help and --version print and
 * finish, and mount takes its arguments unparsed. Every other command goes through one loop that
 * separates options from operands, and only then is the operand count checked. An option is
 * accepted only for the command that owns it, and each command function's result is returned as
 * the exit status.
 */
#include "karv/karv_run.h"

#include "karv/karv_commands.h"
#include "karv/karv_diff.h"
#include "karv/karv_mount.h"

namespace karv {

namespace {

// The project's version, from the build (CMakeLists.txt).
const char kVersion[] = "karv (dovavure) " DOVAVURE_VERSION;

// Printed whole by --help or -h, which are recognised only as the first argument, since run tests
// args[0] alone.
const char kHelp[] =
    "Usage: karv COMMAND ARCHIVE [ARGUMENT...]\n"
    "Reads KARV archives, as dovavure writes them.\n"
    "\n"
    "Commands:\n"
    "  list [-l|-1] ARCHIVE           every file: its size and name, in table order,\n"
    "                                 then the count and total size; -l (--long) adds\n"
    "                                 each file's hash and offset, -1 prints names only\n"
    "  find ARCHIVE NAME              the entry of NAME: hash, offset, size, name\n"
    "  cat ARCHIVE NAME               the bytes of NAME on standard output\n"
    "  extract [-v] [-k] ARCHIVE DIR [NAME...]\n"
    "                                 every file, or those NAMEs select, written below\n"
    "                                 DIR; -v (--verbose) names each file written, then\n"
    "                                 the count; -k (--keep) keeps files that exist\n"
    "  verify ARCHIVE [DIR]           checks the archive's structure; with DIR, also\n"
    "                                 that it holds exactly DIR's files, byte for byte\n"
    "  mount [-f] MOUNTPOINT [--under PATH] ARCHIVE...\n"
    "                                 the ARCHIVEs as one read-only file system, the\n"
    "                                 first-listed serving a name that several hold;\n"
    "                                 --under PATH places the next ARCHIVE under PATH\n"
    "                                 in the tree; in the background unless -f\n"
    "                                 (--foreground); fusermount3 -u MOUNTPOINT ends\n"
    "                                 it (Linux)\n"
    "  diff OLD NEW                   one line for each name that differs: A (only in\n"
    "                                 NEW), D (only in OLD), M (other bytes); each of\n"
    "                                 OLD and NEW an archive or a directory, read as\n"
    "                                 dovavure would archive it; exit status 0 when\n"
    "                                 they hold the same, 1 when they differ, 2 on\n"
    "                                 trouble\n"
    "  patch BASE NEW PATCH           writes the archive PATCH of the files of NEW that\n"
    "                                 BASE lacks or holds with other bytes: mounted\n"
    "                                 before BASE, it serves NEW; names of BASE that\n"
    "                                 NEW lacks stay, each with a warning\n"
    "\n"
    "ARCHIVE '-' reads the archive from standard input (not for mount). Names are\n"
    "found as the archive's hash finds them: ASCII capitals and small letters alike,\n"
    "'/' or '\\' between components. A NAME of extract is a file, a directory (all\n"
    "below it) or a pattern, where '*' and '?' match any characters, separators\n"
    "included; a NAME that selects nothing is an error, and then nothing is\n"
    "extracted. extract replaces files that exist, each in one step, refuses\n"
    "names that would reach outside DIR, and follows no symbolic link inside DIR.\n"
    "Put -- before names that begin with '-'.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Exit status: 0 when all went well, 1 after any failure, 2 for a command line\n"
    "that is not understood; for diff, 1 when the trees differ and 2 on trouble.\n";

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  console io(out, err);
  // Drops argv[0], the program's name, so a bare "karv" leaves args empty.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return io.usage("no command given");
  const std::string command = args[0];
  // Only in the command's place: "karv list --help" reaches the option loop and is an unknown
  // option for list.
  if (command == "--help" || command == "-h") {
    std::fputs(kHelp, out);
    return io.finish(0);
  }
  if (command == "--version") {
    std::fprintf(out, "%s\n", kVersion);
    return io.finish(0);
  }
  // Mount gets every argument after the command with its own streams rather than io, so its -f and
  // --under never meet the loop below.
  if (command == "mount")
    return mount(std::vector<std::string>(args.begin() + 1, args.end()), out, err);

  list_format format = list_format::sizes;
  extract_options extracting;
  std::vector<std::string> operands;
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument shorter than two characters, such as "-" for standard input, is always an
    // operand, and after "--" every argument is. Example: "karv cat - -x" fails on option -x,
    // while "karv cat -- - -x" reads the name "-x" from standard input.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (command == "list" && (arg == "-l" || arg == "--long")) {
      format = list_format::long_format;
    } else if (command == "list" && arg == "-1") {
      format = list_format::names_only;
    } else if (command == "extract" && (arg == "-v" || arg == "--verbose")) {
      extracting.verbose = true;
    } else if (command == "extract" && (arg == "-k" || arg == "--keep")) {
      extracting.keep = true;
    } else {
      return io.usage("unknown option " + arg + " for " + command);
    }
  }

  // Counted after parsing, so options never count as operands.
  const std::size_t n = operands.size();
  if (command == "list") {
    if (n != 1) return io.usage("list takes one archive");
    return list(io, operands[0], format);
  }
  if (command == "find" || command == "cat") {
    if (n != 2) return io.usage(command + " takes an archive and a name");
    return command == "find" ? find(io, operands[0], operands[1])
                             : cat(io, operands[0], operands[1]);
  }
  if (command == "extract") {
    if (n < 2) return io.usage("extract takes an archive, a directory and any names");
    // Names run from the third operand on; none at all selects every file.
    return extract(io, operands[0], operands[1],
                   std::vector<std::string>(operands.begin() + 2, operands.end()), extracting);
  }
  if (command == "verify") {
    if (n != 1 && n != 2) return io.usage("verify takes an archive and perhaps a directory");
    // Without a second operand, directory is null and only the structure is checked.
    return verify(io, operands[0], n == 2 ? &operands[1] : nullptr);
  }
  if (command == "diff") {
    if (n != 2) return io.usage("diff takes two archives or directories");
    return diff(io, operands[0], operands[1]);
  }
  if (command == "patch") {
    if (n != 3) return io.usage("patch takes a base, a new tree and the patch to write");
    return patch(io, operands[0], operands[1], operands[2]);
  }
  // Reached only after the option loop, so "karv foo -x" reports unknown option -x for foo rather
  // than the unknown command.
  return io.usage("unknown command " + command);
}

}  // namespace karv
