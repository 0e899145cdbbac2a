#pragma once
// SessionEnd: the program ends the way Exit ends it whichever way the desktop asks: SIGTERM, SIGHUP
// or SIGINT, or the session ending (logout). The window then closes as Exit closes it, so the text
// being edited is saved.
//
// A signal handler may do almost nothing: it writes the signal's number into one end of a socket
// pair, and the event loop, woken by the other end, asks the window to close. Signal dispositions
// belong to the whole process, so one SessionEnd exists at a time; it gives back the dispositions
// it found when it goes.

#include <QObject>
#include <csignal>

class QSessionManager;
class QSocketNotifier;

namespace vbm::app {

class MainWindow;

class SessionEnd : public QObject {
    Q_OBJECT
public:
    explicit SessionEnd(MainWindow& window);
    ~SessionEnd() override;
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

    // The session manager asks for unsaved work to be saved before the session ends: the text being
    // edited is written now; a failure is shown only when the manager lets the program ask.
    void CommitData(bool mayInteract);

private:
    void SignalArrived();

    MainWindow& window_;
    int sockets_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
    struct sigaction previous_[3] = {};
};

}  // namespace vbm::app
