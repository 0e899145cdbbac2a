#include "app/snippet_editor_widget.h"

#include <Qsci/qscicommandset.h>
#include <Qsci/qscilexerbash.h>
#include <Qsci/qscilexerbatch.h>
#include <Qsci/qscilexercmake.h>
#include <Qsci/qscilexercpp.h>
#include <Qsci/qscilexercsharp.h>
#include <Qsci/qscilexercss.h>
#include <Qsci/qscilexerhtml.h>
#include <Qsci/qscilexerjava.h>
#include <Qsci/qscilexerjavascript.h>
#include <Qsci/qscilexerjson.h>
#include <Qsci/qscilexerlua.h>
#include <Qsci/qscilexermakefile.h>
#include <Qsci/qscilexermarkdown.h>
#include <Qsci/qscilexerpascal.h>
#include <Qsci/qscilexerperl.h>
#include <Qsci/qscilexerpython.h>
#include <Qsci/qscilexerruby.h>
#include <Qsci/qscilexersql.h>
#include <Qsci/qscilexerxml.h>
#include <Qsci/qscilexeryaml.h>

#include <QClipboard>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QScreen>
#include <algorithm>
#include <memory>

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
const QColor CommentColour(0xA2, 0xA2, 0xA2);
const QColor KeywordColour(0x00, 0x00, 0x80);
const QColor LiteralColour(0x00, 0x00, 0xFF);
const QColor DirectiveColour(0x00, 0x80, 0x80);

// The Pascal scheme's colour for a style of another language, told by the style's description:
// comments grey, keywords (and markup tags, headings and CMake's commands) navy, numbers and strings blue,
// pre-processor lines and decorators teal, everything else black.
QColor SchemeColour(const QString& description) {
    const QString d = description.toLower();
    auto has = [&d](const char* word) { return d.contains(QLatin1String(word)); };
    if (has("comment") || d == QLatin1String("pod") || d == QLatin1String("pod verbatim")) return CommentColour;
    if (has("pre-processor") || has("preprocessor") || has("decorator") || d == QLatin1String("@-rule"))
        return DirectiveColour;
    if (has("keyword") || d == QLatin1String("tag") || d == QLatin1String("function") ||
        d == QLatin1String("script tag") || d == QLatin1String("end of a tag") || has(" header") ||
        has("css1 property") || has("css2 property") || has("css3 property") || has("extended css property"))
        return KeywordColour;
    if (has("number") || has("string") || has("character") || has("here document") || has("regular expression") ||
        has("backtick") || has("code block") || d == QLatin1String("cdata") || has("literal"))
        return LiteralColour;
    return Qt::black;
}

