#include "app/session_end.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <cerrno>
#include <stdexcept>

#include "app/main_window.h"

namespace vbm::app {

namespace {

constexpr int Signals[3] = {SIGTERM, SIGHUP, SIGINT};

// The one thing a handler needs, where a handler can reach it.
int signalSocket = -1;

void OnSignal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    if (signalSocket >= 0) (void)!::write(signalSocket, &byte, 1);
    errno = saved;
}

}  // namespace

SessionEnd::SessionEnd(MainWindow& window) : window_(window) {
    if (signalSocket >= 0) throw std::logic_error("SessionEnd: one at a time");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_) != 0)
        throw std::runtime_error("SessionEnd: no socket pair");
    signalSocket = sockets_[0];
    notifier_ = new QSocketNotifier(sockets_[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SessionEnd::SignalArrived);

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(Signals[i], &action, &previous_[i]);

    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager& manager) { CommitData(manager.allowsInteraction()); });
    // The event loop is ending for another reason (the session manager, a quit): the window closes
    // first, as Exit closes it.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (window_.isVisible()) window_.close();
    });
}

SessionEnd::~SessionEnd() {
    for (int i = 0; i < 3; ++i) ::sigaction(Signals[i], &previous_[i], nullptr);
    signalSocket = -1;
    delete notifier_;
    ::close(sockets_[0]);
    ::close(sockets_[1]);
}

void SessionEnd::SignalArrived() {
    char bytes[16];
    (void)!::read(sockets_[1], bytes, sizeof bytes);
    window_.RequestExit();
}

void SessionEnd::CommitData(bool mayInteract) {
    if (mayInteract) {
        window_.RunCommand([this] { window_.Logic().SavePendingText(); });
        return;
    }
    try {
        window_.Logic().SavePendingText();
    } catch (...) {  // nobody may be asked now; the close that follows tries again
    }
}

}  // namespace vbm::app
