#include "app/library_tree_widget.h"

#include <QDataStream>
#include <QDrag>
#include <QDropEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <algorithm>

namespace vbm::app {

namespace {

QString ToQ(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Ordered by text alone with the user locale's case-sensitive collation; folders and snippets
// interleave.
class NodeItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override {
        if (auto* tree = dynamic_cast<LibraryTreeWidget*>(treeWidget()))
            return tree->Collator().compare(text(0), other.text(0)) < 0;
        return text(0) < other.text(0);
    }
};

}  // namespace

// Refuses every selection change that the tree did not get from LibraryTreeWidget: user moves are
// redirected to LibraryTreeWidget::UserSelect, which lets the logic decide. Once detached (the tree is
// being destroyed) it is a plain selection model.
class GuardedSelectionModel : public QItemSelectionModel {
public:
    GuardedSelectionModel(QAbstractItemModel* model, LibraryTreeWidget* tree)
        : QItemSelectionModel(model, tree), tree_(tree) {}
    void Detach() { tree_ = nullptr; }

    void setCurrentIndex(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override {
        if (!tree_ || tree_->Steering()) {
            QItemSelectionModel::setCurrentIndex(index, command);
            return;
        }
        if (index == currentIndex()) {
            // Re-selecting the current node (a click on it) keeps selection and current in step.
            if (index.isValid())
                QItemSelectionModel::select(QItemSelection(index, index), QItemSelectionModel::ClearAndSelect);
            return;
        }
        tree_->UserSelect(tree_->itemFromIndex(index));
    }
    void select(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override {
        select(QItemSelection(index, index), command);
    }
    void select(const QItemSelection& selection, QItemSelectionModel::SelectionFlags command) override {
        if (!tree_ || tree_->Steering()) {
            QItemSelectionModel::select(selection, command);
            return;
        }
        // Outside the logic's own moves the selection only ever follows the current node.
        const QModelIndex current = currentIndex();
        if (current.isValid())
            QItemSelectionModel::select(QItemSelection(current, current), QItemSelectionModel::ClearAndSelect);
    }

private:
    LibraryTreeWidget* tree_;
};

namespace {

class Steer {
public:
    explicit Steer(int& depth) : depth_(depth) { ++depth_; }
    ~Steer() { --depth_; }
    Steer(const Steer&) = delete;
    Steer& operator=(const Steer&) = delete;

private:
    int& depth_;
};

}  // namespace

LibraryTreeWidget::LibraryTreeWidget(const std::vector<QIcon>& images, QWidget* parent)
    : QTreeWidget(parent), images_(images) {
    collator_.setCaseSensitivity(Qt::CaseSensitive);
    setColumnCount(1);
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    selection_ = new GuardedSelectionModel(model(), this);
    setSelectionModel(selection_);
    setItemDelegate(new NodeDelegate(this));
    // F2 (the platform's edit key) and a click on the selected node start an in-place rename.
    setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    setSortingEnabled(false);
    // Nodes move by drag and drop; the drop is the logic's to carry out (dropEvent).
    setDragEnabled(true);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
}

LibraryTreeWidget::~LibraryTreeWidget() {
    selection_->Detach();
}

QTreeWidgetItem* LibraryTreeWidget::ItemOrRoot(TreeNode* node) {
    return node ? ToItem(node) : invisibleRootItem();
}

std::string LibraryTreeWidget::Text(TreeNode* node) {
    return ToItem(node)->data(0, NameRole).toByteArray().toStdString();
}

NodeKind LibraryTreeWidget::Kind(TreeNode* node) {
    return static_cast<NodeKind>(ToItem(node)->data(0, KindRole).toInt());
}

TreeNode* LibraryTreeWidget::Parent(TreeNode* node) {
    return ToNode(ToItem(node)->parent());
}

int LibraryTreeWidget::ChildCount(TreeNode* parent) {
    return ItemOrRoot(parent)->childCount();
}

TreeNode* LibraryTreeWidget::Child(TreeNode* parent, int index) {
    return ToNode(ItemOrRoot(parent)->child(index));
}

int LibraryTreeWidget::IndexOf(TreeNode* node) {
    QTreeWidgetItem* item = ToItem(node);
    return (item->parent() ? item->parent() : invisibleRootItem())->indexOfChild(item);
}

bool LibraryTreeWidget::IsExpanded(TreeNode* node) {
    return ToItem(node)->isExpanded();
}

TreeNode* LibraryTreeWidget::Append(TreeNode* parent, const std::string& text, NodeKind kind, int imageIndex) {
    auto* item = new NodeItem;
    item->setText(0, ToQ(text));
    item->setData(0, NameRole, QByteArray::fromStdString(text));
    item->setData(0, KindRole, static_cast<int>(kind));
    item->setData(0, ImageRole, imageIndex);
    if (imageIndex >= 0 && static_cast<size_t>(imageIndex) < images_.size()) item->setIcon(0, images_[imageIndex]);
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
    if (kind == NodeKind::Folder) flags |= Qt::ItemIsDropEnabled;
    item->setFlags(flags);
    Steer steer(steering_);
    ItemOrRoot(parent)->addChild(item);
    return ToNode(item);
}

void LibraryTreeWidget::SetText(TreeNode* node, const std::string& text) {
    QTreeWidgetItem* item = ToItem(node);
    Steer steer(steering_);
    item->setText(0, ToQ(text));
    item->setData(0, NameRole, QByteArray::fromStdString(text));
    if (sorted_) (item->parent() ? item->parent() : invisibleRootItem())->sortChildren(0, Qt::AscendingOrder);
}

namespace {
// Calls visit(index) for the index and every index below it, depth first, each before its children.
// Every index is made from its parent's and its row: asking an item for its index (as
// QTreeWidgetItem::isExpanded and setExpanded do) searches its parent's children from the last one
// unless the row is still known, so a pass over a folder of many items, after the tree was rebuilt
// or sorted, was quadratic in their number.
template <class Visit>
void ForEachIndexBelow(const QAbstractItemModel& model, const QModelIndex& index, Visit&& visit) {
    std::vector<QModelIndex> stack{index};
    while (!stack.empty()) {
        const QModelIndex next = stack.back();
        stack.pop_back();
        visit(next);
        for (int row = model.rowCount(next); row-- > 0;) stack.push_back(model.index(row, 0, next));
    }
}

bool IsWithin(QTreeWidgetItem* item, QTreeWidgetItem* ancestor) {
    for (QTreeWidgetItem* p = item; p; p = p->parent())
        if (p == ancestor) return true;
    return false;
}
}  // namespace

void LibraryTreeWidget::MoveNode(TreeNode* node, TreeNode* newParent) {
    QTreeWidgetItem* item = ToItem(node);
    QTreeWidgetItem* current = currentItem();
    const bool currentMoves = current && IsWithin(current, item);
    // The view keeps expansion by place: it is read before the move and given back after it, in
    // the same order over the same subtree.
    std::vector<bool> expanded;
    ForEachIndexBelow(*model(), indexFromItem(item),
                      [&](const QModelIndex& index) { expanded.push_back(isExpanded(index)); });
    Steer steer(steering_);
    QTreeWidgetItem* from = item->parent() ? item->parent() : invisibleRootItem();
    from->takeChild(from->indexOfChild(item));
    QTreeWidgetItem* to = ItemOrRoot(newParent);
    to->addChild(item);
    if (sorted_) to->sortChildren(0, Qt::AscendingOrder);
    size_t next = 0;
    ForEachIndexBelow(*model(), indexFromItem(item), [&](const QModelIndex& index) {
        if (expanded[next++]) setExpanded(index, true);
    });
    if (currentMoves) setCurrentItem(current);
}

void LibraryTreeWidget::SortChildren(TreeNode* parent) {
    if (!sorted_) return;
    Steer steer(steering_);
    ItemOrRoot(parent)->sortChildren(0, Qt::AscendingOrder);
}

void LibraryTreeWidget::Remove(TreeNode* node) {
    Steer steer(steering_);
    delete ToItem(node);
}

void LibraryTreeWidget::Clear() {
    Steer steer(steering_);
    clear();
}

TreeNode* LibraryTreeWidget::Current() {
    return ToNode(currentItem());
}

void LibraryTreeWidget::SetCurrent(TreeNode* node) {
    Steer steer(steering_);
    QTreeWidgetItem* item = ToItem(node);
    for (QTreeWidgetItem* p = item ? item->parent() : nullptr; p; p = p->parent()) p->setExpanded(true);
    if (item) {
        setCurrentItem(item);
        scrollToItem(item);
    } else {
        selectionModel()->clear();
    }
}

void LibraryTreeWidget::SetExpanded(TreeNode* node, bool expanded, bool withDescendants) {
    const QModelIndex index = indexFromItem(ToItem(node));
    if (!withDescendants) {
        setExpanded(index, expanded);
        return;
    }
    ForEachIndexBelow(*model(), index, [&](const QModelIndex& below) { setExpanded(below, expanded); });
}

void LibraryTreeWidget::SetSorted(bool sorted) {
    sorted_ = sorted;
    if (sorted) {
        Steer steer(steering_);
        sortItems(0, Qt::AscendingOrder);
    }
}

void LibraryTreeWidget::BeginUpdate() {
    if (updateDepth_++ == 0) setUpdatesEnabled(false);
}

void LibraryTreeWidget::EndUpdate() {
    if (--updateDepth_ == 0) setUpdatesEnabled(true);
}

bool LibraryTreeWidget::TakeOpenEdit(TreeNode*& node, std::string& text) {
    if (state() != EditingState) return false;
    // Edits start on the current node (F2, or a click on the node already selected).
    QTreeWidgetItem* item = currentItem();
    auto* line = item ? qobject_cast<QLineEdit*>(indexWidget(currentIndex())) : nullptr;
    if (!line) return false;
    const QString typed = line->text();
    closeEditor(line, QAbstractItemDelegate::NoHint);
    if (typed == item->text(0)) return false;
    node = ToNode(item);
    text = typed.toStdString();
    return true;
}

void LibraryTreeWidget::UserSelect(QTreeWidgetItem* item) {
    if (OnUserSelect) OnUserSelect(ToNode(item));
}

// ---- Drag and drop ------------------------------------------------------------------------------

QStringList LibraryTreeWidget::mimeTypes() const {
    return {QString::fromLatin1(NodeMimeType)};
}

QMimeData* LibraryTreeWidget::mimeData(const QList<QTreeWidgetItem*>& items) const {
    if (items.size() != 1) return nullptr;
    QList<QByteArray> names;
    for (QTreeWidgetItem* p = items.front(); p; p = p->parent()) names.prepend(p->data(0, NameRole).toByteArray());
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << names;
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(NodeMimeType), bytes);
    return data;
}

QMimeData* LibraryTreeWidget::DragData(TreeNode* node) const {
    return mimeData({ToItem(node)});
}

QTreeWidgetItem* LibraryTreeWidget::DraggedItem(const QMimeData* data) const {
    if (!data || !data->hasFormat(QString::fromLatin1(NodeMimeType))) return nullptr;
    QList<QByteArray> names;
    QDataStream in(data->data(QString::fromLatin1(NodeMimeType)));
    in >> names;
    QTreeWidgetItem* item = invisibleRootItem();
    for (const QByteArray& name : names) {
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < item->childCount() && !next; ++i)
            if (item->child(i)->data(0, NameRole).toByteArray() == name) next = item->child(i);
        if (!next) return nullptr;
        item = next;
    }
    return item == invisibleRootItem() ? nullptr : item;
}

Qt::DropActions LibraryTreeWidget::supportedDropActions() const {
    return Qt::MoveAction;
}

void LibraryTreeWidget::mousePressEvent(QMouseEvent* event) {
    pressed_ = itemAt(event->position().toPoint());
    QTreeWidget::mousePressEvent(event);
}

void LibraryTreeWidget::startDrag(Qt::DropActions) {
    // Only the node the press selected is dragged: when the logic kept the selection elsewhere
    // (the text left could not be saved) nothing is.
    QTreeWidgetItem* item = currentItem();
    if (!item || item != pressed_) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(mimeData({item}));
    // The node's icon and name as the tree shows them, not the whole row.
    QRect rect = visualItemRect(item);
    rect.setWidth(std::min(rect.width(), iconSize().width() + fontMetrics().horizontalAdvance(item->text(0)) + 16));
    const QPixmap picture = viewport()->grab(rect);
    drag->setPixmap(picture);
    drag->setHotSpot(QPoint(picture.width() / 8, picture.height() / 2) / std::max<qreal>(1, devicePixelRatioF()));
    // The drop moves nothing here: OnDropMove does, so no action of the drag's is carried out.
    drag->exec(Qt::MoveAction, Qt::MoveAction);
}

void LibraryTreeWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (!DraggedItem(event->mimeData())) {
        event->ignore();
        return;
    }
    QTreeWidget::dragEnterEvent(event);
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void LibraryTreeWidget::dragMoveEvent(QDragMoveEvent* event) {
    // The base class places the drop indicator and scrolls; whether the drop is taken is decided here.
    QTreeWidget::dragMoveEvent(event);
    if (!DraggedItem(event->mimeData())) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void LibraryTreeWidget::dropEvent(QDropEvent* event) {
    QTreeWidgetItem* dragged = DraggedItem(event->mimeData());
    stopAutoScroll();
    setState(NoState);
    viewport()->update();
    if (!dragged) {
        event->ignore();
        return;
    }
    // Onto a folder: into it; above or below a node: into that node's folder; onto empty space:
    // the top level.
    QTreeWidgetItem* target = itemAt(event->position().toPoint());
    if (target && dropIndicatorPosition() != OnItem) target = target->parent();
    if (target && target->data(0, KindRole).toInt() != static_cast<int>(NodeKind::Folder)) target = target->parent();
    event->setDropAction(Qt::MoveAction);
    event->accept();
    if (OnDropMove) OnDropMove(ToNode(dragged), ToNode(target));
}

QSize NodeDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(18);
    return size;
}

void NodeDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
    auto* line = qobject_cast<QLineEdit*>(editor);
    QTreeWidgetItem* item = tree_->itemFromIndex(index);
    if (!line || !item || !tree_->OnEdited) return;
    const QString text = line->text();
    if (text == item->text(0)) return;
    tree_->OnEdited(LibraryTreeWidget::ToNode(item), text.toStdString());
}

}  // namespace vbm::app
