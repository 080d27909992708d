/*
 * Karv's command line: it takes argv, answers --help and --version itself, and finds the command
 * in a table of command_syntax rows, each with a name, a help text and the options it accepts.
 * parse_options splits the words after the command into options and operands. Each branch of run
 * then checks how many operands there are and hands them to the command's function, so a new
 * command needs a row in commands() and a branch in run. mount is the exception: it skips the
 * option parser, because it reads its own arguments. A word that names no command or option gets
 * "did you mean" suggestions, scored by edit_distance.
 */
#include "karv/karv_run.h"

#include <algorithm>
#include <cstring>

#include "karv/karv_commands.h"
#include "karv/karv_diff.h"
#include "karv/karv_mount.h"
#include "karv/karv_progress.h"
#include "karv/karv_view.h"

namespace karv {

namespace {

// The project's version, from the build (CMakeLists.txt).
const char kVersion[] = "karv (dovavure) " DOVAVURE_VERSION;

// The top-level text, printed by "karv", "karv --help", "karv -h" and "karv help". Each command's
// own text lives in its commands() row, and the two have to be kept in step by hand.
const char kHelp[] =
    "Usage: karv COMMAND ARCHIVE [ARGUMENT...]\n"
    "Reads KARV archives, as dovavure writes them, and writes them.\n"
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
    "  pack [-q] [--depfile FILE] ARCHIVE DIR\n"
    "                                 writes the archive of DIR, the same bytes as\n"
    "                                 dovavure ARCHIVE DIR; -q (--quiet) prints nothing\n"
    "                                 but problems; --depfile FILE also writes FILE, a\n"
    "                                 Make rule naming every file and directory that\n"
    "                                 the archive was made of\n"
    "  view [--listen HOST:PORT] ARCHIVE...\n"
    "  view --diff OLD NEW            a page in the browser that browses and previews\n"
    "                                 the ARCHIVEs (or directories) as one search path,\n"
    "                                 or compares OLD with NEW; prints its address,\n"
    "                                 then serves it from 127.0.0.1 until interrupted\n"
    "  help [COMMAND]                 this text, or that of COMMAND\n"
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
    "On a terminal, pack, and extract when it takes more than a second, show how\n"
    "far they have come on one line.\n"
    "\n"
    "  --help     this text; karv COMMAND --help, that of COMMAND\n"
    "  --version  the version\n"
    "\n"
    "Exit status: 0 when all went well, 1 after any failure, 2 for a command line\n"
    "that is not understood; for diff, 1 when the trees differ and 2 on trouble.\n";

// An option of a command: a letter (or 0), a long name (or null), and
// whether it takes a value (--depfile FILE, --depfile=FILE).
struct option_syntax {
  // 0 when the option has no short form. parse_options compares it with characters of the
  // argument, so such an option can only be given by its long name.
  char letter;
  // Null when the option has only a letter, as -1 does; key_of then uses the letter as its key.
  const char* name;
  // Read only for long options: a letter never reads a value, and it is stored with an empty one.
  bool takes_value;
};

struct command_syntax {
  // Compared exactly by command_named, so "List" or "LIST" is an unknown command.
  const char* name;
  const char* help;  // karv COMMAND --help
  // The options parse_options accepts for this command; every command also accepts --help and -h,
  // which are not listed here.
  std::vector<option_syntax> options;
};

// The table is a function-local static, so it is built on the first call. The pointers that
// command_named returns into it stay valid until the program ends.
const std::vector<command_syntax>& commands() {
  static const std::vector<command_syntax> kCommands = {
      {"list",
       "Usage: karv list [-l|-1] ARCHIVE\n"
       "Lists every file of ARCHIVE in table order, its size and name, then the count\n"
       "and the total size.\n"
       "\n"
       "  -l, --long  each file's hash, offset and size, under a heading\n"
       "  -1          names alone, one a line, for scripts\n",
       {{'l', "long", false}, {'1', nullptr, false}}},
      {"find",
       "Usage: karv find ARCHIVE NAME\n"
       "Prints the entry of NAME: hash, offset, size and name. Names are found as the\n"
       "archive's hash finds them: ASCII capitals and small letters alike, '/' or '\\'\n"
       "between components.\n",
       {}},
      {"cat",
       "Usage: karv cat ARCHIVE NAME\n"
       "Writes the bytes of NAME on standard output. Names are found as find finds\n"
       "them.\n",
       {}},
      {"extract",
       "Usage: karv extract [-v] [-k] ARCHIVE DIR [NAME...]\n"
       "Writes every file of ARCHIVE, or those the NAMEs select, below DIR. A NAME is a\n"
       "file, a directory (all below it) or a pattern, where '*' and '?' match any\n"
       "characters, separators included; a NAME that selects nothing is an error, and\n"
       "then nothing is extracted. Files that exist are replaced, each in one step;\n"
       "names that would reach outside DIR are refused, and no symbolic link inside\n"
       "DIR is followed. On a terminal, a run that takes more than a second shows how\n"
       "far it has come on one line.\n"
       "\n"
       "  -v, --verbose  names each file written, then the count\n"
       "  -k, --keep     keeps files that exist\n",
       {{'v', "verbose", false}, {'k', "keep", false}}},
      {"verify",
       "Usage: karv verify ARCHIVE [DIR]\n"
       "Checks the archive's structure; with DIR, also that it holds exactly DIR's\n"
       "files, byte for byte, as dovavure would archive them.\n",
       {}},
      {"mount",
       "Usage: karv mount [-f] MOUNTPOINT [--under PATH] ARCHIVE...\n"
       "Mounts the ARCHIVEs as one read-only file system, the first-listed serving a\n"
       "name that several hold (Linux). fusermount3 -u MOUNTPOINT ends it.\n"
       "\n"
       "  -f, --foreground  stays in the foreground, where it runs in the background\n"
       "                    otherwise\n"
       "  --under PATH      places the next ARCHIVE under PATH in the tree\n",
       {{'f', "foreground", false}, {0, "under", true}}},
      {"diff",
       "Usage: karv diff OLD NEW\n"
       "Prints one line for each name that differs: A (only in NEW), D (only in OLD),\n"
       "M (other bytes). Each of OLD and NEW is an archive or a directory, read as\n"
       "dovavure would archive it. Exit status 0 when they hold the same, 1 when they\n"
       "differ, 2 on trouble.\n",
       {}},
      {"patch",
       "Usage: karv patch BASE NEW PATCH\n"
       "Writes the archive PATCH of the files of NEW that BASE lacks or holds with\n"
       "other bytes: mounted before BASE, it serves NEW. Names of BASE that NEW lacks\n"
       "stay, each with a warning.\n",
       {}},
      {"pack",
       "Usage: karv pack [-q] [--depfile FILE] ARCHIVE DIR\n"
       "Writes the archive of DIR at ARCHIVE, the same bytes as dovavure ARCHIVE DIR,\n"
       "printing dovavure's lines for each file; on a terminal, one line that shows\n"
       "how far it has come instead. Problems and warnings go to standard error. A\n"
       "run that fails leaves ARCHIVE and FILE as they were.\n"
       "\n"
       "  -q, --quiet       prints nothing on standard output\n"
       "  --depfile FILE    also writes FILE, once ARCHIVE is in place: a rule with\n"
       "                    ARCHIVE as its target and every file archived and every\n"
       "                    directory walked as its prerequisites, as Make and Ninja\n"
       "                    read it, so that a build makes the archive again when a\n"
       "                    file below DIR is changed, added or removed\n",
       {{'q', "quiet", false}, {0, "depfile", true}}},
      {"view",
       "Usage: karv view [--listen HOST:PORT] ARCHIVE_OR_DIRECTORY...\n"
       "       karv view --diff OLD NEW\n"
       "Serves a page for the browser that shows the ARCHIVEs and directories as one\n"
       "search path, the first-listed serving a name that several hold: a tree of\n"
       "directories with sizes, the list of files (sortable, with a filter), a treemap\n"
       "of sizes, and a preview of the file selected (images, text, audio, else the\n"
       "bytes in hex). With --diff, it compares OLD with NEW as diff does, and colours\n"
       "the names added, modified and deleted.\n"
       "\n"
       "Once it listens, the first line on standard output is the page's address,\n"
       "http://127.0.0.1:PORT/?token=TOKEN: open it in a browser. The token is new\n"
       "every run; a request without it, or for another host name, is refused. The\n"
       "server reads only, and runs until interrupted (Ctrl-C, SIGTERM), then exits\n"
       "with status 0.\n"
       "\n"
       "  --listen HOST:PORT  listens there, instead of 127.0.0.1 and a free port that\n"
       "                      the system picks; another HOST lets other machines that\n"
       "                      hold the token read the files\n"
       "  --diff              compares OLD with NEW\n",
       {{0, "listen", true}, {0, "diff", false}}},
      {"help",
       "Usage: karv help [COMMAND]\n"
       "Prints what karv does, or what COMMAND does.\n",
       {}},
  };
  return kCommands;
}

// A linear search of the table that returns the row for the name, or nullptr when no row matches.
const command_syntax* command_named(const std::string& name) {
  for (const command_syntax& c : commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The edits (a character inserted, deleted, replaced, or two neighbours
// swapped) that make `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits that turn the first i characters of a into the first j
  // characters of b; row 0 and column 0 stand for empty prefixes.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Turning a prefix of length i into the empty string takes i deletions; the next line does the
  // same for j insertions.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of deleting a[i-1], inserting b[j-1], or keeping or replacing the last
      // character, which costs 0 when the characters are equal and 1 otherwise.
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two swapped neighbours count as one edit. For "lsit" and "list" at i=3, j=3, "si" against
      // "is" gives d[1][1]+1 = 1; the equal 't' then carries that 1 to d[4][4].
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// edit_distance scores each known word, and the nearest ones are kept, subject to two limits: at
// most 3 edits, and fewer than half the letters of the known word. The kept words are joined into
// an English list.
std::string suggestion(const std::string& given, const std::vector<std::string>& known) {
  // A word is taken for a slip of the fingers on one of the known words
  // when few edits make it that word, fewer than half its letters: "lsit"
  // is list, "xyz" is nothing.
  std::size_t best = 3;
  std::vector<std::string> nearest;
  for (const std::string& k : known) {
    const std::size_t d = edit_distance(given, k);
    // Skips an exact match (0 edits) and a word that needs too many edits. For "cat" (3 letters),
    // 2 edits give 4 >= 3 and are refused, while 1 edit gives 2 < 3 and is kept. For "xyz" against
    // "list", 4 edits are more than best, so nothing is suggested.
    if (d == 0 || 2 * d >= k.size() || d > best) continue;
    // A strictly nearer word drops the earlier candidates; words at the same distance are all
    // kept, in the order of `known`.
    if (d < best) nearest.clear();
    best = d;
    nearest.push_back(k);
  }
  std::string text;
  for (std::size_t i = 0; i < nearest.size(); ++i) {
    // Commas between the words and " or " before the last: "a", "a or b", "a, b or c".
    if (i > 0) text += i + 1 == nearest.size() ? " or " : ", ";
    text += nearest[i];
  }
  // Empty when no word passed both limits; unknown() then leaves out the "did you mean" part.
  return text;
}

namespace {

// "unknown command X", with a suggestion where one comes near.
int unknown(console& io, const std::string& what, const std::string& given,
            const std::vector<std::string>& known, const std::string& after = "") {
  // The message is what, given and after, then " (did you mean X?)" only when a suggestion exists.
  // `after` adds the " for COMMAND" part that unknown options get.
  const std::string near = suggestion(given, known);
  return io.usage(what + " " + given + after +
                  (near.empty() ? "" : " (did you mean " + near + "?)"));
}

// In table order, so commands at the same distance are suggested in the order of commands().
std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const command_syntax& c : commands()) names.push_back(c.name);
  return names;
}

// topics holds the words after "help", or the command itself when run turns "karv COMMAND --help"
// into a help call.
int help(console& io, const std::vector<std::string>& topics) {
  // A usage error, caught before any text is printed.
  if (topics.size() > 1) return io.usage("help takes one command at most");
  if (topics.empty()) {
    std::fputs(kHelp, io.out);
    return io.finish(0);
  }
  // "karv help --help" and "karv help -h" print the help command's own text, not the general one.
  const std::string& topic = topics[0] == "--help" || topics[0] == "-h" ? "help" : topics[0];
  const command_syntax* c = command_named(topic);
  // A topic that names no command is reported like an unknown command, with suggestions from every
  // command's name.
  if (c == nullptr) return unknown(io, "unknown command", topic, command_names());
  std::fputs(c->help, io.out);
  return io.finish(0);
}

// The options given to a command, by their long name (or letter), each
// with its value.
struct parsed_options {
  // Kept in command-line order, repeats included, each under key_of's key: "long" for -l or
  // --long, "1" for -1.
  std::vector<std::pair<std::string, std::string>> given;
  // True when the option was given at least once, whatever its value.
  bool has(const char* name) const {
    return std::any_of(given.begin(), given.end(),
                       [name](const auto& g) { return g.first == name; });
  }
  // Returns a pointer into `given`, valid while this object lives, or nullptr when the option was
  // not given. With --depfile a --depfile b, the value is "b".
  const std::string* value(const char* name) const {
    const std::string* found = nullptr;
    for (const auto& g : given) {
      if (g.first == name) found = &g.second;  // the last one counts
    }
    return found;
  }
};

// The key by which an option is found once parsed: its long name, or its
// letter.
std::string key_of(const option_syntax& o) {
  // The long name when there is one; so -v and --verbose both record "verbose", and the branches
  // of run need test only one key.
  return o.name != nullptr ? std::string(o.name) : std::string(1, o.letter);
}

// Splits `args` into options and operands for `syntax`. Letters combine
// ("-vk"), a long option's value follows it or an '='; "--" ends the
// options. Returns 0, or the exit status after a usage message; -1 when
// --help was asked for.
int parse_options(console& io, const command_syntax& syntax, const std::vector<std::string>& args,
                  parsed_options* options, std::vector<std::string>* operands) {
  const std::string command = syntax.name;
  // The candidates for suggestions when an unknown long option is given: the command's long
  // options with their dashes, plus --help.
  std::vector<std::string> long_names;
  for (const option_syntax& o : syntax.options) {
    if (o.name != nullptr) long_names.push_back(std::string("--") + o.name);
  }
  long_names.push_back("--help");
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A word is an operand after "--", when it is shorter than two characters, or when it has no
    // leading '-'. So "-" alone stays an operand, the archive read from standard input.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands->push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      // Returns as soon as --help is seen, skipping any later word: "list --help --bogus" prints
      // help, while "list --bogus --help" stops at the unknown option first.
      return -1;
    } else if (arg[1] == '-') {
      // For "--depfile=deps.d", equals is 9 and name is substr(2, 7) = "depfile"; without an '=',
      // name is everything after the dashes.
      const std::size_t equals = arg.find('=');
      const std::string name =
          arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const auto found =
          std::find_if(syntax.options.begin(), syntax.options.end(),
                       [&](const auto& o) { return o.name != nullptr && name == o.name; });
      if (found == syntax.options.end()) {
        // Only the part before '=' goes into the message, so "--dpfile=x" is reported as --dpfile
        // and compared with long_names.
        return unknown(io, "unknown option", arg.substr(0, equals), long_names, " for " + command);
      }
      std::string value;
      if (found->takes_value) {
        if (equals != std::string::npos) {
          value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
          // Takes the next word whatever it is: "--depfile --quiet" makes "--quiet" the depfile's
          // value.
          value = args[++i];
        } else {
          return io.usage("--" + name + " takes a value");
        }
      } else if (equals != std::string::npos) {
        // "--quiet=1" is refused, not ignored.
        return io.usage("--" + name + " takes no value");
      }
      options->given.emplace_back(key_of(*found), value);
    } else {
      // Each character after the '-' is a letter of its own, so "-vk" records verbose and then
      // keep, and "-vx" fails at x after v.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const auto found = std::find_if(syntax.options.begin(), syntax.options.end(),
                                        [&](const auto& o) { return o.letter == arg[k]; });
        if (found == syntax.options.end()) {
          return io.usage("unknown option -" + std::string(1, arg[k]) + " for " + command);
        }
        options->given.emplace_back(key_of(*found), std::string());
      }
    }
  }
  return 0;
}

