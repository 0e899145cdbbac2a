#include "app/snippet_editor_widget.h"

#include <Qsci/qscicommandset.h>
#include <Qsci/qscilexerpascal.h>

#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>

namespace vbm::app {

namespace {
constexpr int GutterWidth = 25;
constexpr int LineNumberStyle = QsciScintillaBase::STYLE_LINENUMBER;

QFont ChooseFont() {
    QFont font = QFontDatabase::families().contains(QStringLiteral("Courier New"))
                     ? QFont(QStringLiteral("Courier New"))
                     : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setFixedPitch(true);
    font.setStyleHint(QFont::TypeWriter);
    // Scintilla sizes its styles in points: 13 pixels at the screen's resolution.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    font.setPointSizeF(13.0 * 72.0 / dpi);
    return font;
}
}  // namespace

SnippetEditorWidget::SnippetEditorWidget(QWidget* parent) : QsciScintilla(parent), font_(ChooseFont()) {
    setObjectName(QStringLiteral("snEditor"));
    setUtf8(true);
    setEolMode(EolUnix);
    setFrameShape(QFrame::NoFrame);

    lexer_ = new QsciLexerPascal(this);
    lexer_->setObjectName(QStringLiteral("shlPascal"));
    lexer_->setDefaultFont(font_);
    lexer_->setFont(font_, -1);
    QFont italic = font_;
    italic.setItalic(true);
    QFont bold = font_;
    bold.setBold(true);
    for (int style : {QsciLexerPascal::Comment, QsciLexerPascal::CommentParenthesis, QsciLexerPascal::CommentLine}) {
        lexer_->setColor(QColor(0xA2, 0xA2, 0xA2), style);
        lexer_->setFont(italic, style);
    }
    lexer_->setColor(QColor(0x00, 0x00, 0x80), QsciLexerPascal::Keyword);
    lexer_->setFont(bold, QsciLexerPascal::Keyword);
    for (int style : {QsciLexerPascal::Number, QsciLexerPascal::HexNumber, QsciLexerPascal::SingleQuotedString,
                      QsciLexerPascal::Character, QsciLexerPascal::UnclosedString})
        lexer_->setColor(QColor(0x00, 0x00, 0xFF), style);
    for (int style : {QsciLexerPascal::PreProcessor, QsciLexerPascal::PreProcessorParenthesis}) {
        lexer_->setColor(QColor(0x00, 0x80, 0x80), style);
        lexer_->setFont(font_, style);
    }
    setLexer(lexer_);

    // Gutter: a right-aligned text margin with room for three digits, filled up to the gutter's
    // width by a plain coloured margin; no symbol, change or folding margins.
    const int numberWidth = std::min(GutterWidth - 1, QFontMetrics(font_).horizontalAdvance(QStringLiteral("999")) + 2);
    setMarginType(0, TextMarginRightJustified);
    setMarginWidth(0, numberWidth);
    setMarginType(1, SymbolMarginColor);
    setMarginWidth(1, GutterWidth - numberWidth);
    setMarginBackgroundColor(1, QColor(0xFB, 0xFF, 0xAE));
    setMarginMarkerMask(1, 0);
    for (int margin = 2; margin < margins(); ++margin) setMarginWidth(margin, 0);
    setFolding(NoFoldStyle);
    setMarginsFont(font_);
    setMarginsBackgroundColor(QColor(0xFC, 0xFF, 0xB7));
    setMarginsForegroundColor(Qt::black);
    connect(this, &QsciScintilla::linesChanged, this, &SnippetEditorWidget::UpdateLineNumbers);

    setCaretLineVisible(true);
    setCaretLineBackgroundColor(QColor(0xE7, 0xED, 0xFA));
    setBraceMatching(SloppyBraceMatch);
    SendScintilla(SCI_STYLESETBOLD, STYLE_BRACELIGHT, 1L);
    SendScintilla(SCI_STYLESETBOLD, STYLE_BRACEBAD, 1L);
    SendScintilla(SCI_SETEXTRADESCENT, 1L);
    // The horizontal scroll bar follows the longest line shown instead of a fixed width.
    SendScintilla(SCI_SETSCROLLWIDTH, 1L);
    SendScintilla(SCI_SETSCROLLWIDTHTRACKING, 1L);

    setAutoIndent(true);
    setIndentationsUseTabs(false);
    setTabIndents(true);
    setBackspaceUnindents(true);
    SendScintilla(SCI_SETVIRTUALSPACEOPTIONS,
                  static_cast<unsigned long>(SCVS_USERACCESSIBLE | SCVS_RECTANGULARSELECTION));
    // A double click selects the whole line.
    connect(this, &QsciScintillaBase::SCN_DOUBLECLICK, this,
            [this](int, int line, int) { setSelection(line, 0, line + 1, 0); });

    // The window's commands own these keys; a key bound in both places would fire only one of them.
    for (QKeyCombination combination :
         {Qt::CTRL | Qt::Key_S, Qt::CTRL | Qt::Key_N, Qt::CTRL | Qt::Key_O, Qt::CTRL | Qt::Key_I}) {
        const int key = combination.toCombined();
        if (QsciCommand* command = standardCommands()->boundTo(key)) {
            if (command->key() == key) command->setKey(0);
            if (command->alternateKey() == key) command->setAlternateKey(0);
        }
    }

    UpdateLineNumbers();
}

void SnippetEditorWidget::UpdateLineNumbers() {
    const int count = lines();
    if (count == numberedLines_) return;
    for (int line = 9; line < std::max(count, numberedLines_); line += 10) {
        if (line < count)
            setMarginText(line, QString::number(line + 1), LineNumberStyle);
        else
            SendScintilla(SCI_MARGINSETTEXT, static_cast<unsigned long>(line), static_cast<const char*>(nullptr));
    }
    numberedLines_ = count;
}

QString SnippetEditorWidget::LineNumberText(int line) {
    const long length = SendScintilla(SCI_MARGINGETTEXT, static_cast<unsigned long>(line), static_cast<char*>(nullptr));
    std::string text(static_cast<size_t>(length) + 1, '\0');
    SendScintilla(SCI_MARGINGETTEXT, static_cast<unsigned long>(line), text.data());
    text.resize(static_cast<size_t>(length));
    return QString::fromStdString(text);
}

std::string SnippetEditorWidget::Text() {
    const long length = SendScintilla(SCI_GETLENGTH);
    std::string bytes(static_cast<size_t>(length) + 1, '\0');
    SendScintilla(SCI_GETTEXT, static_cast<unsigned long>(length + 1), bytes.data());
    bytes.resize(static_cast<size_t>(length));
    return bytes;
}

void SnippetEditorWidget::LoadText(const std::string& text) {
    const bool wasReadOnly = isReadOnly();
    setReadOnly(false);
    SendScintilla(SCI_CLEARALL);
    // Appended with its length, so a zero byte in a snippet is kept too.
    SendScintilla(SCI_APPENDTEXT, static_cast<unsigned long>(text.size()), text.data());
    SendScintilla(SCI_EMPTYUNDOBUFFER);
    SendScintilla(SCI_SETSAVEPOINT);
    SendScintilla(SCI_GOTOPOS, 0L);
    setReadOnly(wasReadOnly);
    UpdateLineNumbers();
}

bool SnippetEditorWidget::Modified() {
    return isModified();
}

void SnippetEditorWidget::SetModified(bool modified) {
    if (!modified) setModified(false);
}

bool SnippetEditorWidget::CanUndo() {
    return isUndoAvailable();
}

void SnippetEditorWidget::Undo() {
    undo();
}

void SnippetEditorWidget::SetReadOnly(bool readOnly) {
    setReadOnly(readOnly);
}

void SnippetEditorWidget::focusOutEvent(QFocusEvent* event) {
    QsciScintilla::focusOutEvent(event);
    // Switching to another program or opening a menu does not leave the editor.
    if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) return;
    if (OnExit) OnExit();
}

}  // namespace vbm::app
