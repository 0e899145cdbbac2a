/*
 * Keeps a byte position over a File and turns the stream's calls into positioned ReadAt, WriteAt,
 * Size and Truncate calls on it. Opening maps the mode to a request of access, creation and lock
 * and, for Create, empties the file afterwards. The stream owns the File, so the lock taken at
 * open lasts as long as the stream.
 */
#include "platform/file_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace vbm::platform {

namespace {

// Example: ReadWriteExclusive (0x0012) is not Create but CanWrite is true, so it opens an existing
// file read-write under an exclusive lock. Write (0x0001) gets the same request, since a File has
// no write-only access.
FileOpenRequest RequestFor(OpenMode mode) {
    if (IsCreate(mode)) return {FileAccess::ReadWrite, FileCreation::OpenOrCreate, FileLock::Exclusive, 0666};
    if (CanWrite(mode)) return {FileAccess::ReadWrite, FileCreation::OpenExisting, FileLock::Exclusive, 0666};
    return {FileAccess::Read, FileCreation::OpenExisting, FileLock::Shared, 0666};
}

std::unique_ptr<File> OpenFor(FileSystem& fileSystem, const std::string& fileName, OpenMode mode) {
    std::unique_ptr<File> file = fileSystem.Open(fileName, RequestFor(mode));
    // Emptied only once the lock is held: a file another opener holds is refused, never emptied.
    if (IsCreate(mode)) file->Truncate(0);
    return file;
}

}  // namespace

FileStream::FileStream(const std::string& fileName, OpenMode mode)
    : FileStream(HostFileSystem(), fileName, mode) {}

FileStream::FileStream(FileSystem& fileSystem, const std::string& fileName, OpenMode mode)
    : file_(OpenFor(fileSystem, fileName, mode)) {}

FileStream::FileStream(std::unique_ptr<File> file) : file_(std::move(file)) {}

FileStream::~FileStream() = default;

int64_t FileStream::Read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    // A failed read raises: returning 0 would read as the end of the file to callers that read on
    // until nothing comes.
    const int64_t done = file_->ReadAt(buffer, count, position_);
    position_ += done;
    return done;
}

int64_t FileStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    try {
        file_->WriteAt(buffer, count, position_);
    } catch (const Exception&) {
        // A failed write returns 0 instead of raising, and the position stays where it was.
        return 0;
    }
    position_ += count;
    return count;
}

int64_t FileStream::Seek(int64_t offset, SeekOrigin origin) {
    int64_t p = offset;
    if (origin == SeekOrigin::Current) p = position_ + offset;
    else if (origin == SeekOrigin::End) p = file_->Size() + offset;
    // There is no upper bound: a position past the end is kept, and a later Write there extends
    // the file.
    if (p < 0) throw Exception(Format("Seek before the start of file \"%s\"", FileName()));
    position_ = p;
    return p;
}

void FileStream::SetSize(int64_t newSize) {
    file_->Truncate(newSize);
    // The position is pulled back so that it never stays past a cut-off end.
    if (position_ > newSize) position_ = newSize;
}

void FileStream::Flush() {
    file_->Sync();
}

bool FileExists(const std::string& fileName) {
    struct stat st {};
    return ::lstat(fileName.c_str(), &st) == 0;
}

bool DeleteFile(const std::string& fileName) {
    return ::unlink(fileName.c_str()) == 0;
}

}  // namespace vbm::platform
