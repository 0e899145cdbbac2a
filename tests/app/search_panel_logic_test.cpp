#include "app/search_panel_logic.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/window_logic.h"
#include "library/text_matcher.h"
#include "storage/storage.h"
#include "tests/app/fake_window.h"
#include "tests/app/library_files.h"

using namespace vbm::storage;
using namespace vbm::app;

namespace {

using Items = std::map<std::string, std::string>;
using V = std::vector<std::string>;

// Keeps what the panel would show: each group as "PATH" followed by "  LINE:TEXT[BEGIN-END]" rows.
class FakeResults : public SearchResultsView {
public:
    std::vector<SearchGroup> groups;
    std::string status;
    int scheduled = 0;
    std::pair<int, int> current{-1, -1};

    void ClearResults() override { groups.clear(); }
    void InsertGroup(int index, const SearchGroup& group) override { groups.insert(groups.begin() + index, group); }
    void ShowCurrent(int group, int result) override { current = {group, result}; }
    void ShowStatus(const std::string& text) override { status = text; }
    void ScheduleStep() override { ++scheduled; }

    V Rows() const {
        V rows;
        for (const SearchGroup& g : groups) {
            rows.push_back(g.path);
            for (const SearchResult& r : g.results)
                rows.push_back("  " + std::to_string(r.line) + ":" + r.shown + "[" + std::to_string(r.begin) + "-" +
                               std::to_string(r.end) + "]");
        }
        return rows;
    }
};

class SearchPanelLogicTest : public testing::Test {
protected:
    void OpenWith(const Items& items) {
        WriteLibrary(file, items);
        logic.OpenLibraryFile(file);
    }
    void Select(const std::string& path) { logic.SelectNode(tree.Find(path)); }
    // Starts a search and runs it to its end, slice by slice as the window does.
    void Run(const SearchRequest& request) {
        search.Start(request);
        while (search.Step()) {
        }
    }
    Items Stored() { return ReadItems(logic.CurrentStorage()); }

    TempFolder temp;
    std::string file = temp.File("lib.vbm");
    FakeTree tree;
    FakeEditor editor;
    FakeHost host;
    WindowLogic logic{tree, editor, host, [] { return CreateStorage(); }};
    FakeResults view;
    SearchPanelLogic search{logic, tree, editor, view};
};

TEST_F(SearchPanelLogicTest, GroupsResultsBySnippetInTheTreesOrderWithTheLinesAsShown) {
    // Stored in an order unlike the tree's, which sorts every level (by bytes in the stand-in tree).
    OpenWith({{"/z", "needle"}, {"/b/y", "x\r\nneedle\r\nneedle here"}, {"/b/a", "-needle-"},
              {"/latin", "caf\xe9 needle"}, {"/needle name", "nothing"}});
    Run({"needle", false, false, false});
    EXPECT_EQ(view.Rows(), (V{"/b/a", "  1:-needle-[1-7]", "/b/y", "  2:needle[0-6]", "  3:needle here[0-6]",
                              "/latin", "  1:caf\xc3\xa9 needle[6-12]",  // columns in the text as the editor shows it
                              "/needle name", "  0:needle name[0-6]", "/z", "  1:needle[0-6]"}));
    EXPECT_EQ(view.status.rfind("6 matches in 5 snippets (", 0), 0u) << view.status;
    EXPECT_EQ(search.Stats().matchedSnippets, 5);
    EXPECT_FALSE(search.Running());

    // The options reach the engine.
    Run({"NEEDLE", true, false, false});
    EXPECT_TRUE(view.Rows().empty());
    EXPECT_EQ(view.status.rfind("0 matches in 0 snippets", 0), 0u);
    Run({"needle$", false, false, true});
    EXPECT_EQ(view.Rows(), (V{"/b/y", "  2:needle[0-6]", "/latin", "  1:caf\xc3\xa9 needle[6-12]", "/z", "  1:needle[0-6]"}));
    Run({"needle", false, true, false});
    EXPECT_EQ(view.groups.size(), 5u);  // "-needle-" and "needle here" hold it as a word too
    Run({"needl", false, true, false});
    EXPECT_TRUE(view.groups.empty());

    // A pattern the engine refuses: said why, nothing left from before.
    Run({"needle", false, false, false});
    EXPECT_THROW(search.Start({"(", false, false, true}), vbm::library::QueryError);
    EXPECT_TRUE(view.groups.empty());
    EXPECT_FALSE(search.Running());
    // Empty text only clears.
    search.Start({"", false, false, false});
    EXPECT_FALSE(search.Running());
}

TEST_F(SearchPanelLogicTest, SearchesTheOpenSnippetsUnsavedTextAndStartsAgainWhenTheLibraryChanges) {
    OpenWith({{"/a", "old needle"}, {"/b", "nothing"}});
    Select("b");
    editor.Type("typed needle\n");
    Run({"needle", false, false, false});
    EXPECT_EQ(view.Rows(), (V{"/a", "  1:old needle[4-10]", "/b", "  1:typed needle[6-12]"}));
    EXPECT_EQ(Stored()["/b"], "nothing");  // searching saves nothing

    // A save while the search runs: it starts again on the library as it is now, not on the text
    // the editor held when it began.
    search.Start({"needle", false, false, false});
    EXPECT_TRUE(search.Running());
    editor.Type("saved\n");
    logic.SaveSnippet();
    while (search.Step()) {
    }
    EXPECT_EQ(view.Rows(), (V{"/a", "  1:old needle[4-10]"}));

    // Another library opened meanwhile: only that one is searched.
    const std::string other = temp.File("other.vbm");
    WriteLibrary(other, {{"/elsewhere", "needle"}});
    search.Start({"needle", false, false, false});
    logic.OpenLibraryFile(other);
    while (search.Step()) {
    }
    EXPECT_EQ(view.Rows(), (V{"/elsewhere", "  1:needle[0-6]"}));
}

TEST_F(SearchPanelLogicTest, ActivatingAResultSavesPendingTextSelectsTheSnippetAndShowsTheMatch) {
    OpenWith({{"/F/one", "x\r\nab needle\r\n"}, {"/two", "needle"}, {"/three", "needle"}});
    Run({"needle", false, false, false});
    ASSERT_EQ(view.groups.size(), 3u);  // /F/one, /three, /two
    Select("two");
    editor.Type("edited");
    search.Activate(0, 0);
    EXPECT_EQ(Stored()["/two"], "edited\r\n");
    EXPECT_EQ(tree.current, tree.Find("F/one"));
    EXPECT_EQ(editor.text, "x\nab needle\n");
    EXPECT_EQ(editor.shownMatch, "1:3-9");  // 0-based line, byte columns
    EXPECT_EQ(view.current, std::make_pair(0, 0));

    // F3 and Shift+F3 go round the ends.
    search.Next();
    EXPECT_EQ(tree.current, tree.Find("three"));
    search.Next();
    search.Next();
    EXPECT_EQ(tree.current, tree.Find("F/one"));
    search.Previous();
    EXPECT_EQ(tree.current, tree.Find("two"));
    EXPECT_EQ(view.current, std::make_pair(2, 0));

    // A snippet removed since the search: a message that names it, the selection where it was.
    Select("three");
    host.answers = {ConfirmAnswer::Yes};
    logic.DeleteSelected();
    TreeNode* before = tree.current;
    try {
        search.Activate(1, 0);
        FAIL() << "a removed snippet was activated";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "The snippet /three is no longer in the library");
    }
    EXPECT_EQ(tree.current, before);
}

