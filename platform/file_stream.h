#pragma once
// A stream over a file, opened by name with an open mode (platform/open_mode.h) through a file system
// (platform/file_system.h; the host's unless one is given). Create makes the file or empties an
// existing one, after its lock is taken; otherwise the access bits choose reading or reading and
// writing. Any open that can write holds the file exclusively (one writer at a time); a read-only
// open holds it shared, so it fails while a writer holds the file. Locks are non-blocking and go
// with the stream, so a second open of a file held exclusively fails, also inside one process.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "platform/open_mode.h"
#include "platform/stream.h"

namespace vbm::platform {

class FileStream : public Stream {
public:
    // Raises FileOpenError (or FileCreateError for Create) naming the file and the reason.
    FileStream(const std::string& fileName, OpenMode mode);
    FileStream(FileSystem& fileSystem, const std::string& fileName, OpenMode mode);
    // Over a file already open; takes ownership.
    explicit FileStream(std::unique_ptr<File> file);
    ~FileStream() override;

    // Fewer bytes than asked for only at the end of the file; a read error raises ReadError.
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    void SetSize(int64_t newSize) override;
    // fsync: the bytes written so far reach the disk.
    void Flush() override;

    const std::string& FileName() const { return file_->Name(); }
    File& Handle() { return *file_; }

private:
    std::unique_ptr<File> file_;
    int64_t position_ = 0;
};

// True when a regular file or any other directory entry of that name exists.
bool FileExists(const std::string& fileName);
// Deletes a file; false when it could not be deleted.
bool DeleteFile(const std::string& fileName);

}  // namespace vbm::platform
