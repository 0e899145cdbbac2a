// The editor through the real widgets: the line-number gutter for long texts, snippets in
// Windows-1252, and highlighting chosen by the snippet's name.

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
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDropEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <functional>
#include <vector>
#include <memory>

#include "tests/app/library_files.h"
#include "tests/app/test_window.h"

namespace {

using Items = std::map<std::string, std::string>;

class WindowEditorTest : public testing::Test {
protected:
    void SetUp() override { w.ShowActive(); }
    void OpenWith(const Items& items) {
        WriteLibrary(file, items);
        w.Open(file);
        ASSERT_TRUE(w.errors.empty()) << w.errors.front();
    }
    Items Stored() { return ReadItems(w.Logic().CurrentStorage()); }
    // Each character as a key press that carries it, the way a keyboard layout delivers letters
    // beyond ASCII.
    void Type(const QString& text) {
        w.Editor()->setFocus();
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(w.Editor(), &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(w.Editor(), &release);
        }
        Settle();
    }

    // The ways a user pastes the clipboard into the editor: the keys, the Paste command and the
    // editor's context menu.
    struct PasteWay {
        const char* how;
        std::function<void()> paste;
    };
    std::vector<PasteWay> PasteWays() {
        SnippetEditorWidget* e = w.Editor();
        return {
            {"Ctrl+V", [e] { QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier); }},
            {"Shift+Insert", [e] { QTest::keyClick(e, Qt::Key_Insert, Qt::ShiftModifier); }},
            {"the Paste command", [this] { w.Action(WindowAction::Paste)->trigger(); }},
            {"the context menu",
             [e] {
                 std::unique_ptr<QMenu> menu(e->createStandardContextMenu());
                 for (QAction* action : menu->actions())
                     if (action->text().remove('&').startsWith("Paste")) action->trigger();
             }},
        };
    }

    TempFolder temp;
    std::string file = temp.File("lib.vbm");
    TestWindow w;
};

// ---- Gutter -------------------------------------------------------------------------------------

