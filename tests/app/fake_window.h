/*
 * Fakes that stand in for the tree, editor and host so the window logic can be tested without a
 * toolkit. FakeTree owns every node through unique_ptr children under a hidden root, and a null
 * parent passed in always means that root. While sorting is on, renaming or moving a node, or
 * asking to sort children, reorders one level by byte order, so indices handed out before can go
 * stale. FakeEditor keeps only the text before the last Type for undo. FakeHost records each
 * question, answers from a queue, and runs busy work synchronously.
 */
#pragma once
// Stand-ins for the window's widgets, so the logic runs without a toolkit: a tree that keeps nodes
// in plain vectors (sorting by bytes), an editor that keeps one text with a one-step undo, and a
// host that answers confirmations from a queue and runs long work inline.

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/snippet_editor.h"
#include "app/tree_model.h"
#include "app/window_host.h"

// The tree model hands out TreeNode handles; the stand-in tree gives the type its body.
namespace vbm::app {
// Each node owns its subtree; parent points at the owning node, which is the tree's root for
// top-level nodes.
class TreeNode {
public:
    std::string text;
    NodeKind kind{};
    int image = -1;
    bool expanded = false;
    TreeNode* parent = nullptr;
    std::vector<std::unique_ptr<TreeNode>> children;
};
}  // namespace vbm::app

using namespace vbm::app;

class FakeTree : public TreeModel {
public:
    TreeNode root;
    TreeNode* current = nullptr;
    bool sorted = true;
    int updateDepth = 0;

    std::string Text(TreeNode* node) override { return node->text; }
    NodeKind Kind(TreeNode* node) override { return node->kind; }
    // The hidden root is never shown to callers: top-level nodes report no parent, and Of maps a
    // null parent back to the root.
    TreeNode* Parent(TreeNode* node) override { return node->parent == &root ? nullptr : node->parent; }
    int ChildCount(TreeNode* parent) override { return static_cast<int>(Of(parent)->children.size()); }
    TreeNode* Child(TreeNode* parent, int index) override {
        return Of(parent)->children.at(static_cast<size_t>(index)).get();
    }
    int IndexOf(TreeNode* node) override {
        // Linear scan of the siblings; -1 when the node is not among its parent's children.
        auto& siblings = node->parent->children;
        for (size_t i = 0; i < siblings.size(); ++i)
            if (siblings[i].get() == node) return static_cast<int>(i);
        return -1;
    }
    bool IsExpanded(TreeNode* node) override { return node->expanded; }
    TreeNode* Append(TreeNode* parent, const std::string& text, NodeKind kind, int imageIndex) override {
        auto node = std::make_unique<TreeNode>();
        node->text = text;
        node->kind = kind;
        node->image = imageIndex;
        node->parent = Of(parent);
        Of(parent)->children.push_back(std::move(node));
        return Of(parent)->children.back().get();
    }
    void SetText(TreeNode* node, const std::string& text) override {
        node->text = text;
        // Only the renamed node's own level is re-sorted.
        if (sorted) Sort(node->parent, false);
    }
    void MoveNode(TreeNode* node, TreeNode* newParent) override {
        auto& siblings = node->parent->children;
        // The node is appended last under its new parent, so without sorting it stays at the end;
        // the old level needs no sort because erasing keeps its order.
        const auto at = siblings.begin() + IndexOf(node);
        std::unique_ptr<TreeNode> owned = std::move(*at);
        siblings.erase(at);
        owned->parent = Of(newParent);
        Of(newParent)->children.push_back(std::move(owned));
        if (sorted) Sort(Of(newParent), false);
    }
    void SortChildren(TreeNode* parent) override {
        if (sorted) Sort(Of(parent), false);
    }
    void Remove(TreeNode* node) override {
        auto& siblings = node->parent->children;
        // Erasing destroys the node and its whole subtree, so pointers to any of them dangle
        // afterwards.
        siblings.erase(siblings.begin() + IndexOf(node));
    }
    void Clear() override { root.children.clear(); }
    TreeNode* Current() override { return current; }
    void SetCurrent(TreeNode* node) override {
        // Every ancestor up to, but not including, the hidden root is expanded; a null node
        // selects nothing and expands nothing.
        for (TreeNode* p = node ? node->parent : nullptr; p && p != &root; p = p->parent) p->expanded = true;
        current = node;
    }
    void SetExpanded(TreeNode* node, bool expanded, bool withDescendants) override {
        node->expanded = expanded;
        if (withDescendants)
            for (auto& child : node->children) SetExpanded(child.get(), expanded, true);
    }
    void SetSorted(bool on) override {
        sorted = on;
        // Turning sorting off leaves the present order; turning it on sorts every level at once.
        if (on) Sort(&root, true);
    }
    // Only counts nesting, so a test can check that begin and end calls balance.
    void BeginUpdate() override { ++updateDepth; }
    void EndUpdate() override { --updateDepth; }

