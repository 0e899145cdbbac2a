/*
 * Runs the library search behind the search panel in time-limited slices and keeps its results in
 * tree order. Start builds a LibrarySearch, and the view then calls Step once per scheduled slice.
 * The Listener collects one snippet's matches into a SearchGroup, AddGroup tags the group with
 * that snippet's place in the tree, and PlaceArrived merges the waiting groups into groups_ and
 * the view. A change to the library restarts the search, and a detached library ends it. Activate,
 * Next and Previous walk the results, select the snippet and mark the match in the editor.
 */
#include "app/search_panel_logic.h"

#include <algorithm>
#include <cstdio>

#include "app/snippet_text.h"
#include "app/tree_nodes.h"
#include "app/window_logic.h"
#include "library/windows1252.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/storage.h"

namespace vbm::app {

using library::SearchMatch;

namespace {
// Characters of a line kept on each side of a match's start: more than a result row shows.
constexpr size_t kStretchChars = 240;

bool IsContinuationByte(char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx. Masking off the top two bits and comparing
    // them with 0x80 picks them out.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The stored bytes [from, to) of line that hold up to kStretchChars characters on each side of the
// byte at; a character is one byte in Windows-1252, a lead byte and its continuations in UTF-8.
void Stretch(std::string_view line, size_t at, bool windows1252, size_t& from, size_t& to) {
    from = at;
    // Each step moves back one whole character. In UTF-8 it passes over continuation bytes, so
    // from lands on a lead byte. For example, with at 500 in a Windows-1252 line of 1000 bytes,
    // from becomes 260; with at 100, it stops at 0.
    for (size_t n = 0; n < kStretchChars && from > 0; ++n) {
        --from;
        while (!windows1252 && from > 0 && IsContinuationByte(line[from])) --from;
    }
    to = at;
    // Each step moves past one whole character, so to ends on a character boundary. In the same
    // 1000-byte line with at 500, to becomes 740.
    for (size_t n = 0; n < kStretchChars && to < line.size(); ++n) {
        ++to;
        while (!windows1252 && to < line.size() && IsContinuationByte(line[to])) ++to;
    }
}
}  // namespace

// Collects one snippet's results, and hands the group to the panel once the snippet is done.
class SearchPanelLogic::Listener : public library::SearchListener {
public:
    explicit Listener(SearchPanelLogic& owner) : owner_(owner) {}