TEST_F(WindowEditorTest, TheGutterKeepsItsWidthUpTo999LinesAndWidensBeyond) {
    SnippetEditorWidget* e = w.Editor();
    const int numbers = e->marginWidth(0);
    const int strip = e->marginWidth(1);
    EXPECT_EQ(numbers + strip, 25);
    const QFontMetrics metrics(e->EditorFont());
    struct Case {
        int lines;
        int line;  // 0-based
        QString shown;
    } const cases[] = {{999, 989, "990"}, {1000, 999, "1000"}, {59990, 59979, "59980"}, {25, 19, "20"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        e->LoadText(std::string(static_cast<size_t>(c.lines - 1), '\n'));
        ASSERT_EQ(e->lines(), c.lines);
        EXPECT_EQ(e->LineNumberText(c.line), c.shown);
        EXPECT_GE(e->marginWidth(0), metrics.horizontalAdvance(c.shown));
        EXPECT_EQ(e->marginWidth(1), strip);
        if (c.lines <= 999) {
            EXPECT_EQ(e->marginWidth(0), numbers);  // the look of up to three digits
        }
    }
    EXPECT_EQ(e->LineNumberText(20), "");
}

// ---- Large snippets -----------------------------------------------------------------------------

// Loading and saving a snippet of tens of megabytes takes seconds on the interface thread: the busy
// cursor shows meanwhile, whichever step reads or writes the text, and goes afterwards.
TEST_F(WindowEditorTest, LoadingAndSavingShowTheBusyCursor) {
    OpenWith({{"/a", "a"}, {"/b", "b"}});
    SnippetEditorWidget* e = w.Editor();
    w.ClickItem("a");
    // Loading replaces the text; saving clears the modified state.
    BusyCursorProbe probe;
    QObject::connect(e, &QsciScintilla::textChanged, &probe, [&] { probe.Record(); });
    QObject::connect(e, &QsciScintilla::modificationChanged, &probe, [&](bool modified) {
        if (!modified) probe.Record();
    });
    struct Case {
        const char* what;
        std::function<void()> run;
    } const cases[] = {
        {"select", [&] { w.ClickItem("b"); }},
        {"select by key", [&] { QTest::keyClick(w.Tree(), Qt::Key_Up); }},
        {"Save", [&] { w.Action(WindowAction::SaveSnippet)->trigger(); }},
        {"leave the editor",
         [&] {
             w.Tree()->setFocus();
             Settle();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Type("x");
        probe.Reset();
        c.run();
        EXPECT_TRUE(probe.seen);
        EXPECT_TRUE(probe.allBusy);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        EXPECT_FALSE(e->isModified());
    }
    EXPECT_EQ(Stored(), (Items{{"/a", "xxxa\r\n"}, {"/b", "xb\r\n"}}));
    EXPECT_TRUE(w.errors.empty());
}

// ---- Encodings ----------------------------------------------------------------------------------

TEST_F(WindowEditorTest, AWindows1252SnippetIsShownRightAndKeepsItsBytes) {
    const std::string latin = "\xf6\xdf\r\n\x81\x8d\x8f\x90\x9d";
    OpenWith({{"/latin", latin}, {"/other", "o"}});
    w.ClickItem("latin");
    EXPECT_EQ(w.Editor()->text(), QString::fromUtf8("\xc3\xb6\xc3\x9f\n") + QChar(0x81) + QChar(0x8d) + QChar(0x8f) +
                                      QChar(0x90) + QChar(0x9d) + "\n");
    w.ClickItem("other");
    EXPECT_EQ(Stored()["/latin"], latin);  // untouched: its exact bytes

    // Edited: still Windows-1252, the undefined bytes as they were.
    w.ClickItem("latin");
    w.Editor()->setCursorPosition(0, 0);
    Type(QString::fromUtf8("\xc3\xa9"));  // é
    w.ClickItem("other");
    EXPECT_EQ(Stored()["/latin"], "\xe9\xf6\xdf\r\n\x81\x8d\x8f\x90\x9d\r\n");
    EXPECT_TRUE(w.errors.empty());
}

// A character Windows-1252 cannot hold asks once whether the snippet becomes UTF-8; without a
// yes it stays out, and no stand-in is ever written.
TEST_F(WindowEditorTest, TypingWhatWindows1252CannotHoldAsksToConvert) {
    OpenWith({{"/latin", "\xe9"}, {"/other", "o"}});
    w.ClickItem("latin");
    w.Editor()->setCursorPosition(0, 1);
    w.answers = {ConfirmAnswer::No};
    Type(QString::fromUtf8("\xc5\x91"));  // ő
    EXPECT_TRUE(w.answers.empty());
    EXPECT_EQ(w.Editor()->text(), QString::fromUtf8("\xc3\xa9\n"));
    // Pasted text the same way.
    QApplication::clipboard()->setText(QString::fromUtf8("x\xc5\x91"));
    w.answers = {ConfirmAnswer::No};
    QTest::keyClick(w.Editor(), Qt::Key_V, Qt::ControlModifier);
    Settle();
    EXPECT_TRUE(w.answers.empty());
    EXPECT_EQ(w.Editor()->text(), QString::fromUtf8("\xc3\xa9\n"));
    w.ClickItem("other");
    EXPECT_EQ(Stored()["/latin"], "\xe9");

    w.ClickItem("latin");
    w.Editor()->setCursorPosition(0, 1);
    w.answers = {ConfirmAnswer::Yes};
    Type(QString::fromUtf8("\xc5\x91"));
    EXPECT_TRUE(w.answers.empty());
    EXPECT_EQ(w.Editor()->text(), QString::fromUtf8("\xc3\xa9\xc5\x91\n"));
    Type("x");  // UTF-8 now: no more questions
    w.ClickItem("other");
    EXPECT_EQ(Stored()["/latin"], "\xc3\xa9\xc5\x91x\r\n");
    EXPECT_TRUE(w.errors.empty());
}

// A character an input method composes is shown while being composed; when Windows-1252 cannot
// hold it, the composition leaves nothing behind, whatever the answer.
TEST_F(WindowEditorTest, ARefusedComposedCharacterLeavesNoCompositionBehind) {
    const struct {
        ConfirmAnswer answer;
        const char* shown;
        const char* stored;
    } cases[] = {
        {ConfirmAnswer::No, "\xc3\xa9\n", "\xe9"},
        {ConfirmAnswer::Yes, "\xc3\xa9\xc5\x91\n", "\xc3\xa9\xc5\x91\r\n"},
    };
    OpenWith({{"/latin0", "\xe9"}, {"/latin1", "\xe9"}, {"/other", "o"}});
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const QString name = QString("latin%1").arg(i);
        w.ClickItem(name);
        w.Editor()->setFocus();
        w.Editor()->setCursorPosition(0, 1);
        QInputMethodEvent composing(QStringLiteral("o"), {});
        QApplication::sendEvent(w.Editor(), &composing);
        QInputMethodEvent commit;
        commit.setCommitString(QString::fromUtf8("\xc5\x91"));  // ő
        w.answers = {cases[i].answer};
        QApplication::sendEvent(w.Editor(), &commit);
        Settle();
        EXPECT_TRUE(w.answers.empty());
        EXPECT_EQ(w.Editor()->text(), QString::fromUtf8(cases[i].shown));
        w.ClickItem("other");
        EXPECT_EQ(Stored()[std::string("/").append(name.toStdString())], cases[i].stored);
    }
    EXPECT_TRUE(w.errors.empty());
}

// The question about a refused character comes after the key has been handled; when another
// snippet or a folder is selected by then, the character goes nowhere and nothing is asked.
TEST_F(WindowEditorTest, ARefusedCharacterNeverGoesIntoTheSnippetShownNext) {
    OpenWith({{"/latin", "\xe9"}, {"/utf", "u"}, {"/latin2", "\xe8"}, {"/dir/", ""}});
    for (const char* next : {"utf", "latin2", "dir"}) {
        SCOPED_TRACE(next);
        w.ClickItem("latin");
        w.Editor()->setFocus();
        w.Editor()->setCursorPosition(0, 1);
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8("\xc5\x91"));  // ő
        QApplication::sendEvent(w.Editor(), &press);
        w.Logic().SelectNode(LibraryTreeWidget::ToNode(w.Item(next)));
        w.answers = {ConfirmAnswer::Yes};
        Settle();
        EXPECT_EQ(w.answers.size(), 1u);  // nothing asked
        EXPECT_FALSE(w.Editor()->isModified());
        w.ClickItem("latin");
    }
    const Items stored = Stored();
    EXPECT_EQ(stored.at("/latin"), "\xe9");
    EXPECT_EQ(stored.at("/utf"), "u");
    EXPECT_EQ(stored.at("/latin2"), "\xe8");
    EXPECT_TRUE(w.errors.empty());
}

// Keys that arrive while a refused character waits for its question (typed ahead, handled in one
// go) go in after it, in the order typed, whatever the answer.
TEST_F(WindowEditorTest, KeysTypedBeforeTheQuestionFollowTheRefusedCharacter) {
    const struct {
        ConfirmAnswer answer;
        const char* shown;
    } cases[] = {
        {ConfirmAnswer::Yes, "\xc3\xa9\xc5\x91" "a\nb\n"},
        {ConfirmAnswer::No, "\xc3\xa9" "a\nb\n"},
    };
    OpenWith({{"/latin0", "\xe9"}, {"/latin1", "\xe9"}});
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        w.ClickItem(QString("latin%1").arg(i));
        w.Editor()->setFocus();
        w.Editor()->setCursorPosition(0, 1);
        const std::pair<int, QString> keys[] = {
            {0, QString::fromUtf8("\xc5\x91")}, {Qt::Key_A, "a"}, {Qt::Key_Return, "\r"}, {Qt::Key_B, "b"}};
        for (const auto& [key, text] : keys) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
            QApplication::sendEvent(w.Editor(), &press);
        }
        w.answers = {c.answer};
        Settle();
        EXPECT_TRUE(w.answers.empty());
        EXPECT_EQ(w.Editor()->text(), QString::fromUtf8(c.shown));
    }
    EXPECT_TRUE(w.errors.empty());
}

