#pragma once
// The source editor as the window's logic sees it. Its text is raw bytes (UTF-8 where valid, any
// other byte kept as it is) whose lines end with a single LF; the logic turns file bytes into that
// form and back (snippet_text.h).

#include <string>

namespace vbm::app {

class SnippetEditor {
public:
    virtual ~SnippetEditor() = default;

    virtual std::string Text() = 0;
    // Replaces the whole text; the undo history starts afresh and the editor is unmodified, so an
    // Undo can never bring another snippet's text back.
    virtual void LoadText(const std::string& text) = 0;
    virtual bool Modified() = 0;
    virtual void SetModified(bool modified) = 0;
    virtual bool CanUndo() = 0;
    virtual void Undo() = 0;
    virtual void SetReadOnly(bool readOnly) = 0;
};

}  // namespace vbm::app
