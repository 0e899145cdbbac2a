#include "cli/cli_support.h"

#include <algorithm>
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

void LocalContent::WriteTo(platform::Stream& out) const {
    out.ExpectWrites(size_);
    for (const std::vector<uint8_t>& piece : pieces_)
        out.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
}

std::string LocalContent::Text() const {
    std::string text;
    text.reserve(static_cast<size_t>(size_));
    for (const std::vector<uint8_t>& piece : pieces_) text.append(piece.begin(), piece.end());
    return text;
}

void LocalContent::ReadOn(const std::function<int64_t(uint8_t*, int64_t)>& read, const std::string& what) {
    constexpr int64_t kPieceBytes = 1 << 20;
    // One byte past the largest file tells that the input is too large.
    constexpr int64_t kEnough = static_cast<int64_t>(library::raw::kMaxSize) + 1;
    std::vector<uint8_t> piece;
    int64_t filled = 0;
    const auto keep = [&] {
        piece.resize(static_cast<size_t>(filled));
        if (filled > 0) pieces_.push_back(std::move(piece));
    };
    for (;;) {
        if (filled == static_cast<int64_t>(piece.size())) {
            keep();
            piece = std::vector<uint8_t>(static_cast<size_t>(std::min(kPieceBytes, kEnough - size_)));
            filled = 0;
        }
        const int64_t n = read(piece.data() + filled, static_cast<int64_t>(piece.size()) - filled);
        if (n <= 0) break;
        filled += n;
        size_ += n;
        RefuseLargerThanALibraryFile(size_, what);
    }
    keep();
}

LocalContent ReadLocalFile(const std::string& fileName) {
    FileStream file(fileName, OpenMode::Read);
    const int64_t size = file.Size();
    const std::string what = Format("\"%s\"", fileName);
    RefuseLargerThanALibraryFile(size, what);
    LocalContent content;
    if (size > 0) {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        file.ReadBuffer(bytes.data(), size);
        content.pieces_.push_back(std::move(bytes));
        content.size_ = size;
    }
    // Files of /proc and the like tell a size of 0 (or less than they hold): read on to the end.
    content.ReadOn([&](uint8_t* buffer, int64_t count) { return file.Read(buffer, count); }, what);
    return content;
}

LocalContent ReadAll(FILE* in) {
    LocalContent content;
    bool ended = false;
    content.ReadOn(
        [&](uint8_t* buffer, int64_t count) -> int64_t {
            // A short read is the end (a terminal's end of input is not asked for twice).
            if (ended) return 0;
            const size_t n = std::fread(buffer, 1, static_cast<size_t>(count), in);
            ended = n < static_cast<size_t>(count);
            return static_cast<int64_t>(n);
        },
        "The input");
    if (std::ferror(in)) throw Exception(Format("Cannot read standard input. %s", std::strerror(errno)));
    return content;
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
