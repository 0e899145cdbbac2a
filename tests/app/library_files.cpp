/*
 * Test helpers for library files: TempFolder gives each test a private folder under the system
 * temp directory and deletes it with everything in it on destruction. WriteLibrary and ReadLibrary
 * convert between a library and a sorted map from paths to bytes. In that map, keys ending in "/"
 * are folders with empty values. ReadFolder walks the library depth-first to fill the map.
 * UnwritableFile denies write access while it lives, first through permissions and then, if the
 * process can still open the file for writing, through the immutable attribute, and undoes both in
 * its destructor.
 */
#include "tests/app/library_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "storage/storage.h"

using namespace vbm::platform;
using namespace vbm::storage;

TempFolder::TempFolder() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer
    // ending in exactly those six characters.
    std::string pattern = (std::filesystem::temp_directory_path() / "vbm-app-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if the folder is already gone or
    // cannot be removed.
    std::filesystem::remove_all(path_, ignored);
}

void WriteLibrary(const std::string& fileName, const std::map<std::string, std::string>& items) {
    auto storage = CreateStorage();
    storage->Initialize(fileName, OpenMode::Create);
    for (const auto& [path, bytes] : items) {
        // A folder key's value is ignored; only file keys carry bytes.
        if (path.back() == '/') {
            storage->CreateFolder(path);
            continue;
        }
        auto stream = storage->OpenFile(path, OpenMode::Create);
        // Each file's whole value goes out in one write, its size cast to the stream's int64_t
        // length type.
        stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
    storage->Close();
}

namespace {
// Folders come first: each is recorded with a trailing "/" and an empty value, then descended
// into. After that the files are read whole. Path always ends in "/", so "/" + "f" + "/" gives
// "/f/", and a file "s" inside it becomes "/f/s".
void ReadFolder(Storage& storage, const std::string& path, std::map<std::string, std::string>& out) {
    for (const auto& name : storage.ListFolders(path)) {
        out[path + name + "/"] = "";
        ReadFolder(storage, path + name + "/", out);
    }
    for (const auto& name : storage.ListFiles(path)) {
        auto stream = storage.OpenFile(path + name, OpenMode::ReadWrite);
        // The buffer is sized from the stream's length and filled in one read.
        std::string bytes(static_cast<size_t>(stream->Size()), '\0');
        stream->ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        out[path + name] = bytes;
    }
}
}  // namespace

std::map<std::string, std::string> ReadItems(Storage& storage) {
    std::map<std::string, std::string> items;
    // The walk starts at the root, so every key begins with "/".
    ReadFolder(storage, "/", items);
    return items;
}

std::map<std::string, std::string> ReadLibrary(const std::string& fileName) {
    auto storage = CreateStorage();
    storage->Initialize(fileName, OpenMode::ReadWriteExclusive);
    std::map<std::string, std::string> items;
    ReadFolder(*storage, "/", items);
    storage->Close();
    return items;
}

std::string ReadHostFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteHostFile(const std::string& fileName, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement.
    std::ofstream(fileName, std::ios::binary) << bytes;
}

namespace {
// Reads the inode flags, sets or clears only the immutable bit, and writes them back. It returns
// false if the open or either ioctl fails. Changing this bit needs the CAP_LINUX_IMMUTABLE
// capability.
bool SetImmutable(const std::string& fileName, bool on) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Whether the file can be opened for writing now, and the reason when not.
bool Writable(const std::string& fileName, std::string& reason) {
    // The test is whether an actual read-write open succeeds; the descriptor is closed at once.
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // errno from the failed open is kept as text for Reason().
    reason = std::strerror(errno);
    return false;
}
}  // namespace

UnwritableFile::UnwritableFile(std::string fileName) : fileName_(std::move(fileName)) {
    ::chmod(fileName_.c_str(), 0444);
    // A process that ignores permission bits can still open the file here; only then is the
    // immutable attribute tried, and immutable_ records whether the destructor must clear it.
    if (Writable(fileName_, reason_)) immutable_ = SetImmutable(fileName_, true);
    // The final check decides Made(), and on failure leaves the system's reason in reason_.
    made_ = !Writable(fileName_, reason_);
}

UnwritableFile::~UnwritableFile() {
    // The attribute is cleared before the chmod, since an immutable file refuses mode changes.
    if (immutable_) SetImmutable(fileName_, false);
    ::chmod(fileName_.c_str(), 0644);
}
