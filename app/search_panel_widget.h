#pragma once
// SearchPanelWidget: the search panel docked under the library tree. A query field, the options
// (match case, whole words, regular expression) and the results: a row per snippet (its path, in
// bold), below it a row per matching line (its number, then the line with the match highlighted). It shows
// what SearchPanelLogic finds and hands the user's input to whoever embeds it.

#include <QWidget>
#include <functional>
#include <vector>

#include "app/search_panel_logic.h"

class QCheckBox;
class QTimer;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace vbm::app {

class SearchPanelWidget : public QWidget, public SearchResultsView {
    Q_OBJECT
public:
    explicit SearchPanelWidget(QWidget* parent = nullptr);

    // The query or an option changed (typing settles for a moment first).
    std::function<void()> OnQueryChanged;
    // A result was activated (double click, Enter): its group and place in it.
    std::function<void(int group, int result)> OnActivated;
    // Escape was pressed inside the panel.
    std::function<void()> OnClose;
    // The panel asks for the next slice of the search.
    std::function<void()> OnStep;

    SearchRequest Request() const;
    QLineEdit* QueryField() const { return query_; }
    QCheckBox* MatchCase() const { return matchCase_; }
    QCheckBox* WholeWords() const { return wholeWords_; }
    QCheckBox* RegularExpression() const { return regex_; }
    QTreeWidget* Results() const { return results_; }
    // The row of a result, or of the group's own row when result is -1; nullptr for none.
    QTreeWidgetItem* ResultItem(int group, int result) const;

    // Item data: a snippet's row (true), the line's number (0 for none), and the match's first and
    // end character in the text.
    static constexpr int GroupRole = Qt::UserRole + 4;
    static constexpr int LineRole = Qt::UserRole + 1;
    static constexpr int MatchBeginRole = Qt::UserRole + 2;
    static constexpr int MatchEndRole = Qt::UserRole + 3;

    // SearchResultsView
    void ClearResults() override;
    void InsertGroup(int index, const SearchGroup& group) override;
    void ShowCurrent(int group, int result) override;
    void ShowStatus(const std::string& text) override;
    void ScheduleStep() override;

    // The status text the panel last set; the window shows it in its status bar.
    std::function<void(const QString&)> OnStatus;

private:
    void Activated(QTreeWidgetItem* item);
    int RowOf(int group, int result) const;

    QLineEdit* query_ = nullptr;
    QCheckBox* matchCase_ = nullptr;
    QCheckBox* wholeWords_ = nullptr;
    QCheckBox* regex_ = nullptr;
    QTreeWidget* results_ = nullptr;
    QTimer* typing_ = nullptr;
    bool stepPending_ = false;
    std::vector<int> sizes_;  // results of each group shown, in order
    // The row of one group, remembered: groups come in in ascending places, and the row of each is
    // counted on from the one before instead of from the first group.
    mutable int knownGroup_ = 0, knownRow_ = 0;
};

}  // namespace vbm::app
