#pragma once
// The library tree as the window's logic sees it: an ordered tree of nodes, each carrying a text
// (the item's name inside its folder) and a NodeKind. The view behind it does nothing on its own:
// selection-change handlers, saving and sorting rules are run by the logic, which calls these
// primitives in the order the handlers require.

#include <string>

namespace vbm::app {

// An opaque handle the tree view hands out. nullptr stands for "no node", and as a parent for the
// top level (the storage's root folder has no node).
class TreeNode;

// Stored in a node's data: what the node stands for in the storage.
enum class NodeKind : int { Snippet = 1, Folder = 2 };

// Indexes of the images in the window's image list used for nodes.
constexpr int NodeImageFolder = 9;
constexpr int NodeImageSnippet = 11;

class TreeModel {
public:
    virtual ~TreeModel() = default;

    virtual std::string Text(TreeNode* node) = 0;
    virtual NodeKind Kind(TreeNode* node) = 0;
    virtual TreeNode* Parent(TreeNode* node) = 0;
    virtual int ChildCount(TreeNode* parent) = 0;
    virtual TreeNode* Child(TreeNode* parent, int index) = 0;
    virtual int IndexOf(TreeNode* node) = 0;
    virtual bool IsExpanded(TreeNode* node) = 0;

    // Appends as the last child, never in sorted place.
    virtual TreeNode* Append(TreeNode* parent, const std::string& text, NodeKind kind, int imageIndex) = 0;
    // Stores a node's new text; while sorting is on the node moves into sorted place among its
    // siblings.
    virtual void SetText(TreeNode* node, const std::string& text) = 0;
    // Moves the node with its subtree below newParent (nullptr: the top level). The nodes keep their
    // expansion, and the selected node stays selected if it moved; while sorting is on the node
    // goes into sorted place among its new siblings.
    virtual void MoveNode(TreeNode* node, TreeNode* newParent) = 0;
    // Sorts one level by text while sorting is on, as a rename does.
    virtual void SortChildren(TreeNode* parent) = 0;
    // Removes the node with its subtree. The caller has moved the selection off it first.
    virtual void Remove(TreeNode* node) = 0;
    virtual void Clear() = 0;

    // The selected node; setting it expands its ancestors and runs no handler.
    virtual TreeNode* Current() = 0;
    virtual void SetCurrent(TreeNode* node) = 0;

    virtual void SetExpanded(TreeNode* node, bool expanded, bool withDescendants) = 0;
    // Switching sorting on sorts every level by text (user-locale collation, case-sensitive).
    virtual void SetSorted(bool sorted) = 0;
    // Suspend and resume repainting; nests.
    virtual void BeginUpdate() = 0;
    virtual void EndUpdate() = 0;
};

}  // namespace vbm::app