// Text pasted or dropped while a refused character waits for its question goes in after it, in
// the order it came with the keys typed meanwhile, whatever the answer.
TEST_F(WindowEditorTest, TextPastedBeforeTheQuestionFollowsTheRefusedCharacter) {
    SnippetEditorWidget* e = w.Editor();
    const auto drop = [e] {
        // At the caret, where text that waited goes in.
        const long caret = e->SendScintilla(QsciScintillaBase::SCI_GETCURRENTPOS);
        const QPoint at(static_cast<int>(e->SendScintilla(QsciScintillaBase::SCI_POINTXFROMPOSITION, 0UL, caret)),
                        static_cast<int>(e->SendScintilla(QsciScintillaBase::SCI_POINTYFROMPOSITION, 0UL, caret)) + 2);
        QMimeData data;
        data.setText("x");
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(e->viewport(), &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(e->viewport(), &move);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(e->viewport(), &dropped);
    };
    std::vector<PasteWay> ways = PasteWays();
    ways.push_back({"a drop", drop});
    const struct {
        ConfirmAnswer answer;
        const char* shown;
    } answers[] = {
        {ConfirmAnswer::Yes, "\xc3\xa9\xc5\x91" "axb\n"},
        {ConfirmAnswer::No, "\xc3\xa9" "axb\n"},
    };
    Items items;
    for (size_t i = 0; i < ways.size() * std::size(answers); ++i) items["/latin" + std::to_string(i)] = "\xe9";
    OpenWith(items);
    QApplication::clipboard()->setText("x");
    int snippet = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        for (const auto& a : answers) {
            SCOPED_TRACE(a.shown);
            w.ClickItem(QString("latin%1").arg(snippet++));
            e->setFocus();
            e->setCursorPosition(0, 1);
            for (const QString& text : {QString::fromUtf8("\xc5\x91"), QString("a")}) {  // ő, then a
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
                QApplication::sendEvent(e, &press);
            }
            way.paste();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b");
            QApplication::sendEvent(e, &press);
            w.answers = {a.answer};
            Settle();
            EXPECT_TRUE(w.answers.empty());
            EXPECT_EQ(e->text(), QString::fromUtf8(a.shown));
        }
    }
    EXPECT_TRUE(w.errors.empty());
}

