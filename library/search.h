#pragma once
// Search across a library: snippet names and contents matched against one query (text_matcher.h),
// for `vbm grep` and the window's search panel.
//
// How it reads: the walk (walk.h) collects the snippets below the folder searched, with the first
// block of each one's chain and its size. Their contents are then read a window at a time (up to
// 16 MB, a few thousand snippets, taken in walk order): inside a window in the order of their
// first blocks, each in one read of the engine (which moves runs of consecutive blocks in one
// call), so a library is read in few, large, ascending reads; then the window's snippets are
// matched in walk order. While a window is read, one stream per folder stays open, so that the
// engine keeps those folders decoded (it keeps only a few that nobody holds) and reading in block
// order does not decode a folder again for every snippet. A storage opened read-only
// (OpenMode::Read) serves; nothing is ever written.
//
// Given the library's bytes as well (ReadContentsFrom: the engine's read-only view of the same
// library), a window is read straight from them instead: each snippet's chain is followed through
// the allocation table, and the blocks of all the window's snippets are read in ascending runs of
// up to a few megabytes, gaps of a few blocks read through; a snippet on consecutive blocks is
// matched where its run lies, without a copy. A chain that does not hold up (too
// short, through a block that cannot be data) is read through the engine, which tells what is
// wrong with it.
//
// Results come in walk order: the order `vbm ls -R` lists the entries (a folder's sub-folders, each
// with everything below it, before its files), a snippet's name before its lines. (Reading from
// bytes, LibrarySearch gives them in block order, and SearchLibrary holds back what comes early.)

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/text_matcher.h"
#include "storage/storage.h"

namespace vbm::library {

struct SearchScope {
    // The folder searched, with everything below it, or a single snippet ("/" the whole library).
    std::string path = "/";
    bool names = true;     // match the snippets' names
    bool contents = true;  // match their contents
    ScanOptions scan;
};

struct SearchMatch {
    enum class Kind {
        Name,    // in the snippet's name: line 0, columns in the name
        Line,    // in a line of its content
        Binary,  // the content holds NUL and matches: one match, no line
    };
    Kind kind = Kind::Line;
    std::string_view path;  // absolute
    int64_t snippet = 0;    // the snippet's place in walk order, from 0
    int64_t line = 0;       // 1-based for Kind::Line
    // Byte columns of the match in the line's stored bytes (the name's bytes for Kind::Name), and
    // in the line as shown (UTF-8).
    size_t begin = 0;
    size_t end = 0;
    size_t shownBegin = 0;
    size_t shownEnd = 0;
    bool windows1252 = false;
    std::string_view text;  // the line's stored bytes without its break; the name for Kind::Name
};

struct SearchStats {
    int64_t snippets = 0;         // snippets searched
    int64_t bytes = 0;            // content bytes scanned
    int64_t matches = 0;
    int64_t matchedSnippets = 0;
    int64_t problems = 0;         // snippets or folders that could not be read
    int64_t reads = 0;            // reads that fetched contents (LibrarySearch::Reads)
    bool cancelled = false;
};

class SearchListener {
public:
    virtual ~SearchListener() = default;
    // A match; false cancels the search.
    virtual bool Match(const SearchMatch& match) = 0;
    // Every match of the snippet has been given; false cancels the search.
    virtual bool SnippetDone(int64_t snippet) {
        (void)snippet;
        return true;
    }
    // A folder or snippet that cannot be read (damage the walk reports, a snippet the engine
    // refuses); the search goes on without it.
    virtual void Problem(const std::string& message) { (void)message; }
};

// A search that runs in steps, for a caller that must stay responsive (the window): the first steps
// walk the library, listing folders until their deadline, each later one reads or matches snippets
// until its deadline. It holds the
// storage by reference, and no stream stays open between steps; the caller starts a new search
// after changing the library.
class LibrarySearch {
public:
    // Compiles the query (QueryError when it cannot be searched for); reads nothing yet.
    LibrarySearch(storage::Storage& storage, const SearchQuery& query, SearchScope scope);
    ~LibrarySearch();
    LibrarySearch(const LibrarySearch&) = delete;
    LibrarySearch& operator=(const LibrarySearch&) = delete;

    // The snippet at path (as the walk names it) is searched in text instead of its stored content:
    // the window's unsaved text, as UTF-8 with LF breaks.
    void SetOverride(const std::string& path, std::string text);
    // Contents come from bytes: the library file as recovered (storage::LibraryView::Bytes()), the
    // same library the storage has open. Windows are then taken in the order of the snippets' first
    // blocks, so the file is read once, in order; each window is read whole in the step that opens
    // it, and snippets come in block order, each tagged with its place in the walk (SearchLibrary
    // puts them back in walk order).
    void ReadContentsFrom(platform::Stream& bytes);

