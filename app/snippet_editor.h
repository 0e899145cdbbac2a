#pragma once
// The source editor as the window's logic sees it. Its text is UTF-8 whose lines end with a single
// LF; the logic turns file bytes into that form and back (snippet_text.h, snippet_encoding.h).

#include <cstddef>
#include <string>

#include "app/snippet_language.h"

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
    // The highlighting for the text shown next.
    virtual void SetLanguage(Language language) = 0;
    // Scrolls to line (0-based) and selects its bytes [begin, end) of the UTF-8 text; a line or
    // columns beyond the text stop at its end.
    virtual void ShowMatch(int line, size_t begin, size_t end) = 0;
};

}  // namespace vbm::app