// A paste that waits for the question changes nothing before its turn: the selection it would
// replace is still there for the keys held before it, and a caret moved away from it keeps it.
TEST_F(WindowEditorTest, APasteThatWaitsLeavesTheSelectionToTheKeysBeforeIt) {
    SnippetEditorWidget* e = w.Editor();
    const std::vector<PasteWay> ways = PasteWays();
    Items items;
    for (size_t i = 0; i < ways.size(); ++i) items["/latin" + std::to_string(i)] = "\xe9" "abc";
    OpenWith(items);
    QApplication::clipboard()->setText("x");
    for (size_t i = 0; i < ways.size(); ++i) {
        SCOPED_TRACE(ways[i].how);
        w.ClickItem(QString("latin%1").arg(i));
        e->setFocus();
        e->setSelection(0, 1, 0, 4);  // "abc"
        QKeyEvent refused(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8("\xc5\x91"));  // ő
        QApplication::sendEvent(e, &refused);
        QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);  // to the selection's start
        QApplication::sendEvent(e, &left);
        ways[i].paste();
        w.answers = {ConfirmAnswer::No};
        Settle();
        EXPECT_TRUE(w.answers.empty());
        EXPECT_EQ(e->text(), QString::fromUtf8("\xc3\xa9" "xabc\n"));
    }
    EXPECT_TRUE(w.errors.empty());
}

