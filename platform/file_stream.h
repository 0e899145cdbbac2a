#pragma once
// A stream over a disk file, opened by name with an open mode (platform/open_mode.h). Create makes
// the file or empties an existing one (after its lock is taken); otherwise the access bits choose
// reading, writing or both. A mode without sharing (IsExclusive) takes an exclusive lock, every other
// open a shared one. Locks are non-blocking flock() locks on the open file description, so a second
// open of a file held without sharing fails, also inside one process. Creating always takes an
// exclusive lock before it empties the file: a file another opener holds is refused, never emptied.

#include <cstdint>
#include <string>

#include "platform/open_mode.h"
#include "platform/stream.h"

namespace vbm::platform {

class FileStream : public Stream {
public:
    // Raises FileOpenError (or FileCreateError for Create) naming the file and the reason.
    FileStream(const std::string& fileName, OpenMode mode);
    ~FileStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, SeekOrigin origin) override;
    void SetSize(int64_t newSize) override;
    // fsync: the bytes written so far reach the disk.
    void Flush() override;

    const std::string& FileName() const { return fileName_; }

    // Wraps an already open descriptor (used by the temporary-file helper); takes ownership.
    FileStream(int fd, std::string fileName);

private:
    int fd_ = -1;
    int64_t position_ = 0;
    std::string fileName_;
};

// True when a regular file or any other directory entry of that name exists.
bool FileExists(const std::string& fileName);
// Deletes a file; false when it could not be deleted.
bool DeleteFile(const std::string& fileName);

}  // namespace vbm::platform
