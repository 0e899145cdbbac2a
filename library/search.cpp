#include "library/search.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "library/display_text.h"
#include "library/names.h"
#include "library/walk.h"
#include "platform/exceptions.h"
#include "platform/text.h"

namespace vbm::library {

using platform::Format;
using platform::OpenMode;
using storage::EntryKind;
using storage::StorageError;
using storage::StorageErrorKind;

namespace {

bool IsRootPath(const std::string& path) {
    return path.find_first_not_of("/\\") == std::string::npos;
}

// StoredPath, with the listing of the last name.
std::string ResolvePath(storage::Storage& storage, const std::string& path, storage::EntryListing* last) {
    std::string stored = "/";
    size_t i = 0;
    while (i < path.size()) {
        const size_t end = std::min(path.find_first_of("/\\", i), path.size());
        if (end > i) {
            const std::string name = path.substr(i, end - i);
            bool found = false;
            for (const storage::EntryListing& e : storage.ListEntries(stored))
                if (platform::SameText(e.name, name)) {
                    if (stored.back() != '/') stored += '/';
                    stored += e.name;
                    if (last) *last = e;
                    found = true;
                    break;
                }
            if (!found)
                throw StorageError(StorageErrorKind::NotFound, Format("%s: no such file or folder", DisplayText(path)));
        }
        i = end + 1;
    }
    return stored;
}

}  // namespace

std::string StoredPath(storage::Storage& storage, const std::string& path) {
    return ResolvePath(storage, path, nullptr);
}

LibrarySearch::LibrarySearch(storage::Storage& storage, const SearchQuery& query, SearchScope scope)
    : storage_(storage), matcher_(query), scope_(std::move(scope)) {}

LibrarySearch::~LibrarySearch() = default;

void LibrarySearch::SetOverride(const std::string& path, std::string text) {
    overrides_[path] = std::move(text);
}

void LibrarySearch::Collect(SearchListener& listener) {
    class Collector : public WalkVisitor {
    public:
        Collector(std::vector<Snippet>& snippets, SearchListener& listener, SearchStats& stats)
            : snippets_(snippets), listener_(listener), stats_(stats) {}
        bool Visit(const WalkEntry& entry) override {
            if (entry.IsFolder()) return true;
            if (!IsUsableEntryName(entry.Name())) {
                // A path cannot reach it: reading by path would read another entry, or none.
                Report(Format("%s: the name holds a path separator; not searched", DisplayText(entry.path)));
                return false;
            }
            snippets_.push_back({entry.path, entry.listing.firstBlock, entry.listing.size,
                                 entry.path.size() - entry.Name().size()});
            return false;
        }
        void Damage(const WalkDamage& damage) override { Report(damage.Describe()); }

    private:
        void Report(const std::string& message) {
            ++stats_.problems;
            listener_.Problem(message);
        }
        std::vector<Snippet>& snippets_;
        SearchListener& listener_;
        SearchStats& stats_;
    };

    const std::string& path = scope_.path;
    if (path.empty() || IsRootPath(path) || storage_.FolderExists(path)) {
        Collector collector(snippets_, listener, stats_);
        Walk(storage_, path.empty() || IsRootPath(path) ? "/" : StoredPath(storage_, path), collector);
    } else if (storage_.FileExists(path)) {
        storage::EntryListing listing;
        const std::string stored = ResolvePath(storage_, path, &listing);
        snippets_.push_back({stored, listing.firstBlock, listing.size, stored.size() - listing.name.size()});
    } else {
        throw StorageError(StorageErrorKind::NotFound, Format("%s: no such file or folder", DisplayText(path)));
    }
    readOrder_.resize(snippets_.size());
    std::iota(readOrder_.begin(), readOrder_.end(), int64_t{0});
    std::stable_sort(readOrder_.begin(), readOrder_.end(), [this](int64_t a, int64_t b) {
        return snippets_[static_cast<size_t>(a)].firstBlock < snippets_[static_cast<size_t>(b)].firstBlock;
    });
}

bool LibrarySearch::ReadContent(const Snippet& snippet, SearchListener& listener, std::string_view& content) {
    try {
        const std::unique_ptr<platform::Stream> stream = storage_.OpenFile(snippet.path, OpenMode::Read);
        const int64_t size = stream->Size();
        if (static_cast<size_t>(size) > capacity_) {
            capacity_ = std::max<size_t>(static_cast<size_t>(size), std::max<size_t>(capacity_ * 2, 65536));
            buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
        }
        stream->ReadBuffer(buffer_.get(), size);
        content = std::string_view(buffer_.get(), static_cast<size_t>(size));
        return true;
    } catch (const StorageError& e) {
        // Damage or a snippet gone since the walk concerns this snippet alone; a closed storage or
        // a failing disk ends the search.
        if (e.Kind() != StorageErrorKind::NotFound && e.Kind() != StorageErrorKind::Damaged &&
            e.Kind() != StorageErrorKind::WrongKind)
            throw;
        ++stats_.problems;
        listener.Problem(Format("%s: %s", DisplayText(snippet.path), DisplayText(e.what())));
    } catch (const platform::ReadError& e) {
        ++stats_.problems;
        listener.Problem(Format("%s: %s", DisplayText(snippet.path), e.what()));
    }
    return false;
}

bool LibrarySearch::SearchSnippet(int64_t index, SearchListener& listener) {
    const Snippet& snippet = snippets_[static_cast<size_t>(index)];
    ++stats_.snippets;
    const int64_t before = stats_.matches;
    SearchMatch match;
    match.path = snippet.path;
    match.snippet = index;
    bool going = true;
    if (scope_.names) {
        const std::string_view name = std::string_view(snippet.path).substr(snippet.name);
        match.kind = SearchMatch::Kind::Name;
        match.text = name;
        going = matcher_.ScanName(name, [&](size_t begin, size_t end) {
            match.begin = match.shownBegin = begin;
            match.end = match.shownEnd = end;
            ++stats_.matches;
            return listener.Match(match);
        });
    }
    if (going && scope_.contents) {
        std::string_view content;
        bool readable = true;
        if (const auto it = overrides_.find(snippet.path); it != overrides_.end())
            content = it->second;
        else
            readable = ReadContent(snippet, listener, content);
        if (readable) {
            stats_.bytes += static_cast<int64_t>(content.size());
            going = matcher_.Scan(content, scope_.scan, [&](const TextHit& hit) {
                if (hit.binary) {
                    match.kind = SearchMatch::Kind::Binary;
                    match.line = 0;
                    match.begin = match.end = match.shownBegin = match.shownEnd = 0;
                    match.windows1252 = false;
                    match.text = {};
                } else {
                    match.kind = SearchMatch::Kind::Line;
                    match.line = hit.line;
                    match.begin = hit.begin;
                    match.end = hit.end;
                    match.shownBegin = hit.shownBegin;
                    match.shownEnd = hit.shownEnd;
                    match.windows1252 = hit.windows1252;
                    match.text = content.substr(hit.lineBegin, hit.lineEnd - hit.lineBegin);
                }
                ++stats_.matches;
                return listener.Match(match);
            });
        }
    }
    if (stats_.matches > before) ++stats_.matchedSnippets;
    return listener.SnippetDone(index) && going;
}

bool LibrarySearch::Step(SearchListener& listener, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    if (done_) return true;
    const bool timed = deadline != Clock::time_point::max();
    if (!walked_) {
        walked_ = true;
        Collect(listener);
        if (timed && Clock::now() >= deadline) {
            done_ = readOrder_.empty();
            return done_;
        }
    }
    while (next_ < readOrder_.size()) {
        if (!SearchSnippet(readOrder_[next_++], listener)) {
            stats_.cancelled = true;
            done_ = true;
            return true;
        }
        if (timed && Clock::now() >= deadline) break;
    }
    done_ = next_ >= readOrder_.size();
    return done_;
}

namespace {

// Passes matches on in walk order: those of the snippet next in walk order at once, any other
// snippet's held (with copies of their texts) until every snippet before it is done.
class InWalkOrder : public SearchListener {
public:
    explicit InWalkOrder(SearchListener& out) : out_(out) {}

