/*
 * Searches the names and contents of a library's files and passes each match to a SearchListener,
 * in steps that can stop at a deadline and resume. A SteppedWalk with a Collector first gathers
 * every file below the scope's path as a snippet, in walk order. The snippets are then taken in
 * windows bounded by count and bytes. Each window's contents are read in order of first block,
 * either through the engine (ReadSnippet) or, after ReadContentsFrom, straight from the file's raw
 * bytes by following chains through the block tables (ReadWindowFromBytes), and then matched one
 * by one (SearchSnippet). From raw bytes the snippets are also searched in block order, so
 * SearchLibrary places an InWalkOrder listener between the search and the caller to give matches
 * back in walk order.
 */
#include "library/search.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>
#include <utility>

#include "library/display_text.h"
#include "library/little_endian.h"
#include "library/names.h"
#include "library/raw_format.h"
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

// True for a path made only of separators, and also for the empty path, since find_first_not_of
// finds nothing in either.
bool IsRootPath(const std::string& path) {
    return path.find_first_not_of("/\\") == std::string::npos;
}

// StoredPath, with the listing of the last name.
std::string ResolvePath(storage::Storage& storage, const std::string& path, storage::EntryListing* last) {
    // Each name between separators is looked up in the listing of the folder resolved so far, and
    // the entry's stored spelling is appended, so the result uses the library's own names; empty
    // names from doubled or trailing separators are skipped, so "a//b/" resolves "a" then "b", and
    // a path of separators only gives "/".
    std::string stored = "/";
    size_t i = 0;
    while (i < path.size()) {
        const size_t end = std::min(path.find_first_of("/\\", i), path.size());
        if (end > i) {
            const std::string name = path.substr(i, end - i);
            bool found = false;
            // The first entry that platform::SameText accepts wins; a name that matches none ends
            // the resolution with NotFound, naming the whole path.
            for (const storage::EntryListing& e : storage.ListEntries(stored))
                if (platform::SameText(e.name, name)) {
                    // Only the root ends in a separator; every deeper level needs one added.
                    if (stored.back() != '/') stored += '/';
                    stored += e.name;
                    if (last) *last = e;
                    found = true;
                    break;
                }
            if (!found)
                throw StorageError(StorageErrorKind::NotFound, Format("%s: no such file or folder", DisplayText(path)));
        }
        // At the last name end is path.size(), so i steps past the end and the loop stops.
        i = end + 1;
    }
    return stored;
}

}  // namespace

// Gives path in the library's own spelling from the root, throwing NotFound when a name along it
// is missing.
std::string StoredPath(storage::Storage& storage, const std::string& path) {
    return ResolvePath(storage, path, nullptr);
}

LibrarySearch::LibrarySearch(storage::Storage& storage, const SearchQuery& query, SearchScope scope)
    : storage_(storage), matcher_(query), scope_(std::move(scope)) {}

LibrarySearch::~LibrarySearch() = default;

// The text is searched in place of that file's content; snippets are matched on the path the walk
// gives them, so the key must be spelled that way.
void LibrarySearch::SetOverride(const std::string& path, std::string text) {
    overrides_[path] = std::move(text);
}

// The streams that keep the folders of a window decoded while it is read: one per folder.
struct LibrarySearch::Held {
    // Keyed by a view of the folder part of a snippet's path, so the snippets must stay in place
    // while a Held lives; only the first stream opened per folder is kept.
    std::unordered_map<std::string_view, std::unique_ptr<platform::Stream>> streams;
};

// Must come before the first Step: Step decides at the end of the walk whether snippets are
// ordered by first block, and OpenWindow sizes windows for this mode.
void LibrarySearch::ReadContentsFrom(platform::Stream& bytes) {
    bytes_ = &bytes;
    bytesSize_ = static_cast<uint64_t>(bytes.Size());
}

// Counts every read, and each one that goes back in the file, as a measure of how sequential the
// block order keeps reading.
void LibrarySearch::ReadBytes(uint64_t position, char* into, size_t length) {
    bytes_->SetPosition(static_cast<int64_t>(position));
    bytes_->ReadBuffer(into, static_cast<int64_t>(length));
    ++stats_.reads;
    if (position < lastRead_) ++backwardReads_;
    lastRead_ = position;
}

