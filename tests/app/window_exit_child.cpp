// A window as the program runs it, with a library open and unsaved text in its editor, for tests
// that end it from outside: argument 1 is the library, argument 2 a top-level snippet to edit.
// Prints "ready" once the text is pending.

#include <QApplication>
#include <cstdio>

#include "app/library_tree_widget.h"
#include "app/main_window.h"
#include "app/session_end.h"
#include "app/snippet_editor_widget.h"

using namespace vbm::app;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (argc < 3) return 2;
    MainWindow window;
    SessionEnd sessionEnd(window);
    window.show();
    window.RunCommand([&] {
        window.Logic().OpenLibraryFile(argv[1]);
        const auto found = window.Tree()->findItems(QString::fromUtf8(argv[2]), Qt::MatchExactly);
        if (found.isEmpty()) throw std::runtime_error("no such snippet");
        window.Logic().SelectNode(LibraryTreeWidget::ToNode(found.front()));
        window.Editor()->insert(QStringLiteral("pending "));
    });
    if (!window.Editor()->isModified()) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}
