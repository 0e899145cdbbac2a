#pragma once
// Pieces the vbm commands share: the open library with its explicit close, usage errors, checks of
// paths typed on the command line, and reading local files and writing the output.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "storage/storage.h"

namespace vbm::cli {

// A mistake in how vbm was called: reported with exit status 2.
class UsageError : public platform::Exception {
public:
    using platform::Exception::Exception;
};

// One storage object attached to a library file. Close() closes it and raises the close error; the
// destructor releases it silently and without the tidying of free space (used when a command already
// failed, which leaves the library as it found it).
class OpenedLibrary {
public:
    OpenedLibrary(const std::string& fileName, platform::OpenMode mode, const storage::StorageOptions& options = {});
    ~OpenedLibrary();
    OpenedLibrary(const OpenedLibrary&) = delete;
    OpenedLibrary& operator=(const OpenedLibrary&) = delete;

    storage::Storage& operator*() { return *storage_; }
    storage::Storage* operator->() { return storage_.get(); }
    void Close();

private:
    std::shared_ptr<storage::Storage> storage_;
    bool closed_ = false;
};

// A path inside the library typed by the user, held to library::LibraryPathProblem. Raises UsageError.
void CheckLibraryPath(const std::string& path, const char* what = "path");

// Opens the file at path (made when missing, with the folders on the way) and fills it through fill,
// inside the caller's transaction. When that fails (the library has no room left for the content), a
// file this call made is deleted again: a put that failed leaves no empty file behind.
void FillFile(storage::Storage& library, const std::string& path, const std::function<void(platform::Stream&)>& fill);

// The whole content of a local file or of standard input, read before the library is touched. Input
// of unknown length (a pipe, a device, a file of /proc) is kept in the pieces it was read into,
// never moved into a larger buffer as it grows; reading stops at the first byte past what a file in
// a library can hold, so an endless input costs at most that much.
class LocalContent {
public:
    int64_t Size() const { return size_; }
    // Writes every byte at the stream's position, telling the stream first how many follow.
    void WriteTo(platform::Stream& out) const;
    std::string Text() const;

private:
    friend LocalContent ReadLocalFile(const std::string& fileName);
    friend LocalContent ReadAll(FILE* in);
    // Reads through read (which returns 0 at the end) until the input ends, in pieces after those
    // held already; raises the "too large" error for input past the largest file.
    void ReadOn(const std::function<int64_t(uint8_t*, int64_t)>& read, const std::string& what);

    std::vector<std::vector<uint8_t>> pieces_;
    int64_t size_ = 0;
};

// A local file is read through the platform's file stream (so open errors carry the platform's
// message); one larger than a file in a library can hold is refused before it is read.
LocalContent ReadLocalFile(const std::string& fileName);
LocalContent ReadAll(FILE* in);

// Writes all bytes; raises on a write error (a closed pipe, a full disk).
void WriteAll(FILE* out, const void* data, size_t size);
void WriteLine(FILE* out, const std::string& line);

}  // namespace vbm::cli
