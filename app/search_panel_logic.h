#pragma once
// The search panel's behaviour without its widgets: a query typed into the panel searches the names
// and contents of the open library, and the results are kept grouped by snippet in the tree's order.
//
// How it stays responsive: the engine is single-threaded and the window holds its library alone, so
// the search runs on the interface thread in slices (Step), each ending after a small budget; the
// panel asks for the next slice once the events that came meanwhile were handled. Results appear
// snippet by snippet as slices find them.
//
// What must stay true:
//  * A running search only ever reads the library the window has open now and as it is now: a
//    change to the library (WindowLogic::Changes moves: a save, a rename, another library opened)
//    starts the search again from the beginning, with the results so far cleared.
//  * The text of the open snippet is searched as the editor holds it, saved or not.
//  * Groups are in the tree's order (each level sorted as the tree sorts it, depth first), whatever
//    order the library stores its entries in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/snippet_editor.h"
#include "app/tree_model.h"
#include "library/search.h"

namespace vbm::app {

class WindowLogic;

struct SearchRequest {
    std::string text;
    bool matchCase = false;
    bool wholeWords = false;
    bool regularExpression = false;
};

// One row below a snippet.
struct SearchResult {
    library::SearchMatch::Kind kind = library::SearchMatch::Kind::Line;
    int64_t line = 0;  // 1-based for a line; 0 for a match in the name or a binary snippet
    // The match in the line as the editor shows it (UTF-8), or in the snippet's name, in bytes.
    size_t begin = 0;
    size_t end = 0;
    // What the row shows of the line: all of it, or for a long line a stretch around the match
    // that starts shownFrom bytes into it (every match of a line would otherwise hold a copy of the
    // whole line); the snippet's name for a match in it.
    std::string shown;
    size_t shownFrom = 0;
};

struct SearchGroup {
    std::string path;  // the snippet's path, as NodePath gives it
    int64_t order = 0; // its place in the tree
    std::vector<SearchResult> results;
};

// What the panel's widgets do for the logic.
class SearchResultsView {
public:
    virtual ~SearchResultsView() = default;
    // Every group goes.
    virtual void ClearResults() = 0;
    // A group comes in at this place among the groups shown.
    virtual void InsertGroup(int index, const SearchGroup& group) = 0;
    // The result that F3 / Shift+F3 or an activation made the current one.
    virtual void ShowCurrent(int group, int result) = 0;
    // The status bar's text ("" clears it).
    virtual void ShowStatus(const std::string& text) = 0;
    // Step is to be called again soon, once waiting events have been handled.
    virtual void ScheduleStep() = 0;
};

class SearchPanelLogic {
public:
    using Clock = std::chrono::steady_clock;
    // How long one slice may work (the walk of the library runs whole in its first slice).
    static constexpr Clock::duration kSliceBudget = std::chrono::milliseconds(20);

    SearchPanelLogic(WindowLogic& window, TreeModel& tree, SnippetEditor& editor, SearchResultsView& view);
    ~SearchPanelLogic();
    SearchPanelLogic(const SearchPanelLogic&) = delete;
    SearchPanelLogic& operator=(const SearchPanelLogic&) = delete;

    // A new query (typed, or an option changed): any running search ends and its results go; this
    // one starts. Empty text only clears. A pattern the engine refuses raises QueryError with the
    // results cleared.
    void Start(const SearchRequest& request);
    // One slice. False when the search has ended (finished, cancelled or never started).
    bool Step();
    // Ends a running search; the results found so far stay.
    void Cancel();
    bool Running() const { return search_ != nullptr; }

    // Selects the result's snippet in the tree (saving pending text, as every selection does),
    // then shows the match in the editor. A snippet no longer in the library is refused with a
    // message naming it; results of a library no longer open are refused and cleared.
    void Activate(int group, int result);
    // F3 / Shift+F3: the result after / before the current one, round the ends, activated.
    void Next();
    void Previous();

    const std::vector<SearchGroup>& Groups() const { return groups_; }
    const library::SearchStats& Stats() const { return stats_; }
    // The status text of a finished search: "N matches in M snippets (T ms)".
    static std::string Summary(const library::SearchStats& stats, double milliseconds);

private:
    class Listener;
    void Begin();
    void Finish();
    // A snippet's results, held until the slice ends.
    void AddGroup(SearchGroup group);
    // The groups that arrived in this slice, into their places in the tree's order, in one pass
    // over the groups: placing each as it came moved every group behind it.
    void PlaceArrived();
    // Tree order of every snippet node, by path.
    void NumberTree();
    void Move(int step);

    WindowLogic& window_;
    TreeModel& tree_;
    SnippetEditor& editor_;
    SearchResultsView& view_;

    SearchRequest request_;
    library::SearchQuery query_;
    std::unique_ptr<library::LibrarySearch> search_;
    std::unique_ptr<Listener> listener_;
    uint64_t changes_ = 0;  // WindowLogic::Changes when the search began
    uint64_t library_ = 0;  // WindowLogic::Replacements when the search began: the results' library
    Clock::time_point started_;
    library::SearchStats stats_;
    std::unordered_map<std::string, int64_t> treeOrder_;
    std::vector<SearchGroup> groups_;
    std::vector<SearchGroup> arrived_;  // found in the running slice, not placed yet
    int currentGroup_ = -1;
    int currentResult_ = -1;
};

}  // namespace vbm::app
