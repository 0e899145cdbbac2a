// However the desktop asks the program to end (a termination signal, the session ending), the
// text being edited is saved as Exit saves it.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTimer>
#include <csignal>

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