// Fills blocks with the first count blocks of the chain starting at first, reading each group's
// table block once and keeping it in tables_ for later chains. A block is taken only when it is
// nonzero, below kMaxBlocks, not a table block itself and wholly inside the file; any other gives
// false, with blocks holding just the part before it. count bounds the chain, so a loop cannot
// make it run on.
bool LibrarySearch::FollowChain(uint32_t first, uint64_t count, std::vector<uint32_t>& blocks) {
    using namespace raw;
    blocks.clear();
    uint32_t b = first;
    for (uint64_t k = 0; k < count; ++k) {
        // A data block wholly inside the file.
        if (b == 0 || b >= kMaxBlocks || (b - 1) % kGroupSpan == 0 || (uint64_t(b) + 1) * kBlockSize > bytesSize_)
            return false;
        blocks.push_back(b);
        // The last block's successor is not needed, so no table is read for it.
        if (k + 1 == count) break;
        // Block b belongs to group (b - 1) / kGroupSpan, whose table lies at block group *
        // kGroupSpan + 1; its successor is the little-endian entry at index (b - 1) % kGroupSpan -
        // 1, one less because the table takes the group's first place.
        const uint32_t group = (b - 1) / kGroupSpan;
        auto table = tables_.find(group);
        if (table == tables_.end()) {
            uint8_t raw[kBlockSize];
            ReadBytes((uint64_t(group) * kGroupSpan + 1) * kBlockSize, reinterpret_cast<char*>(raw), kBlockSize);
            std::vector<uint32_t> next(kBlockSize / 4);
            for (size_t i = 0; i < next.size(); ++i) next[i] = Le32(raw + 4 * i);
            table = tables_.emplace(group, std::move(next)).first;
        }
        b = table->second[(b - 1) % kGroupSpan - 1];
    }
    return true;
}

