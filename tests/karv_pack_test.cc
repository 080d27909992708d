// karv pack against dovavure on the same trees, its depfile, its quiet and
// terminal ways; karv's help, combined flags and suggestions; and the
// progress display, on a clock of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "in_process.h"
#include "karv/karv_commands.h"
#include "karv/karv_progress.h"
#include "karv/karv_run.h"
#include "test_support.h"
#include "tree_generator.h"

namespace dovavure_test {
namespace {

// The built karv runs with the temporary directory as its working directory, so the relative paths
// in `args` resolve inside it.
tool_result run_karv(const temp_dir& dir, const std::vector<std::string>& args) {
  tool_options options;
  options.cwd = dir.path();
  options.tool = KARV_EXE;
  return run_tool(args, options);
}

// This mirrors run_karv for dovavure, the program whose archives and messages the karv tests
// compare against.
tool_result run_dovavure(const temp_dir& dir, const std::vector<std::string>& args) {
  tool_options options;
  options.cwd = dir.path();
  options.tool = DOVAVURE_EXE;
  return run_tool(args, options);
}

// Every "dovavure: " that begins a line made "karv: ".
std::string as_karv_says(std::string text) {
  const std::string from = "dovavure: ";
  // Each search starts again from `at`. After a replacement, `at` points at "karv: ", which no
  // longer matches, so the next find moves on. A match in mid-line is stepped past instead. For
  // example, "x dovavure: y\ndovavure: z" becomes "x dovavure: y\nkarv: z".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    if (at == 0 || text[at - 1] == '\n') {
      text.replace(at, from.size(), "karv: ");
    } else {
      at += from.size();
    }
  }
  return text;
}

