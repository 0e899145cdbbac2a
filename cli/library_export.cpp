/*
 * Copies a library's folder tree into a host directory. ExportLibrary creates or opens the target
 * directory, then Exporter walks the library depth-first from "/", making each folder with mkdirat
 * and opening it as a descriptor, so every host entry is reached relative to its parent's
 * descriptor rather than through a full path string. File contents are streamed from the storage
 * into host files created with O_EXCL, so an existing host file is never written over. Each
 * problem is printed to the error stream and counted, the walk goes on, and the count is returned.
 */
#include "cli/library_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/cli_support.h"
#include "library/display_text.h"
#include "library/names.h"
#include "platform/text.h"

namespace vbm::cli {

using library::DisplayText;
using library::IsSafeHostName;
using library::IsUsableEntryName;
using platform::Exception;
using platform::Format;
using platform::OpenMode;
using platform::Stream;
using storage::Storage;

namespace {

// Owns one descriptor and closes it at destruction unless it is negative (the open failed, or
// Close already ran).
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
        // fd_ is cleared before the close, so the destructor never closes the same descriptor a
        // second time.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// One exporter spans the whole recursion, so failures_ counts problems from every level.
class Exporter {
public:
    Exporter(Storage& storage, const CliStreams& io) : storage_(storage), io_(io) {}
    void ExportFolder(const std::string& path, int dirFd, int depth);
    int Failures() const { return failures_; }

private:
    void Fail(const std::string& message) {
        std::fprintf(io_.err, "vbm: %s\n", message.c_str());
        ++failures_;
    }
    // False (after reporting) when the name must not become a host path or a library path.
    bool Usable(const std::string& path, const std::string& name) {
        // Both checks run on each folder and file name before it becomes a host entry or a child
        // library path.
        if (!IsSafeHostName(name)) {
            Fail(Format("not exported: \"%s\": the name \"%s\" is not a safe file name", DisplayText(path),
                        DisplayText(name)));
            return false;
        }
        if (!IsUsableEntryName(name)) {
            Fail(Format("not exported: \"%s\": the name holds a path separator", DisplayText(path)));
            return false;
        }
        return true;
    }
    void ExportFile(const std::string& path, const std::string& name, int dirFd);

    Storage& storage_;
    const CliStreams& io_;
    int failures_ = 0;
};

void Exporter::ExportFile(const std::string& path, const std::string& name, int dirFd) {
    const std::string shown = DisplayText(path);
    std::unique_ptr<Stream> source;
    try {
        source = storage_.OpenFile(path, OpenMode::Read);
    } catch (const std::exception& e) {
        Fail(Format("%s: %s", shown, e.what()));
        return;
    }
    // With O_EXCL and O_NOFOLLOW, an existing file or link of that name makes the open fail, and
    // it is reported instead of overwritten.
    FdGuard fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.Get() < 0) {
        Fail(Format("cannot create the file for %s: %s", shown, std::strerror(errno)));
        return;
    }
    std::string error;
    try {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            const int64_t n = source->Read(buffer.data(), static_cast<int64_t>(buffer.size()));
            if (n <= 0) break;
            // Loops over short writes; on EINTR it retries without advancing done.
            for (int64_t done = 0; done < n;) {
                const ssize_t w = ::write(fd.Get(), buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw Exception(std::strerror(errno));
                }
                done += w;
            }
        }
        // A failing close counts as a failed copy, because a delayed write error can first show up
        // there.
        if (!fd.Close()) throw Exception(std::strerror(errno));
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        // The file was made by this export (O_EXCL): a partial copy is removed, not left behind.
        ::unlinkat(dirFd, name.c_str(), 0);
        Fail(Format("%s: %s", shown, error));
    }
}

void Exporter::ExportFolder(const std::string& path, int dirFd, int depth) {
    // The root is exported at depth 0 and each subfolder at its parent's depth plus 1.
    if (depth > kMaxFolderDepth) {
        Fail(Format("not exported: \"%s\": folders are nested too deeply", DisplayText(path)));
        return;
    }
    const std::vector<std::string> folders = storage_.ListFolders(path);
    const std::vector<std::string> files = storage_.ListFiles(path);
    for (const std::string& name : folders) {
        const std::string child = path + name;
        if (!Usable(child, name)) continue;
        // EEXIST is accepted, so exporting into a directory that already holds the folder fills
        // the existing one.
        if (::mkdirat(dirFd, name.c_str(), 0777) != 0 && errno != EEXIST) {
            Fail(Format("cannot create the folder for %s: %s", DisplayText(child), std::strerror(errno)));
            continue;
        }
        // An existing directory is filled; a symbolic link (or anything else) is refused.
        FdGuard sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.Get() < 0) {
            // errno is saved first because fstatat may overwrite it.
            const int error = errno;
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                Fail(
                    Format("not exported: \"%s\": a symbolic link of that name is in the way, and export never "
                           "follows links",
                           DisplayText(child)));
            else
                Fail(Format("cannot open the folder for %s: %s", DisplayText(child), std::strerror(error)));
            continue;
        }
        // child gets a trailing "/" because child paths are built as path + name. sub stays open
        // until the recursive call returns, so one descriptor is held for each level being walked.
        ExportFolder(child + "/", sub.Get(), depth + 1);
    }
    for (const std::string& name : files) {
        const std::string child = path + name;
        if (Usable(child, name)) ExportFile(child, name, dirFd);
    }
}

}  // namespace

// Throws only when the target directory cannot be created or opened. Otherwise it returns the
// number of reported failures, and 0 means every entry was exported.
int ExportLibrary(Storage& storage, const std::string& dir, const CliStreams& io) {
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw Exception(Format("Cannot create the folder \"%s\". %s", dir, std::strerror(errno)));
    FdGuard root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.Get() < 0) throw Exception(Format("Cannot open the folder \"%s\". %s", dir, std::strerror(errno)));
    Exporter exporter(storage, io);
    exporter.ExportFolder("/", root.Get(), 0);
    return exporter.Failures();
}

}  // namespace vbm::cli