// Reads every snippet of the window in one call: each chain is followed through the tables, the
// blocks of all chains are merged into runs that are read with one call each into run_, and
// snippets with non-consecutive chains are copied into buffer_. Snippets whose chains cannot be
// followed fall back to the engine.
void LibrarySearch::ReadWindowFromBytes(SearchListener& listener) {
    using namespace raw;
    // Every block the window's chains name, then the runs that read them; a snippet whose chain is
    // consecutive blocks is matched where its run lies, any other gathered into the buffer.
    std::vector<uint32_t> chains;  // the chains one after the other, in readOrder_
    // Every block of every chain, later sorted and made unique, since two snippets may share
    // blocks.
    std::vector<uint32_t> needed;
    // Snippets whose chain cannot be followed; ReadSnippet reads them afterwards through the
    // engine, which reports their damage.
    std::vector<size_t> throughEngine;
    // Total size of the snippets whose blocks are not consecutive; buffer_ must hold them all at
    // once.
    size_t gathered = 0;
    for (const size_t index : readOrder_) {
        Snippet& s = snippets_[index];
        // An offset of -1 means no content to match, -2 means the override text, and 0 or more is
        // a place in run_ (when inRun) or in buffer_.
        s.offset = -1;
        s.length = 0;
        s.inRun = false;
        if (!scope_.contents) continue;
        if (overrides_.count(s.path)) {
            s.offset = -2;
            continue;
        }
        std::vector<uint32_t> chain;
        // An empty file has no chain to follow and reads as empty content.
        if (s.size > 0 && !FollowChain(s.firstBlock, BlocksFor(s.size), chain)) {
            throughEngine.push_back(index);
            continue;
        }
        s.offset = 0;
        s.length = s.size;
        bool consecutive = true;
        // The chain 7, 8, 9 is consecutive; 7, 9, 8 is not, so its snippet is gathered block by
        // block.
        for (size_t i = 1; i < chain.size(); ++i) consecutive = consecutive && chain[i] == chain[i - 1] + 1;
        if (!consecutive) gathered += s.size;
        s.inRun = consecutive;
        needed.insert(needed.end(), chain.begin(), chain.end());
        chains.insert(chains.end(), chain.begin(), chain.end());
    }
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());

    struct Run {
        uint32_t start, end;  // blocks [start, end)
        size_t at;            // in run_
    };
    std::vector<Run> runs;
    size_t total = 0;
    for (size_t i = 0; i < needed.size();) {
        Run run{needed[i], needed[i] + 1, total};
        // A run grows while the next needed block lies at most kRunGap blocks past its end and the
        // run spans at most kRunBlocks; blocks in a gap are read too, so one read replaces
        // several. Example: needed blocks 5, 6 and 9 with kRunGap of at least 2 make one run [5,
        // 10), five blocks in a single read.
        for (++i; i < needed.size() && needed[i] <= run.end + kRunGap && needed[i] + 1 - run.start <= kRunBlocks; ++i)
            run.end = needed[i] + 1;
        total += size_t(run.end - run.start) * kBlockSize;
        runs.push_back(run);
    }
    // run_ only grows, so a later, smaller window reuses it.
    if (total > runCapacity_) {
        runCapacity_ = total;
        run_ = std::make_unique_for_overwrite<char[]>(total);
    }
    // Inside the file: FollowChain saw to it.
    for (const Run& run : runs)
        ReadBytes(uint64_t(run.start) * kBlockSize, run_.get() + run.at, size_t(run.end - run.start) * kBlockSize);
    // Finds a needed block in run_ as the last run that starts at or before it, plus the block's
    // distance from that start. Runs lie back to back in run_ in block order, so consecutive
    // blocks stay adjacent even where kRunBlocks splits them into two runs; this is why an inRun
    // snippet can be read straight from its first block's place.
    const auto where = [&](uint32_t block) {
        const auto run = std::upper_bound(runs.begin(), runs.end(), block,
                                          [](uint32_t b, const Run& r) { return b < r.start; }) - 1;
        return run->at + size_t(block - run->start) * kBlockSize;
    };

    // The window starts with an empty buffer_, so the buffer may be replaced without copying.
    used_ = 0;
    if (gathered > capacity_) {
        capacity_ = gathered;
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    // chains holds only the chains of snippets with an offset of 0 or more, in readOrder_ order,
    // so walking readOrder_ again with the same skip keeps next at the start of each snippet's
    // chain.
    size_t next = 0;  // into chains
    for (const size_t index : readOrder_) {
        Snippet& s = snippets_[index];
        if (s.offset < 0) continue;
        const size_t count = s.size == 0 ? 0 : BlocksFor(s.size);
        if (s.inRun) {
            // Consecutive blocks lie in one run: a gap inside a chain is no gap.
            s.offset = count ? static_cast<int64_t>(where(chains[next])) : 0;
        } else {
            s.offset = static_cast<int64_t>(used_);
            // Block i is copied as min(kBlockSize, size - i * kBlockSize) bytes, so the part of
            // the last block past the snippet's size is left out and used_ grows by exactly size.
            for (size_t i = 0; i < count; ++i)
                std::memcpy(buffer_.get() + used_ + i * kBlockSize, run_.get() + where(chains[next + i]),
                            std::min<uint64_t>(kBlockSize, s.size - i * uint64_t(kBlockSize)));
            used_ += s.size;
        }
        next += count;
    }
    Held held;
    // Engine reads come last and append to buffer_ after the gathered snippets, and ReadSnippet
    // grows the buffer without losing those bytes; one Held keeps their folders open across these
    // reads.
    for (const size_t index : throughEngine) ReadSnippet(snippets_[index], listener, held);
    // The whole window has been read, so Step does not read it again.
    readNext_ = readOrder_.size();
}

namespace {

// Takes the snippets a walk visits, in walk order.
class Collector : public WalkVisitor {
public:
    Collector(std::vector<LibrarySearch::Found>& found, SearchStats& stats) : found_(found), stats_(stats) {}
    SearchListener* listener = nullptr;  // the step's

    // Folders return true so that the walk goes into them; files are recorded and return false.
    bool Visit(const WalkEntry& entry) override {
        if (entry.IsFolder()) return true;
        if (!IsUsableEntryName(entry.Name())) {
            // A path cannot reach it: reading by path would read another entry, or none.
            Report(Format("%s: the name holds a path separator; not searched", DisplayText(entry.path)));
            return false;
        }
        // The last field is where the file's name starts in path; the folder part is everything
        // before it.
        found_.push_back({entry.path, entry.listing.firstBlock, entry.listing.size,
                          entry.path.size() - entry.Name().size()});
        return false;
    }
    void Damage(const WalkDamage& damage) override { Report(damage.Describe()); }

private:
    void Report(const std::string& message) {
        ++stats_.problems;
        listener->Problem(message);
    }
    std::vector<LibrarySearch::Found>& found_;
    SearchStats& stats_;
};

}  // namespace

