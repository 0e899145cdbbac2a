#pragma once
// A stream over a disk file, opened by name with a 16-bit open-mode word:
//   0xFF00  create: the file is made, or an existing one emptied (after its lock is taken)
//   0       read only
//   1       write only
//   2       read and write
// The share bits (mode & 0xF0) pick the lock: 0x10, 0x20 and 0x30 take an exclusive lock (no
// sharing), every other open a shared one. Locks are non-blocking flock() locks on the open file
// description, so a second open of a file held without sharing fails, also inside one process.
// Creating always takes an exclusive lock before it empties the file: a file another opener holds
// is refused, never emptied.

#include <cstdint>
#include <string>

#include "platform/stream.h"

constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareExclusive = 0x0010;

class FileStream : public Stream {
public:
    // Raises EFOpenError (or EFCreateError for 0xFF00) naming the file and the reason.
    FileStream(const std::string& fileName, uint16_t mode);
    ~FileStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, int origin) override;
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
