/*
 * Implements the file system on POSIX calls. HostFile wraps one descriptor and keeps no position:
 * reads and writes are positioned (pread, pwritev) and repeated until done, end of file or error,
 * and its destructor closes the descriptor, which drops the lock taken at open.
 * HostFileSystem::Open builds open flags from the request, refuses anything that is not a regular
 * file, then takes a non-blocking flock, sending each failure through RaiseOpenError.
 * HostFileSystem() hands out one static instance.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/exceptions.h"
#include "platform/read_batch.h"
#include "platform/text.h"

namespace vbm::platform {

namespace {

// Any request that may create, OpenOrCreate included, reports FileCreateError, even when the name
// already existed and the open failed for another reason.
[[noreturn]] void RaiseOpenError(const std::string& path, const FileOpenRequest& request, const std::string& reason) {
    if (request.creation != FileCreation::OpenExisting)
        throw FileCreateError(Format("Cannot create file \"%s\". %s", path, reason));
    throw FileOpenError(Format("Cannot open file \"%s\". %s", path, reason));
}

class HostFile final : public File {
public:
    HostFile(std::string name, int fd) : File(std::move(name)), fd_(fd) {}
    ~HostFile() override { ::close(fd_); }

    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
        int64_t done = 0;
        auto* out = static_cast<char*>(buffer);
        // pread may return fewer bytes than asked, so the loop goes on until count is reached or
        // pread returns 0. Example: count 100 with 60 bytes left at offset gives 60, then 0, and
        // returns 60.
        while (done < count) {
            const ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done), offset + done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ReadError();
            if (n == 0) break;
            done += n;
        }
        return done;
    }

    void ReadMany(std::span<ReadRequest> requests) override {
        // A few reads cost no more one by one than the batch's own calls. What the batch did not
        // read whole is read again alone, which tells the end of the file from an error.
        const bool batched = requests.size() >= 4 && ReadBatch(fd_, requests);
        for (ReadRequest& r : requests)
            if (!batched || r.got != r.count) r.got = ReadAt(r.buffer, r.count, r.offset);
    }

    void WriteAt(std::span<const ByteSpan> pieces, int64_t offset) override {
        // pwritev takes at most IOV_MAX pieces a call and may stop short; what is left goes again.
        std::vector<iovec> vectors;
        vectors.reserve(pieces.size());
        for (const ByteSpan& piece : pieces)
            if (!piece.empty()) vectors.push_back({const_cast<uint8_t*>(piece.data()), piece.size()});
        size_t first = 0;
        while (first < vectors.size()) {
            const int count = static_cast<int>(std::min<size_t>(vectors.size() - first, IOV_MAX));
            const ssize_t n = ::pwritev(fd_, vectors.data() + first, count, offset);
            if (n < 0 && errno == EINTR) continue;
            // A return of 0 raises too, because calling again would make no progress.
            if (n <= 0) throw WriteError();
            offset += n;
            size_t left = static_cast<size_t>(n);
            while (left > 0 && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
            if (left > 0) {
                vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
                vectors[first].iov_len -= left;
            }
        }
    }

    int64_t Size() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) throw ReadError();
        return st.st_size;
    }

    void Truncate(int64_t size) override {
        if (size < 0) throw RangeError();
        while (::ftruncate(fd_, size) != 0)
            if (errno != EINTR) throw WriteError();
    }

    void Sync() override {
        if (::fsync(fd_) != 0) throw WriteError();
    }

    void StartWriteback([[maybe_unused]] int64_t offset, [[maybe_unused]] int64_t count) override {
#if defined(__linux__)
        // The result is ignored, and other hosts do nothing, because the call is only a hint.
        if (count > 0) (void)::sync_file_range(fd_, offset, count, SYNC_FILE_RANGE_WRITE);
#endif
    }

    FileIdentity Identity() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) throw ReadError();
        return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }

    uint32_t Permissions() override {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) throw ReadError();
        // The mask keeps the nine rwx bits and drops the file type and the set-id and sticky bits.
        return static_cast<uint32_t>(st.st_mode & 0777);
    }

private:
    int fd_;
};

class HostFileSystem final : public FileSystem {
public:
    std::unique_ptr<File> Open(const std::string& path, const FileOpenRequest& request) override {
        int flags = O_CLOEXEC | (request.access == FileAccess::ReadWrite ? O_RDWR : O_RDONLY);
        if (request.creation == FileCreation::OpenOrCreate) flags |= O_CREAT;
        // A new file never follows a link planted under its name.
        if (request.creation == FileCreation::CreateNew) flags |= O_CREAT | O_EXCL | O_NOFOLLOW;
        // O_NONBLOCK keeps open() from waiting on a FIFO for a peer that never comes; such a name is
        // refused below as not a regular file. For regular files the flag changes nothing.
        const int fd = ::open(path.c_str(), flags | O_NONBLOCK, static_cast<mode_t>(request.permissions));
        if (fd < 0) RaiseOpenError(path, request, errno == EISDIR ? "It is a directory." : std::strerror(errno));
        // The descriptor is owned from here on, so every raise below closes it through the
        // unique_ptr.
        auto file = std::make_unique<HostFile>(path, fd);

        struct stat st {};
        // When fstat itself fails, st stays zeroed, which is not a directory, so the reason reads
        // as not a regular file.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            RaiseOpenError(path, request, S_ISDIR(st.st_mode) ? "It is a directory." : "It is not a regular file.");
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // open's mode is narrowed by the umask; fchmod sets the requested bits exactly on a file
        // this call made.
        if (request.creation == FileCreation::CreateNew) ::fchmod(fd, static_cast<mode_t>(request.permissions));

        if (request.lock != FileLock::None &&
            ::flock(fd, (request.lock == FileLock::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            const int error = errno;
            RaiseOpenError(path, request,
                           error == EWOULDBLOCK ? "The file is in use by another opener." : std::strerror(error));
        }
        return file;
    }

    bool Exists(const std::string& path) override {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    void Remove(const std::string& path) override {
        if (::unlink(path.c_str()) != 0)
            throw Exception(Format("Cannot remove \"%s\". %s", path, std::string(std::strerror(errno))));
    }

    void Rename(const std::string& from, const std::string& to) override {
        // link + unlink instead of rename: an existing target is refused, never replaced.
        if (::link(from.c_str(), to.c_str()) != 0 || ::unlink(from.c_str()) != 0)
            throw Exception(
                Format("Cannot rename \"%s\" to \"%s\". %s", from, to, std::string(std::strerror(errno))));
    }

    void SyncDirectory(const std::string& directory) override {
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw WriteError();
        const int result = ::fsync(fd);
        ::close(fd);
        if (result != 0) throw WriteError();
    }

    std::string ResolvePath(const std::string& path) override {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
        // A file that does not exist yet: its folder is resolved, its name kept. A link to such a
        // file stands for the file it leads to, which opening through the link creates.
        std::string target = path;
        // Follows at most 40 links from the given name, joining a relative target to the link's
        // folder. A read that fills the whole buffer may have been cut short, so the loop stops
        // there.
        for (int hops = 0; hops < 40; ++hops) {
            const ssize_t n = ::readlink(target.c_str(), resolved, sizeof resolved);
            if (n <= 0 || n == static_cast<ssize_t>(sizeof resolved)) break;
            const std::string next(resolved, static_cast<size_t>(n));
            target = next.front() == '/' ? next : DirectoryOf(target) + "/" + next;
        }
        const size_t slash = target.rfind('/');
        // Example: "/a/x" linking to a missing "y" becomes "/a/y", so folder "/a" is resolved and
        // "y" is kept. "/y" gives folder "/", and a bare "y" gives ".".
        const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
        const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        if (::realpath(folder.c_str(), resolved) == nullptr)
            throw Exception(Format("Cannot resolve the path \"%s\". %s", path, std::string(std::strerror(errno))));
        const std::string base = resolved;
        // The root resolves to "/", so the name is appended without a second slash.
        return base == "/" ? "/" + name : base + "/" + name;
    }
};

}  // namespace

FileSystem& HostFileSystem() {
    // The class keyword names the type, which the enclosing function's own name hides. The object
    // is made on the first call.
    static class HostFileSystem host;
    return host;
}

std::unique_ptr<File> AdoptHostFile(int fd, std::string name) {
    return std::make_unique<HostFile>(std::move(name), fd);
}

// Examples: "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace vbm::platform