// A paste the snippet's encoding cannot hold asks first and changes nothing before the answer: the
// selection it would replace stays after a no, and is replaced after a yes.
TEST_F(WindowEditorTest, ARefusedPasteLeavesTheSelectionItWouldReplace) {
    SnippetEditorWidget* e = w.Editor();
    const std::vector<PasteWay> ways = PasteWays();
    const struct {
        ConfirmAnswer answer;
        const char* shown;
    } answers[] = {
        {ConfirmAnswer::No, "\xc3\xa9" "abc\n"},
        {ConfirmAnswer::Yes, "\xc3\xa9\xc5\x91\n"},
    };
    Items items;
    for (size_t i = 0; i < ways.size() * std::size(answers); ++i) items["/latin" + std::to_string(i)] = "\xe9" "abc";
    OpenWith(items);
    QApplication::clipboard()->setText(QString::fromUtf8("\xc5\x91"));  // ő
    int snippet = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        for (const auto& a : answers) {
            SCOPED_TRACE(a.shown);
            w.ClickItem(QString("latin%1").arg(snippet++));
            e->setFocus();
            e->setSelection(0, 1, 0, 4);  // "abc"
            way.paste();
            EXPECT_EQ(e->text(), QString::fromUtf8("\xc3\xa9" "abc\n"));  // until the answer
            w.answers = {a.answer};
            Settle();
            EXPECT_TRUE(w.answers.empty());
            EXPECT_EQ(e->text(), QString::fromUtf8(a.shown));
        }
    }
    EXPECT_TRUE(w.errors.empty());
}

// Tab indents in the editor, so Ctrl+Tab and Ctrl+Shift+Tab are the keys that leave it, as in
// other text editors; the text stays as it was.
TEST_F(WindowEditorTest, CtrlTabMovesTheFocusOutOfTheEditor) {
    OpenWith({{"/A", "a"}});
    w.ClickItem("A");
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } keys[] = {{Qt::Key_Tab, Qt::ControlModifier}, {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        w.Editor()->setFocus();
        Settle();
        ASSERT_EQ(QApplication::focusWidget(), w.Editor());
        QTest::keyClick(w.Editor(), k.key, k.modifiers);
        Settle();
        EXPECT_NE(QApplication::focusWidget(), w.Editor());
        EXPECT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(w.Editor()->text(), "a\n");
    }
    w.Editor()->setFocus();
    w.Editor()->setCursorPosition(0, 0);
    QTest::keyClick(w.Editor(), Qt::Key_Tab);
    Settle();
    EXPECT_EQ(QApplication::focusWidget(), w.Editor());
    EXPECT_NE(w.Editor()->text(), "a\n");
    EXPECT_TRUE(w.errors.empty());
}

// ---- Highlighting -------------------------------------------------------------------------------

