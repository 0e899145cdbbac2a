#pragma once
// snEditor: QScintilla behind ISnippetEditor. The text passes as raw bytes through Scintilla's own
// buffer (never through QString), so bytes that are not valid UTF-8 come back as they went in.
// Line numbers are drawn in a text margin on every tenth line only.

#include <Qsci/qsciscintilla.h>

#include <functional>

#include "app/snippet_editor.h"

class QsciLexerPascal;

class TSnippetEditor : public QsciScintilla, public ISnippetEditor {
    Q_OBJECT
public:
    explicit TSnippetEditor(QWidget* parent = nullptr);

    // The editor lost the focus to another widget of the window.
    std::function<void()> OnExit;

    QsciLexerPascal* shlPascal = nullptr;
    // The font of text and gutter: Courier New where installed, else the system's fixed font.
    QFont EditorFont() const { return font_; }
    // The number shown in the gutter beside a line (0-based), "" for none.
    QString LineNumberText(int line);

    // ISnippetEditor
    std::string Text() override;
    void LoadText(const std::string& text) override;
    bool Modified() override;
    void SetModified(bool modified) override;
    bool CanUndo() override;
    void Undo() override;
    void SetReadOnly(bool readOnly) override;

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    void UpdateLineNumbers();

    QFont font_;
    int numberedLines_ = 0;
};
