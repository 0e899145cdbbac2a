/*
 * Implements SearchResultsView on a flat QTreeWidget in which each group is a top-level row
 * followed by its results as further top-level rows. sizes_ holds each group's result count, so a
 * (group, result) pair maps to a row in RowOf and a row maps back to the pair in Activated.
 * knownGroup_ and knownRow_ cache a running row count that InsertGroup leaves pointing just past
 * the group it placed. Input reaches the embedder only through the On* callbacks: queries after a
 * short typing pause, slices through a coalesced zero-delay timer, and activations as (group,
 * result). ResultDelegate paints result rows using the character offsets that ShownLine computes.
 */
#include "app/search_panel_widget.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace vbm::app {

namespace {

// The size is passed explicitly, so a NUL byte inside the string is converted rather than ending
// it.
QString ToQ(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// How much of a long line a result shows: the match with some text before it.
constexpr qsizetype kShownChars = 240;
// With a 1000-character line and a match at character 500, the stretch starts at min(500 - 60,
// 1000 - 240) = 440, and the match lands at character 60 of the shown text.
constexpr qsizetype kCharsBefore = 60;

// A result row: the line's number in a gutter of its own, then the line with the match on a marked
// background. Group rows are drawn as any item.
class ResultDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Group rows carry no match data, so the default painting draws them.
        if (index.data(SearchPanelWidget::GroupRole).toBool()) return QStyledItemDelegate::paint(painter, option, index);
        QStyleOptionViewItem opt(option);
        initStyleOption(&opt, index);
        const QString text = opt.text;
        // The style then draws the row's background, focus and selection but no text; the text is
        // drawn below in three pieces so the match can have its own background.
        opt.text.clear();
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        const QRect r = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
        const int line = index.data(SearchPanelWidget::LineRole).toInt();
        // Both offsets are clamped to the text with end never below begin, so left and mid below
        // always get a valid range even if the roles are missing or out of range.
        const qsizetype begin = std::clamp<qsizetype>(index.data(SearchPanelWidget::MatchBeginRole).toInt(), 0, text.size());
        const qsizetype end = std::clamp<qsizetype>(index.data(SearchPanelWidget::MatchEndRole).toInt(), begin, text.size());
        const QFontMetrics metrics(opt.font);
        const bool selected = opt.state & QStyle::State_Selected;
        const QColor ink = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);

        painter->save();
        painter->setClipRect(r);
        painter->setFont(opt.font);
        // Line numbers are right-aligned in a gutter as wide as five digits.
        const int gutter = metrics.horizontalAdvance(QStringLiteral("00000"));
        painter->setPen(selected ? ink : opt.palette.color(QPalette::Disabled, QPalette::Text));
        if (line > 0)
            painter->drawText(QRect(r.left(), r.top(), gutter, r.height()), Qt::AlignRight | Qt::AlignVCenter,
                              QString::number(line));
        // The text starts after the gutter and two spaces' width whether or not a number was
        // drawn, so all rows' text lines up.
        int x = r.left() + gutter + metrics.horizontalAdvance(QLatin1Char(' ')) * 2;
        // Each piece is drawn at x and moves x past its own width, so consecutive calls lay the
        // pieces end to end. The match always gets the same fixed background with black text,
        // whether or not the row is selected.
        const auto piece = [&](const QString& s, bool match) {
            const int width = metrics.horizontalAdvance(s);
            const QRect box(x, r.top(), width, r.height());
            if (match) {
                painter->fillRect(box.adjusted(0, 1, 0, -1), QColor(0xFF, 0xD8, 0x4A));
                painter->setPen(Qt::black);
            } else {
                painter->setPen(ink);
            }
            painter->drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, s);
            x += width;
        };
        piece(text.left(begin), false);
        piece(text.mid(begin, end - begin), true);
        piece(text.mid(end), false);
        painter->restore();
    }
};

