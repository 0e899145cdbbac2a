#pragma once
// Mapping between tree nodes and storage paths. A folder node's path ends with "/", a snippet's
// does not: top-level folder A is /A/, folder B inside it /A/B/, snippet s in B /A/B/s, and no
// node is the root "/". Node texts are used unchanged; nothing is escaped.

#include <string>

#include "app/tree_model.h"

namespace vbm::app {

bool IsFolderNode(TreeModel& tree, TreeNode* node);
bool IsSnippetNode(TreeModel& tree, TreeNode* node);
std::string NodePath(TreeModel& tree, TreeNode* node);
// The node of the snippet at path (as NodePath gives it), or nullptr.
TreeNode* FindSnippet(TreeModel& tree, const std::string& path);
// Appends a node with the kind's image as the last child of parent (top level for nullptr).
TreeNode* AddNode(TreeModel& tree, TreeNode* parent, const std::string& name, bool isFolder);

// The node shown directly above / below, with nodes expanded or collapsed as they are now;
// nullptr above the first node and below the last.
TreeNode* PreviousVisibleNode(TreeModel& tree, TreeNode* node);
TreeNode* NextVisibleNode(TreeModel& tree, TreeNode* node);
// True when node is ancestor or the node itself.
bool IsInSubtree(TreeModel& tree, TreeNode* node, TreeNode* ancestor);

}  // namespace vbm::app
