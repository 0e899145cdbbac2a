/*
 * Helpers over ITreeModel: node kind tests, a node's storage path, appending a node with its
 * kind's image, neighbours in the expanded tree's shown order, and ancestry tests.
 */
#include "app/library_tree.h"

bool IsFolderNode(ITreeModel& tree, TreeNode* node) { return node && tree.Kind(node) == nkFolder; }

bool IsSnippetNode(ITreeModel& tree, TreeNode* node) { return node && tree.Kind(node) == nkSnippet; }

std::string NodePath(ITreeModel& tree, TreeNode* node) {
    std::string path = "/";
    if (!node) return path;
    // Names are prepended walking up: a snippet s in folder f gives "/f/s/", trimmed to "/f/s". A
    // folder keeps its trailing slash, and nullptr gives "/".
    for (TreeNode* n = node; n; n = tree.Parent(n)) path = "/" + tree.Text(n) + path;
    if (IsSnippetNode(tree, node)) path.pop_back();
    return path;
}

TreeNode* AddNode(ITreeModel& tree, TreeNode* parent, const std::string& name, bool isFolder) {
    return tree.Append(parent, name, isFolder ? nkFolder : nkSnippet,
                       isFolder ? NodeImageFolder : NodeImageSnippet);
}

TreeNode* PreviousVisibleNode(ITreeModel& tree, TreeNode* node) {
    const int index = tree.IndexOf(node);
    TreeNode* parent = tree.Parent(node);
    if (index == 0) return parent;
    // The previous sibling, then the last child of each expanded, non-empty node below it.
    TreeNode* n = tree.Child(parent, index - 1);
    while (tree.IsExpanded(n) && tree.ChildCount(n) > 0) n = tree.Child(n, tree.ChildCount(n) - 1);
    return n;
}

TreeNode* NextVisibleNode(ITreeModel& tree, TreeNode* node) {
    if (tree.IsExpanded(node) && tree.ChildCount(node) > 0) return tree.Child(node, 0);
    // Climbs until a node has a next sibling; nullptr after the last visible node.
    for (TreeNode* n = node; n; n = tree.Parent(n)) {
        TreeNode* parent = tree.Parent(n);
        const int index = tree.IndexOf(n);
        if (index + 1 < tree.ChildCount(parent)) return tree.Child(parent, index + 1);
    }
    return nullptr;
}

bool IsInSubtree(ITreeModel& tree, TreeNode* node, TreeNode* ancestor) {
    for (TreeNode* n = node; n; n = tree.Parent(n))
        if (n == ancestor) return true;
    return false;
}