// Whether mount's arguments, which mount reads itself, ask for its help.
bool asks_for_help(const std::vector<std::string>& args) {
  // Mount is handed its arguments raw, so only this scan sees its --help. After "--", a "--help"
  // is an operand, for example an archive of that name.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    // Skips --under's value, so in "--under --help" the --help is a path, not a request for help.
    if (args[i] == "--under")
      ++i;  // its value, whatever it is
    else if (args[i] == "--help" || args[i] == "-h")
      return true;
  }
  return false;
}

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
  console io(out, err);
  // Drops argv[0], the program's name; args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return io.usage("no command given");
  const std::string command = args[0];
  // Handled before the command lookup, because --help and --version are no rows of the table.
  if (command == "--help" || command == "-h") return help(io, {});
  if (command == "--version") {
    std::fprintf(out, "%s\n", kVersion);
    return io.finish(0);
  }
  const command_syntax* syntax = command_named(command);
  if (syntax == nullptr) {
    // A word with a leading dash that is no command is called an unknown option, with no
    // suggestion; a lone "-" has one character and goes to the unknown-command path.
    if (command.size() >= 2 && command[0] == '-') return io.usage("unknown option " + command);
    return unknown(io, "unknown command", command, command_names());
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // help gets its words unparsed, so "help --help" reaches help() as a topic, not as an option.
  if (command == "help") return help(io, rest);
  if (command == "mount") {
    // mount reads its own options and returns its own status. It is given out and err, not io, and
    // never passes through parse_options.
    if (asks_for_help(rest)) return help(io, {command});
    return mount(rest, out, err);
  }

  parsed_options options;
  std::vector<std::string> operands;
  const int parsed = parse_options(io, *syntax, rest, &options, &operands);
  // -1 means --help was asked for. Any other nonzero value is the status after a usage message
  // that parse_options already printed.
  if (parsed == -1) return help(io, {command});
  if (parsed != 0) return parsed;

  const std::size_t n = operands.size();
  if (command == "list") {
    if (n != 1) return io.usage("list takes one archive");
    // The last of -l and -1 counts.
    list_format format = list_format::sizes;
    for (const auto& g : options.given) {
      format = g.first == "long" ? list_format::long_format : list_format::names_only;
    }
    return list(io, operands[0], format);
  }
  if (command == "find" || command == "cat") {
    if (n != 2) return io.usage(command + " takes an archive and a name");
    // find and cat share the operand check; only the function called differs.
    return command == "find" ? find(io, operands[0], operands[1])
                             : cat(io, operands[0], operands[1]);
  }
  if (command == "extract") {
    if (n < 2) return io.usage("extract takes an archive, a directory and any names");
    extract_options extracting;
    extracting.verbose = options.has("verbose");
    extracting.keep = options.has("keep");
    // The progress line appears only when out is a terminal and -v was not given, so it never
    // shares the terminal with the lines -v prints for each file.
    extracting.progress = !extracting.verbose && is_terminal(out);
    // Names after DIR select the files. With none, the vector is empty, which the help text says
    // means every file.
    return extract(io, operands[0], operands[1],
                   std::vector<std::string>(operands.begin() + 2, operands.end()), extracting);
  }
  if (command == "verify") {
    if (n != 1 && n != 2) return io.usage("verify takes an archive and perhaps a directory");
    // DIR is optional and passed as a pointer: nullptr when only the archive was given.
    return verify(io, operands[0], n == 2 ? &operands[1] : nullptr);
  }
  if (command == "diff") {
    if (n != 2) return io.usage("diff takes two archives or directories");
    // diff and patch get the program's file system to read their directory operands; operands that
    // are archives are read through the same call.
    return diff(io, dovavure::utf8_path_file_system(), operands[0], operands[1]);
  }
  if (command == "patch") {
    if (n != 3) return io.usage("patch takes a base, a new tree and the patch to write");
    return patch(io, dovavure::utf8_path_file_system(), operands[0], operands[1], operands[2]);
  }
  if (command == "view") {
    view_options viewing;
    if (const std::string* listen = options.value("listen")) viewing.listen = *listen;
    viewing.diff = options.has("diff");
    // view gets every operand as given, in any number; here only --listen's last value and --diff
    // are read from the options.
    return view(io, operands, viewing);
  }
  // pack
  if (n != 2) return io.usage("pack takes an archive and a directory");
  // '-' is refused because, as an ARCHIVE operand, it means standard input, which pack cannot
  // write to; "./-" names a file called "-".
  if (operands[0] == "-") {
    return io.usage(
        "pack writes no archive to '-', which karv reads as standard input; ./- names a file "
        "called -");
  }
  pack_options packing;
  packing.quiet = options.has("quiet");
  // pack gets whether out is a terminal, since on a terminal it shows one progress line instead of
  // a line for each file.
  packing.terminal = is_terminal(out);
  // Null unless --depfile was given; when it was given more than once, the last value is used.
  packing.depfile = options.value("depfile");
  return pack(io, operands[0], operands[1], packing);
}

}  // namespace karv