// The text a result row shows, and the match in it in characters: control characters as spaces,
// a long line cut to a stretch around the match.
void ShownLine(const SearchResult& result, QString& text, qsizetype& begin, qsizetype& end) {
    const std::string& s = result.shown;
    // Turns the match's offsets into offsets within shown. The inner min keeps the subtraction
    // from wrapping when the match starts before shownFrom. With shownFrom 100, begin 130, end 135
    // and a 50-byte shown, b = 30 and e = 35.
    const size_t b = std::min(result.begin - std::min(result.shownFrom, result.begin), s.size());
    const size_t e = std::clamp(result.end - std::min(result.shownFrom, result.end), b, s.size());
    text = ToQ(s);
    // Byte offsets become QString character counts by converting the bytes before each offset, so
    // a multi-byte character before the match counts once.
    begin = ToQ(s.substr(0, b)).size();
    end = begin + ToQ(s.substr(b, e - b)).size();
    // Each control character is replaced one for one, so begin and end stay valid.
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = QLatin1Char(' ');
    qsizetype from = 0;
    if (text.size() > kShownChars) {
        // The start is never below 0 and never later than 240 characters before the end, so the
        // cut always holds a full 240 characters.
        from = std::max<qsizetype>(0, std::min(begin - kCharsBefore, text.size() - kShownChars));
        text = text.mid(from, kShownChars);
        begin -= from;
        end -= from;
    }
    // The ellipsis is added when this cut or the logic's own stretch dropped text at the front;
    // both offsets move by one for the prepended character.
    if (from > 0 || result.shownFrom > 0) {
        text.prepend(QChar(0x2026));
        ++begin;
        ++end;
    }
}

}  // namespace

SearchPanelWidget::SearchPanelWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pnlSearch"));
    query_ = new QLineEdit(this);
    query_->setObjectName(QStringLiteral("edSearch"));
    query_->setPlaceholderText(QStringLiteral("Find in library"));
    query_->setClearButtonEnabled(true);
    matchCase_ = new QCheckBox(QStringLiteral("Match &case"), this);
    matchCase_->setObjectName(QStringLiteral("cbMatchCase"));
    wholeWords_ = new QCheckBox(QStringLiteral("&Whole words"), this);
    wholeWords_->setObjectName(QStringLiteral("cbWholeWords"));
    // Short enough that the three fit beside each other under a tree of the window's first width.
    regex_ = new QCheckBox(QStringLiteral("Re&gex"), this);
    regex_->setToolTip(QStringLiteral("Regular expression (RE2 syntax)"));
    regex_->setObjectName(QStringLiteral("cbRegex"));
    results_ = new QTreeWidget(this);
    results_->setObjectName(QStringLiteral("tvResults"));
    results_->setHeaderHidden(true);
    // One level: a snippet's row, then its results' rows. Rows come in anywhere while a search
    // runs, and a tree of expanded groups would make every insertion cost as much as the groups.
    results_->setRootIsDecorated(false);
    results_->setUniformRowHeights(true);
    results_->setItemDelegate(new ResultDelegate(results_));
    results_->setFrameShape(QFrame::NoFrame);
    results_->setTextElideMode(Qt::ElideNone);

    auto* options = new QHBoxLayout;
    options->setContentsMargins(0, 0, 0, 0);
    options->setSpacing(4);
    options->addWidget(matchCase_);
    options->addWidget(wholeWords_);
    options->addWidget(regex_);
    options->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 0);
    layout->setSpacing(2);
    layout->addWidget(query_);
    layout->addLayout(options);
    layout->addWidget(results_, 1);

    // A search starts once typing pauses, or at once on Enter or an option.
    typing_ = new QTimer(this);
    typing_->setSingleShot(true);
    typing_->setInterval(150);
    // Stopping the timer keeps a pending pause timeout from starting the same query again after
    // Enter or a toggle.
    const auto changed = [this] {
        typing_->stop();
        if (OnQueryChanged) OnQueryChanged();
    };
    connect(typing_, &QTimer::timeout, this, changed);
    // textEdited fires only for the user's edits, not for setText, so setting the field in code
    // starts no search.
    connect(query_, &QLineEdit::textEdited, this, [this] { typing_->start(); });
    connect(query_, &QLineEdit::returnPressed, this, changed);
    for (QCheckBox* box : {matchCase_, wholeWords_, regex_}) connect(box, &QCheckBox::toggled, this, changed);
    connect(results_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) { Activated(item); });
    // WidgetWithChildrenShortcut limits Escape to focus within the panel, so Escape elsewhere in
    // the window is not taken.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (OnClose) OnClose();
    });
}

SearchRequest SearchPanelWidget::Request() const {
    SearchRequest r;
    // The assignment uses the explicit size, so the request holds exactly the field's UTF-8 bytes.
    const QByteArray text = query_->text().toUtf8();
    r.text.assign(text.constData(), static_cast<size_t>(text.size()));
    r.matchCase = matchCase_->isChecked();
    r.wholeWords = wholeWords_->isChecked();
    r.regularExpression = regex_->isChecked();
    return r;
}

