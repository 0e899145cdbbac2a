/*
 * The grep and find commands: each splits its single-letter options, checks its pattern and path,
 * opens the library read-only and streams matches into an Output buffer. grep hands a SearchQuery
 * and SearchScope to SearchLibrary with a GrepPrinter listener; find walks the tree with a local
 * WalkVisitor and tests each name against a NamePattern. Both buffer matches and flush that buffer
 * before anything is written to stderr, so standard output and errors come out in order. The exit
 * status is 2 when any problem was reported, else 0 or 1 by whether anything matched.
 */
#include "cli/search_commands.h"

#include <set>

#include "cli/cli_support.h"
#include "library/display_text.h"
#include "library/empty_file.h"
#include "library/name_pattern.h"
#include "library/search.h"
#include "library/walk.h"
#include "platform/text.h"

namespace vbm::cli {

using library::DisplayText;
using platform::Format;
using platform::OpenMode;

namespace {

// grep's exit statuses; kTrouble wins over a match, so a search that matched but also reported
// damage ends with 2.
constexpr int kMatched = 0;
constexpr int kNoMatch = 1;
constexpr int kTrouble = 2;

// Options ("-i", "-in"; "--" ends them) apart from the other arguments; allowed lists the option
// letters.
std::vector<std::string> SplitOptions(const char* command, const std::vector<std::string>& args,
                                      const std::string& allowed, std::set<char>& given) {
    std::vector<std::string> rest;
    bool options = true;
    for (const std::string& a : args) {
        if (options && a == "--") {
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            for (size_t i = 1; i < a.size(); ++i) {
                // A second '-' is never an allowed letter: "--x" is refused whole (i == 1 shows
                // all of a), while for "-iq" only "-q" is named.
                if (a[i] == '-' || allowed.find(a[i]) == std::string::npos)
                    throw UsageError(Format("unknown option %s for %s", DisplayText(i == 1 ? a : "-" + a.substr(i, 1)),
                                            command));
                given.insert(a[i]);
            }
        } else {
            rest.push_back(a);
        }
    }
    return rest;
}

// Output gathered in large pieces: grep's output can be most of the library.
class Output {
public:
    explicit Output(FILE* out) : out_(out) {}
    // The destructor swallows a failed write; the normal path calls Flush itself, where the
    // failure propagates to Fail or leaves the stream's error flag for Finished.
    ~Output() {
        try {
            Flush();
        } catch (...) {  // reported by the explicit Flush on the normal path
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    std::string& Buffer() { return buffer_; }
    void MaybeFlush() {
        // Flushes once 65536 bytes (1 << 16) have gathered, so memory stays bounded however much a
        // search matches.
        if (buffer_.size() >= (1 << 16)) Flush();
    }
    void Flush() {
        if (buffer_.empty()) return;
        std::string pending;
        // The buffer is swapped out before writing, so a write that throws still leaves the buffer
        // empty and the destructor writes nothing twice.
        pending.swap(buffer_);
        WriteAll(out_, pending.data(), pending.size());
    }

private:
    FILE* out_;
    std::string buffer_;
};

// What a search command does when it cannot go on: what was found so far is written, then the
// error; exit status 2.
int Fail(Output& out, FILE* err, const std::exception& e) {
    // Partial results are written before the message, in the same order a successful run would
    // have them.
    try {
        out.Flush();
    } catch (...) {  // the error below is the one to tell
    }
    std::fprintf(err, "vbm: %s\n", e.what());
    return kTrouble;
}

// The status of a search whose output went to out, or 2 (told) when it could not all be written.
int Finished(const CliStreams& io, int status) {
    // Catches write failures anywhere in the run, including ones from earlier flushes that are
    // still marked on the stream.
    if (std::fflush(io.out) == 0 && !std::ferror(io.out)) return status;
    std::fprintf(io.err, "vbm: cannot write the output\n");
    return kTrouble;
}

// An empty file is refused because opening it would lay it out as a new library, a write.
std::unique_ptr<OpenedLibrary> OpenReadOnly(const std::string& library, const CliStreams& io) {
    library::RefuseEmptyFile(library);
    return std::make_unique<OpenedLibrary>(library, OpenMode::Read, io.storage);
}

class GrepPrinter : public library::SearchListener {
public:
    GrepPrinter(Output& out, FILE* err, bool namesOnly, bool lineNumbers)
        : out_(out), err_(err), namesOnly_(namesOnly), lineNumbers_(lineNumbers) {}

    // Always returns true, so the search never stops early on a match.
    bool Match(const library::SearchMatch& m) override {
        matched_ = true;
        std::string& b = out_.Buffer();
        if (namesOnly_) {
            b += DisplayText(m.path);
            b += '\n';
        } else if (m.kind == library::SearchMatch::Kind::Binary) {
            // The buffer is flushed first so the stderr line follows every match already printed.
            out_.Flush();
            std::fprintf(err_, "vbm: %s: binary file matches\n", DisplayText(m.path).c_str());
        } else {
            // m.snippet identifies the matched file; the shown path is rebuilt through DisplayText
            // only when it changes, so many matching lines in one file share one conversion.
            if (shownPath_ != m.snippet) {
                path_ = DisplayText(m.path);
                shownPath_ = m.snippet;
            }
            b += path_;
            b += ':';
            if (lineNumbers_) {
                b += std::to_string(m.line);
                b += ':';
            }
            b.append(m.text);
            b += '\n';
        }
        out_.MaybeFlush();
        return true;
    }
    void Problem(const std::string& message) override {
        out_.Flush();
        std::fprintf(err_, "vbm: %s\n", message.c_str());
        trouble_ = true;
    }
    bool Matched() const { return matched_; }
    bool Trouble() const { return trouble_; }

private:
    Output& out_;
    FILE* err_;
    bool namesOnly_;
    bool lineNumbers_;
    bool matched_ = false;
    bool trouble_ = false;
    // -1 so that the first text match always sets path_.
    int64_t shownPath_ = -1;
    std::string path_;
};

}  // namespace

int RunGrep(const std::string& library, const std::vector<std::string>& args, const CliStreams& io) {
    std::set<char> options;
    // The allowed letters include E, which only selects the default regular-expression mode.
    const std::vector<std::string> rest = SplitOptions("grep", args, "iwEFln", options);
    if (rest.empty() || rest.size() > 2)
        throw UsageError("wrong number of arguments for grep; usage: vbm LIBRARY grep [-i] [-w] [-E|-F] [-l] [-n] "
                         "PATTERN [PATH]");
    // Both given is a usage error rather than letting one win.
    if (options.contains('E') && options.contains('F')) throw UsageError("-E and -F cannot be used together");
    const std::string path = rest.size() > 1 ? rest[1] : "/";
    CheckLibraryPath(path);
    library::SearchQuery query;
    query.pattern = rest[0];
    // -E and no option both mean a regular expression; only -F makes the pattern plain.
    query.regex = !options.contains('F');
    query.caseSensitive = !options.contains('i');
    query.wholeWords = options.contains('w');
    library::SearchScope scope;
    scope.path = path;
    scope.names = false;
    // One match per line is enough for a line-oriented listing; with -l one per file is enough,
    // and columns are never printed.
    scope.scan.firstPerLine = true;
    scope.scan.firstInText = options.contains('l');
    scope.scan.shownColumns = false;

    Output out(io.out);
    GrepPrinter printer(out, io.err, options.contains('l'), options.contains('n'));
    try {
        // Built only to throw for a bad pattern before the library is opened; the object itself is
        // not used afterwards.
        const library::TextMatcher refusedFirst(query);  // a pattern that cannot be searched for says so first
        auto lib = OpenReadOnly(library, io);
        // Contents in large in-order runs straight from the library's bytes, as recovered.
        const auto view = storage::OpenLibraryView(library, io.storage);
        // The view's bytes let SearchLibrary read contents from the library file as recovered
        // through its log.
        library::SearchLibrary(**lib, query, scope, printer, &view->Bytes());
        out.Flush();
        lib->Close();
    } catch (const std::exception& e) {
        return Fail(out, io.err, e);
    }
    // Status order: trouble first (2), then a match (0), else 1.
    return Finished(io, printer.Trouble() ? kTrouble : printer.Matched() ? kMatched : kNoMatch);
}

int RunFind(const std::string& library, const std::vector<std::string>& args, const CliStreams& io) {
    std::set<char> options;
    const std::vector<std::string> rest = SplitOptions("find", args, "i", options);
    if (rest.empty() || rest.size() > 2)
        throw UsageError("wrong number of arguments for find; usage: vbm LIBRARY find [-i] GLOB [PATH]");
    const std::string path = rest.size() > 1 ? rest[1] : "/";
    CheckLibraryPath(path);
    // Case-sensitive unless -i was given.
    const library::NamePattern pattern(rest[0], !options.contains('i'));

    // A local visitor: Visit forwards every walked entry to Offer, and Offer is also called
    // directly when PATH names a single file.
    class Finder : public library::WalkVisitor {
    public:
        Finder(const library::NamePattern& pattern, Output& out, FILE* err) : pattern_(pattern), out_(out), err_(err) {}
        bool Visit(const library::WalkEntry& entry) override {
            Offer(entry.path, entry.Name(), entry.IsFolder());
            return true;
        }
        void Damage(const library::WalkDamage& damage) override {
            out_.Flush();
            std::fprintf(err_, "vbm: %s\n", damage.Describe().c_str());
            trouble = true;
        }
        void Offer(const std::string& path, const std::string& name, bool folder) {
            if (!pattern_.Matches(name)) return;
            found = true;
            out_.Buffer() += DisplayText(path) + (folder ? "/\n" : "\n");
            out_.MaybeFlush();
        }
        bool found = false;
        bool trouble = false;

    private:
        const library::NamePattern& pattern_;
        Output& out_;
        FILE* err_;
    };

    Output out(io.out);
    Finder finder(pattern, out, io.err);
    try {
        auto lib = OpenReadOnly(library, io);
        // A path made only of separators names the root; it is walked as "/" without looking it
        // up.
        const bool root = path.find_first_not_of("/\\") == std::string::npos;
        if (root || (*lib)->FolderExists(path)) {
            // StoredPath gives the path as the library stores it, so output keeps the stored
            // letter case.
            library::Walk(**lib, root ? "/" : library::StoredPath(**lib, path), finder);
        } else if ((*lib)->FileExists(path)) {
            const std::string stored = library::StoredPath(**lib, path);
            // The name tested against the glob is the part after the last "/" of the stored path;
            // with no "/" find_last_of gives npos and npos + 1 is 0, the whole path.
            finder.Offer(stored, stored.substr(stored.find_last_of('/') + 1), false);
        } else {
            throw platform::Exception(Format("%s: no such file or folder", DisplayText(path)));
        }
        out.Flush();
        lib->Close();
    } catch (const std::exception& e) {
        return Fail(out, io.err, e);
    }
    // Same status order as grep: reported damage, then a match, else 1.
    return Finished(io, finder.trouble ? kTrouble : finder.found ? kMatched : kNoMatch);
}

}  // namespace vbm::cli
