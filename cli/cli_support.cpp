#include "cli/cli_support.h"

#include <cerrno>
#include <cstring>

#include "library/names.h"
#include "library/raw_format.h"
#include "platform/file_stream.h"
#include "platform/text.h"

namespace vbm::cli {

using platform::Exception;
using platform::FileStream;
using platform::Format;
using platform::OpenMode;
using storage::CreateStorage;

OpenedLibrary::OpenedLibrary(const std::string& fileName, OpenMode mode, const storage::StorageOptions& options)
    : storage_(CreateStorage(options)) {
    storage_->Initialize(fileName, mode);
}

OpenedLibrary::~OpenedLibrary() {
    if (closed_) return;
    try {
        // The command failed: it leaves the library as it found it, without the tidying at close
        // (what was committed stays committed).
        storage_->CloseWithoutTidying();
    } catch (const std::exception&) {
        // The command has already failed; its error is the one reported.
    }
}

void OpenedLibrary::Close() {
    closed_ = true;
    storage_->Close();
}

void FillFile(storage::Storage& library, const std::string& path, const std::function<void(platform::Stream&)>& fill) {
    const bool existed = library.FileExists(path);
    try {
        const std::unique_ptr<platform::Stream> file = library.OpenFile(path, OpenMode::Create);
        fill(*file);
    } catch (...) {
        if (!existed) {
            try {
                if (library.FileExists(path)) library.Delete(path);
            } catch (const std::exception&) {
                // The failure that brought us here is the one reported.
            }
        }
        throw;
    }
}

void CheckLibraryPath(const std::string& path, const char* what) {
    if (const std::string problem = library::LibraryPathProblem(path, what); !problem.empty())
        throw UsageError(problem);
}

namespace {

void RefuseLargerThanALibraryFile(int64_t size, const std::string& what) {
    if (size > static_cast<int64_t>(library::raw::kMaxSize))
        throw Exception(Format("%s is too large: a file in a library holds at most %d bytes", what,
                               static_cast<int64_t>(library::raw::kMaxSize)));
}

}  // namespace

std::vector<uint8_t> ReadLocalFile(const std::string& fileName) {
    FileStream file(fileName, OpenMode::Read);
    const int64_t size = file.Size();
    const std::string what = Format("\"%s\"", fileName);
    RefuseLargerThanALibraryFile(size, what);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.ReadBuffer(bytes.data(), size);
    // Files of /proc and the like tell a size of 0 (or less than they hold): read on to the end.
    uint8_t buffer[65536];
    for (int64_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
        RefuseLargerThanALibraryFile(static_cast<int64_t>(bytes.size()), what);
    }
    return bytes;
}

std::vector<uint8_t> ReadAll(FILE* in) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, in);
        bytes.insert(bytes.end(), buffer, buffer + n);
        RefuseLargerThanALibraryFile(static_cast<int64_t>(bytes.size()), "The input");
        if (n < sizeof buffer) break;
    }
    if (std::ferror(in)) throw Exception(Format("Cannot read standard input. %s", std::strerror(errno)));
    return bytes;
}

void WriteAll(FILE* out, const void* data, size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, out) != size)
        throw Exception(Format("Cannot write the output. %s", std::strerror(errno)));
}

void WriteLine(FILE* out, const std::string& line) {
    WriteAll(out, line.data(), line.size());
    WriteAll(out, "\n", 1);
}

}  // namespace vbm::cli