    bool Match(const SearchMatch& match) override {
        if (cancelled_) return false;
        if (match.snippet == next_) {
            cancelled_ = !out_.Match(match);
            return !cancelled_;
        }
        Held& held = held_[match.snippet];
        if (held.path.empty()) held.path = std::string(match.path);
        held.matches.push_back({match, std::string(match.text)});
        return true;
    }
    bool SnippetDone(int64_t snippet) override {
        if (done_.size() <= static_cast<size_t>(snippet)) done_.resize(static_cast<size_t>(snippet) + 1, false);
        done_[static_cast<size_t>(snippet)] = true;
        while (!cancelled_ && static_cast<size_t>(next_) < done_.size() && done_[static_cast<size_t>(next_)]) {
            if (!out_.SnippetDone(next_)) cancelled_ = true;
            ++next_;
            const auto it = held_.find(next_);
            if (it == held_.end()) continue;
            for (auto& [match, text] : it->second.matches) {
                if (cancelled_) break;
                match.path = it->second.path;
                match.text = text;
                cancelled_ = !out_.Match(match);
            }
            held_.erase(it);
        }
        return !cancelled_;
    }
    void Problem(const std::string& message) override { out_.Problem(message); }

private:
    struct Held {
        std::string path;
        std::vector<std::pair<SearchMatch, std::string>> matches;
    };
    SearchListener& out_;
    int64_t next_ = 0;
    std::vector<bool> done_;
    std::unordered_map<int64_t, Held> held_;
    bool cancelled_ = false;
};

}  // namespace

SearchStats SearchLibrary(storage::Storage& storage, const SearchQuery& query, const SearchScope& scope,
                          SearchListener& listener) {
    LibrarySearch search(storage, query, scope);
    InWalkOrder ordered(listener);
    while (!search.Step(ordered, std::chrono::steady_clock::time_point::max())) {
    }
    return search.Stats();
}

}  // namespace vbm::library
