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

// The whole content of a local file (through the platform's file stream, so open errors carry the
// platform's message) or of standard input. Content larger than a file in a library can hold is
// refused (a local file before it is read).
std::vector<uint8_t> ReadLocalFile(const std::string& fileName);
std::vector<uint8_t> ReadAll(FILE* in);

// Writes all bytes; raises on a write error (a closed pipe, a full disk).
void WriteAll(FILE* out, const void* data, size_t size);
void WriteLine(FILE* out, const std::string& line);

}  // namespace vbm::cli
