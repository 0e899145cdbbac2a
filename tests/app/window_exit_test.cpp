// However the desktop asks the program to end (a termination signal, the session ending), the
// text being edited is saved as Exit saves it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QWindow>
#include <csignal>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include "app/session_end.h"
#include "tests/app/library_files.h"
#include "tests/app/test_window.h"

namespace {

// A real signal to a real program: the child runs the window as the program does.
TEST(WindowExit, TerminationSignalsSaveThePendingTextAsExitDoes) {
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(signal);
        TempFolder temp;
        const std::string file = temp.File("lib.vbm");
        WriteLibrary(file, {{"/s", "x"}, {"/t", "y"}});
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(VBM_EXIT_CHILD), {QString::fromStdString(file), QStringLiteral("s")});
        ASSERT_TRUE(child.waitForStarted(10000));
        QByteArray out;
        while (!out.contains("ready\n") && child.waitForReadyRead(10000)) out += child.readAllStandardOutput();
        ASSERT_TRUE(out.contains("ready\n")) << out.toStdString();
        ASSERT_EQ(::kill(static_cast<pid_t>(child.processId()), signal), 0);
        ASSERT_TRUE(child.waitForFinished(10000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        EXPECT_EQ(ReadLibrary(file), (std::map<std::string, std::string>{{"/s", "pending x\r\n"}, {"/t", "y"}}));
    }
}

// The program is asked to end while a command waits for the user's answer (by the desktop, or by
// End Program in the error box of a command run meanwhile): the command finishes with that answer
// on the library it began with, and the window closes after it.
TEST(WindowExit, AnEndAskedForDuringAQuestionComesAfterTheAnswer) {
    struct Case {
        const char* what;
        std::function<void(TestWindow&)> askToEnd;
        std::vector<std::string> errors;
        int exitCode;
    } const cases[] = {
        {"a termination signal", [](TestWindow& w) { w.RequestExit(); }, {}, 0},
        {"End Program",
         [](TestWindow& w) {
             w.endOnError = true;
             w.RunCommand([] { throw std::runtime_error("failed"); });
         },
         {"failed"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const std::string file = temp.File("lib.vbm");
        WriteLibrary(file, {{"/a", "a"}, {"/b", "b"}});
        TestWindow w;
        w.ShowActive();
        w.Open(file);
        w.ClickItem("b");
        w.realConfirm = true;
        // The program's event loop runs, as in the program, until the window ends it.
        QTimer::singleShot(0, &w, [&] {
            QTimer::singleShot(0, &w, [&] {
                c.askToEnd(w);
                // The answer comes a while later, as a user's does.
                QTimer::singleShot(300, &w, [] {
                    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    ASSERT_NE(box, nullptr);
                    box->button(QMessageBox::Yes)->click();
                });
            });
            w.Action(WindowAction::Delete)->trigger();
        });
        QTimer::singleShot(10000, &w, [] { QCoreApplication::exit(-1); });
        EXPECT_EQ(QApplication::exec(), c.exitCode);
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(w.errors, c.errors);
        EXPECT_EQ(ReadLibrary(file), (std::map<std::string, std::string>{{"/a", "a"}}));
    }
}

// The window is closed as the window manager closes it (the title bar, Alt+F4) while a long
// operation runs: the operation runs to its end, then the window closes as Exit closes it, and the
// text being edited is saved.
TEST(WindowExit, AWindowClosedDuringALongOperationClosesOnceItHasEnded) {
    struct Case {
        const char* what;
        std::function<void(TestWindow&, const std::string& other, const std::string& copy)> run;
        std::map<std::string, std::string> library;  // what the library holds afterwards
        std::map<std::string, std::string> salvaged;  // what the copy holds, when one is made
    } const cases[] = {
        {"Import",
         [](TestWindow& w, const std::string& other, const std::string&) {
             w.fileNames = {other};
             w.Action(WindowAction::ImportLibrary)->trigger();
         },
         {{"/s", "pending x\r\n"}, {"/Other/", ""}, {"/Other/t", "t"}},
         {}},
        {"Compact", [](TestWindow& w, const std::string&, const std::string&) { w.Action(WindowAction::Compact)->trigger(); },
         {{"/s", "pending x\r\n"}},
         {}},
        {"Salvage",
         [](TestWindow& w, const std::string& other, const std::string& copy) {
             w.fileNames = {copy};
             w.RunCommand([&w, other] { w.SalvageIntoCopy(other); });
         },
         {{"/s", "pending x\r\n"}},
         {{"/t", "t"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const std::string file = temp.File("lib.vbm");
        const std::string other = temp.File("Other.fs");
        const std::string copy = temp.File("copy.vbm");
        WriteLibrary(file, {{"/s", "x"}});
        WriteLibrary(other, {{"/t", "t"}});
        TestWindow w;
        w.ShowActive();
        w.Open(file);
        w.ClickItem("s");
        w.Editor()->setFocus();
        QTest::keyClicks(w.Editor(), "pending ");
        bool closedWhileBusy = false;
        QTimer::singleShot(0, &w, [&] {
            // Comes up in the first pause of the long operation.
            QTimer::singleShot(0, &w, [&] {
                closedWhileBusy = !w.isEnabled();
                w.windowHandle()->close();
            });
            c.run(w, other, copy);
        });
        QTimer::singleShot(10000, &w, [] { QCoreApplication::exit(-1); });
        EXPECT_EQ(QApplication::exec(), 0);
        EXPECT_TRUE(closedWhileBusy);
        EXPECT_FALSE(w.isVisible());
        if (w.isVisible()) continue;  // the library is still held
        EXPECT_TRUE(w.errors.empty()) << w.errors.front();
        EXPECT_EQ(ReadLibrary(file), c.library);
        if (!c.salvaged.empty()) {
            EXPECT_EQ(ReadLibrary(copy), c.salvaged);
        }
    }
}

class WindowSessionTest : public testing::Test {
protected:
    void SetUp() override {
        WriteLibrary(file, {{"/s", "x"}});
        w.ShowActive();
        w.Open(file);
        w.ClickItem("s");
        w.Editor()->setFocus();
        QTest::keyClicks(w.Editor(), "pending ");
    }

    TempFolder temp;
    std::string file = temp.File("lib.vbm");
    TestWindow w;
};

TEST_F(WindowSessionTest, TheSessionManagerAskingToSaveSavesThePendingText) {
    SessionEnd end(w);
    end.CommitData(false);
    EXPECT_EQ(ReadItems(w.Logic().CurrentStorage())["/s"], "pending x\r\n");
    EXPECT_FALSE(w.Editor()->isModified());
    EXPECT_TRUE(w.isVisible());  // the session may still go on
}

TEST_F(WindowSessionTest, TheEventLoopEndingClosesTheWindowAsExitDoes) {
    SessionEnd end(w);
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QApplication::exec();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(ReadLibrary(file)["/s"], "pending x\r\n");  // saved, and the file let go
}

}  // namespace