// Owns the walk together with the collector and the list it fills; collector is declared before
// walk so that it exists when walk is built with it.
struct LibrarySearch::Walking {
    std::vector<Found> found;
    Collector collector;
    SteppedWalk walk;
    Walking(storage::Storage& storage, const std::string& path, SearchStats& stats)
        : collector(found, stats), walk(storage, path, collector) {}
};

// Builds the snippet list and returns false while the walk still has steps left at the deadline. A
// scope path that is empty, all separators or an existing folder is walked from its stored
// spelling; an existing file becomes the only snippet, without a walk; anything else throws
// NotFound. The walk is made on the first call and kept in walking_ across calls.
bool LibrarySearch::Collect(SearchListener& listener, std::chrono::steady_clock::time_point deadline) {
    if (!walking_) {
        const std::string& path = scope_.path;
        if (path.empty() || IsRootPath(path) || storage_.FolderExists(path)) {
            walking_ = std::make_unique<Walking>(storage_, path.empty() || IsRootPath(path) ? "/" : StoredPath(storage_, path),
                                                 stats_);
        } else if (storage_.FileExists(path)) {
            storage::EntryListing listing;
            const std::string stored = ResolvePath(storage_, path, &listing);
            // The file's stored path and listing give the same fields a walk would.
            snippets_.push_back({{stored, listing.firstBlock, listing.size, stored.size() - listing.name.size()}});
            return true;
        } else {
            throw StorageError(StorageErrorKind::NotFound, Format("%s: no such file or folder", DisplayText(path)));
        }
    }
    // Set on every call, because the listener may differ from step to step.
    walking_->collector.listener = &listener;
    if (!walking_->walk.Step(deadline)) return false;
    snippets_.reserve(walking_->found.size());
    // snippets_ takes the found entries in walk order, so a snippet's index is its place in the
    // walk; InWalkOrder relies on this.
    for (Found& found : walking_->found) snippets_.push_back({std::move(found)});
    walking_.reset();
    return true;
}

