/*
 * Parses vbm's command line and runs one command on a library file. RunVbm calls Dispatch, which
 * strips the --sync options, answers help requests and looks the command up in Commands(); each
 * Cmd function checks its arguments, opens the library through OpenForReading or OpenForWriting,
 * does its work and closes it, a changing command ending through CloseAfterChange. A UsageError
 * becomes exit status 2 and any other exception status 1, each told as "vbm: MESSAGE" on stderr.
 * The help texts in kGeneralHelp and CommandHelps() also supply the usage lines quoted in argument
 * errors.
 */
#include "cli/vbm_cli.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "cli/batch_runner.h"
#include "cli/cli_support.h"
#include "cli/signal_cleanup.h"
#include "cli/search_commands.h"
#include "library/display_text.h"
#include "library/empty_file.h"
#include "library/export.h"
#include "library/import.h"
#include "library/integrity_check.h"
#include "library/names.h"
#include "library/salvage.h"
#include "library/shown_name.h"
#include "library/tree_listing.h"
#include "platform/file_stream.h"
#include "platform/text.h"

namespace vbm::cli {

using library::CheckLibrary;
using library::DisplayText;
using library::ExportLibrary;
using library::ImportBaseName;
using library::ImportLibrary;
using library::IsPlainText;
using library::JoinPath;
using library::LibraryCheckReport;
using library::ListTree;
using library::RefuseEmptyFile;
using library::ShownMessage;
using library::ShownName;
using library::TreeRow;
using platform::Exception;
using platform::FileExists;
using platform::FileStream;
using platform::Format;
using platform::IsValidUtf8;
using platform::OpenMode;
using platform::Stream;
using storage::EntryInfo;
using storage::LogStatus;
using storage::Transaction;
using storage::Storage;
using storage::StorageError;
using storage::StorageErrorKind;

namespace {

// Printed for "--help", "-h" or "help" given with nothing after it.
constexpr const char* kGeneralHelp = R"(Usage: vbm [--sync=normal|full] LIBRARY COMMAND [ARG...]
       vbm --help
       vbm help COMMAND

vbm works on a Verbarium snippet library: one file (.vbm or .fs) holding folders
and files of its own. Paths inside the library are absolute: "/" is the root,
"/Folder 1/Snippet 1" a file in a folder, and a folder may be written with or
without a trailing "/". A "\" is read as "/". Names match without regard to
letter case and keep the case they were created with. Quote paths with spaces.

Commands:
  init [--force]            create a new, empty library
  ls [-R] [-l] [PATH]       list a folder: sub-folders (ending in "/"), then files
  tree [PATH]               show the folders and files below PATH, indented
  cat PATH                  write a file's bytes to standard output
  put PATH [FILE]           set a file's content from FILE or standard input
  mkdir PATH                create a folder (and any missing parents)
  rm PATH                   delete a file, or a folder with everything in it
  mv SRC DST                move or rename a file or folder
  attr PATH [NAME [VALUE]]  list, read or set attributes
  grep [-iwEFln] PATTERN [PATH]
                            print the lines of files that match PATTERN
  find [-i] GLOB [PATH]     list files and folders whose names match GLOB
  import OTHER [FOLDER]     copy another library's folders and files into FOLDER
  export DIR                write the folders and files out as a directory tree
  compact                   rewrite the library without its free space
  info                      version, size, blocks, and what compacting would save
  check                     check the library file's integrity
  salvage NEW               copy every folder and file that can be read out of
                            a damaged library into the new library NEW
  log [discard [--force]]   the write-ahead log's state; move a log that does
                            not belong to the library aside
  batch SCRIPT              run a script of operations on the library

ls, tree, cat, attr (listing and reading), grep, find, export, info, check and
salvage only read the library and never change a byte of it. The other commands
open it for reading and writing without sharing: a library open in the Verbarium
window is refused.
Names read from a library are shown with control characters as \xNN.

Every change is one transaction: a crash or a power cut leaves the library as it
was before the command or as it is after it, never damaged (changes go through a
write-ahead log, LIBRARY-log, while the library is open). With --sync=full a
change is on disk when the command returns; the default, --sync=normal, may lose
the most recent changes to a power cut.

A damaged library (one whose structure contradicts itself) is opened read-only:
the commands that read show what can be read and tell what cannot, and every
command that would change it is refused before it starts, changing nothing.
ls -R, tree, export and import go down 512 levels of folders (import makes no
folder deeper than that in LIBRARY); commands given a path reach any depth, and
check tells how deep a library's folders go.

Exit status: 0 success, 1 error (reported as "vbm: MESSAGE" on standard error),
2 usage error; grep and find, as grep does: 0 something matched, 1 nothing did,
2 an error. A command that fails changes nothing; one whose change is saved
exits with 0 even when closing the library afterwards fails (that is reported).
SIGINT and SIGTERM remove the files vbm was making (a compaction's image, a file
export was writing, salvage's new library). Long names in messages are shortened
with an ellipsis. 'vbm help COMMAND' explains one command.
)";

// usage is the one-line synopsis that ExpectArgs quotes when a command gets the wrong number of
// arguments; text follows it in PrintCommandHelp.
struct CommandHelp {
    const char* usage;
    const char* text;
};

// Built once on first use; every command name in Commands() has an entry, so the at() calls made
// for a dispatched command always find one.
const std::map<std::string, CommandHelp>& CommandHelps() {
    static const std::map<std::string, CommandHelp> helps = {
        {"init",
         {"vbm LIBRARY init [--force]",
          "Creates LIBRARY as a new, empty library. An existing file is refused unless\n"
          "--force is given, which replaces it.\n\n"
          "Example: vbm snippets.vbm init\n"}},
        {"ls",
         {"vbm LIBRARY ls [-R] [-l] [PATH]",
          "Lists the folder PATH (default \"/\"): its sub-folders, each ending in \"/\",\n"
          "then its files, both in the order the library stores them. -R lists the whole\n"
          "tree below PATH, each line a path relative to PATH. -l puts each file's size\n"
          "in bytes before its name (\"-\" for folders). PATH naming a file lists that file.\n\n"
          "Example: vbm snippets.vbm ls -R -l \"/Folder 1\"\n"}},
        {"tree",
         {"vbm LIBRARY tree [PATH]",
          "Shows PATH (default \"/\") and every folder and file below it, indented by two\n"
          "spaces per level; folders end in \"/\" and come before files.\n"}},
        {"cat",
         {"vbm LIBRARY cat PATH",
          "Writes the content of the file PATH to standard output, byte for byte.\n\n"
          "Example: vbm snippets.vbm cat /Pascal/hello > hello.pas\n"}},
        {"put",
         {"vbm LIBRARY put PATH [FILE]",
          "Makes FILE's bytes (standard input when FILE is missing or \"-\") the whole new\n"
          "content of the file PATH. Missing folders on the way and the file itself are\n"
          "created.\n\n"
          "Example: vbm snippets.vbm put /Pascal/hello hello.pas\n"}},
        {"mkdir",
         {"vbm LIBRARY mkdir PATH",
          "Creates the folder PATH and any missing folders on the way. An existing folder\n"
          "is an error.\n"}},
        {"rm",
         {"vbm LIBRARY rm PATH",
          "Deletes the file PATH, or the folder PATH with everything in it, together with\n"
          "its attributes. The root itself cannot be deleted, and a path that names\n"
          "nothing is an error.\n"}},
        {"mv",
         {"vbm LIBRARY mv SRC DST",
          "Moves or renames the file or folder SRC to the path DST; its attributes go\n"
          "along. Missing folders on the way to DST are created. DST must not exist, and\n"
          "a folder cannot move into itself. Since names match without regard to letter\n"
          "case, a rename that only changes the case needs two moves.\n"}},
        {"attr",
         {"vbm LIBRARY attr PATH [NAME [VALUE]]",
          "Attributes are named text values of a file, a folder or the root (\"/\").\n"
          "  attr PATH               lists them as NAME=VALUE lines, in stored order\n"
          "  attr PATH NAME          prints the value of NAME (an empty line when absent)\n"
          "  attr PATH NAME VALUE    sets NAME; an empty VALUE (\"\") removes it\n"
          "Attribute names are case-sensitive.\n\n"
          "Example: vbm snippets.vbm attr /Pascal/hello author \"Ada\"\n"}},
        {"grep",
         {"vbm LIBRARY grep [-i] [-w] [-E|-F] [-l] [-n] PATTERN [PATH]",
          "Prints every line of the files below PATH (default \"/\"; a file searches that\n"
          "file) that matches PATTERN, as PATH:TEXT, or PATH:LINE:TEXT with -n. TEXT is\n"
          "the line's bytes as stored. Files come in the order 'ls -R' lists them.\n"
          "  -E   PATTERN is a regular expression (the default), in RE2's syntax (like\n"
          "       grep -E; no back-references; matching takes time linear in the text)\n"
          "  -F   PATTERN is a plain string\n"
          "  -i   ignore letter case\n"
          "  -w   match whole words only (letters, digits, \"_\" and every character\n"
          "       beyond ASCII make words)\n"
          "  -l   print only the path of each file that matches\n"
          "  -n   print each line's number (the first line is 1)\n"
          "Lines end at CR LF, LF, CR or LF CR; a match never spans lines, and \"^\" and\n"
          "\"$\" match at the start and end of each line. A file that is not valid UTF-8\n"
          "is matched as the Windows-1252 text the window shows; a file holding NUL bytes\n"
          "is reported as \"binary file matches\" on standard error. Paths are shown with\n"
          "control characters as \\xNN.\n"
          "Exit status: 0 a line matched, 1 none did, 2 an error.\n\n"
          "Example: vbm snippets.vbm grep -n -i \"procedure \\w+\" /Pascal\n"}},
        {"find",
         {"vbm LIBRARY find [-i] GLOB [PATH]",
          "Lists the files and folders below PATH (default \"/\") whose names match the\n"
          "shell pattern GLOB, one full path a line (folders ending in \"/\"), in the\n"
          "order 'ls -R' lists them. In GLOB, \"*\" matches any run of characters, \"?\"\n"
          "one character, \"[abc]\", \"[a-z]\" and \"[!abc]\" one character of a set; \"\\\"\n"
          "takes the next character as it is. -i ignores letter case. Quote GLOB so that\n"
          "the shell leaves it alone.\n"
          "Exit status: 0 something matched, 1 nothing did, 2 an error.\n\n"
          "Example: vbm snippets.vbm find -i \"*.pas\"\n"}},
        {"import",
         {"vbm LIBRARY import OTHER [FOLDER]",
          "Copies every folder and file (names and content, not attributes) of the\n"
          "library file OTHER into the folder FOLDER of LIBRARY, which must not exist.\n"
          "FOLDER defaults to \"/\" followed by OTHER's file name without its extension.\n"
          "OTHER is only read, never changed; it is refused while a program (such as the\n"
          "window) has it open for writing.\n\n"
          "Example: vbm snippets.vbm import \"Old Lib.fs\"      (makes /Old Lib)\n"}},
        {"export",
         {"vbm LIBRARY export DIR",
          "Writes the library's folders and files as a directory tree under DIR, which\n"
          "is created when missing. Existing files are never overwritten and symbolic\n"
          "links inside DIR are never followed. A name that cannot be a file name (empty,\n"
          "\".\", \"..\", or holding \"/\" or NUL) is reported and skipped; the exit status\n"
          "is then 1. Attributes are not exported.\n"}},
        {"compact",
         {"vbm LIBRARY compact",
          "Rewrites the library without the space deleted files left behind. Folders,\n"
          "files, their order and attributes stay as they were.\n"}},
        {"info",
         {"vbm LIBRARY info",
          "Shows the format version, the file size, the blocks of the file (table blocks,\n"
          "data blocks, used and free ones) and how many bytes compacting would save.\n"}},
        {"check",
         {"vbm LIBRARY check",
          "Reads the whole library file, without the storage engine, and reports every\n"
          "problem it finds, one line each, then a summary line: bad signature or version,\n"
          "missing allocation-table blocks, chains that loop, leave the table or do not fit\n"
          "their size, blocks in two chains or both used and free, lost blocks, a looping\n"
          "free list, unreadable folder records or attribute files, clashing names, and\n"
          "attributes without their file or folder.\n"
          "Exit status: 0 clean, 1 problems found, 2 not readable as a library.\n"}},
        {"salvage",
         {"vbm LIBRARY salvage NEW",
          "Copies every folder and file that can still be read out of the damaged library\n"
          "LIBRARY into NEW, a new library (it must not exist), under their paths and with\n"
          "their attributes. LIBRARY is only read, through its write-ahead log when one\n"
          "belongs to it, and without the storage engine, so that no damage stops it:\n"
          "  - a file whose chain is intact comes back byte for byte;\n"
          "  - a file whose chain breaks, loops or runs into another comes back as far as\n"
          "    it can be read, marked with the attribute Salvaged (\"truncated at 3072 of\n"
          "    5120 bytes: ...\");\n"
          "  - a folder whose records cannot be read past some point keeps the entries\n"
          "    before it;\n"
          "  - chains no folder names any more go to \"/Lost and Found/\", named after\n"
          "    their first block: folder records as \"Folder N\", data as \"File N\";\n"
          "  - a damaged header is worked around: the root folder is found by its records.\n"
          "A library that checks clean comes out exactly as compacting it would make it.\n"
          "The report lists every file (whole, partial, lost or found), the folders that\n"
          "did not come back whole, and what else was damaged.\n"
          "Exit status: 0 everything came back whole, 1 something came back partly, was\n"
          "lost or found, or other damage was reported, 2 nothing could be salvaged\n"
          "(nothing readable, or NEW exists).\n\n"
          "Example: vbm snippets.vbm salvage \"snippets (salvaged).vbm\"\n"}},
        {"log",
         {"vbm LIBRARY log [discard [--force]]",
          "While a library is open, its changes go to a write-ahead log beside it\n"
          "(LIBRARY-log); closing copies them into the library and removes the log. A log\n"
          "left by a crash is copied in by the next open.\n"
          "  log                      shows the log's state\n"
          "  log discard              moves a log that does not belong to the library (it\n"
          "                           was replaced or changed by another program) aside, to\n"
          "                           LIBRARY-log.discarded; it is never deleted\n"
          "  log discard --force      moves it aside even when it belongs to the library:\n"
          "                           the changes it holds are then not in the library\n"}},
        {"batch",
         {"vbm LIBRARY batch SCRIPT",
          "Runs the lines of SCRIPT, in order, on one open library; LIBRARY is created\n"
          "when it does not exist. Fields are separated by one TAB; empty lines and lines\n"
          "beginning with \"#\" are skipped. Local files are read relative to the current\n"
          "directory.\n"
          "  mkdir P                  create folder P\n"
          "  put P F                  make local file F the content of P\n"
          "  append P F               append local file F to P (created when missing)\n"
          "  truncate P N             set the size of the existing file P to N bytes\n"
          "  rm P                     delete P (a P that names nothing is no error)\n"
          "  mv S D                   move S to D\n"
          "  setattr P NAME VALUE     set an attribute (an empty VALUE removes it)\n"
          "  compact                  compact the library\n"
          "  reopen                   close the library and open it again\n"
          "A failing line prints error<TAB>LINE<TAB>MESSAGE on standard output and the\n"
          "run goes on. Exit status: 0 no line failed, 1 a line failed, 2 the script\n"
          "could not be read, or the library could not be opened or is damaged (then no\n"
          "line runs).\n"}},
    };
    return helps;
}

void PrintCommandHelp(const std::string& command, FILE* out) {
    // at() throws std::out_of_range for a name not in the map; Dispatch checks contains first when
    // the name comes from "help COMMAND".
    const CommandHelp& help = CommandHelps().at(command);
    std::fprintf(out, "Usage: %s\n\n%s", help.usage, help.text);
}

using Args = std::vector<std::string>;

void ExpectArgs(const std::string& command, const Args& args, size_t least, size_t most) {
    // Both bounds are inclusive: ExpectArgs("put", args, 1, 2) accepts one or two arguments.
    if (args.size() < least || args.size() > most)
        throw UsageError(
            Format("wrong number of arguments for %s; usage: %s", command, CommandHelps().at(command).usage));
}

// Splits options ("-R", "-Rl", "--force"; "--" ends them) from the other arguments. allowed lists
// the options between spaces, e.g. " -R -l ".
Args TakeOptions(const std::string& command, const Args& args, const std::string& allowed,
                 std::set<std::string>& given) {
    Args rest;
    bool options = true;
    // The option is searched with a space on each side, so "-R" in " -R -l " matches only as a
    // whole word and never as part of a longer option.
    const auto take = [&](const std::string& option) {
        if (allowed.find(" " + option + " ") == std::string::npos)
            throw UsageError(Format("unknown option %s for %s", ShownName(option), command));
        given.insert(option);
    };
    for (const std::string& a : args) {
        if (options && a == "--") {
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            // A "--" option such as "--force" is taken whole; a single-dash cluster such as "-Rl"
            // is split into "-R" and "-l", each checked on its own.
            if (a[1] == '-') {
                take(a);
            } else {
                for (size_t i = 1; i < a.size(); ++i) take(std::string("-") + a[i]);
            }
        } else {
            // After "--" everything is an argument, and a lone "-" (size 1) is always one, which
            // is how put reads "-" as standard input.
            rest.push_back(a);
        }
    }
    return rest;
}

bool IsRoot(const std::string& path) {
    // "/", "//" and "\" all count as the root; the empty path does not.
    return !path.empty() && path.find_first_not_of("/\\") == std::string::npos;
}

// Read-only commands: OpenMode::Read. An empty file would be laid out as a new library, which is a write,
// so it is refused here instead.
std::unique_ptr<OpenedLibrary> OpenForReading(const std::string& library, const CliStreams& io) {
    RefuseEmptyFile(library);
    return std::make_unique<OpenedLibrary>(library, OpenMode::Read, io.storage);
}

// A damaged library opens read-only; a command that is to change it says so before it starts.
std::unique_ptr<OpenedLibrary> OpenForWriting(const std::string& library, const CliStreams& io) {
    // A missing file gets a hint to run init instead of being handed to the storage engine.
    if (!FileExists(library))
        throw Exception(
            Format("%s does not exist (create it with: vbm %s init)", ShownName(library), ShownName(library)));
    RefuseEmptyFile(library);
    // Builds the error without throwing it, so the two places a damaged library is found give the
    // same message pointing to salvage.
    const auto refuse = [&](const std::string& damage) {
        return StorageError(StorageErrorKind::Damaged,
                            Format("%s. Nothing was changed; \"vbm %s salvage NEW\" copies what can be read into a "
                                   "new library.",
                                   ShownMessage(damage), ShownName(library)));
    };
    std::unique_ptr<OpenedLibrary> lib;
    try {
        // ReadWriteExclusive refuses a library another program, such as the window, has open.
        lib = std::make_unique<OpenedLibrary>(library, OpenMode::ReadWriteExclusive, io.storage);
    } catch (const StorageError& e) {
        // Damage the open could not get past (a root folder it cannot read) is told the same way.
        if (e.Kind() != StorageErrorKind::Damaged) throw;
        throw refuse(e.what());
    }
    // A library that opened but reports damage is refused here; lib is destroyed as the exception
    // unwinds, so no command starts on it.
    if (const std::string damage = (*lib)->Damage(); !damage.empty()) throw refuse(damage);
    return lib;
}

// Closes a library whose change has been committed. The change stays whatever the close does (its
// tidying, the last checkpoint): a failing close is told, and the command has still done its work.
int CloseAfterChange(OpenedLibrary& lib, const CliStreams& io) {
    // Always returns kExitOk: the change was committed before this is called, so a failing close
    // is reported on stderr without changing the status.
    try {
        lib.Close();
    } catch (const std::exception& e) {
        std::fprintf(io.err, "vbm: the change is saved, but closing the library failed: %s\n",
                     ShownMessage(e.what()).c_str());
    }
    return kExitOk;
}

// Damage a listing met instead of entries: told after the rows, at most this many lines.
constexpr size_t kMaxDamageLines = 20;

int ReportListingDamage(const std::vector<std::string>& damage, size_t total, const CliStreams& io) {
    // No damage at all keeps status 0; any damage makes it 1 even though every listable row was
    // printed.
    if (total == 0) return kExitOk;
    for (const std::string& line : damage) std::fprintf(io.err, "vbm: %s\n", line.c_str());
    // total counts every message, damage holds at most kMaxDamageLines: 25 messages print 20 lines
    // and then "... and 5 more entries could not be listed".
    if (total > damage.size())
        std::fprintf(io.err, "vbm: ... and %zu more entries could not be listed\n", total - damage.size());
    return kExitError;
}

int64_t FileSize(Storage& storage, const std::string& path) {
    // Opens the file only to read its size; ls uses it for a path that names a single file under
    // -l.
    return storage.OpenFile(path, OpenMode::Read)->Size();
}

// ---- commands -----------------------------------------------------------------------------------

int CmdInit(const std::string& library, const Args& args, const CliStreams& io) {
    std::set<std::string> options;
    // --force is the only option, and no other argument is accepted.
    const Args rest = TakeOptions("init", args, " --force ", options);
    ExpectArgs("init", rest, 0, 0);
    // Without --force an existing file is refused before anything is opened or written.
    if (FileExists(library) && !options.contains("--force"))
        throw Exception(Format("%s already exists; use --force to replace it", ShownName(library)));
    // Once the new library's layout is committed it stands (the next open copies it in from the log
    // if the close cannot): init has done its work, and a failing close is told as for any change.
    OpenedLibrary lib(library, OpenMode::Create, io.storage);
    return CloseAfterChange(lib, io);
}

// One row of ls output, gathered before printing so the size column's width is known.
struct ListRow {
    std::string name;  // the last part of the shown path ("f", a folder "Inner/")
    int depth;         // 1 for the listed folder's own entries
    int64_t size;      // -1 for a folder
};

int CmdLs(const std::string& library, const Args& args, const CliStreams& io) {
    std::set<std::string> options;
    const Args rest = TakeOptions("ls", args, " -R -l ", options);
    ExpectArgs("ls", rest, 0, 1);
    const std::string path = rest.empty() ? "/" : rest[0];
    CheckLibraryPath(path);
    const bool sizes = options.contains("-l");
    auto lib = OpenForReading(library, io);
    std::vector<ListRow> rows;
    std::vector<std::string> damage;
    size_t damaged = 0;
    // A folder is listed by its contents; a path naming a file lists that one file, shown by its
    // whole path.
    if ((*lib)->FolderExists(path)) {
        ListTree(
            **lib, path, options.contains("-R"),
            [&](const TreeRow& row) { rows.push_back({row.name, row.depth, row.folder ? -1 : int64_t(row.size)}); },
            [&](const std::string& message) {
                // Only the first kMaxDamageLines messages are kept, but damaged counts all of
                // them.
                if (damage.size() < kMaxDamageLines) damage.push_back(message);
                ++damaged;
            });
    } else if ((*lib)->FileExists(path)) {
        // The size is looked up only with -l; without it the 0 is never printed.
        rows.push_back({DisplayText(path), 1, sizes ? FileSize(**lib, path) : 0});
    } else {
        throw Exception(Format("%s: no such file or folder", ShownName(path)));
    }
    // Every row is in memory by now, so the library is closed before any output is written.
    lib->Close();
    // The widest file size sets the column, at least 1 so a folder's "-" lines up: sizes 7 and
    // 1234 give width 4, printed as "   7  name" and "1234  name".
    size_t width = 1;
    for (const ListRow& r : rows)
        if (r.size >= 0) width = std::max(width, std::to_string(r.size).size());
    // A row's path is the names of the folders above it and its own, put together as the rows are
    // printed: one path is held, not one per row, which in a deep library of long names would come
    // to depth squared times the name length.
    std::string shown;
    std::vector<size_t> above{0};  // above[d - 1]: the length of the path a row at depth d is in
    for (const ListRow& r : rows) {
        // Rows come depth first, each right after its folder's subtree begins. Example: "A/"
        // (depth 1) makes above {0, 2} and shown "A/"; "x" (depth 2) keeps {0, 2} and gives "A/x";
        // "B/" (depth 1) cuts above to {0} and gives "B/".
        above.resize(static_cast<size_t>(r.depth));
        shown.resize(above.back());
        shown += r.name;
        // Only a folder opens a new level, recording the length of its path for the rows inside
        // it.
        if (r.size < 0) above.push_back(shown.size());
        if (!sizes) {
            WriteLine(io.out, shown);
            continue;
        }
        // Folders show "-" in the size column, right-aligned like the numbers.
        std::string size = r.size < 0 ? "-" : std::to_string(r.size);
        WriteLine(io.out, std::string(width - size.size(), ' ') + size + "  " + shown);
    }
    // Flushed so the listing is written before any damage goes to stderr.
    std::fflush(io.out);
    return ReportListingDamage(damage, damaged, io);
}

int CmdTree(const std::string& library, const Args& args, const CliStreams& io) {
    // tree takes no options; PATH is its only argument.
    ExpectArgs("tree", args, 0, 1);
    const std::string path = args.empty() ? "/" : args[0];
    CheckLibraryPath(path);
    auto lib = OpenForReading(library, io);
    // Unlike ls, a path naming a file is refused.
    if (!(*lib)->FolderExists(path)) throw Exception(Format("%s: no such folder", ShownName(path)));
    std::string folder = path;
    // A trailing separator is added so the header line shows the folder form and ListTree is given
    // a folder path; "\" already counts as one.
    if (folder.back() != '/' && folder.back() != '\\') folder += "/";
    WriteLine(io.out, DisplayText(folder));
    std::vector<std::string> damage;
    size_t damaged = 0;
    ListTree(
        **lib, folder, true,
        [&](const TreeRow& row) { WriteLine(io.out, std::string(2 * static_cast<size_t>(row.depth), ' ') + row.name); },
        [&](const std::string& message) {
            if (damage.size() < kMaxDamageLines) damage.push_back(message);
            ++damaged;
        });
    lib->Close();
    std::fflush(io.out);
    return ReportListingDamage(damage, damaged, io);
}

int CmdCat(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("cat", args, 1, 1);
    const std::string& path = args[0];
    CheckLibraryPath(path);
    auto lib = OpenForReading(library, io);
    if (!(*lib)->FileExists(path)) {
        // A folder gets its own message rather than "doesn't exist".
        if ((*lib)->FolderExists(path)) throw Exception(Format("%s is a folder", ShownName(path)));
        throw StorageError(StorageErrorKind::NotFound, Format("File %s doesn't exist.", path));
    }
    {
        // The stream lives in its own scope so it is gone before the library is closed.
        std::unique_ptr<Stream> s = (*lib)->OpenFile(path, OpenMode::Read);
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            const int64_t n = s->Read(buffer.data(), static_cast<int64_t>(buffer.size()));
            // The loop ends when Read returns 0 or less; each chunk is at most 65536 bytes.
            if (n <= 0) break;
            WriteAll(io.out, buffer.data(), static_cast<size_t>(n));
        }
    }
    lib->Close();
    return kExitOk;
}

int CmdPut(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("put", args, 1, 2);
    const std::string& path = args[0];
    CheckLibraryPath(path);
    // A trailing separator is refused before any input is read or the library is opened.
    if (path.back() == '/' || path.back() == '\\')
        throw UsageError(Format("%s names a folder, not a file", ShownName(path)));
    // The new content is read whole before the library is touched.
    LocalContent content;
    // No FILE, or "-", reads standard input.
    if (args.size() < 2 || args[1] == "-") {
        content = ReadAll(io.in);
    } else if (struct stat st{}; ::stat(args[1].c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        // A pipe or terminal named as FILE, such as a shell's process substitution.
        std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(args[1].c_str(), "rb"), std::fclose);
        // Reported with the system's reason for the failed open.
        if (!in) throw Exception(Format("Cannot open file \"%s\". %s", args[1], std::strerror(errno)));
        content = ReadAll(in.get());
    } else {
        // Every other FILE, including one stat could not find, goes to ReadLocalFile.
        content = ReadLocalFile(args[1]);
    }
    // Opened only after the content has been read, so a bad FILE never opens the library for
    // writing.
    auto lib = OpenForWriting(library, io);
    {
        // Opening, writing and setting the size are one transaction: a crash leaves the old
        // content or the new, never part of it.
        Transaction t(**lib);
        FillFile(**lib, path, [&](Stream& s) {
            content.WriteTo(s);
            // Setting the size after writing cuts off whatever lay past the new content, so a
            // shorter new content leaves none of the old bytes behind.
            s.SetSize(content.Size());
        });
        // The library is closed only after the transaction has been committed and the Transaction
        // object has gone out of scope.
        t.Commit();
    }
    return CloseAfterChange(*lib, io);
}

int CmdMkdir(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("mkdir", args, 1, 1);
    CheckLibraryPath(args[0]);
    auto lib = OpenForWriting(library, io);
    (*lib)->CreateFolder(args[0]);
    return CloseAfterChange(*lib, io);
}

int CmdRm(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("rm", args, 1, 1);
    const std::string& path = args[0];
    CheckLibraryPath(path);
    // Refused as a usage error before the library is opened.
    if (IsRoot(path)) throw UsageError("the root folder cannot be deleted; delete its entries one by one");
    auto lib = OpenForWriting(library, io);
    // Checked first so a path naming nothing gets a plain "no such file or folder" message.
    if (!(*lib)->FileExists(path) && !(*lib)->FolderExists(path))
        throw Exception(Format("%s: no such file or folder", ShownName(path)));
    (*lib)->Delete(path);
    return CloseAfterChange(*lib, io);
}

int CmdMv(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("mv", args, 2, 2);
    CheckLibraryPath(args[0], "source");
    CheckLibraryPath(args[1], "destination");
    // The root can be neither the source nor the destination.
    if (IsRoot(args[0]) || IsRoot(args[1])) throw UsageError("the root folder cannot be moved or replaced");
    auto lib = OpenForWriting(library, io);
    (*lib)->Move(args[0], args[1]);
    return CloseAfterChange(*lib, io);
}

int CmdAttr(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("attr", args, 1, 3);
    const std::string& path = args[0];
    CheckLibraryPath(path);
    // The name is checked only when given, and before the library is opened.
    if (args.size() > 1 && (args[1].empty() || !IsPlainText(args[1])))
        throw UsageError("an attribute name must be non-empty valid UTF-8 without control characters");
    if (args.size() > 2 && !IsValidUtf8(args[2])) throw UsageError("an attribute value must be valid UTF-8");
    // Only setting a value opens for writing; listing and reading use a read-only open.
    std::unique_ptr<OpenedLibrary> lib = args.size() == 3 ? OpenForWriting(library, io) : OpenForReading(library, io);
    // Looking up a path in a missing folder would create that folder: test first.
    std::shared_ptr<EntryInfo> info;
    // The root is looked up without an existence test.
    if (IsRoot(path) || (*lib)->FileExists(path) || (*lib)->FolderExists(path)) info = (*lib)->GetFileInfo(path);
    // info stays null when the path names nothing.
    if (!info) throw StorageError(StorageErrorKind::NotFound, Format("Object %s does not exist", path));
    if (args.size() == 3) {
        info->SetAttribute(args[1], args[2]);
    } else if (args.size() == 2) {
        // An absent attribute prints an empty line, as the help says.
        WriteLine(io.out, DisplayText(info->GetAttribute(args[1])));
    } else {
        // One read of the attribute file for all of them; the first pair of a name counts.
        std::set<std::string> seen;
        for (const auto& [name, value] : info->Attributes())
            if (seen.insert(name).second) WriteLine(io.out, DisplayText(name) + "=" + DisplayText(value));
    }
    // The entry is released before the library is closed.
    info.reset();
    // Only a set goes through CloseAfterChange; a read closes plainly, so a failing close is an
    // error there.
    if (args.size() == 3) return CloseAfterChange(*lib, io);
    lib->Close();
    return kExitOk;
}

int CmdImport(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("import", args, 1, 2);
    const std::string& other = args[0];
    // With no FOLDER the name comes from OTHER's file name: "Old Lib.fs" gives "/Old Lib".
    const std::string target = args.size() > 1 ? args[1] : JoinPath("/", ImportBaseName(other));
    // Only a derived name is tested here: one that is just "/", is not plain text or holds a "\"
    // (which would be read as "/") needs an explicit FOLDER.
    if (args.size() < 2 && (target == "/" || !IsPlainText(target) || target.find('\\') != std::string::npos))
        throw UsageError(Format("cannot name a folder after \"%s\"; give FOLDER", ShownName(other)));
    CheckLibraryPath(target, "folder");
    // An explicit FOLDER of only separators is refused too.
    if (IsRoot(target)) throw UsageError("FOLDER must not be the root");
    auto lib = OpenForWriting(library, io);
    // The other library is opened the way this one is (the same file system).
    library::ImportOptions options;
    // Each storage the import makes is created with this command's storage options, durability
    // included.
    options.newStorage = [&io] { return storage::CreateStorage(io.storage); };
    ImportLibrary(**lib, other, target, options);
    return CloseAfterChange(*lib, io);
}

int CmdExport(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("export", args, 1, 1);
    // An empty DIR is refused before the library is opened.
    if (args[0].empty()) throw UsageError("DIR must not be empty");
    auto lib = OpenForReading(library, io);
    // A file cut short by SIGINT or SIGTERM is removed rather than left looking whole.
    std::optional<RemovedOnSignal> writing;
    const int failures = ExportLibrary(
        **lib, args[0], [&](const std::string& message) { std::fprintf(io.err, "vbm: %s\n", message.c_str()); },
        [&](int directoryFd, const std::string& name, bool started) {
            // Each call drops the previous file's registration, since that file is finished;
            // started then registers the new file in its directory for removal on a signal.
            writing.reset();
            if (started) writing.emplace(directoryFd, name);
        });
    lib->Close();
    // failures counts the items that could not be exported; any at all gives status 1.
    return failures == 0 ? kExitOk : kExitError;
}

int CmdCompact(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("compact", args, 0, 0);
    // The image's registration lives in the block below until Compact returns or throws, and is
    // dropped before the library is closed.
    auto lib = OpenForWriting(library, io);
    {
        // Named before the compaction starts: a signal meanwhile removes the image it builds.
        const RemovedOnSignal image = RemovedOnSignal::CompactionImage(storage::CompactionImagePath(library, io.storage),
                                                                       (*lib)->LogState().logPath);
        (*lib)->Compact();
    }
    // A failed compaction leaves the library as it found it: the destructor closes without tidying.
    return CloseAfterChange(*lib, io);
}

// The library as recovered through its write-ahead log (what the next open would see), checked;
// nothing is written. The log's state goes into log.
LibraryCheckReport CheckFile(const std::string& library, const CliStreams& io, LogStatus& log) {
    // Reads the library as recovered through its log without opening it through the engine, and
    // records the log's state for the caller.
    auto view = storage::OpenLibraryView(library, io.storage);
    log = view->Log();
    return CheckLibrary(view->Bytes());
}

std::string DescribeLog(const LogStatus& log) {
    switch (log.state) {
        case LogStatus::State::None: return "none";
        case LogStatus::State::Empty: return "empty";
        case LogStatus::State::Pending:
            // For example 2 pending transactions in a 4096-byte log read "2 committed transactions
            // not yet in the file (a log of 4096 bytes; ...)".
            return Format(
                "%d committed transaction%s not yet in the file (a log of %d bytes; the next open copies them in)",
                static_cast<int64_t>(log.transactions), log.transactions == 1 ? "" : "s", log.bytes);
        case LogStatus::State::Refused: return "refused: " + log.reason;
    }
    // Reached only for a state value outside the listed ones.
    return "";
}

int CmdInfo(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("info", args, 0, 0);
    {
        // Opening through the engine first gives its own message for a file it cannot open.
        auto lib = OpenForReading(library, io);
        // The engine's open is only a test and is closed before the check reads the file's bytes.
        lib->Close();
    }
    LogStatus log;
    const LibraryCheckReport report = CheckFile(library, io, log);
    // A file the check cannot read as a library ends info with an error, using the first problem
    // when there is one.
    if (report.verdict == LibraryCheckReport::Verdict::NotALibrary)
        throw Exception(
            Format("%s: %s", ShownName(library), report.problems.empty() ? "not a library" : report.problems[0]));
    // What compacting would save, from the check's reading of the tree and compaction's layout: exact
    // for a clean library, an estimate for a damaged one.
    const bool estimated = !report.compactedSizeExact;
    // Clamped at 0 for an estimate that comes out larger than the file.
    const int64_t saving = std::max<int64_t>(0, static_cast<int64_t>(report.fileSize) - report.compactedSize);
    FILE* out = io.out;
    // The version is printed as eight hex digits.
    WriteLine(out, Format("version:      %.8x", static_cast<int64_t>(report.version)));
    WriteLine(out, Format("file size:    %d bytes", static_cast<int64_t>(report.fileSize)));
    WriteLine(out,
              Format("blocks:       %d whole blocks in the file; %d table block%s for %d data blocks",
                     report.wholeBlocks, report.tableBlocks, report.tableBlocks == 1 ? "" : "s", report.dataBlocks));
    WriteLine(out, Format("used blocks:  %d", report.usedBlocks));
    WriteLine(out, Format("free blocks:  %d", report.freeBlocks));
    WriteLine(out, Format("compacting:   would save %s%d bytes", estimated ? "about " : "", saving));
    WriteLine(out, "log:          " + DescribeLog(log));
    WriteLine(out, Format("nesting:      %d level%s of folders", static_cast<int64_t>(report.deepestFolder),
                          report.deepestFolder == 1 ? "" : "s"));
    for (const std::string& note : report.notes) WriteLine(out, "note:         " + note);
    if (report.verdict == LibraryCheckReport::Verdict::Damaged)
        WriteLine(out, Format("problems:     %d (see: vbm %s check)", static_cast<int64_t>(report.problemCount),
                              ShownName(library)));
    return kExitOk;
}

int CmdCheck(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("check", args, 0, 0);
    LibraryCheckReport report;
    LogStatus log;
    try {
        // Any failure to read the file at all gives status 2, like a file that is not a library.
        report = CheckFile(library, io, log);
    } catch (const std::exception& e) {
        std::fprintf(io.err, "vbm: %s\n", ShownMessage(e.what()).c_str());
        return kExitUsage;
    }
    if (report.verdict == LibraryCheckReport::Verdict::NotALibrary) {
        std::fprintf(io.err, "vbm: %s: %s\n", ShownName(library).c_str(),
                     report.problems.empty() ? "not a library" : report.problems[0].c_str());
        return kExitUsage;
    }
    // A pending log is mentioned so the reader knows the report describes the library as
    // recovered, not the bytes on disk.
    if (log.state == LogStatus::State::Pending)
        WriteLine(io.out, "write-ahead log: " + DescribeLog(log) + "; checked as recovered");
    for (const std::string& line : report.problems) WriteLine(io.out, line);
    // report.problems may hold fewer lines than problemCount; the rest are counted, not listed.
    if (report.problemCount > report.problems.size())
        WriteLine(io.out, Format("... and %d more problems",
                                 static_cast<int64_t>(report.problemCount - report.problems.size())));
    for (const std::string& note : report.notes) WriteLine(io.out, "note: " + note);
    WriteLine(io.out, report.summary);
    // Status 0 only for a clean verdict; a damaged library gives 1.
    return report.verdict == LibraryCheckReport::Verdict::Clean ? kExitOk : kExitError;
}

const char* OutcomeWord(library::SalvageOutcome outcome) {
    switch (outcome) {
        // Each word is padded to seven characters so the paths in the report line up.
        case library::SalvageOutcome::Whole: return "whole  ";
        case library::SalvageOutcome::Partial: return "partial";
        case library::SalvageOutcome::Lost: return "lost   ";
        case library::SalvageOutcome::Found: return "found  ";
    }
    return "";
}

int CmdSalvage(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("salvage", args, 1, 1);
    const std::string& target = args[0];
    if (target.empty()) throw UsageError("NEW must not be empty");
    library::SalvageOptions options;
    options.storage = io.storage;
    // A new library cut short by SIGINT or SIGTERM is removed rather than left under its working name.
    std::optional<RemovedOnSignal> working, workingLog;
    // Called when the new library's working file is made: it and its "-log" file, relative to the
    // current directory, are registered for removal until this function returns.
    options.started = [&](const std::string& file) {
        working.emplace(AT_FDCWD, file);
        workingLog.emplace(AT_FDCWD, file + "-log");
    };
    library::SalvageReport report;
    try {
        report = library::SalvageLibrary(library, target, options);
    } catch (const std::exception& e) {
        std::fprintf(io.err, "vbm: %s\n", e.what());
        // Failures here, including NEW already existing, give status 2.
        return kExitUsage;
    }
    WriteLine(io.out, Format("salvaged %s into %s", DisplayText(library), DisplayText(target)));
    if (!report.source.empty()) WriteLine(io.out, report.source);
    for (const std::string& note : report.notes) WriteLine(io.out, "damaged  " + note);
    for (const library::SalvageItem& item : report.items)
        WriteLine(io.out, std::string(OutcomeWord(item.outcome)) + "  " + item.path +
                              (item.reason.empty() ? "" : ": " + item.reason));
    WriteLine(io.out, report.Summary());
    // Status 1 whenever anything came back partial, lost or found.
    return report.AllWhole() ? kExitOk : kExitError;
}

int CmdLog(const std::string& library, const Args& args, const CliStreams& io) {
    std::set<std::string> options;
    const Args rest = TakeOptions("log", args, " --force ", options);
    ExpectArgs("log", rest, 0, 1);
    if (rest.empty()) {
        // --force is accepted by TakeOptions for the whole command but only means something with
        // discard.
        if (options.contains("--force")) throw UsageError("--force goes with discard");
        LogStatus log;
        try {
            log = storage::OpenLibraryView(library, io.storage)->Log();
        } catch (const StorageError& e) {
            // A log that does not belong to the library is told on stdout with status 1; any other
            // error propagates.
            if (e.Kind() != StorageErrorKind::LogMismatch) throw;
            WriteLine(io.out, ShownMessage(e.what()));
            return kExitError;
        }
        WriteLine(io.out, "log: " + DescribeLog(log));
        return kExitOk;
    }
    if (rest[0] != "discard") throw UsageError(Format("unknown log command %s", ShownName(rest[0])));
    // --force also moves a log that belongs to the library; the returned path says where it went.
    const std::string target = storage::DiscardWriteAheadLog(library, options.contains("--force"), io.storage);
    WriteLine(io.out, "moved the write-ahead log to " + DisplayText(target));
    return kExitOk;
}

int CmdBatch(const std::string& library, const Args& args, const CliStreams& io) {
    ExpectArgs("batch", args, 1, 1);
    // RunBatch's status is the command's status.
    return RunBatch(library, args[0], io);
}

using Command = std::function<int(const std::string&, const Args&, const CliStreams&)>;

// grep and find parse their own options and have their own exit statuses.
const std::map<std::string, Command>& Commands() {
    static const std::map<std::string, Command> commands = {
        {"init", CmdInit},     {"ls", CmdLs},           {"tree", CmdTree}, {"cat", CmdCat},     {"put", CmdPut},
        {"mkdir", CmdMkdir},   {"rm", CmdRm},           {"mv", CmdMv},     {"attr", CmdAttr},   {"import", CmdImport},
        {"export", CmdExport}, {"compact", CmdCompact}, {"info", CmdInfo}, {"check", CmdCheck}, {"salvage", CmdSalvage}, {"log", CmdLog}, {"batch", CmdBatch},
        {"grep", RunGrep},     {"find", RunFind},
    };
    return commands;
}

// args and io are taken by value: leading options are erased from args, and --sync changes only
// this run's copy of the storage options.
int Dispatch(Args args, CliStreams io) {
    // Options for every command come before LIBRARY.
    while (!args.empty() && args[0].rfind("--sync=", 0) == 0) {
        // 7 is the length of "--sync="; several of them may be given, and the last one wins.
        const std::string level = args[0].substr(7);
        if (level == "normal") io.storage.durability = storage::Durability::Normal;
        else if (level == "full") io.storage.durability = storage::Durability::Full;
        else throw UsageError(Format("unknown durability %s (normal or full)", ShownName(level)));
        args.erase(args.begin());
    }
    if (args.empty()) throw UsageError("missing LIBRARY and COMMAND");
    // Help is asked for in place of LIBRARY, so a library file named "help" cannot be used this
    // way.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        if (args.size() == 1) {
            std::fputs(kGeneralHelp, io.out);
            return kExitOk;
        }
        if (args.size() == 2 && CommandHelps().contains(args[1])) {
            PrintCommandHelp(args[1], io.out);
            return kExitOk;
        }
        // "help" with one unknown name is told as an unknown command; any other count as a usage
        // error.
        if (args.size() == 2) throw UsageError(Format("unknown command %s", ShownName(args[1])));
        throw UsageError("usage: vbm help COMMAND");
    }
    if (args.size() < 2) throw UsageError("missing COMMAND after LIBRARY");
    const std::string& library = args[0];
    const std::string& command = args[1];
    if (library.empty()) throw UsageError("LIBRARY must not be empty");
    const auto it = Commands().find(command);
    // The command is looked up before its arguments are looked at, so an unknown command is
    // reported first.
    if (it == Commands().end()) throw UsageError(Format("unknown command %s", ShownName(command)));
    const Args rest(args.begin() + 2, args.end());
    // Only a lone "--help" or "-h" after the command shows its help; with other arguments it goes
    // to the command.
    if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h")) {
        PrintCommandHelp(command, io.out);
        return kExitOk;
    }
    return it->second(library, rest, io);
}

}  // namespace

int RunVbm(const std::vector<std::string>& args, const CliStreams& io) {
    int status;
    try {
        status = Dispatch(args, io);
    } catch (const UsageError& e) {
        std::fprintf(io.err, "vbm: %s\nTry 'vbm --help' for more information.\n", ShownMessage(e.what()).c_str());
        status = kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(io.err, "vbm: %s\n", ShownMessage(e.what()).c_str());
        status = kExitError;
    }
    // A command may have flushed already (ls and tree do, before telling damage): a write that
    // failed then is still marked on the stream.
    if ((std::fflush(io.out) != 0 || std::ferror(io.out)) && status == kExitOk) {
        std::fprintf(io.err, "vbm: cannot write the output\n");
        status = kExitError;
    }
    return status;
}

}  // namespace vbm::cli
