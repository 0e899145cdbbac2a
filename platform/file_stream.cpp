#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace vbm::platform {

namespace {

[[noreturn]] void RaiseOpenError(const std::string& fileName, OpenMode mode, const std::string& reason) {
    if (IsCreate(mode)) throw FileCreateError(Format("Cannot create file \"%s\". %s", fileName, reason));
    throw FileOpenError(Format("Cannot open file \"%s\". %s", fileName, reason));
}

std::string LockReason(int error) {
    if (error == EWOULDBLOCK) return "The file is in use by another opener.";
    return std::strerror(error);
}

}  // namespace

FileStream::FileStream(const std::string& fileName, OpenMode mode) : fileName_(fileName) {
    const bool create = IsCreate(mode);
    int flags = O_CLOEXEC;
    if (create)
        flags |= O_RDWR | O_CREAT;
    else if (AccessOf(mode) == OpenMode::Write)
        flags |= O_WRONLY;
    else if (AccessOf(mode) == OpenMode::ReadWrite)
        flags |= O_RDWR;
    else
        flags |= O_RDONLY;

    // O_NONBLOCK keeps open() from waiting on a FIFO for a peer that never comes; the name is then
    // refused below as not a regular file. For regular files the flag changes nothing and is cleared.
    fd_ = ::open(fileName.c_str(), flags | O_NONBLOCK, 0666);
    if (fd_ < 0) RaiseOpenError(fileName, mode, errno == EISDIR ? "It is a directory." : std::strerror(errno));

    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd_);
        fd_ = -1;
        RaiseOpenError(fileName, mode, error == EISDIR ? "It is a directory." : "It is not a regular file.");
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);

    if (::flock(fd_, (IsExclusive(mode) ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        RaiseOpenError(fileName, mode, LockReason(error));
    }
    if (create && ::ftruncate(fd_, 0) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        RaiseOpenError(fileName, mode, std::strerror(error));
    }
}

FileStream::FileStream(int fd, std::string fileName) : fd_(fd), fileName_(std::move(fileName)) {}

FileStream::~FileStream() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t FileStream::Read(void* buffer, int64_t count) {
    int64_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < count) {
        const ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(count - done), position_ + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    position_ += done;
    return done;
}

int64_t FileStream::Write(const void* buffer, int64_t count) {
    int64_t done = 0;
    const auto* in = static_cast<const char*>(buffer);
    while (done < count) {
        const ssize_t n = ::pwrite(fd_, in + done, static_cast<size_t>(count - done), position_ + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    position_ += done;
    return done;
}

int64_t FileStream::Seek(int64_t offset, SeekOrigin origin) {
    int64_t p = offset;
    if (origin == SeekOrigin::Current) {
        p = position_ + offset;
    } else if (origin == SeekOrigin::End) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            throw Exception(Format("Cannot read the size of file \"%s\". %s", fileName_, std::strerror(errno)));
        p = st.st_size + offset;
    }
    if (p < 0) throw Exception(Format("Seek before the start of file \"%s\"", fileName_));
    position_ = p;
    return p;
}

void FileStream::SetSize(int64_t newSize) {
    if (newSize < 0) throw RangeError();
    if (::ftruncate(fd_, newSize) != 0) throw WriteError();
    if (position_ > newSize) position_ = newSize;
}

void FileStream::Flush() {
    if (::fsync(fd_) != 0) throw WriteError();
}

bool FileExists(const std::string& fileName) {
    struct stat st {};
    return ::lstat(fileName.c_str(), &st) == 0;
}

bool DeleteFile(const std::string& fileName) {
    return ::unlink(fileName.c_str()) == 0;
}

}  // namespace vbm::platform