// Takes the next stretch of order_ into the window: at least one snippet, however large, then more
// while the total size stays within kByteWindowBytes (from raw bytes) or kWindowBytes, and,
// through the engine, while the window holds fewer than kWindowSnippets. readOrder_ is the same
// window sorted by first block, the order reads are made in; scanning keeps the order of order_.
void LibrarySearch::OpenWindow() {
    windowBegin_ = windowEnd_;
    size_t bytes = 0;
    // From bytes, the count is not held down: no stream stays open per folder.
    const size_t most = bytes_ ? snippets_.size() : kWindowSnippets;
    while (windowEnd_ < order_.size() && windowEnd_ - windowBegin_ < most) {
        const size_t size = snippets_[order_[windowEnd_]].size;
        if (windowEnd_ > windowBegin_ && bytes + size > (bytes_ ? kByteWindowBytes : kWindowBytes)) break;
        bytes += size;
        ++windowEnd_;
    }
    readOrder_.assign(order_.begin() + static_cast<std::ptrdiff_t>(windowBegin_),
                      order_.begin() + static_cast<std::ptrdiff_t>(windowEnd_));
    std::stable_sort(readOrder_.begin(), readOrder_.end(),
                     [this](size_t a, size_t b) { return snippets_[a].firstBlock < snippets_[b].firstBlock; });
    readNext_ = 0;
    scanNext_ = windowBegin_;
    used_ = 0;
    if (!bytes_ && bytes > capacity_) {
        // Grows to at least the window's size and otherwise doubles, up to kWindowBytes: from a
        // capacity of 0 and a 1000-byte window, max(1000, min(0, kWindowBytes)) gives 1000 bytes.
        capacity_ = std::max(bytes, std::min<size_t>(capacity_ * 2, kWindowBytes));
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
}

// Reads one snippet's whole content through the engine and appends it to buffer_ at used_, or
// marks it -1 (contents not searched) or -2 (override). The stream is kept in held when it is the
// first for its folder.
void LibrarySearch::ReadSnippet(Snippet& snippet, SearchListener& listener, Held& held) {
    snippet.offset = -1;
    snippet.length = 0;
    snippet.inRun = false;
    if (!scope_.contents) return;
    if (overrides_.count(snippet.path)) {
        snippet.offset = -2;
        return;
    }
    try {
        std::unique_ptr<platform::Stream> stream = storage_.OpenFile(snippet.path, OpenMode::Read);
        // The size comes from the open stream, not from the size the walk saw, which is why the
        // window's room may not be enough.
        const size_t size = static_cast<size_t>(stream->Size());
        if (used_ + size > capacity_) {
            // Beyond the room the window made (a record that claims less than its chain holds, or a
            // snippet read through the engine after the others came from bytes): grow, keeping what
            // the window read.
            const size_t capacity = std::max(used_ + size, capacity_ * 2);
            std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(capacity);
            std::copy_n(buffer_.get(), used_, buffer.get());
            buffer_ = std::move(buffer);
            capacity_ = capacity;
        }
        if (size > 0) {
            stream->ReadBuffer(buffer_.get() + used_, static_cast<int64_t>(size));
            ++stats_.reads;
            // Backward reads are judged here by first block, because no byte position is known.
            if (snippet.firstBlock < lastRead_) ++backwardReads_;
            lastRead_ = snippet.firstBlock;
        }
        snippet.offset = static_cast<int64_t>(used_);
        snippet.length = size;
        used_ += size;
        const std::string_view folder = std::string_view(snippet.path).substr(0, snippet.name);
        if (!held.streams.count(folder)) held.streams.emplace(folder, std::move(stream));
    } catch (const StorageError& e) {
        // Damage or a snippet gone since the walk concerns this snippet alone; a closed storage or
        // a failing disk ends the search.
        if (e.Kind() != StorageErrorKind::NotFound && e.Kind() != StorageErrorKind::Damaged &&
            e.Kind() != StorageErrorKind::WrongKind)
            throw;
        // The snippet stays at offset -1, so its content is skipped, but its name is still
        // searched.
        ++stats_.problems;
        listener.Problem(Format("%s: %s", DisplayText(snippet.path), DisplayText(e.what())));
    } catch (const platform::ReadError& e) {
        ++stats_.problems;
        listener.Problem(Format("%s: %s", DisplayText(snippet.path), e.what()));
    }
}

// Matches one snippet's last name (when names are in scope) and then its content (when contents
// are in scope and readable), passing every match to listener. It returns false once listener
// refuses a match or the snippet's end; SnippetDone is called even after a refused match, so an
// ordering listener still learns that the snippet is finished.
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
        // An offset of -2 counts as readable: its content is the override text.
        const bool readable = snippet.offset != -1;
        if (snippet.offset == -2)
            content = overrides_.find(snippet.path)->second;
        else if (readable)
            content = std::string_view((snippet.inRun ? run_.get() : buffer_.get()) + snippet.offset, snippet.length);
        if (readable) {
            stats_.bytes += static_cast<int64_t>(content.size());
            going = matcher_.Scan(content, scope_.scan, [&](const TextHit& hit) {
                // A binary hit carries no line or columns; these fields are zeroed so that nothing
                // from an earlier hit stays in the reused match.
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
    // A snippet counts as matched once, however many matches it gave.
    if (stats_.matches > before) ++stats_.matchedSnippets;
    return listener.SnippetDone(index) && going;
}

// Does as much of the search as fits before deadline and returns true once it is finished or
// cancelled. Each call first finishes the walk, then loops over windows: it opens the next window
// when the current one is scanned, reads its contents, and scans its snippets in order_. Reading
// and scanning stop at the deadline only after some work was done, so every call makes progress;
// readNext_ and scanNext_ let the next call resume where this one stopped.
bool LibrarySearch::Step(SearchListener& listener, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    if (done_) return true;
    const bool timed = deadline != Clock::time_point::max();
    if (!walked_) {
        if (!Collect(listener, deadline)) return false;
        walked_ = true;
        windowBegin_ = windowEnd_ = 0;
        order_.resize(snippets_.size());
        std::iota(order_.begin(), order_.end(), size_t{0});
        // From raw bytes, snippets are searched in order of first block so that each window covers
        // nearby blocks; snippets_ itself stays in walk order.
        if (bytes_)
            std::stable_sort(order_.begin(), order_.end(),
                             [this](size_t a, size_t b) { return snippets_[a].firstBlock < snippets_[b].firstBlock; });
        done_ = snippets_.empty();
        // A step that used up its time on the walk returns before reading anything.
        if (done_ || (timed && Clock::now() >= deadline)) return done_;
    }
    // Past the deadline, a step still reads or matches one snippet.
    bool worked = false;
    const auto overdue = [&] { return worked && timed && Clock::now() >= deadline; };
    while (true) {
        if (scanNext_ >= windowEnd_) {
            if (windowEnd_ >= order_.size()) break;
            OpenWindow();
        }
        // From raw bytes a window is read in one go and cannot stop at the deadline.
        if (bytes_ && readNext_ < readOrder_.size()) {
            ReadWindowFromBytes(listener);
            worked = true;
        }
        if (readNext_ < readOrder_.size()) {
            // A Held lasts only for this call: a step that stops mid-window closes its folders'
            // streams, and the next step reopens them.
            Held held;
            while (readNext_ < readOrder_.size() && !overdue()) {
                ReadSnippet(snippets_[readOrder_[readNext_++]], listener, held);
                worked = true;
            }
            if (readNext_ < readOrder_.size()) return false;
        }
        while (scanNext_ < windowEnd_ && !overdue()) {
            worked = true;
            // A refused match or snippet end cancels the whole search, and the stats record it.
            if (!SearchSnippet(static_cast<int64_t>(order_[scanNext_++]), listener)) {
                stats_.cancelled = true;
                done_ = true;
                return true;
            }
        }
        if (scanNext_ < windowEnd_) return false;
    }
    done_ = true;
    return true;
}

namespace {

// Passes matches on in walk order: those of the snippet next in walk order at once, any other
// snippet's held until every snippet before it is done. Held matches and their texts go into
// stores that grow by chunks, chained per snippet: what is held never moves, and holding costs
// no allocation of its own.
class InWalkOrder : public SearchListener {
public:
    explicit InWalkOrder(SearchListener& out) : out_(out) {}

    // Matches of the snippet next in walk order pass straight through; any other is appended to
    // its snippet's list with copies of its path and text, because a match's text views the
    // search's read buffers, which later windows refill.
    bool Match(const SearchMatch& match) override {
        if (cancelled_) return false;
        if (match.snippet == next_) {
            cancelled_ = !out_.Match(match);
            return !cancelled_;
        }
        const size_t at = static_cast<size_t>(match.snippet);
        // lists_ is indexed by snippet, so it grows to the highest snippet held.
        if (lists_.size() <= at) lists_.resize(at + 1);
        List& list = lists_[at];
        // The path is kept once per snippet, on its first held match.
        if (list.first < 0) list.path = Keep(match.path);
        const int64_t index = records_;
        Record& record = RecordAt(records_++);
        // A next of -1 ends the list; the new record is then linked after the list's last record,
        // or as its first.
        record = {match.line, Keep(match.text), static_cast<uint32_t>(match.begin), static_cast<uint32_t>(match.end),
                  static_cast<uint32_t>(match.shownBegin), static_cast<uint32_t>(match.shownEnd), -1, match.kind,
                  match.windows1252};
        (list.first < 0 ? list.first : RecordAt(list.last).next) = index;
        list.last = index;
        return true;
    }
    // Marks snippet as done and, while the snippet at next_ is done, passes its end on, moves
    // next_ forward and sends the matches held for the new next_. Example: matches of snippet 2
    // are held while 0 and 1 pass through; the end of 0 is passed on; the end of 1 is passed on,
    // then 2's held matches go out and, since 2 already ended, its end too, after which the stores
    // are reset.
    bool SnippetDone(int64_t snippet) override {
        const size_t at = static_cast<size_t>(snippet);
        if (done_.size() <= at) done_.resize(at + 1, false);
        done_[at] = true;
        while (!cancelled_ && static_cast<size_t>(next_) < done_.size() && done_[static_cast<size_t>(next_)]) {
            if (!out_.SnippetDone(next_)) cancelled_ = true;
            ++next_;
            if (static_cast<size_t>(next_) >= lists_.size()) continue;
            const List& list = lists_[static_cast<size_t>(next_)];
            SearchMatch m;
            m.snippet = next_;
            m.path = list.path;
            for (int64_t r = list.first; r >= 0 && !cancelled_; r = RecordAt(r).next) {
                const Record& record = RecordAt(r);
                m.kind = record.kind;
                m.line = record.line;
                m.begin = record.begin;
                m.end = record.end;
                m.shownBegin = record.shownBegin;
                m.shownEnd = record.shownEnd;
                m.windows1252 = record.windows1252;
                m.text = record.text;
                cancelled_ = !out_.Match(m);
            }
        }
        if (static_cast<size_t>(next_) >= lists_.size()) {
            // Nothing is held: the stores start over.
            lists_.clear();
            records_ = 0;
            chunk_ = 0;
            used_ = 0;
            large_.clear();
        }
        return !cancelled_;
    }
    void Problem(const std::string& message) override { out_.Problem(message); }

private:
    // A held match, without its path (the snippet's). Columns are 32-bit: a snippet's size is.
    struct Record {
        int64_t line;
        std::string_view text;
        uint32_t begin, end, shownBegin, shownEnd;
        int64_t next;  // the snippet's next record, or -1
        SearchMatch::Kind kind;
        bool windows1252;
    };
    struct List {
        int64_t first = -1;
        int64_t last = -1;
        std::string_view path;
    };
    // Chunks are not freed while the listener lives; after a reset they are filled again from the
    // first.
    static constexpr size_t kChunkBytes = 1 << 20;
    static constexpr size_t kChunkRecords = 1 << 14;

    // Adds a chunk when index reaches past the last one; new records are only asked for in order,
    // so one added chunk is enough, and records never move.
    Record& RecordAt(int64_t index) {
        const size_t i = static_cast<size_t>(index);
        if (i / kChunkRecords >= recordChunks_.size())
            recordChunks_.push_back(std::make_unique_for_overwrite<Record[]>(kChunkRecords));
        return recordChunks_[i / kChunkRecords][i % kChunkRecords];
    }
    // A copy of text that stays where it is while it is held.
    std::string_view Keep(std::string_view text) {
        // Texts above a quarter of a chunk get their own string in large_; a deque keeps earlier
        // strings in place as it grows.
        if (text.size() > kChunkBytes / 4) {
            large_.emplace_back(text);
            return large_.back();
        }
        // A text that does not fit in the rest of the current chunk starts the next one, reusing a
        // chunk kept from before a reset: with 1,000,000 bytes used, a 60,000-byte text moves on,
        // leaving 48,576 bytes unused.
        if (chunk_ >= chunks_.size() || used_ + text.size() > kChunkBytes) {
            if (chunk_ < chunks_.size()) ++chunk_;  // the one being filled is full
            if (chunk_ >= chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkBytes));
            used_ = 0;
        }
        char* at = chunks_[chunk_].get() + used_;
        std::memcpy(at, text.data(), text.size());
        used_ += text.size();
        return {at, text.size()};
    }

    SearchListener& out_;
    // The snippet whose matches may pass straight through: every snippet before it has ended.
    int64_t next_ = 0;
    // Which snippets have ended, by index; it grows as SnippetDone names them.
    std::vector<bool> done_;
    std::vector<List> lists_;  // by place in the walk
    std::vector<std::unique_ptr<Record[]>> recordChunks_;
    int64_t records_ = 0;
    std::vector<std::unique_ptr<char[]>> chunks_;
    size_t chunk_ = 0;  // the chunk being filled
    size_t used_ = 0;   // of it
    std::deque<std::string> large_;
    // Once set, every further match and snippet end is refused.
    bool cancelled_ = false;
};

}  // namespace

// Runs a whole search without a deadline. Through the engine the snippets are scanned in walk
// order and the listener receives matches directly; with bytes, contents are read from that stream
// and scanned in block order, so InWalkOrder restores walk order.
SearchStats SearchLibrary(storage::Storage& storage, const SearchQuery& query, const SearchScope& scope,
                          SearchListener& listener, platform::Stream* bytes) {
    LibrarySearch search(storage, query, scope);
    if (!bytes) {
        while (!search.Step(listener, std::chrono::steady_clock::time_point::max())) {
        }
        return search.Stats();
    }
    search.ReadContentsFrom(*bytes);
    InWalkOrder ordered(listener);
    while (!search.Step(ordered, std::chrono::steady_clock::time_point::max())) {
    }
    return search.Stats();
}

}  // namespace vbm::library