TEST(KarvPack, WritesDovavuresBytesAndLinesOnGeneratedTrees) {
  struct row {
    std::uint32_t seed;
    int files;
    name_bytes names;
  };
  // One tree has raw high-byte names and 150 files, the other ASCII names and 60 files. The seed
  // makes each tree the same on every run.
  const row kTrees[] = {{7031, 150, name_bytes::raw_high}, {11, 60, name_bytes::ascii}};
  for (const row& r : kTrees) {
    SCOPED_TRACE("seed " + std::to_string(r.seed));
    temp_dir dir;
    tree_shape shape;
    shape.files = r.files;
    shape.max_depth = 6;
    shape.names = r.names;
    generate_tree(dir, "data", r.seed, shape);
    // What dovavure warns about, which karv must say alike: names that
    // differ only in case, an entry that is no file.
    dir.write("data/Twin", "upper");
    dir.write("data/twin", "lower");
    ASSERT_EQ(mkfifo((dir / "data/fifo").c_str(), 0644), 0);

    const tool_result made = run_dovavure(dir, {"dovavure.karv", "data"});
    ASSERT_EQ(made.status, 0) << made.err;
    const tool_result packed = run_karv(dir, {"pack", "karv.karv", "data"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    // EXPECT_TRUE on == is used rather than EXPECT_EQ, so a mismatch does not print both whole
    // archives.
    EXPECT_TRUE(dir.read("karv.karv") == dir.read("dovavure.karv"));
    // dovavure's lines but its first two, which name the program and the run.
    const std::size_t second_line = made.out.find('\n', made.out.find('\n') + 1);
    ASSERT_NE(second_line, std::string::npos);
    EXPECT_EQ(packed.out, made.out.substr(second_line + 1));
    // This checks that the case-twin file really appears in the listing, so the equal comparison
    // above is not met by an empty output.
    EXPECT_NE(packed.out.find("adding file Twin into KARV\n"), std::string::npos);
    // Standard error must equal dovavure's once its line-leading prefixes are rewritten, so the
    // warnings and their order agree.
    EXPECT_EQ(packed.err, as_karv_says(made.err));
    EXPECT_NE(packed.err.find("karv: warning: Twin and twin differ only in case"),
              std::string::npos);
  }
}

// The README/readme pair makes karv warn. The test shows that both spellings of the quiet flag
// silence standard output but keep the warning.
TEST(KarvPack, QuietPrintsNothingButProblems) {
  temp_dir dir;
  dir.write("src/README", "upper");
  dir.write("src/readme", "lower");
  dir.write("src/sub/a.txt", "alpha");
  build_with_dovavure(dir, "dovavure.karv", "src");
  for (const char* quiet : {"-q", "--quiet"}) {
    SCOPED_TRACE(quiet);
    const tool_result r = run_karv(dir, {"pack", quiet, "a.karv", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "karv: warning: README and readme differ only in case: a reader that looks names "
              "up finds only README\n");
    // Quiet changes only what is printed: the archive still matches dovavure's byte for byte.
    EXPECT_TRUE(dir.read("a.karv") == dir.read("dovavure.karv"));
  }
}

TEST(KarvPack, WritesADepfileOfEveryFileAndDirectoryEscapedForMakeAndNinja) {
  temp_dir dir;
  dir.write("src/a.txt", "alpha");
  dir.write("src/e:f", "colon");
  dir.write("src/sub dir/x#1", "hash");
  dir.write("src/sub dir/$y", "dollar");
  dir.write("src/.hidden/z", "left out, with its directory");
  dir.make_dir("out dir");
  const tool_result r =
      run_karv(dir, {"pack", "-q", "--depfile", "deps/a.d", "out dir/a.karv", "src"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Directories come first, then files in path order. Spaces, ':' and '#' take a backslash and '$'
  // is doubled, and the target is escaped the same way. The .hidden directory and its file are
  // absent.
  EXPECT_EQ(dir.read("deps/a.d"),
            "out\\ dir/a.karv: \\\n"
            "  src \\\n"
            "  src/sub\\ dir \\\n"
            "  src/a.txt \\\n"
            "  src/e\\:f \\\n"
            "  src/sub\\ dir/$$y \\\n"
            "  src/sub\\ dir/x\\#1\n"
            // An empty rule for each, so that Make makes the archive again
            // when one is gone.
            "\nsrc:\n"
            "\nsrc/sub\\ dir:\n"
            "\nsrc/a.txt:\n"
            "\nsrc/e\\:f:\n"
            "\nsrc/sub\\ dir/$$y:\n"
            "\nsrc/sub\\ dir/x\\#1:\n");
  // --depfile=FILE alike; a second run replaces the depfile whole.
  dir.write("src/new", "added");
  // This second run puts the option after -q in its '=' form and names another archive.
  const tool_result again = run_karv(dir, {"pack", "--depfile=deps/a.d", "-q", "b.karv", "src"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(dir.read("deps/a.d").find("  src/new \\\n"), std::string::npos);
  // rfind(x, 0) returns 0 only when the text starts with x, so this checks that the rewritten
  // depfile's first line names b.karv.
  EXPECT_EQ(dir.read("deps/a.d").rfind("b.karv: \\\n", 0), 0u);
  // Only a.d remains in deps: replacing the depfile leaves nothing beside it.
  EXPECT_EQ(dir.list("deps"), std::vector<std::string>{"a.d"});
  // Of two, the last counts.
  const tool_result twice =
      run_karv(dir, {"pack", "-q", "--depfile", "one.d", "--depfile", "two.d", "c.karv", "src"});
  ASSERT_EQ(twice.status, 0) << twice.err;
  // The first --depfile is overridden, so one.d is never created.
  EXPECT_FALSE(dir.exists("one.d"));
  EXPECT_EQ(dir.read("two.d").rfind("c.karv: \\\n", 0), 0u);
}

TEST(KarvPack, AFailedRunLeavesTheArchiveAndTheDepfileAsTheyWere) {
  struct row {
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of standard error
  };
  // Each row is either a usage error (status 2) or a failure found before anything lands (status
  // 1). After every row, a.karv and a.d must hold their old text and no new entry may appear.
  const row kRows[] = {
      {{"pack", "a.karv"}, 2, "karv: pack takes an archive and a directory\n"},
      {{"pack", "a.karv", "src", "more"}, 2, "karv: pack takes an archive and a directory\n"},
      {{"pack", "--depfile"}, 2, "karv: --depfile takes a value\n"},
      {{"pack", "--quiet=yes", "a.karv", "src"}, 2, "karv: --quiet takes no value\n"},
      {{"pack", "-qx", "a.karv", "src"}, 2, "karv: unknown option -x for pack\n"},
      {{"pack", "a.karv", "missing"}, 1, "karv: cannot list missing: No such file or directory\n"},
      {{"pack", "src", "src"}, 1, "karv: cannot write src: not a regular file\n"},
      {{"pack", "--depfile", "no/such/a.d", "a.karv", "src"}, 1, "karv: cannot write no/such/a.d"},
      {{"pack", "--depfile", "a.d", "a.karv", "lines"},
       1,
       "karv: cannot name lines/a\\x0Ab in a depfile: Make and Ninja read no control character in "
       "a name\nkarv: a.karv not written\n"},
      {{"pack", "--depfile", "a.d", "a.karv", "quotes"},
       1,
       "karv: cannot name quotes/it's in a depfile: Ninja reads no ' in a name\n"
       "karv: a.karv not written\n"},
      // '-' is standard input to the commands that read an archive.
      {{"pack", "-", "src"}, 2, "karv: pack writes no archive to '-', which karv reads as"},
      {{"pack", "--", "-", "src"}, 2, "karv: pack writes no archive to '-'"},
  };
  temp_dir dir;
  dir.write("src/a.txt", "alpha");
  // The name holds a newline, which the message shows as \x0A. The quotes tree holds a ' that
  // Ninja cannot read; with no depfile, neither name is a problem.
  dir.write("lines/a\nb", "a name that no depfile can hold");
  dir.write("quotes/it's", "nor this one");
  for (const row& r : kRows) {
    std::string joined;
    for (const std::string& a : r.args) joined += " " + a;
    SCOPED_TRACE("karv" + joined);
    // Both files are rewritten before each row, so every row starts from the same contents
    // whatever the row before it did.
    dir.write("a.karv", "the archive before");
    dir.write("a.d", "the depfile before");
    const tool_result result = run_karv(dir, r.args);
    EXPECT_EQ(result.status, r.status);
    EXPECT_NE(result.err.find(r.err), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Saving"), std::string::npos) << result.out;
    EXPECT_EQ(dir.read("a.karv"), "the archive before");
    EXPECT_EQ(dir.read("a.d"), "the depfile before");
    // The listing shows that no spool, temporary or partial file was left in the directory.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.d", "a.karv", "lines", "quotes", "src"}));
  }
  // Without a depfile, that name is no problem.
  const tool_result r = run_karv(dir, {"pack", "-q", "b.karv", "lines"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(KarvPack, RefusesADepfileThatIsTheArchiveHoweverItIsSpelled) {
  // "--depfile $@" in a Makefile: the depfile, put in place after the
  // archive, would take its place.
  struct row {
    const char* depfile;
    const char* archive;
    bool archive_exists;
  };
  // The rows spell one file in several ways: with ./ or sub/.., through a symbolic link, through a
  // hard link (made only when the archive exists), and through a link that dangles until a.karv is
  // written. Each is refused whether or not a.karv exists.
  const row kRows[] = {
      {"a.karv", "a.karv", false},        {"a.karv", "a.karv", true},
      {"./a.karv", "a.karv", false},      {"sub/../a.karv", "./a.karv", true},
      {"a.karv", "sub/../a.karv", false}, {"link.karv", "a.karv", true},
      {"a.karv", "link.karv", false},     {"hard.karv", "a.karv", true},
      {"dangling.karv", "a.karv", false},
  };
  for (const row& r : kRows) {
    SCOPED_TRACE(std::string("--depfile ") + r.depfile + " " + r.archive +
                 (r.archive_exists ? " (there)" : ""));
    temp_dir dir;
    dir.write("src/f", "data");
    dir.make_dir("sub");
    if (r.archive_exists) dir.write("a.karv", "the archive before");
    // Both links use relative targets resolved from the temporary directory, so each leads to
    // a.karv once it exists.
    ASSERT_EQ(symlink("a.karv", (dir / "link.karv").c_str()), 0);
    ASSERT_EQ(symlink("sub/../a.karv", (dir / "dangling.karv").c_str()), 0);
    if (r.archive_exists) {
      // A hard link needs an existing target, so it is made only when the archive is there.
      // hard.karv then shares a.karv's inode.
      ASSERT_EQ(link((dir / "a.karv").c_str(), (dir / "hard.karv").c_str()), 0);
    }
    const tool_result result =
        run_karv(dir, {"pack", "-q", "--depfile", r.depfile, r.archive, "src"});
    EXPECT_EQ(result.status, 1);
    // The message repeats both names as they were given, not resolved.
    EXPECT_EQ(result.err, std::string("karv: cannot write ") + r.depfile + ": it is the archive, " +
                              r.archive + "\n");
    // A missing archive stays missing and an existing one keeps its text: the refusal comes before
    // any write.
    EXPECT_EQ(dir.exists("a.karv") ? dir.read("a.karv") : "(none)",
              r.archive_exists ? "the archive before" : "(none)");
  }
  // Another file of one directory is no trouble.
  temp_dir dir;
  dir.write("src/f", "data");
  // a.karv.d shares the archive's directory and a prefix of its name but is another file, so the
  // run succeeds.
  const tool_result r = run_karv(dir, {"pack", "-q", "--depfile", "a.karv.d", "a.karv", "src"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.read("a.karv.d").rfind("a.karv: \\\n  src \\\n  src/f\n", 0), 0u);
}

TEST(KarvPack, WritesItsArchiveWhenItsOutputPipeClosesEarly) {
  // head exits after its line; the lines after it, far more than a pipe
  // holds, meet a pipe without a reader.
  temp_dir dir;
  tree_shape shape;
  shape.files = 3000;
  generate_tree(dir, "data", 17, shape);
  build_with_dovavure(dir, "dovavure.karv", "data");
  tool_options options;
  options.cwd = dir.path();
  options.tool = "/bin/sh";
  // The braces put karv and the echo together on the pipe's writing side. Since the pipeline's
  // status is head's, karv's own exit code is saved in the status file.
  const tool_result r =
      run_tool({"-c", "{ " + std::string(KARV_EXE) +
                          " pack --depfile a.d a.karv data; echo $? >status; } | head -1"},
               options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // head -1 passes exactly the first line of karv's output through.
  EXPECT_EQ(lines(r.out).size(), 1u) << r.out;
  // karv still exits 0 even though its later lines met a pipe with no reader.
  EXPECT_EQ(dir.read("status"), "0\n");
  EXPECT_TRUE(dir.read("a.karv") == dir.read("dovavure.karv"));
  EXPECT_EQ(dir.read("a.d").rfind("a.karv: \\\n  data", 0), 0u);
}

TEST(KarvPack, AClosedStandardOutputIsNoFileOfTheRun) {
  // Closed, descriptor 1 would be the next file opened (the spool, the
  // archive, a directory), and karv's lines would go there.
  temp_dir dir;
  generate_tree(dir, "data", 5, tree_shape());
  build_with_dovavure(dir, "dovavure.karv", "data");
  tool_options options;
  options.cwd = dir.path();
  options.tool = "/bin/sh";
  // The shell's >&- closes descriptor 1 for karv alone.
  const tool_result r =
      run_tool({"-c", std::string(KARV_EXE) + " pack karv.karv data >&-"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // If karv's lines had gone into a file it opened, this archive would differ from dovavure's.
  EXPECT_TRUE(dir.read("karv.karv") == dir.read("dovavure.karv"));
}

TEST(KarvPack, AStandardOutputThatCannotBeWrittenFailsTheRunBeforeTheArchiveLands) {
  // /dev/full accepts opens but fails every write with ENOSPC. Without it, the error cannot be
  // provoked, so the test is skipped.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  temp_dir dir;
  dir.write("src/a.txt", "alpha");
  dir.write("a.karv", "the archive before");
  dir.write("a.d", "the depfile before");
  tool_options options;
  options.cwd = dir.path();
  options.tool = "/bin/sh";
  const tool_result r = run_tool(
      {"-c", std::string(KARV_EXE) + " pack --depfile a.d a.karv src >/dev/full"}, options);
  // The write failure is caught before the archive and depfile are put in place, so both keep
  // their old text and nothing else appears.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "karv: cannot write to standard output: No space left on device\n");
  EXPECT_EQ(dir.read("a.karv"), "the archive before");
  EXPECT_EQ(dir.read("a.d"), "the depfile before");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"a.d", "a.karv", "src"}));
  // A run that fails before then tells of its lines too.
  dir.write("src/a;b", "a name that no depfile holds");
  const tool_result failed = run_tool(
      {"-c", std::string(KARV_EXE) + " pack --depfile a.d a.karv src >/dev/full"}, options);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "karv: cannot name src/a;b in a depfile: Ninja reads no ; in a name\n"
            "karv: a.karv not written\n"
            "karv: cannot write to standard output: No space left on device\n");
  EXPECT_EQ(dir.read("a.karv"), "the archive before");
}

// Runs karv with a terminal for its standard output, through script(1);
// what came out, carriage returns and all.
bool run_on_terminal(const temp_dir& dir, const std::string& command, tool_result* result) {
  // It returns false when script is absent, so callers can skip. -q silences script's own
  // messages, -e passes on the child's status, -c gives the command, and /dev/null discards the
  // typescript.
  if (access("/usr/bin/script", X_OK) != 0) return false;
  tool_options options;
  options.cwd = dir.path();
  options.tool = "/usr/bin/script";
  *result = run_tool({"-qec", std::string(KARV_EXE) + " " + command, "/dev/null"}, options);
  return true;
}

TEST(KarvPack, ShowsOneLineOfProgressOnATerminal) {
  temp_dir dir;
  dir.write("src/a.txt", "alpha");
  // The files hold 5 and 3000 bytes, so the total is 3005 bytes, which is 2.93 KiB and shows as
  // 2.9.
  dir.write("src/b/c.txt", std::string(3000, 'c'));
  tool_result r;
  if (!run_on_terminal(dir, "pack a.karv src", &r)) GTEST_SKIP() << "no script(1)";
  ASSERT_EQ(r.status, 0) << r.out;
  // The first state is drawn at once: none of the files read yet.
  EXPECT_EQ(r.out.rfind("\rreading 0/2 files, 0 bytes", 0), 0u) << r.out;
  // script(1) gives the terminal's line ends, "\r\n".
  EXPECT_NE(r.out.find("\rwriting 2/2 files, 2.9/2.9 KiB\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("adding file"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Saving"), std::string::npos) << r.out;
  // The only newline is the last character, because each state redraws the same line after a '\r'.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;

  // A warning takes the line away first, and stands on a line of its own.
  dir.write("twins/README", "upper");
  dir.write("twins/readme", "lower");
  ASSERT_TRUE(run_on_terminal(dir, "pack c.karv twins", &r));
  EXPECT_EQ(r.status, 0) << r.out;
  // The space before '\r' is the end of the blanking that erases the progress line before the
  // warning prints.
  EXPECT_NE(r.out.find(" \rkarv: warning: README and readme differ only in case"),
            std::string::npos)
      << r.out;

  // With -q nothing appears even on a terminal, yet the archive equals the one made with progress
  // shown.
  ASSERT_TRUE(run_on_terminal(dir, "pack -q b.karv src", &r));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(dir.read("a.karv") == dir.read("b.karv"));
}

// This holds every command name karv accepts. The tests use it both to ask each command for help
// and as the candidate list for suggestions.
const char* const kCommands[] = {"list", "find",  "cat",  "extract", "verify", "mount",
                                 "diff", "patch", "pack", "view",    "help"};

TEST(KarvHelp, EachCommandPrintsItsOwnUsage) {
  temp_dir dir;
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    const tool_result asked = run_karv(dir, {command, "--help"});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.err, "");
    EXPECT_EQ(asked.out.rfind(std::string("Usage: karv ") + command + " ", 0), 0u) << asked.out;
    // Every way of asking gives the same text.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"help", command}, {command, "-h"}}) {
      const tool_result other = run_karv(dir, args);
      EXPECT_EQ(other.status, 0);
      EXPECT_EQ(other.out, asked.out);
    }
  }
  const tool_result general = run_karv(dir, {"help"});
  EXPECT_EQ(general.status, 0);
  // karv help with no command prints the same text as karv --help.
  EXPECT_EQ(general.out, run_karv(dir, {"--help"}).out);
  // After operands too, but not after "--", where it is a name.
  EXPECT_EQ(run_karv(dir, {"extract", "a.karv", "out", "--help"}).out,
            run_karv(dir, {"help", "extract"}).out);
  // After "--", the word --help is an operand, so cat tries to open missing.karv and exits 1.
  const tool_result name = run_karv(dir, {"cat", "missing.karv", "--", "--help"});
  EXPECT_EQ(name.status, 1);
  EXPECT_NE(name.err.find("cannot open missing.karv"), std::string::npos) << name.err;
  // A path given to mount's --under is no request for help.
  const tool_result under = run_karv(dir, {"mount", "--under", "--help", "mnt", "missing.karv"});
  EXPECT_NE(under.status, 0);
  EXPECT_EQ(under.out, "");
  // help with an unknown command exits 2 and suggests the nearest command.
  const tool_result unknown = run_karv(dir, {"help", "lsit"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("karv: unknown command lsit (did you mean list?)\n"),
            std::string::npos);
}

TEST(KarvCommandLine, ShortFlagsCombine) {
  struct row {
    std::vector<std::string> combined;
    std::vector<std::string> apart;
  };
  // Each cluster must act exactly like its flags given apart. With list's -l and -1 clustered, the
  // last one counts: -l1 matches -1 and -1l matches -l.
  const row kRows[] = {
      {{"extract", "-vk", "a.karv", "out"}, {"extract", "-v", "-k", "a.karv", "out"}},
      {{"extract", "-kv", "a.karv", "out"}, {"extract", "--keep", "--verbose", "a.karv", "out"}},
      {{"list", "-l1", "a.karv"}, {"list", "-1", "a.karv"}},
      {{"list", "-1l", "a.karv"}, {"list", "-l", "a.karv"}},
  };
  // Each run in a directory of its own: out/a.txt there, which -k keeps.
  const auto run_fresh = [](const std::vector<std::string>& args) {
    temp_dir dir;
    dir.write("src/a.txt", "alpha");
    dir.write("src/b.txt", "beta");
    build_with_dovavure(dir, "a.karv", "src");
    dir.write("out/a.txt", "kept");
    tool_result r = run_karv(dir, args);
    // Appending out/a.txt's text folds whether -k kept the file into the output being compared.
    r.out += "[out/a.txt: " + dir.read("out/a.txt") + "]";
    return r;
  };
  for (const row& r : kRows) {
    std::string joined;
    for (const std::string& a : r.combined) joined += " " + a;
    SCOPED_TRACE("karv" + joined);
    const tool_result combined = run_fresh(r.combined);
    const tool_result apart = run_fresh(r.apart);
    EXPECT_EQ(combined.status, 0) << combined.err;
    EXPECT_EQ(combined.out, apart.out);
    EXPECT_EQ(combined.err, apart.err);
  }
  // -k kept the file that was there, -v named the other.
  const tool_result r = run_fresh({"extract", "-vk", "a.karv", "out"});
  // Only b.txt is written, 4 bytes of "beta". a.txt is kept, and that is reported on standard
  // error.
  EXPECT_EQ(r.out, "b.txt\n1 file, 4 bytes written into out; 1 kept\n[out/a.txt: kept]");
  EXPECT_EQ(r.err, "karv: kept out/a.txt, which exists\n");
  // An unknown letter in a cluster is reported even after a valid -v, followed by the help hint.
  EXPECT_EQ(run_fresh({"extract", "-vx", "a.karv", "out"}).err,
            "karv: unknown option -x for extract\nTry 'karv --help' for more information.\n");
}

TEST(KarvCommandLine, SuggestsTheCommandOrOptionMeant) {
  const std::vector<std::string> commands(std::begin(kCommands), std::end(kCommands));
  struct row {
    const char* given;
    const char* suggested;
  };
  // Near misses get suggestions, including a case difference (Cat) and one extra letter
  // (extractx). "pach" is as near to patch as to pack, so both are named. Words too far from every
  // command, such as p, xyz, unpack or the empty string, get none.
  const row kRows[] = {
      {"lsit", "list"},
      {"lst", "list"},
      {"extarct", "extract"},
      {"verfy", "verify"},
      {"pach", "patch or pack"},
      {"Cat", "cat"},
      {"xyz", ""},
      {"unpack", ""},
      {"p", ""},
      {"extractx", "extract"},
      {"", ""},
  };
  for (const row& r : kRows) {
    SCOPED_TRACE(r.given);
    EXPECT_EQ(karv::suggestion(r.given, commands), r.suggested);
  }
  // Every word at the least distance, the nearer one alone.
  EXPECT_EQ(karv::suggestion("tar", {"bark", "car", "far", "bar", "tart"}),
            "car, far, bar or tart");
  // art (delete c), carts (add s) and cat (delete r) are each one edit from "cart".
  EXPECT_EQ(karv::suggestion("cart", {"art", "carts", "cat"}), "art, carts or cat");
  // list is one edit from "lisst" and lis is two, so list stands alone.
  EXPECT_EQ(karv::suggestion("lisst", {"list", "lis"}), "list");
  temp_dir dir;
  struct line {
    std::vector<std::string> args;
    const char* err;
  };
  const line kLines[] = {
      {{"extarct", "a.karv", "out"}, "karv: unknown command extarct (did you mean extract?)\n"},
      {{"blah"}, "karv: unknown command blah\n"},
      {{"extract", "--verbos", "a.karv", "out"},
       "karv: unknown option --verbos for extract (did you mean --verbose?)\n"},
      {{"pack", "--depfiel=x", "a.karv", "src"},
       "karv: unknown option --depfiel for pack (did you mean --depfile?)\n"},
  };
  // Each command-line mistake exits 2 and ends with the help hint.
  for (const line& l : kLines) {
    SCOPED_TRACE(l.err);
    const tool_result r = run_karv(dir, l.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string(l.err) + "Try 'karv --help' for more information.\n");
  }
}

TEST(KarvDepfile, EscapesWhatMakeAndNinjaReadSpecially) {
  struct row {
    std::string target;
    std::vector<std::string> prerequisites;
    const char* text;
  };
  const row kRows[] = {
      {"a.karv", {}, "a.karv:\n"},
      {"a b.karv", {"d", "d/x"}, "a\\ b.karv: \\\n  d \\\n  d/x\n\nd:\n\nd/x:\n"},
      {"t",
       {"#", "$", "a:b", "a$$b", "\\x", "$(x)y"},
       "t: \\\n  \\# \\\n  $$ \\\n  a\\:b \\\n  a$$$$b \\\n  \\x \\\n  $$(x)y\n"
       "\n\\#:\n\n$$:\n\na\\:b:\n\na$$$$b:\n\n\\x:\n\n$$(x)y:\n"},
      // Backslashes before a space doubled, and the space escaped.
      {"a\\ b", {"c\\\\ d"}, "a\\\\\\ b: \\\n  c\\\\\\\\\\ d\n\nc\\\\\\\\\\ d:\n"},
  };
  for (const row& r : kRows) {
    SCOPED_TRACE(r.target);
    std::string text;
    std::string error;
    ASSERT_TRUE(karv::depfile_text(r.target, r.prerequisites, &text, &error)) << error;
    EXPECT_EQ(text, r.text);
  }
}

TEST(KarvDepfile, RefusesANameThatMakeOrNinjaWouldMisread) {
  struct row {
    std::string name;
    const char* why;  // the end of the message
  };
  const row kRows[] = {
      {"a\nb", "Make and Ninja read no control character in a name"},
      {"a\rb", "Make and Ninja read no control character in a name"},
      {"a\tb", "Make and Ninja read no control character in a name"},
      {"a\x1b", "Make and Ninja read no control character in a name"},
      {"a\x7f", "Make and Ninja read no control character in a name"},
      {"it's", "Ninja reads no ' in a name"},
      {"a;b", "Ninja reads no ; in a name"},
      {"\"q\"", "Ninja reads no \" in a name"},
      {"a*", "Ninja reads no * in a name"},
      {"a?", "Ninja reads no ? in a name"},
      {"<a", "Ninja reads no < in a name"},
      {"a>", "Ninja reads no > in a name"},
      {"a|b", "Ninja reads no | in a name"},
      {"a&b", "Ninja reads no & in a name"},
      {"a^b", "Ninja reads no ^ in a name"},
      {"a`b", "Ninja reads no ` in a name"},
      {"a=b", "Make reads a name with '=' as a variable's assignment"},
      {"50%", "Make reads a name with '%' as a pattern"},
      {"d/lib(x)", "Make reads a name that ends in '(...)' as a member of a library"},
      {"d/[ab]c", "Make reads '[...]' in a name as a wildcard"},
      {"~/d", "Make reads '~' at its start as a home directory"},
      {"a ", "Make reads no space at its end"},
      {"a:", "Ninja reads a name that ends in ':' as a target"},
      {"a\\", "Make and Ninja read a backslash at its end as an escape"},
      {"a\\\\", "Make and Ninja read a backslash at its end as an escape"},
      {"a\\#", "Make and Ninja read a backslash before '#' each their own way"},
      {"a\\\\:b", "Make and Ninja read a backslash before ':' each their own way"},
      {"a\\$", "Make and Ninja read a backslash before '$' each their own way"},
  };
  for (const row& r : kRows) {
    SCOPED_TRACE(karv::shown(r.name));
    // As the archive and as a prerequisite after others.
    for (const bool as_target : {true, false}) {
      std::string text = "before";
      std::string error;
      const std::vector<std::string> prerequisites =
          as_target ? std::vector<std::string>{"d"} : std::vector<std::string>{"d", r.name};
      EXPECT_FALSE(karv::depfile_text(as_target ? r.name : "a.karv", prerequisites, &text, &error));
      EXPECT_EQ(error, "cannot name " + karv::shown(r.name) + " in a depfile: " + r.why);
    }
  }
  // Where nothing follows, or it is '(' first: no wildcard, no member.
  std::string text;
  std::string error;
  // These pass because a(x)b does not end in ')', x~ has its '~' away from the start, and a\b has
  // its backslash before an ordinary letter.
  EXPECT_TRUE(
      karv::depfile_text("a.karv", {"[a", "a]b[", "(x)", "a(x)b", "x~", "a\\b"}, &text, &error))
      << error;
}

// Sets the time of `path` `seconds` from now.
void set_time(const std::string& path, int seconds) {
  // The access and modification times are both set to whole seconds. ASSERT_EQ here returns only
  // from set_time, not from the calling test.
  const timespec when[2] = {{std::time(nullptr) + seconds, 0}, {std::time(nullptr) + seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0) << path;
}

// Names that a depfile holds, each the name of a directory below the
// packed tree and of the file in it, and in the archive's name: Make
// (`make`) or Ninja (`ninja`) builds the archive through karv pack and its
// depfile, and then does nothing; changing the file, or removing it, makes
// the archive again.
void check_builds_with(const char* program) {
  const std::string tool = std::string("/usr/bin/") + program;
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << tool << " (tools/deps)";
  // Besides names needing escapes, these include characters the depfile leaves alone: UTF-8, raw
  // high bytes, and brackets, tilde and parentheses where no rule refuses them.
  const std::string kNames[] = {
      "a b",      " lead", "x#1",   "$y",       "$(x)y",
      "e:f",      "(x",    "a(x)b", "a()b",     "[x",
      "x]",       "x~",    "a.b",   "{x},+@!-", "\xc3\xa9t\xc3\xa9",
      "\x80\xff",
  };
  for (const std::string& name : kNames) {
    SCOPED_TRACE(karv::shown(name));
    temp_dir dir;
    const std::string file = "src/" + name + "/" + name;
    dir.write(file, "data");
    // Backdating the file, its directory and src lets the archive made on the first build be newer
    // than all of them.
    set_time(dir / file, -100);
    set_time(dir / ("src/" + name), -100);
    set_time(dir / "src", -100);
    const std::string archive = name + ".karv";
    // Single quotes keep the shell from reading the name in the recipe; no name here holds a
    // quote.
    std::string quoted = "'" + archive + "'";
    std::string recipe = "'" + std::string(KARV_EXE) + "' pack -q --depfile a.d " + quoted +
                         " src && echo >>built.log";
    // Make and Ninja both read "$$" as one '$', so each '$' in the recipe is doubled. The search
    // resumes two past the insert to skip the pair, so "$y.karv" becomes "$$y.karv".
    for (std::size_t at = recipe.find('$'); at != std::string::npos; at = recipe.find('$', at + 2))
      recipe.insert(at, "$");
    if (std::string(program) == "make") {
      std::string rule;
      std::string error;
      ASSERT_TRUE(karv::depfile_text(archive, {}, &rule, &error)) << error;
      dir.write("Makefile", rule + "\t" + recipe + "\n-include a.d\n");
    } else {
      std::string target;
      // In a Ninja build line, '$', space and ':' are escaped with '$'.
      for (const char c : archive) {
        if (c == '$' || c == ' ' || c == ':') target += '$';
        target += c;
      }
      dir.write("build.ninja", "rule pack\n  command = " + recipe +
                                   "\n  depfile = a.d\n  deps = gcc\nbuild " + target + ": pack\n");
    }
    tool_options options;
    options.cwd = dir.path();
    options.tool = tool;
    // This runs the tool with no arguments, so it builds its default target. Each recipe run
    // appends one newline to built.log, so the file's size counts the runs.
    const auto build = [&](const char* step, std::size_t runs) {
      SCOPED_TRACE(step);
      const tool_result r = run_tool({}, options);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(dir.exists("built.log") ? dir.read("built.log").size() : 0, runs) << r.out << r.err;
    };
    build("first build", 1);
    build("a second build does nothing", 1);
    // Each change comes after the archive, by times in the past: no clock
    // is read twice within its resolution.
    set_time(dir / archive, -60);
    set_time(dir / file, -30);
    build("the file changed", 2);
    build("and then nothing", 2);
    set_time(dir / archive, -60);
    // Removing the file changes its directory, which the depfile lists, so that directory's newer
    // time is what rebuilds the archive.
    ASSERT_EQ(unlink((dir / file).c_str()), 0);
    set_time(dir / ("src/" + name), -30);
    build("the file removed", 3);
    build("and then nothing again", 3);
  }
}

TEST(KarvDepfile, MakeReadsEveryNameItHoldsBackAsItIs) { check_builds_with("make"); }

TEST(KarvDepfile, NinjaReadsEveryNameItHoldsBackAsItIs) { check_builds_with("ninja"); }

TEST(KarvProgress, TextShowsFilesAndBytesOfTheTotalsInOneUnit) {
  struct row {
    std::uint64_t files, total_files, bytes;
    std::int64_t total_bytes;
    const char* text;
  };
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * kKiB, kGiB = kMiB * kKiB;
  // Totals under 1024 bytes show plain bytes. Larger ones put both numbers in the total's unit
  // with one decimal, truncated: 1023 of 1024 shows as 0.9/1.0 KiB. A total of -1 shows only the
  // amount done, in its own unit. GiB is the largest unit, so 5000 GiB stays 5000.0 GiB.
  const row kRows[] = {
      {0, 0, 0, 0, "x 0/0 files, 0/0 bytes"},
      {2, 3, 1023, 1023, "x 2/3 files, 1023/1023 bytes"},
      {2, 3, 1023, 1024, "x 2/3 files, 0.9/1.0 KiB"},
      {3, 10, 1536, -1, "x 3/10 files, 1.5 KiB"},
      {9, 9, 5 * kMiB + kMiB / 2, 5 * kMiB + kMiB / 2, "x 9/9 files, 5.5/5.5 MiB"},
      {1, 2, 5 * kGiB, 6 * kGiB, "x 1/2 files, 5.0/6.0 GiB"},
      {1, 2, 5000 * kGiB, -1, "x 1/2 files, 5000.0 GiB"},
  };
  for (const row& r : kRows) {
    EXPECT_EQ(karv::progress_text("x", r.files, r.total_files, r.bytes, r.total_bytes), r.text);
  }
}

TEST(KarvProgress, DrawsAfterItsDelayAtMostTenTimesASecondAndEndsItsLine) {
  double now = 100;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    // The clock is a function reading `now`, so the test moves time by assignment. Judging by the
    // expected output, 1.0 is the delay after construction before the first draw.
    karv::progress_display display(out, 1.0, [&now] { return now; });
    display.update("x", 0, 4, 0, 4096);  // before the delay: nothing
    now = 100.9;
    display.update("x", 1, 4, 1024, 4096);
    now = 101.0;
    display.update("x", 2, 4, 2048, 4096);  // drawn
    now = 101.05;
    display.update("x", 3, 4, 3072, 4096);  // too soon after
    display.clear();                        // a message comes
    display.update("x", 3, 4, 3072, 4096);  // drawn again at once
    now = 101.2;
    display.update("x", 10, 40, 3072, 4096);  // longer: nothing left behind
    display.update("x", 4, 4, 4096, 4096);    // shorter, but too soon
    display.finish();
  }
  // Clearing writes as many spaces as the last line had, 24 here. finish draws the last state even
  // when too soon, adding two spaces to cover the 26-character line before it.
  EXPECT_EQ(contents(out),
            "\rx 2/4 files, 2.0/4.0 KiB"
            "\r                        \r"
            "\rx 3/4 files, 3.0/4.0 KiB"
            "\rx 10/40 files, 3.0/4.0 KiB"
            "\rx 4/4 files, 4.0/4.0 KiB  \n");

  // A run over before the delay shows nothing at all.
  out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    karv::progress_display display(out, 1.0, [&now] { return now; });
    display.update("x", 0, 1, 0, 1);
    display.finish();
  }
  EXPECT_EQ(contents(out), "");
}

TEST(KarvProgress, AFilesDisplayCountsEachFileAndMakesWayForMessages) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  {
    karv::console io(out, err);
    {
      // Built to be shown, it draws its first state at once and sets io.live, which complain uses
      // to take the line away first.
      karv::files_progress progress(io, true, "extracting", 3, 30, 0);
      EXPECT_NE(io.live, nullptr);
      progress.next(10);
      io.complain("cannot extract a");  // the line is taken away first
      progress.next(10);
      progress.next(10);
      progress.done();
    }
    // Gone with the display: later messages clear nothing.
    EXPECT_EQ(io.live, nullptr);
  }
  const std::string shown = contents(out);
  // Redraws in between depend on the clock; the first and the last do not.
  EXPECT_EQ(shown.rfind("\rextracting 0/3 files, 0/30 bytes\r", 0), 0u) << shown;
  EXPECT_NE(shown.find("\rextracting 1/3 files, 10/30 bytes"), std::string::npos) << shown;
  const std::string last = "\rextracting 3/3 files, 30/30 bytes\n";
  ASSERT_GE(shown.size(), last.size());
  EXPECT_EQ(shown.substr(shown.size() - last.size()), last) << shown;
  // The complaint gets the karv: prefix and a line of its own on standard error.
  EXPECT_EQ(contents(err), "karv: cannot extract a\n");

  // Where it is not shown (no terminal, or -v), it prints nothing.
  out = std::tmpfile();
  err = std::tmpfile();
  {
    karv::console io(out, err);
    karv::files_progress progress(io, false, "extracting", 1, 1, 0);
    progress.next(1);
    progress.done();
  }
  EXPECT_EQ(contents(out), "");
  // err was never read through contents, which would close it, so it is closed here directly.
  std::fclose(err);
}

}  // namespace
}  // namespace dovavure_test