    bool Match(const SearchMatch& m) override {
        // The first match fixes the group's path. All matches up to SnippetDone belong to that one
        // snippet.
        if (pending_.path.empty()) pending_.path = std::string(m.path);
        SearchResult r;
        r.kind = m.kind;
        // Only line matches carry a line number; name and binary matches keep 0.
        r.line = m.kind == SearchMatch::Kind::Line ? m.line : 0;
        if (m.kind == SearchMatch::Kind::Name) {
            r.shown = m.windows1252 ? library::Windows1252ToUtf8(m.text) : std::string(m.text);
        } else if (m.kind == SearchMatch::Kind::Line) {
            size_t from = 0, to = 0;
            // The excerpt is cut from stored bytes and may begin up to 240 characters before the
            // match.
            Stretch(m.text, m.begin, m.windows1252, from, to);
            const std::string_view part = m.text.substr(from, to - from);
            if (m.windows1252) {
                r.shown = library::Windows1252ToUtf8(part);
                // The shown text is UTF-8 and the stored excerpt is Windows-1252, so the excerpt's
                // start is found by going back from shownBegin by the UTF-8 length of the bytes
                // between from and the match.
                r.shownFrom = m.shownBegin - library::Windows1252Utf8Length(m.text.substr(from, m.begin - from));
            } else {
                r.shown = std::string(part);
                r.shownFrom = from;
            }
        }
        // Binary matches keep the default begin and end and have no text span.
        if (m.kind != SearchMatch::Kind::Binary) {
            r.begin = m.shownBegin;
            r.end = m.shownEnd;
        }
        pending_.results.push_back(std::move(r));
        return true;
    }
    bool SnippetDone(int64_t) override {
        // A snippet without matches adds no group. pending_ is reset either way, so the next
        // snippet starts with an empty path.
        if (!pending_.results.empty()) owner_.AddGroup(std::move(pending_));
        pending_ = {};
        return true;
    }

private:
    SearchPanelLogic& owner_;
    SearchGroup pending_;
};

SearchPanelLogic::SearchPanelLogic(WindowLogic& window, TreeModel& tree, SnippetEditor& editor,
                                   SearchResultsView& view)
    : window_(window), tree_(tree), editor_(editor), view_(view) {}

SearchPanelLogic::~SearchPanelLogic() = default;

void SearchPanelLogic::Start(const SearchRequest& request) {
    // Cancel places the old search's waiting groups first, so the clear below leaves nothing of it
    // behind.
    Cancel();
    request_ = request;
    groups_.clear();
    currentGroup_ = currentResult_ = -1;
    view_.ClearResults();
    view_.ShowStatus("");
    // An empty query, or no library attached, leaves the panel empty with no search running.
    if (request.text.empty() || !window_.IsAttached()) return;
    query_.pattern = request.text;
    query_.regex = request.regularExpression;
    query_.caseSensitive = request.matchCase;
    query_.wholeWords = request.wholeWords;
    Begin();
}

void SearchPanelLogic::Begin() {
    library::SearchScope scope;
    scope.scan.shownColumns = true;
    // Raises QueryError before anything is read.
    search_ = std::make_unique<library::LibrarySearch>(window_.CurrentStorage(), query_, scope);
    TreeNode* current = tree_.Current();
    // Unsaved editor text is searched in place of the stored snippet, so the matches agree with
    // what the editor shows.
    if (editor_.Modified() && IsSnippetNode(tree_, current))
        search_->SetOverride(NodePath(tree_, current), editor_.Text());
    listener_ = std::make_unique<Listener>(*this);
    // These counters are snapshots. Step compares changes_ with the live value to detect edits,
    // and Activate compares library_ to detect another library.
    changes_ = window_.Changes();
    library_ = window_.Replacements();
    started_ = Clock::now();
    stats_ = {};
    NumberTree();
    view_.ShowStatus("Searching...");
    view_.ScheduleStep();
}

// This walks the tree depth-first in displayed order, with children pushed in reverse so they pop
// first-to-last, and numbers only the snippets. Folder A holding s1 and s2, followed by s3 at the
// top, gives s1 0, s2 1 and s3 2.
void SearchPanelLogic::NumberTree() {
    treeOrder_.clear();
    int64_t order = 0;
    std::vector<TreeNode*> stack;
    for (int i = tree_.ChildCount(nullptr) - 1; i >= 0; --i) stack.push_back(tree_.Child(nullptr, i));
    std::string path;
    while (!stack.empty()) {
        TreeNode* node = stack.back();
        stack.pop_back();
        if (IsSnippetNode(tree_, node)) {
            treeOrder_.emplace(NodePath(tree_, node), order++);
            continue;
        }
        for (int i = tree_.ChildCount(node) - 1; i >= 0; --i) stack.push_back(tree_.Child(node, i));
    }
}

void SearchPanelLogic::AddGroup(SearchGroup group) {
    const auto it = treeOrder_.find(group.path);
    // A snippet the tree does not show (it cannot happen while both mirror the library) goes last.
    group.order = it != treeOrder_.end() ? it->second : static_cast<int64_t>(treeOrder_.size());
    arrived_.push_back(std::move(group));
}

void SearchPanelLogic::PlaceArrived() {
    if (arrived_.empty()) return;
    // Each after the groups of its order placed before it, as it came.
    std::stable_sort(arrived_.begin(), arrived_.end(),
                     [](const SearchGroup& a, const SearchGroup& b) { return a.order < b.order; });
    std::vector<SearchGroup> merged;
    merged.reserve(groups_.size() + arrived_.size());
    std::vector<size_t> placed;  // where the arrived groups stand in merged, ascending
    placed.reserve(arrived_.size());
    int current = -1;
    size_t next = 0;
    // keep copies the next old group and moves the current-group index along with it.
    const auto keep = [&] {
        if (static_cast<int>(next) == currentGroup_) current = static_cast<int>(merged.size());
        merged.push_back(std::move(groups_[next++]));
    };
    for (SearchGroup& group : arrived_) {
        while (next < groups_.size() && groups_[next].order <= group.order) keep();
        placed.push_back(merged.size());
        merged.push_back(std::move(group));
    }
    while (next < groups_.size()) keep();
    arrived_.clear();
    groups_ = std::move(merged);
    currentGroup_ = current;
    // In ascending places: each is its place among the groups the view holds by then.
    for (const size_t at : placed) view_.InsertGroup(static_cast<int>(at), groups_[at]);
}

bool SearchPanelLogic::Step() {
    // Returns true while further slices are scheduled and false once the search has ended or none
    // is running.
    if (!search_) return false;
    if (!window_.IsAttached()) {
        Cancel();
        groups_.clear();
        view_.ClearResults();
        view_.ShowStatus("");
        return false;
    }
    if (window_.Changes() != changes_) {
        // The library changed under the search: what it found may be out of date, and what it
        // holds of the library's layout is. From the beginning, on the library as it is now.
        search_.reset();
        groups_.clear();
        arrived_.clear();
        currentGroup_ = currentResult_ = -1;
        view_.ClearResults();
        Begin();
        return true;
    }
    bool done = false;
    try {
        // One slice runs until the kSliceBudget deadline passes or the search completes.
        done = search_->Step(*listener_, Clock::now() + kSliceBudget);
        // Groups are placed after every slice, so results appear while the search continues.
        PlaceArrived();
    } catch (...) {
        Cancel();
        view_.ShowStatus("");
        throw;
    }
    if (!done) {
        view_.ScheduleStep();
        return true;
    }
    Finish();
    return false;
}

void SearchPanelLogic::Finish() {
    stats_ = search_->Stats();
    search_.reset();
    listener_.reset();
    // started_ is reset by Begin, so after a restart this counts only from the restart.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    view_.ShowStatus(Summary(stats_, ms));
}

void SearchPanelLogic::Cancel() {
    if (!search_) return;
    PlaceArrived();
    stats_ = search_->Stats();
    search_.reset();
    listener_.reset();
}

std::string SearchPanelLogic::Summary(const library::SearchStats& stats, double milliseconds) {
    char text[160];
    // For example, "1 match in 1 snippet (12 ms)" or "5 matches in 2 snippets (40 ms)". snprintf
    // cuts the text off at the 160-byte buffer.
    std::snprintf(text, sizeof text, "%lld %s in %lld %s (%.0f ms)", static_cast<long long>(stats.matches),
                  stats.matches == 1 ? "match" : "matches", static_cast<long long>(stats.matchedSnippets),
                  stats.matchedSnippets == 1 ? "snippet" : "snippets", milliseconds);
    std::string s = text;
    // For instance "; 2 could not be read" is appended after the counts.
    if (stats.problems > 0) s += platform::Format("; %d could not be read", static_cast<int>(stats.problems));
    return s;
}

void SearchPanelLogic::Activate(int group, int result) {
    // Out-of-range indexes are ignored without error.
    if (group < 0 || group >= static_cast<int>(groups_.size())) return;
    const SearchGroup& g = groups_[static_cast<size_t>(group)];
    if (result < 0 || result >= static_cast<int>(g.results.size())) return;
    if (window_.Replacements() != library_) {
        // Their paths are another library's: one that exists here too would show the wrong snippet.
        Cancel();
        groups_.clear();
        currentGroup_ = currentResult_ = -1;
        view_.ClearResults();
        view_.ShowStatus("");
        throw platform::Exception("These results are of a library that is no longer open: search again");
    }
    currentGroup_ = group;
    currentResult_ = result;
    view_.ShowCurrent(group, result);
    const std::string path = g.path;
    const SearchResult r = g.results[static_cast<size_t>(result)];
    TreeNode* node = FindSnippet(tree_, path);
    // The snippet must still be in both the tree and the library. Otherwise an error is raised
    // after the result has been marked current.
    if (!node || !window_.IsAttached() || !window_.CurrentStorage().FileExists(path))
        throw platform::Exception(platform::Format("The snippet %s is no longer in the library", path));
    window_.SelectNode(node);
    // Result lines count from 1, while the editor counts from 0.
    if (r.kind == SearchMatch::Kind::Line) editor_.ShowMatch(static_cast<int>(r.line - 1), r.begin, r.end);
}

void SearchPanelLogic::Move(int step) {
    if (groups_.empty()) return;
    int g = currentGroup_, r = currentResult_;
    // With no current result, a forward step starts at the first result and a backward step at the
    // last result of the last group.
    if (g < 0) {
        g = step > 0 ? 0 : static_cast<int>(groups_.size()) - 1;
        r = step > 0 ? 0 : static_cast<int>(groups_[static_cast<size_t>(g)].results.size()) - 1;
    } else {
        r += step;
        if (r < 0) {
            // Stepping back from a group's first result wraps to the previous group's last result,
            // and from the first group to the last one. With 3 groups, group 0 goes to group 2.
            g = (g + static_cast<int>(groups_.size()) - 1) % static_cast<int>(groups_.size());
            r = static_cast<int>(groups_[static_cast<size_t>(g)].results.size()) - 1;
        } else if (r >= static_cast<int>(groups_[static_cast<size_t>(g)].results.size())) {
            // Stepping past a group's last result goes to the next group's first result, and from
            // the last group back to group 0.
            g = (g + 1) % static_cast<int>(groups_.size());
            r = 0;
        }
    }
    Activate(g, r);
}

void SearchPanelLogic::Next() {
    Move(1);
}

void SearchPanelLogic::Previous() {
    Move(-1);
}

}  // namespace vbm::app