QsciLexer* MakeLexer(Language language, QObject* parent) {
    switch (language) {
        case Language::Cpp:
            return new QsciLexerCPP(parent);
        case Language::CSharp:
            return new QsciLexerCSharp(parent);
        case Language::Java:
            return new QsciLexerJava(parent);
        case Language::JavaScript:
            return new QsciLexerJavaScript(parent);
        case Language::Python:
            return new QsciLexerPython(parent);
        case Language::Sql:
            return new QsciLexerSQL(parent);
        case Language::Bash:
            return new QsciLexerBash(parent);
        case Language::Html:
            return new QsciLexerHTML(parent);
        case Language::Xml:
            return new QsciLexerXML(parent);
        case Language::Css:
            return new QsciLexerCSS(parent);
        case Language::Json:
            return new QsciLexerJSON(parent);
        case Language::Markdown:
            return new QsciLexerMarkdown(parent);
        case Language::Makefile:
            return new QsciLexerMakefile(parent);
        case Language::CMake:
            return new QsciLexerCMake(parent);
        case Language::Lua:
            return new QsciLexerLua(parent);
        case Language::Perl:
            return new QsciLexerPerl(parent);
        case Language::Ruby:
            return new QsciLexerRuby(parent);
        case Language::Yaml:
            return new QsciLexerYAML(parent);
        case Language::Batch:
            return new QsciLexerBatch(parent);
        case Language::Pascal:
            break;
    }
    return nullptr;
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
    lexers_[Language::Pascal] = lexer_;

    // Gutter: a right-aligned text margin with room for three digits, filled up to the gutter's
    // width by a plain coloured margin; no symbol, change or folding margins. The number margin
    // widens once a text has more than 999 lines (UpdateLineNumbers).
    numberWidth_ = NumberWidth(3);
    setMarginType(0, TextMarginRightJustified);
    setMarginWidth(0, numberWidth_);
    setMarginType(1, SymbolMarginColor);
    setMarginWidth(1, GutterWidth - numberWidth_);
    setMarginBackgroundColor(1, QColor(0xFB, 0xFF, 0xAE));
    setMarginMarkerMask(1, 0);
    for (int margin = 2; margin < margins(); ++margin) setMarginWidth(margin, 0);
    setFolding(NoFoldStyle);
    ApplyFixedStyles();
    connect(this, &QsciScintilla::linesChanged, this, &SnippetEditorWidget::UpdateLineNumbers);

    setCaretLineVisible(true);
    setCaretLineBackgroundColor(QColor(0xE7, 0xED, 0xFA));
    setBraceMatching(SloppyBraceMatch);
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

void SnippetEditorWidget::ApplyFixedStyles() {
    // The styles outside any language, set again whenever a lexer has reset them.
    setMarginsFont(font_);
    setMarginsBackgroundColor(QColor(0xFC, 0xFF, 0xB7));
    setMarginsForegroundColor(Qt::black);
    SendScintilla(SCI_STYLESETBOLD, STYLE_BRACELIGHT, 1L);
    SendScintilla(SCI_STYLESETBOLD, STYLE_BRACEBAD, 1L);
}

QsciLexer* SnippetEditorWidget::LexerFor(Language language) {
    if (auto found = lexers_.find(language); found != lexers_.end()) return found->second;
    QsciLexer* lexer = MakeLexer(language, this);
    // Every style in the editor's one font, black on white, coloured as the Pascal scheme colours
    // the same kind of text.
    lexer->setDefaultFont(font_);
    lexer->setFont(font_, -1);
    lexer->setDefaultPaper(Qt::white);
    lexer->setPaper(Qt::white, -1);
    lexer->setEolFill(false, -1);
    lexer->setDefaultColor(Qt::black);
    for (int style = 0; style <= 127; ++style) {
        const QString description = lexer->description(style);
        if (!description.isEmpty()) lexer->setColor(SchemeColour(description), style);
    }
    lexers_[language] = lexer;
    return lexer;
}

void SnippetEditorWidget::SetLanguage(Language language) {
    QsciLexer* wanted = LexerFor(language);
    if (lexer() == wanted) return;
    setLexer(wanted);
    ApplyFixedStyles();
}

int SnippetEditorWidget::NumberWidth(int digits) const {
    const int width = QFontMetrics(font_).horizontalAdvance(QString(digits, QLatin1Char('9'))) + 2;
    // Up to three digits the numbers share the gutter's fixed 25 pixels with the coloured strip.
    return digits <= 3 ? std::min(GutterWidth - 1, width) : width;
}

void SnippetEditorWidget::UpdateLineNumbers() {
    const int count = lines();
    if (count == numberedLines_) return;
    // Room for the widest number shown: a text of 59,980 lines shows "59980" in full.
    const int width = NumberWidth(std::max(3, static_cast<int>(QString::number(count).size())));
    if (width != numberWidth_) {
        numberWidth_ = width;
        setMarginWidth(0, width);
    }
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

bool SnippetEditorWidget::Admit(const QString& text, std::function<void()> insertLater) const {
    if (text.isEmpty() || !InsertionAllowed || InsertionAllowed(text.toStdString())) return true;
    if (OnInsertionRefused) {
        // What is typed before the question comes up must not go in ahead of the refused text.
        awaitingQuestion_ = true;
        OnInsertionRefused(std::move(insertLater));
    }
    return false;
}

void SnippetEditorWidget::EndInsertionQuestion() {
    awaitingQuestion_ = false;
    std::vector<std::function<void()>> held = std::move(held_);
    held_.clear();
    for (size_t i = 0; i < held.size(); ++i) {
        if (awaitingQuestion_) {
            // Another refused insertion: the rest waits for its question.
            for (; i < held.size(); ++i) held_.push_back(std::move(held[i]));
            return;
        }
        held[i]();
    }
}

void SnippetEditorWidget::paste() {
    if (awaitingQuestion_) {
        held_.emplace_back([this] { paste(); });
        return;
    }
    // The editor clears the selection before it inserts, even text it then refuses: a paste that
    // waits for the question about the snippet's encoding leaves the selection to its answer.
    if (!isReadOnly()) {
        const QMimeData* source = QGuiApplication::clipboard()->mimeData();
        bool rectangular = false;
        const QString text =
            source != nullptr ? QString::fromUtf8(QsciScintilla::fromMimeData(source, rectangular)) : QString();
        if (!Admit(text, [this, text] { replaceSelectedText(text); })) return;
    }
    QsciScintilla::paste();
}

void SnippetEditorWidget::InsertHeldText(const QString& text) {
    if (!isReadOnly() && Admit(text, [this, text] { replaceSelectedText(text); })) replaceSelectedText(text);
}

void SnippetEditorWidget::keyPressEvent(QKeyEvent* event) {
    if (awaitingQuestion_) {
        held_.emplace_back([this, key = std::shared_ptr<QKeyEvent>(event->clone())] { keyPressEvent(key.get()); });
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Paste)) {
        // The paste keys take the way of the Paste command, which asks before it changes anything.
        paste();
        event->accept();
        return;
    }
    const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
    if (tab && (event->modifiers() & Qt::ControlModifier)) {
        // Tab indents here; Ctrl+Tab and Ctrl+Shift+Tab move the focus on, as in other text editors.
        const bool forward = event->key() == Qt::Key_Tab && !(event->modifiers() & Qt::ShiftModifier);
        QWidget::focusNextPrevChild(forward);
        event->accept();
        return;
    }
    // Typed text: what a key without a command modifier puts in.
    const QString text = event->text();
    const bool typing = !text.isEmpty() && text.front() >= QChar(0x20) && text.front() != QChar(0x7F) &&
                        !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
    if (typing && !isReadOnly() && !Admit(text, [this, text] { replaceSelectedText(text); })) {
        event->accept();
        return;
    }
    QsciScintilla::keyPressEvent(event);
}

void SnippetEditorWidget::inputMethodEvent(QInputMethodEvent* event) {
    if (awaitingQuestion_) {
        held_.emplace_back([this, input = std::shared_ptr<QInputMethodEvent>(event->clone())] {
            inputMethodEvent(input.get());
        });
        event->accept();
        return;
    }
    const QString text = event->commitString();
    if (!isReadOnly() && !Admit(text, [this, text] { replaceSelectedText(text); })) {
        // The composition shown so far is not text: it goes without the refused commit, which may
        // come later; a composition the event starts anew is shown.
        QInputMethodEvent withdrawn(event->preeditString(), event->attributes());
        QsciScintilla::inputMethodEvent(&withdrawn);
        event->accept();
        return;
    }
    QsciScintilla::inputMethodEvent(event);
}

QByteArray SnippetEditorWidget::fromMimeData(const QMimeData* source, bool& rectangular) const {
    // Every paste (keys, menu, middle button) and every drop takes its text from here.
    QByteArray bytes = QsciScintilla::fromMimeData(source, rectangular);
    auto* self = const_cast<SnippetEditorWidget*>(this);
    const QString text = QString::fromUtf8(bytes);
    if (awaitingQuestion_ && !text.isEmpty()) {
        // It follows the refused text and the keys held after it.
        self->held_.emplace_back([self, text] { self->InsertHeldText(text); });
        return {};
    }
    if (!Admit(text, [self, text] { self->replaceSelectedText(text); })) return {};
    return bytes;
}

void SnippetEditorWidget::LoadText(const std::string& text) {
    ++textsLoaded_;
    awaitingQuestion_ = false;
    held_.clear();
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

void SnippetEditorWidget::ShowMatch(int line, size_t begin, size_t end) {
    line = std::clamp(line, 0, std::max(lines() - 1, 0));
    // Positions are bytes of the UTF-8 text, as the columns are.
    const long start = SendScintilla(SCI_POSITIONFROMLINE, static_cast<unsigned long>(line));
    const long lineEnd = SendScintilla(SCI_GETLINEENDPOSITION, static_cast<unsigned long>(line));
    const long from = std::min(start + static_cast<long>(begin), lineEnd);
    const long to = std::clamp(start + static_cast<long>(end), from, lineEnd);
    ensureLineVisible(line);
    SendScintilla(SCI_SETSEL, static_cast<unsigned long>(from), to);
    SendScintilla(SCI_SCROLLCARET);
}

}  // namespace vbm::app
