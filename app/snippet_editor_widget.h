#pragma once
// SnippetEditorWidget: QScintilla behind SnippetEditor. The text passes as raw bytes through Scintilla's own
// buffer (never through QString), so bytes that are not valid UTF-8 come back as they went in.
// Line numbers are drawn in a text margin on every tenth line only; the margin holds three digits
// and widens for texts of more lines.

#include <Qsci/qsciscintilla.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/snippet_editor.h"

class QsciLexer;
class QsciLexerPascal;

namespace vbm::app {

class SnippetEditorWidget : public QsciScintilla, public SnippetEditor {
    Q_OBJECT
public:
    explicit SnippetEditorWidget(QWidget* parent = nullptr);

    // The editor lost the focus to another widget of the window.
    std::function<void()> OnExit;
    // Asked before text (UTF-8) is typed, pasted or dropped in; when it answers false the text is
    // left out, and OnInsertionRefused gets a way to put it in later, as typing at the caret would.
    std::function<bool(const std::string&)> InsertionAllowed;
    std::function<void(std::function<void()> insert)> OnInsertionRefused;

    // How many texts LoadText has shown: a refused insertion waits for its question, and goes into
    // no text but the one it was typed into.
    int TextsLoaded() const { return textsLoaded_; }
    // The question about a refused insertion has been answered: the keys, pastes and drops that
    // arrived meanwhile go in now, after it, in the order they came. Loading another text drops
    // them, as it drops the refused insertion.
    void EndInsertionQuestion();
    // A paste made while a refused insertion waits for its question waits as a whole: the editor
    // takes away the selection before it reads the text, and the keys held before the paste must
    // find the selection still there.
    void paste() override;

    // The Pascal lexer that colours every snippet whose name names no other language.
    QsciLexerPascal* Lexer() const { return lexer_; }
    // The lexer for a language, made on first use in the Pascal scheme's colours.
    QsciLexer* LexerFor(Language language);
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
    void SetLanguage(Language language) override;
    void ShowMatch(int line, size_t begin, size_t end) override;

protected:
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QByteArray fromMimeData(const QMimeData* source, bool& rectangular) const override;

private:
    void UpdateLineNumbers();
    void ApplyFixedStyles();
    // True when text may go in now; otherwise OnInsertionRefused is told.
    bool Admit(const QString& text, std::function<void()> insertLater) const;
    // Text pasted or dropped while a question was up goes in at the caret, as a paste there would.
    void InsertHeldText(const QString& text);
    // Width of the number margin for numbers of so many digits.
    int NumberWidth(int digits) const;

    QsciLexerPascal* lexer_ = nullptr;
    std::map<Language, QsciLexer*> lexers_;
    QFont font_;
    int numberedLines_ = 0;
    int textsLoaded_ = 0;
    // Set from a refused insertion until its question ends; keys, input-method events, pastes and
    // drops that arrive meanwhile wait in held_, each as the step that puts it in.
    mutable bool awaitingQuestion_ = false;
    std::vector<std::function<void()>> held_;
    int numberWidth_ = 0;
};

}  // namespace vbm::app