    // Test helpers: "a/b" names a node by the texts on its way down.
    TreeNode* Find(const std::string& path) {
        TreeNode* node = &root;
        size_t start = 0;
        // Walks one segment per pass; start <= size lets the last segment run. For "a/b": slash 1,
        // name "a", start 2; then find gives npos, min gives 3, name "b", start 4 ends the loop.
        // Among siblings with equal texts the last one wins.
        while (node && start <= path.size()) {
            const size_t slash = std::min(path.find('/', start), path.size());
            const std::string name = path.substr(start, slash - start);
            TreeNode* next = nullptr;
            for (auto& child : node->children)
                if (child->text == name) next = child.get();
            node = next;
            start = slash + 1;
        }
        return node;
    }
    // One level's texts, in order.
    std::vector<std::string> Texts(TreeNode* parent = nullptr) {
        std::vector<std::string> texts;
        for (auto& child : Of(parent)->children) texts.push_back(child->text);
        return texts;
    }

private:
    TreeNode* Of(TreeNode* node) { return node ? node : &root; }
    void Sort(TreeNode* parent, bool recursive) {
        // Stable, so equal texts keep insertion order; std::string's < compares bytes, not locale
        // order.
        std::stable_sort(parent->children.begin(), parent->children.end(),
                         [](const auto& a, const auto& b) { return a->text < b->text; });
        if (recursive)
            for (auto& child : parent->children) Sort(child.get(), true);
    }
};

class FakeEditor : public SnippetEditor {
public:
    std::string text;
    bool modified = false;
    bool readOnly = false;
    std::string undoText;
    bool canUndo = false;

    // What a user's keystrokes do: refused while read-only.
    bool Type(const std::string& newText) {
        // A refused keystroke changes nothing, not even the undo text.
        if (readOnly) return false;
        undoText = text;
        canUndo = true;
        text = newText;
        modified = true;
        return true;
    }

    std::string Text() override { return text; }
    // Loading counts as a fresh start: unmodified, with nothing to undo.
    void LoadText(const std::string& t) override {
        text = t;
        modified = false;
        canUndo = false;
    }
    bool Modified() override { return modified; }
    void SetModified(bool m) override { modified = m; }
    bool CanUndo() override { return canUndo; }
    void Undo() override {
        // One step only: after undoing, CanUndo is false, and the modified flag is left as it was.
        text = undoText;
        canUndo = false;
    }
    void SetReadOnly(bool r) override { readOnly = r; }
    Language language = Language::Pascal;
    void SetLanguage(Language l) override { language = l; }
    // The last match shown: "LINE:BEGIN-END".
    std::string shownMatch;
    void ShowMatch(int line, size_t begin, size_t end) override {
        shownMatch = std::to_string(line) + ":" + std::to_string(begin) + "-" + std::to_string(end);
    }
};

class FakeHost : public WindowHost {
public:
    std::deque<ConfirmAnswer> answers;
    std::vector<std::string> questions;  // "caption|text"
    int busyRuns = 0;

    ConfirmAnswer Confirm(const std::string& caption, const std::string& text) override {
        questions.push_back(caption + "|" + text);
        // The question is recorded first, so a test sees it even when the empty queue answers
        // Cancel.
        if (answers.empty()) return ConfirmAnswer::Cancel;
        const ConfirmAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void RunBusy(const std::string&, const std::function<void(Progress&)>& work) override {
        ++busyRuns;
        // The caption is ignored and the work gets a default-constructed Progress; it has finished
        // when RunBusy returns.
        Progress progress;
        work(progress);
    }
};
