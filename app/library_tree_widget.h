#pragma once
// LibraryTreeWidget: the library tree as a Qt widget behind TreeModel.
//
// The widget never changes its selection on its own: a click or key that would move it is handed
// to OnUserSelect, and the logic then leaves the old node (which may refuse), sets the new one
// through SetCurrent and loads it. Sorting is the logic's too: Qt's automatic sorting stays off,
// SetSorted(true) sorts every level once, and SetText re-sorts only the renamed node's siblings,
// so nodes added later stay last until the next rebuild. Committed in-place edits are handed to
// OnEdited with the old text still in place.
//
// A selected node can be dragged onto a folder (into it), next to a node (into that node's
// folder) or onto empty space (the top level); the widget itself moves nothing: the drop is handed
// to OnDropMove, and the logic moves the item in the library and then the node.

#include <QCollator>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <functional>
#include <vector>

#include "app/tree_model.h"

namespace vbm::app {

class GuardedSelectionModel;

class LibraryTreeWidget : public QTreeWidget, public TreeModel {
    Q_OBJECT
public:
    static constexpr int KindRole = Qt::UserRole;
    static constexpr int ImageRole = Qt::UserRole + 1;
    // The name's bytes as the storage gave them; the shown text is their UTF-8 reading, which
    // cannot hold every byte sequence a library file may carry.
    static constexpr int NameRole = Qt::UserRole + 2;

    explicit LibraryTreeWidget(const std::vector<QIcon>& images, QWidget* parent = nullptr);
    ~LibraryTreeWidget() override;

    std::function<void(TreeNode*)> OnUserSelect;
    std::function<void(TreeNode*, const std::string&)> OnEdited;
    // A node was dropped: move it below target (nullptr: the top level).
    std::function<void(TreeNode* node, TreeNode* target)> OnDropMove;

    // What a drag of node carries: the names on its way down from the top level.
    static constexpr const char* NodeMimeType = "application/x-verbarium-node";
    QMimeData* DragData(TreeNode* node) const;

    static TreeNode* ToNode(QTreeWidgetItem* item) { return reinterpret_cast<TreeNode*>(item); }
    static QTreeWidgetItem* ToItem(TreeNode* node) { return reinterpret_cast<QTreeWidgetItem*>(node); }
    const QCollator& Collator() const { return collator_; }

    // TreeModel
    std::string Text(TreeNode* node) override;
    NodeKind Kind(TreeNode* node) override;
    TreeNode* Parent(TreeNode* node) override;
    int ChildCount(TreeNode* parent) override;
    TreeNode* Child(TreeNode* parent, int index) override;
    int IndexOf(TreeNode* node) override;
    bool IsExpanded(TreeNode* node) override;
    TreeNode* Append(TreeNode* parent, const std::string& text, NodeKind kind, int imageIndex) override;
    void SetText(TreeNode* node, const std::string& text) override;
    void MoveNode(TreeNode* node, TreeNode* newParent) override;
    void SortChildren(TreeNode* parent) override;
    void Remove(TreeNode* node) override;
    void Clear() override;
    TreeNode* Current() override;
    void SetCurrent(TreeNode* node) override;
    void SetExpanded(TreeNode* node, bool expanded, bool withDescendants) override;
    void SetSorted(bool sorted) override;
    void BeginUpdate() override;
    void EndUpdate() override;

    // Closes an in-place edit still open without handing it to OnEdited; true, with the node and
    // the text typed, when that text differs from the node's.
    bool TakeOpenEdit(TreeNode*& node, std::string& text);

    // True while the logic itself changes the selection.
    bool Steering() const { return steering_ > 0; }
    void UserSelect(QTreeWidgetItem* item);

protected:
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override;
    Qt::DropActions supportedDropActions() const override;
    void mousePressEvent(QMouseEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QTreeWidgetItem* ItemOrRoot(TreeNode* node);
    // The node a drag carries, when it comes from this tree and the node is still there.
    QTreeWidgetItem* DraggedItem(const QMimeData* data) const;

    QTreeWidgetItem* pressed_ = nullptr;

    GuardedSelectionModel* selection_ = nullptr;
    const std::vector<QIcon>& images_;
    QCollator collator_;
    bool sorted_ = true;
    int updateDepth_ = 0;
    int steering_ = 0;
};

// Item editor of the library tree: a plain line edit whose commit goes to LibraryTreeWidget::OnEdited
// instead of straight into the item; rows are 18 pixels high.
class NodeDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit NodeDelegate(LibraryTreeWidget* tree) : QStyledItemDelegate(tree), tree_(tree) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    LibraryTreeWidget* tree_;
};

}  // namespace vbm::app
