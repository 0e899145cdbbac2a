#include "cli/cli_support.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "cli/display_text.h"
#include "platform/file_stream.h"
#include "platform/text.h"

namespace vbm::cli {

using platform::Exception;
using platform::FileStream;
using platform::Format;
using platform::OpenMode;
using storage::CreateStorage;

void RefuseEmptyFile(const std::string& fileName) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        throw Exception(Format("%s is empty, not a library", fileName));
}

OpenedLibrary::OpenedLibrary(const std::string& fileName, OpenMode mode) : storage_(CreateStorage()) {
    storage_->Initialize(fileName, mode);
}

OpenedLibrary::~OpenedLibrary() {
    if (closed_) return;
    try {
        storage_->Close();
    } catch (const std::exception&) {
        // The command has already failed; its error is the one reported.
    }
}

void OpenedLibrary::Close() {
    closed_ = true;
    storage_->Close();
}

void CheckLibraryPath(const std::string& path, const char* what) {
    if (!IsPlainText(path))
        throw UsageError(
            Format("%s \"%s\" is not valid UTF-8 or contains control characters", what, DisplayText(path)));
    std::string p = path;
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.empty() || p[0] != '/')
        throw UsageError(Format("%s \"%s\" is not absolute: library paths begin with \"/\"", what, path));
    // Components between separators; a single trailing "/" (naming a folder) is allowed.
    size_t start = 1;
    while (start < p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        const std::string_view part(p.data() + start, end - start);
        if (part.empty() || part == "." || part == "..")
            throw UsageError(Format("%s \"%s\" has an empty, \".\" or \"..\" component", what, path));
        start = end + 1;
    }
}

bool IsUsableEntryName(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\") == std::string::npos;
}

std::string JoinPath(const std::string& parent, const std::string& name) {
    if (!parent.empty() && (parent.back() == '/' || parent.back() == '\\')) return parent + name;
    return parent + "/" + name;
}

std::vector<uint8_t> ReadLocalFile(const std::string& fileName) {
    FileStream file(fileName, OpenMode::Read);
    const int64_t size = file.Size();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    file.ReadBuffer(bytes.data(), size);
    return bytes;
}

std::vector<uint8_t> ReadAll(FILE* in) {
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, in);
        bytes.insert(bytes.end(), buffer, buffer + n);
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