TEST_F(WindowEditorTest, TheSnippetNameChoosesTheLexerInThePascalColours) {
    const QColor grey(0xA2, 0xA2, 0xA2), navy(0x00, 0x00, 0x80), blue(0x00, 0x00, 0xFF), teal(0x00, 0x80, 0x80);
    struct Style {
        int style;
        QColor colour;
    };
    struct Case {
        const char* name;
        const char* language;  // QsciLexer::language()
        std::vector<Style> styles;
    } const cases[] = {
        {"a.c",
         "C++",
         {{QsciLexerCPP::Comment, grey},
          {QsciLexerCPP::Keyword, navy},
          {QsciLexerCPP::Number, blue},
          {QsciLexerCPP::DoubleQuotedString, blue},
          {QsciLexerCPP::PreProcessor, teal},
          {QsciLexerCPP::Identifier, Qt::black}}},
        {"A.HPP", "C++", {{QsciLexerCPP::Keyword, navy}}},
        {"a.cs", "C#", {{QsciLexerCPP::CommentLine, grey}, {QsciLexerCPP::Keyword, navy}}},
        {"a.java", "Java", {{QsciLexerCPP::Comment, grey}, {QsciLexerCPP::Keyword, navy}}},
        {"a.ts", "JavaScript", {{QsciLexerCPP::Keyword, navy}, {QsciLexerCPP::SingleQuotedString, blue}}},
        {"a.py",
         "Python",
         {{QsciLexerPython::Comment, grey},
          {QsciLexerPython::Keyword, navy},
          {QsciLexerPython::Number, blue},
          {QsciLexerPython::TripleDoubleQuotedString, blue},
          {QsciLexerPython::Decorator, teal}}},
        {"a.sql", "SQL", {{QsciLexerSQL::CommentLine, grey}, {QsciLexerSQL::Keyword, navy}}},
        {"a.sh", "Bash", {{QsciLexerBash::Comment, grey}, {QsciLexerBash::Keyword, navy}}},
        {"a.html", "HTML", {{QsciLexerHTML::HTMLComment, grey}, {QsciLexerHTML::Tag, navy}}},
        {"a.xml", "XML", {{QsciLexerHTML::HTMLDoubleQuotedString, blue}, {QsciLexerHTML::Tag, navy}}},
        {"a.css", "CSS", {{QsciLexerCSS::Comment, grey}, {QsciLexerCSS::CSS1Property, navy}}},
        {"a.json", "JSON", {{QsciLexerJSON::Keyword, navy}, {QsciLexerJSON::String, blue}}},
        {"a.md", "Markdown", {{QsciLexerMarkdown::Header1, navy}, {QsciLexerMarkdown::CodeBlock, blue}}},
        {"Makefile", "Makefile", {{QsciLexerMakefile::Comment, grey}, {QsciLexerMakefile::Preprocessor, teal}}},
        {"CMakeLists.txt", "CMake", {{QsciLexerCMake::Comment, grey}, {QsciLexerCMake::Function, navy}}},
        {"a.lua", "Lua", {{QsciLexerLua::Comment, grey}, {QsciLexerLua::Keyword, navy}}},
        {"a.pl", "Perl", {{QsciLexerPerl::POD, grey}, {QsciLexerPerl::Keyword, navy}}},
        {"a.rb", "Ruby", {{QsciLexerRuby::Comment, grey}, {QsciLexerRuby::Keyword, navy}}},
        {"a.yaml", "YAML", {{QsciLexerYAML::Comment, grey}, {QsciLexerYAML::Number, blue}}},
        {"a.bat", "Batch", {{QsciLexerBatch::Comment, grey}, {QsciLexerBatch::Keyword, navy}}},
    };
    Items items;
    for (const auto& c : cases) items[std::string("/") + c.name] = "";
    items["/plain"] = "";
    items["/unit.pas"] = "";
    items["/x.inc"] = "";
    OpenWith(items);
    SnippetEditorWidget* e = w.Editor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.ClickItem(c.name);
        ASSERT_NE(e->lexer(), nullptr);
        EXPECT_STREQ(e->lexer()->language(), c.language);
        for (const auto& s : c.styles) EXPECT_EQ(e->lexer()->color(s.style), s.colour) << s.style;
        for (int style = 0; style < 128; ++style) {
            if (e->lexer()->description(style).isEmpty()) continue;
            EXPECT_EQ(e->lexer()->paper(style), QColor(Qt::white)) << style;
            EXPECT_FALSE(e->lexer()->font(style).bold() || e->lexer()->font(style).italic()) << style;
        }
        // The gutter and the brace styles outside the lexer stay as they are.
        EXPECT_EQ(e->SendScintilla(QsciScintillaBase::SCI_STYLEGETBACK, 33UL), 0xB7FFFC);
        EXPECT_TRUE(e->SendScintilla(QsciScintillaBase::SCI_STYLEGETBOLD, 34UL));
        EXPECT_EQ(e->marginWidth(0) + e->marginWidth(1), 25);
    }
    // Every other snippet keeps the Pascal highlighter as it always was.
    for (const char* pascal : {"plain", "unit.pas", "x.inc"}) {
        SCOPED_TRACE(pascal);
        w.ClickItem(pascal);
        EXPECT_EQ(e->lexer(), e->Lexer());
        EXPECT_EQ(e->Lexer()->color(QsciLexerPascal::Comment), grey);
        EXPECT_TRUE(e->Lexer()->font(QsciLexerPascal::Comment).italic());
        EXPECT_TRUE(e->Lexer()->font(QsciLexerPascal::Keyword).bold());
        EXPECT_EQ(e->Lexer()->color(QsciLexerPascal::PreProcessor), teal);
    }
    EXPECT_TRUE(w.errors.empty());
}

}  // namespace
