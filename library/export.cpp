/*
 * Copies a library's folders and plain files into a host directory by walking the library from its
 * root. Exporter is the walk's visitor and keeps a stack of open directory descriptors: entering a
 * folder creates and opens its directory and pushes it, and Leave pops it. Each file is created in
 * whichever directory is on top, or in the root when the stack is empty. A refused or failed item
 * is reported through the fail callback and counted, and the walk goes on with the rest.
 * ExportLibrary makes and opens DIR, runs the walk and returns the count.
 */
#include "library/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "library/display_text.h"
#include "library/shown_name.h"
#include "library/names.h"
#include "library/walk.h"
#include "platform/exceptions.h"
#include "platform/text.h"

namespace vbm::library {

using platform::Exception;
using platform::Format;
using platform::OpenMode;
using platform::Stream;
using storage::Storage;

namespace {

// Owns one descriptor, which may be negative when the open failed. A negative descriptor is never
// closed. Close hands the descriptor over, so the destructor does not close it a second time.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int Get() const { return fd_; }
    // Closes now, reporting whether the close succeeded (a delayed write error shows here).
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

class Exporter : public WalkVisitor {
public:
    Exporter(Storage& storage, int rootFd, const std::function<void(const std::string&)>& fail,
             const ExportWriting& writing)
        : storage_(storage), rootFd_(rootFd), fail_(fail), writing_(writing) {}
    int Failures() const { return failures_; }

    // Returns true only after a folder's directory has been pushed. Leave pops without checking,
    // so it must pair with such a Visit.
    bool Visit(const WalkEntry& entry) override {
        if (!Usable(entry.path, entry.Name())) return false;
        if (entry.IsFolder()) return EnterFolder(entry.path, entry.Name());
        ExportFile(entry.path, entry.Name());
        return false;
    }
    void Leave(const WalkEntry&) override { folders_.pop_back(); }
    void Damage(const WalkDamage& damage) override {
        Fail(Format("not exported: \"%s\": %s", ShownName(damage.path), damage.reason));
    }

private:
    void Fail(const std::string& message) {
        fail_(message);
        ++failures_;
    }
    // The directory the current folder's entries go to.
    int CurrentFd() const { return folders_.empty() ? rootFd_ : folders_.back()->Get(); }
    // False (after reporting) when the name must not become a host path or a library path.
    bool Usable(const std::string& path, const std::string& name) {
        if (!IsSafeHostName(name)) {
            Fail(Format("not exported: \"%s\": the name \"%s\" is not a safe file name", ShownName(path),
                        ShownName(name)));
            return false;
        }
        if (!IsUsableEntryName(name)) {
            Fail(Format("not exported: \"%s\": the name holds a path separator", ShownName(path)));
            return false;
        }
        return true;
    }
    bool EnterFolder(const std::string& path, const std::string& name);
    void ExportFile(const std::string& path, const std::string& name);

    Storage& storage_;
    int rootFd_;
    // Held by reference: the caller's function objects must outlive the Exporter. ExportLibrary
    // keeps them alive for the whole walk.
    const std::function<void(const std::string&)>& fail_;
    const ExportWriting& writing_;
    std::vector<std::unique_ptr<FdGuard>> folders_;  // the open directories of the folders being walked
    int failures_ = 0;
};

bool Exporter::EnterFolder(const std::string& path, const std::string& name) {
    const int dirFd = CurrentFd();
    // An existing entry of that name is tolerated here. The openat below, with O_DIRECTORY and
    // O_NOFOLLOW, decides whether it can be used.
    if (::mkdirat(dirFd, name.c_str(), 0777) != 0 && errno != EEXIST) {
        Fail(Format("cannot create the folder for %s: %s", ShownName(path), std::strerror(errno)));
        return false;
    }
    // An existing directory is filled; a symbolic link (or anything else) is refused.
    auto sub =
        std::make_unique<FdGuard>(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub->Get() < 0) {
        // errno is saved first, because fstatat may overwrite it before the message is built.
        const int error = errno;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            Fail(Format(
                "not exported: \"%s\": a symbolic link of that name is in the way, and export never follows links",
                ShownName(path)));
        else
            Fail(Format("cannot open the folder for %s: %s", ShownName(path), std::strerror(error)));
        return false;
    }
    // The guard closes the directory once Leave pops it.
    folders_.push_back(std::move(sub));
    return true;
}

void Exporter::ExportFile(const std::string& path, const std::string& name) {
    const int dirFd = CurrentFd();
    const std::string shown = ShownName(path);
    std::unique_ptr<Stream> source;
    try {
        source = storage_.OpenFile(path, OpenMode::Read);
    } catch (const std::exception& e) {
        Fail(Format("%s: %s", shown, ShownMessage(e.what())));
        return;
    }
    // Because of O_EXCL, an existing file of that name fails with EEXIST and is reported, never
    // overwritten. O_NOFOLLOW refuses a link in the way.
    FdGuard fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.Get() < 0) {
        Fail(Format("cannot create the file for %s: %s", shown, std::strerror(errno)));
        return;
    }
    // The callback hears about the file only after it exists and before its first byte is written.
    if (writing_) writing_(dirFd, name, true);
    std::string error;
    try {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            const int64_t n = source->Read(buffer.data(), static_cast<int64_t>(buffer.size()));
            if (n <= 0) break;
            // A short write resumes at the next unwritten byte, and an interrupted write is
            // retried. Any other write error leaves the loop as an exception.
            for (int64_t done = 0; done < n;) {
                const ssize_t w = ::write(fd.Get(), buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw Exception(std::strerror(errno));
                }
                done += w;
            }
        }
        // Closing explicitly reports a delayed write error. Either way the guard no longer owns
        // the descriptor afterwards.
        if (!fd.Close()) throw Exception(std::strerror(errno));
    } catch (const std::exception& e) {
        // Read errors from the library stream and write or close errors end up here alike. The
        // cleanup runs outside the try block.
        error = e.what();
    }
    if (!error.empty()) {
        // The file was made by this export (O_EXCL): a partial copy is removed, not left behind.
        ::unlinkat(dirFd, name.c_str(), 0);
        if (writing_) writing_(dirFd, name, false);
        Fail(Format("%s: %s", shown, error));
        return;
    }
    if (writing_) writing_(dirFd, name, false);
}

}  // namespace

int ExportLibrary(Storage& storage, const std::string& dir, const std::function<void(const std::string&)>& fail,
                  const ExportWriting& writing) {
    // An existing DIR is filled rather than refused. If DIR names an existing non-directory, the
    // O_DIRECTORY open below fails and raises.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw Exception(Format("Cannot create the folder \"%s\". %s", dir, std::strerror(errno)));
    FdGuard root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.Get() < 0) throw Exception(Format("Cannot open the folder \"%s\". %s", dir, std::strerror(errno)));
    Exporter exporter(storage, root.Get(), fail, writing);
    Walk(storage, "/", exporter);
    return exporter.Failures();
}

}  // namespace vbm::library
