/*
 * Translates between tree nodes and the slash-separated paths the storage uses, and steps through
 * the tree in the order it is shown. NodePath climbs Parent links and writes the names top-down,
 * while FindSnippet descends Child lists one step at a time. A null parent stands for the top
 * level throughout.
 */
#include "app/tree_nodes.h"

#include <algorithm>
#include <vector>

namespace vbm::app {

bool IsFolderNode(TreeModel& tree, TreeNode* node) {
    return node && tree.Kind(node) == NodeKind::Folder;
}

bool IsSnippetNode(TreeModel& tree, TreeNode* node) {
    return node && tree.Kind(node) == NodeKind::Snippet;
}

std::string NodePath(TreeModel& tree, TreeNode* node) {
    // The names from the node up to the top level, then written out from the top down.
    std::vector<std::string> names;
    for (TreeNode* n = node; n; n = tree.Parent(n)) names.push_back(tree.Text(n));
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        path += '/';
        path += *name;
    }
    // Folders and the top level (nullptr, which yields "/") get a trailing slash: folder B in A
    // gives "/A/B/", and snippet s in B gives "/A/B/s".
    if (!IsSnippetNode(tree, node)) path += '/';
    return path;
}

TreeNode* AddNode(TreeModel& tree, TreeNode* parent, const std::string& name, bool isFolder) {
    return tree.Append(parent, name, isFolder ? NodeKind::Folder : NodeKind::Snippet,
                       isFolder ? NodeImageFolder : NodeImageSnippet);
}

TreeNode* PreviousVisibleNode(TreeModel& tree, TreeNode* node) {
    const int index = tree.IndexOf(node);
    TreeNode* parent = tree.Parent(node);
    if (index == 0) return parent;
    TreeNode* n = tree.Child(parent, index - 1);
    while (tree.IsExpanded(n) && tree.ChildCount(n) > 0) n = tree.Child(n, tree.ChildCount(n) - 1);
    return n;
}

TreeNode* NextVisibleNode(TreeModel& tree, TreeNode* node) {
    if (tree.IsExpanded(node) && tree.ChildCount(node) > 0) return tree.Child(node, 0);
    // Climbs until some node on the way up has a later sibling; after the last top-level branch
    // the result is nullptr.
    for (TreeNode* n = node; n; n = tree.Parent(n)) {
        TreeNode* parent = tree.Parent(n);
        const int index = tree.IndexOf(n);
        if (index + 1 < tree.ChildCount(parent)) return tree.Child(parent, index + 1);
    }
    return nullptr;
}

bool IsInSubtree(TreeModel& tree, TreeNode* node, TreeNode* ancestor) {
    for (TreeNode* n = node; n; n = tree.Parent(n))
        if (n == ancestor) return true;
    return false;
}

TreeNode* FindSnippet(TreeModel& tree, const std::string& path) {
    TreeNode* parent = nullptr;
    TreeNode* found = nullptr;
    // Starting at 1 skips the leading slash: for "/A/s" the steps are "A" (next start 3) and "s"
    // (next start 5, past size 4).
    size_t start = 1;
    while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        const std::string name = path.substr(start, slash - start);
        found = nullptr;
        for (int i = 0; i < tree.ChildCount(parent); ++i) {
            TreeNode* child = tree.Child(parent, i);
            // With no break, the last matching child wins when names repeat.
            if (tree.Text(child) == name) found = child;
        }
        if (!found) return nullptr;
        parent = found;
        start = slash + 1;
    }
    // A path whose last step names a folder gives nullptr.
    return IsSnippetNode(tree, found) ? found : nullptr;
}

}  // namespace vbm::app
