#include "cli/signal_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace vbm::cli {

namespace {

constexpr int kSlots = 8;
constexpr size_t kPathBytes = 4096;
constexpr off_t kLogHeaderSize = 512;  // a log holding no frame is its header alone
constexpr int kLogFlagsOffset = 12;   // 32-bit little-endian; bit 0: the library is being written
constexpr int kDescriptorsLooked = 4096;  // vbm holds a handful of files at a time

enum Kind : int { kFileInDirectory = 1, kCompactionImage = 2 };

// Filled by the main flow, read by the handler: `used` is set last and cleared first. A signal
// handler can only reach what lies in static storage; this table is the one piece of process-wide
// state in vbm, and only the handler and RemovedOnSignal touch it.
struct Slot {
    volatile sig_atomic_t used = 0;
    int kind = 0;
    int directoryFd = -1;
    char path[kPathBytes] = {};  // the file (in directoryFd for kFileInDirectory)
    char log[kPathBytes] = {};   // kCompactionImage: the write-ahead log
};

Slot slots[kSlots];

bool CopyPath(char* to, const std::string& from) {
    if (from.empty() || from.size() >= kPathBytes || from.find('\0') != std::string::npos) return false;
    std::memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

int TakeSlot() {
    for (int i = 0; i < kSlots; ++i)
        if (slots[i].used == 0) return i;
    return -1;
}

void Publish(int slot) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slots[slot].used = 1;
}

// Whether the log shows no compaction that recovery would finish from its image. Signal-safe.
bool NoCompactionCommitted(const char* logPath) {
    const int fd = ::open(logPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;  // no log: nothing was committed
    bool clear = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (st.st_size < kLogFlagsOffset + 4) {
            clear = true;  // a header that never got written holds no frame
        } else if (st.st_size <= kLogHeaderSize) {
            unsigned char head[kLogFlagsOffset + 4];
            clear = ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                    (head[kLogFlagsOffset] & 1) == 0;
        }
    }
    ::close(fd);
    return clear;
}

// Whether this process has the file open. A compaction's image is this process's own only while its
// compaction holds it: one under the same name that another process builds (this library moved away
// or replaced under the name meanwhile) is that process's. Signal-safe.
bool OpenHere(const char* path) {
    struct stat named {};
    if (::stat(path, &named) != 0) return false;
    for (int fd = 0; fd < kDescriptorsLooked; ++fd) {
        struct stat open {};
        if (::fstat(fd, &open) == 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino) return true;
    }
    return false;
}

void OnSignal(int signal) {
    const int savedErrno = errno;
    RemoveFilesLeftBySignal();
    errno = savedErrno;
    // The handler was reset to the default on entry (SA_RESETHAND): the signal, blocked while this
    // runs, ends the process once the handler returns.
    ::raise(signal);
}

}  // namespace

void InstallSignalCleanup() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        // A signal ignored by whoever started vbm stays ignored.
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

void RemoveFilesLeftBySignal() {
    for (Slot& slot : slots) {
        if (slot.used == 0) continue;
        if (slot.kind == kFileInDirectory) {
            ::unlinkat(slot.directoryFd, slot.path, 0);
        } else if (slot.kind == kCompactionImage && OpenHere(slot.path) && NoCompactionCommitted(slot.log)) {
            ::unlink(slot.path);
        }
    }
}

RemovedOnSignal RemovedOnSignal::CompactionImage(const std::string& imagePath, const std::string& logPath) {
    RemovedOnSignal removed;
    const int slot = TakeSlot();
    if (slot < 0 || !CopyPath(slots[slot].path, imagePath) || !CopyPath(slots[slot].log, logPath)) return removed;
    slots[slot].kind = kCompactionImage;
    slots[slot].directoryFd = -1;
    Publish(slot);
    removed.slot_ = slot;
    return removed;
}

RemovedOnSignal::RemovedOnSignal(int directoryFd, const std::string& name) {
    const int slot = TakeSlot();
    if (slot < 0 || !CopyPath(slots[slot].path, name)) return;
    slots[slot].kind = kFileInDirectory;
    slots[slot].directoryFd = directoryFd;
    Publish(slot);
    slot_ = slot;
}

RemovedOnSignal::RemovedOnSignal(RemovedOnSignal&& other) noexcept : slot_(other.slot_) {
    other.slot_ = -1;
}

RemovedOnSignal::~RemovedOnSignal() {
    if (slot_ < 0) return;
    slots[slot_].used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace vbm::cli
