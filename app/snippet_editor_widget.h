#pragma once
// SnippetEditorWidget: QScintilla behind SnippetEditor. The text passes as raw bytes through Scintilla's own
// buffer (never through QString), so bytes that are not valid UTF-8 come back as they went in.
// Line numbers are drawn in a text margin on every tenth line only.

#include <Qsci/qsciscintilla.h>

#include <functional>

#include "app/snippet_editor.h"

class QsciLexerPascal;

namespace vbm::app {

class SnippetEditorWidget : public QsciScintilla, public SnippetEditor {
    Q_OBJECT
public:
    explicit SnippetEditorWidget(QWidget* parent = nullptr);

    // The editor lost the focus to another widget of the window.
    std::function<void()> OnExit;

    // The Pascal lexer that colours the text.
    QsciLexerPascal* Lexer() const { return lexer_; }
    // The font of text and gutter: Courier New where installed, else the system's fixed font.
    QFont EditorFont() const { return font_; }
    // The number shown in the gutter beside a line (0-based), "" for none.
    QString LineNumberText(int line);

    // SnippetEditor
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

    QsciLexerPascal* lexer_ = nullptr;
    QFont font_;
    int numberedLines_ = 0;
};

}  // namespace vbm::app