    // Works until done, cancelled, or past deadline (looked at between folders while the library is
    // walked, then between snippets; one folder and one snippet always run whole). True when there is nothing left to do. Engine errors other than
    // damage propagate (an unknown folder searched raises NotFound).
    bool Step(SearchListener& listener, std::chrono::steady_clock::time_point deadline);
    bool Done() const { return done_; }

    const SearchStats& Stats() const { return stats_; }
    const MatcherCounters& Counters() const { return matcher_.Counters(); }
    // Snippets collected by the walk (0 until it is done).
    int64_t SnippetCount() const { return static_cast<int64_t>(snippets_.size()); }
    bool Walked() const { return walked_; }
    // How many reads fetched contents (one per snippet read through the engine, one per run of
    // blocks or table block read from bytes), and how many of them went backwards in the file from
    // the one before.
    int64_t Reads() const { return stats_.reads; }
    int64_t BackwardReads() const { return backwardReads_; }

    // A window holds snippets up to this many bytes (and at least one), and at most kWindowSnippets.
    static constexpr size_t kWindowBytes = 16 << 20;
    static constexpr size_t kWindowSnippets = 4096;
    // Read from bytes, a window holds snippets up to this many bytes (the runs that hold them are
    // read into memory that is used again for every window).
    static constexpr size_t kByteWindowBytes = 1 << 20;
    // Runs of blocks read from bytes: at most this long, reading through gaps of up to kRunGap blocks.
    static constexpr uint32_t kRunBlocks = 2048;
    static constexpr uint32_t kRunGap = 16;

    // A snippet the walk found: its path, the first block of its chain, its size.
    struct Found {
        std::string path;
        uint32_t firstBlock = 0;
        uint32_t size = 0;
        size_t name = 0;  // where the name starts in path
    };

private:
    struct Snippet : Found {
        // While its window is open: where its content lies in the window's buffer; -1 when it
        // could not be read, -2 when an override stands for it.
        int64_t offset = -1;
        size_t length = 0;
        bool inRun = false;  // read from bytes as consecutive blocks: offset is in run_, not buffer_
    };
    struct Held;
    struct Walking;
    // Walks on until done (true) or past deadline; the snippets go to snippets_ when it is done.
    bool Collect(SearchListener& listener, std::chrono::steady_clock::time_point deadline);
    void OpenWindow();
    // Reads one snippet of the window into the buffer.
    void ReadSnippet(Snippet& snippet, SearchListener& listener, Held& held);
    // The window's contents from bytes_.
    void ReadWindowFromBytes(SearchListener& listener);
    // The count blocks of the chain from first, or false when it does not hold up.
    bool FollowChain(uint32_t first, uint64_t count, std::vector<uint32_t>& blocks);
    // A read of bytes_, counted.
    void ReadBytes(uint64_t position, char* into, size_t length);
    // False when the listener cancelled.
    bool SearchSnippet(int64_t index, SearchListener& listener);

    storage::Storage& storage_;
    TextMatcher matcher_;
    SearchScope scope_;
    std::unordered_map<std::string, std::string> overrides_;
    std::vector<Snippet> snippets_;  // in walk order
    std::unique_ptr<Walking> walking_;
    bool walked_ = false;
    bool done_ = false;
    // Snippets in the order they are read and matched: walk order, or by first block from bytes.
    std::vector<size_t> order_;
    // The window: order_[windowBegin_, windowEnd_).
    size_t windowBegin_ = 0;
    size_t windowEnd_ = 0;
    std::vector<size_t> readOrder_;  // the window's snippets by first block
    size_t readNext_ = 0;
    size_t scanNext_ = 0;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    size_t used_ = 0;
    uint64_t lastRead_ = 0;
    int64_t backwardReads_ = 0;
    platform::Stream* bytes_ = nullptr;
    uint64_t bytesSize_ = 0;
    // Allocation table blocks read from bytes_, by group: each data block's next block.
    std::unordered_map<uint32_t, std::vector<uint32_t>> tables_;
    std::unique_ptr<char[]> run_;  // the runs of blocks of a window read from bytes
    size_t runCapacity_ = 0;
    SearchStats stats_;
};

// The path of an existing folder or file with each name as its folder stores it ("/alpha/X" may
// name "/Alpha/x"); raises NotFound when a name is missing.
std::string StoredPath(storage::Storage& storage, const std::string& path);

// The whole search at once, contents read from bytes when given (see ReadContentsFrom). Returns
// what was searched.
SearchStats SearchLibrary(storage::Storage& storage, const SearchQuery& query, const SearchScope& scope,
                          SearchListener& listener, platform::Stream* bytes = nullptr);

}  // namespace vbm::library
