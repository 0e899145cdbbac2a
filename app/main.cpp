// Verbarium: one main window over one snippet library file. No command-line argument is read, no
// library is opened at start and nothing is remembered between runs.

#include <QApplication>

#include "app/main_window.h"
#include "app/session_end.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Verbarium"));
    vbm::app::MainWindow window;
    // A termination signal or the end of the session closes the window as Exit does.
    vbm::app::SessionEnd sessionEnd(window);
    window.show();
    return QApplication::exec();
}
