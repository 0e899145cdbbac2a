#pragma once
// Files a run of vbm makes and must not leave behind when SIGINT or SIGTERM ends it: the image a
// compaction builds beside the library, and a file export is writing. While a RemovedOnSignal
// lives, the handler that InstallSignalCleanup sets removes its file, with async-signal-safe calls
// only, and the process then dies of the signal as it would have without the handler.
//
// A compaction's image is removed only while this process holds it open (an image of the same name
// that another process builds is that process's) and the library's write-ahead log shows no committed
// compaction: once the compaction frame is in the log (the log holds more than its 512-byte header,
// or bit 0 of its flags is set), recovery copies the image into the library, and the image stays
// for the next open. Anything the handler cannot read makes it keep the image (the next writing open
// removes an image whose compaction never committed).

#include <string>

namespace vbm::cli {

// Sets the handler for SIGINT and SIGTERM (from main; the tests that run vbm in-process do not).
void InstallSignalCleanup();

class RemovedOnSignal {
public:
    // A compaction's image, given with the library's write-ahead log (both paths resolved).
    static RemovedOnSignal CompactionImage(const std::string& imagePath, const std::string& logPath);
    // A file in the directory open as directoryFd.
    RemovedOnSignal(int directoryFd, const std::string& name);
    ~RemovedOnSignal();
    RemovedOnSignal(RemovedOnSignal&& other) noexcept;
    RemovedOnSignal(const RemovedOnSignal&) = delete;
    RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;
    RemovedOnSignal& operator=(RemovedOnSignal&&) = delete;

private:
    RemovedOnSignal() = default;
    int slot_ = -1;  // -1 when nothing is registered (no free slot, a path too long)
};

// What the handler does before the process dies, callable outside a handler for tests: removes
// every registered file it may remove.
void RemoveFilesLeftBySignal();

}  // namespace vbm::cli
