#pragma once
// Search across a library: snippet names and contents matched against one query (text_matcher.h),
// for `vbm grep` and the window's search panel.
//
// How it reads: the walk (walk.h) collects the snippets below the folder searched, with the first
// block of each one's chain; their contents are then read in the order of those blocks, each in one
// read of the engine (which moves runs of consecutive blocks in one call), so a library is read in
// few, large, mostly ascending reads. A storage opened read-only (OpenMode::Read) serves; nothing is
// ever written.
//
// In what order results come: LibrarySearch gives each snippet's matches together, snippet by
// snippet in the order they are read, each tagged with the snippet's place in the walk, so a caller
// can show them in the tree's order as they come. SearchLibrary does the whole search at once and
// gives the results in walk order: the order `vbm ls -R` lists the entries (a folder's sub-folders,
// each with everything below it, before its files).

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

// A search that runs in steps, for a caller that must stay responsive (the window): the first step
// walks the library, each later one searches snippets until its deadline. It holds the storage by
// reference; the caller starts a new search after changing the library.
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

    // Works until done, cancelled, or past deadline (looked at between snippets; the walk and one
    // snippet always run whole). True when there is nothing left to do. Engine errors other than
    // damage propagate (an unknown folder searched raises NotFound).
    bool Step(SearchListener& listener, std::chrono::steady_clock::time_point deadline);
    bool Done() const { return done_; }

    const SearchStats& Stats() const { return stats_; }
    const MatcherCounters& Counters() const { return matcher_.Counters(); }
    // Snippets collected by the walk (0 before it).
    int64_t SnippetCount() const { return static_cast<int64_t>(snippets_.size()); }

private:
    struct Snippet {
        std::string path;
        uint32_t firstBlock = 0;
        uint32_t size = 0;
        size_t name = 0;  // where the name starts in path
    };
    void Collect(SearchListener& listener);
    // False when the listener cancelled.
    bool SearchSnippet(int64_t index, SearchListener& listener);
    // The content of the snippet into the read buffer; false (after telling the listener) when it
    // cannot be read.
    bool ReadContent(const Snippet& snippet, SearchListener& listener, std::string_view& content);

    storage::Storage& storage_;
    TextMatcher matcher_;
    SearchScope scope_;
    std::unordered_map<std::string, std::string> overrides_;
    std::vector<Snippet> snippets_;  // in walk order
    std::vector<int64_t> readOrder_; // indexes into snippets_, by first block
    size_t next_ = 0;                // into readOrder_
    bool walked_ = false;
    bool done_ = false;
    SearchStats stats_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
};

// The path of an existing folder or file with each name as its folder stores it ("/alpha/X" may
// name "/Alpha/x"); raises NotFound when a name is missing.
std::string StoredPath(storage::Storage& storage, const std::string& path);

// The whole search at once; the listener gets every match in walk order (a snippet's name first,
// then its lines). Returns what was searched.
SearchStats SearchLibrary(storage::Storage& storage, const SearchQuery& query, const SearchScope& scope,
                          SearchListener& listener);

}  // namespace vbm::library
