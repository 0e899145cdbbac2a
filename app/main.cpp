// Verbarium: one main window over one snippet library file. No command-line argument is read, no
// library is opened at start and nothing is remembered between runs.

#include <QApplication>

#include "app/main_window.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Verbarium"));
    vbm::app::MainWindow window;
    window.show();
    return QApplication::exec();
}