// A result row shows a stretch of its line: a long line matched many times is not copied for every
// match. The editor is still taken to the match's place in the whole line.
TEST_F(SearchPanelLogicTest, AMatchInALongLineKeepsAStretchAroundItAndIsShownInTheWholeLine) {
    const auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    const std::string tail = repeat("x", 5000);
    struct Case {
        std::string name;
        std::string content;
        size_t begin;      // the match in the line as the editor shows it
        size_t shownFrom;  // where the stretch kept starts in it
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"utf8", repeat("\xc3\xa9", 1000) + "needle" + tail, 2000, 2000 - 480,
         repeat("\xc3\xa9", 240) + "needle" + repeat("x", 234)},
        {"windows1252", repeat("\xe9", 1000) + "needle" + tail, 2000, 2000 - 480,
         repeat("\xc3\xa9", 240) + "needle" + repeat("x", 234)},
        {"at the start", "needle" + tail, 0, 0, "needle" + repeat("x", 234)},
        {"at the end", tail + "needle", 5000, 5000 - 240, repeat("x", 240) + "needle"},
    };
    Items items;
    for (const Case& c : cases) items["/" + c.name] = c.content;
    OpenWith(items);
    Run({"needle", false, false, false});
    ASSERT_EQ(view.groups.size(), cases.size());
    for (const SearchGroup& group : view.groups) {
        const auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return "/" + k.name == group.path; });
        ASSERT_NE(c, cases.end()) << group.path;
        ASSERT_EQ(group.results.size(), 1u) << c->name;
        const SearchResult& r = group.results[0];
        EXPECT_EQ(r.begin, c->begin) << c->name;
        EXPECT_EQ(r.end, c->begin + 6) << c->name;
        EXPECT_EQ(r.shownFrom, c->shownFrom) << c->name;
        EXPECT_TRUE(r.shown == c->shown) << c->name << ": " << r.shown.size() << " bytes kept";
    }
    search.Activate(2, 0);  // "/utf8" after "/at the end" and "/at the start"
    ASSERT_EQ(tree.current, tree.Find("utf8"));
    EXPECT_EQ(editor.shownMatch, "0:2000-2006");
}

// Results belong to the library they were found in: once another is open, a result names no snippet
// of it, even where a snippet of the same path exists there.
TEST_F(SearchPanelLogicTest, ResultsOfALibraryNoLongerOpenAreRefusedAndCleared) {
    OpenWith({{"/a", "x\r\nneedle"}});
    Run({"needle", false, false, false});
    ASSERT_EQ(view.groups.size(), 1u);
    const std::string other = temp.File("other.vbm");
    WriteLibrary(other, {{"/a", "something else"}});
    logic.OpenLibraryFile(other);
    try {
        search.Activate(0, 0);
        FAIL() << "a result of the library left was activated";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "These results are of a library that is no longer open: search again");
    }
    EXPECT_EQ(tree.current, nullptr);
    EXPECT_TRUE(view.groups.empty());
    EXPECT_TRUE(search.Groups().empty());
    search.Next();  // nothing left to go to
    EXPECT_EQ(tree.current, nullptr);
}

}  // namespace