int SearchPanelWidget::RowOf(int group, int result) const {
    // Asking for a group before the cached one restarts the count from the first group; otherwise
    // the count goes on from the cache. With sizes {2, 3}, group 1 lies at row 0 + 1 + 2 = 3, and
    // its result 0 lies at row 4.
    if (group < knownGroup_) knownGroup_ = knownRow_ = 0;
    for (; knownGroup_ < group; ++knownGroup_) knownRow_ += 1 + sizes_[static_cast<size_t>(knownGroup_)];
    return knownRow_ + (result < 0 ? 0 : 1 + result);
}

QTreeWidgetItem* SearchPanelWidget::ResultItem(int group, int result) const {
    // A result of -1 passes this check and yields the group's own row.
    if (group < 0 || group >= static_cast<int>(sizes_.size()) || result >= sizes_[static_cast<size_t>(group)])
        return nullptr;
    return results_->topLevelItem(RowOf(group, result));
}

void SearchPanelWidget::ClearResults() {
    results_->clear();
    sizes_.clear();
    knownGroup_ = knownRow_ = 0;
}

void SearchPanelWidget::InsertGroup(int index, const SearchGroup& group) {
    QList<QTreeWidgetItem*> items;
    auto* top = new QTreeWidgetItem;
    top->setText(0, ToQ(group.path));
    top->setToolTip(0, ToQ(group.path));
    top->setData(0, GroupRole, true);
    QFont bold = results_->font();
    bold.setBold(true);
    top->setFont(0, bold);
    items.append(top);
    for (const SearchResult& r : group.results) {
        auto* item = new QTreeWidgetItem;
        QString text;
        qsizetype begin = 0, end = 0;
        if (r.kind == library::SearchMatch::Kind::Binary) {
            text = QStringLiteral("Binary content matches");
        } else {
            ShownLine(r, text, begin, end);
            if (r.kind == library::SearchMatch::Kind::Name) {
                const QString prefix = QStringLiteral("Name: ");
                text = prefix + text;
                begin += prefix.size();
                end += prefix.size();
            }
        }
        item->setText(0, text);
        item->setData(0, LineRole, static_cast<int>(r.line));
        item->setData(0, MatchBeginRole, static_cast<int>(begin));
        item->setData(0, MatchEndRole, static_cast<int>(end));
        items.append(item);
    }
    // The row is counted before sizes_ gets the new entry, so it covers only the groups ahead of
    // index, which is where the new rows go.
    const int row = RowOf(index, -1);
    // All of the group's rows go in with one call, not one insertion per row.
    results_->insertTopLevelItems(row, items);
    sizes_.insert(sizes_.begin() + index, static_cast<int>(group.results.size()));
    // The rows before the groups behind this one grew by its rows.
    knownGroup_ = index + 1;
    knownRow_ = row + 1 + static_cast<int>(group.results.size());
}

void SearchPanelWidget::ShowCurrent(int group, int result) {
    if (QTreeWidgetItem* item = ResultItem(group, result)) {
        results_->setCurrentItem(item);
        results_->scrollToItem(item);
    }
}

void SearchPanelWidget::ShowStatus(const std::string& text) {
    if (OnStatus) OnStatus(ToQ(text));
}

void SearchPanelWidget::ScheduleStep() {
    // Calls made before the timer fires share one pending step, so the panel never queues more
    // than one OnStep at a time.
    if (stepPending_) return;
    stepPending_ = true;
    // After the events that are waiting: the window answers its user between slices.
    QTimer::singleShot(0, this, [this] {
        // The flag is cleared before OnStep runs, so the step may schedule the next slice itself.
        stepPending_ = false;
        if (OnStep) OnStep();
    });
}

void SearchPanelWidget::Activated(QTreeWidgetItem* item) {
    if (!OnActivated || !item) return;
    // Each group's rows are subtracted in turn until the row falls inside one, where 0 is the
    // group's row and k is result k - 1. With sizes {2, 3} and row 4, group 0 leaves row 1 inside
    // group 1, which is its result 0.
    int row = results_->indexOfTopLevelItem(item);
    for (int g = 0; g < static_cast<int>(sizes_.size()); ++g) {
        const int size = sizes_[static_cast<size_t>(g)];
        if (row <= size) return OnActivated(g, std::max(row - 1, 0));  // a snippet's row: its first result
        row -= 1 + size;
    }
}

}  // namespace vbm::app
