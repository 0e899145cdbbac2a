#pragma once
// Every call the engine makes on the host's file system goes through FileSystem: opening, creating,
// reading, writing, syncing and truncating files, and removing, renaming and syncing directory
// entries. Tests replace it: a recording file system replays crashes and power cuts at every point,
// a failing one injects faults.
//
// Locks are advisory whole-file locks tied to the open file (flock on the host): a second open of a
// file held exclusively fails, also inside one process, and every lock goes when its File goes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/read_batch.h"

namespace vbm::platform {

// Which file a path names, independent of the path (device and inode on the host).
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

enum class FileAccess { Read, ReadWrite };

enum class FileCreation {
    OpenExisting,  // the file must exist
    OpenOrCreate,  // made empty when missing, opened as it is otherwise (never emptied)
    CreateNew,     // made; an existing name (file, link or anything else) is refused
};

enum class FileLock { None, Shared, Exclusive };

struct FileOpenRequest {
    FileAccess access = FileAccess::Read;
    FileCreation creation = FileCreation::OpenExisting;
    FileLock lock = FileLock::None;
    // Permission bits of a file this open creates (the process's umask does not narrow them).
    uint32_t permissions = 0666;
};

// One piece of a gathered write.
using ByteSpan = std::span<const uint8_t>;

class File {
public:
    virtual ~File() = default;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::string& Name() const { return name_; }

    // Reads up to count bytes at offset; fewer only at the end of the file. Raises ReadError when the
    // host reports an error.
    virtual int64_t ReadAt(void* buffer, int64_t count, int64_t offset) = 0;
    // Reads every request as ReadAt would (got: the bytes read); the host may serve them together.
    virtual void ReadMany(std::span<ReadRequest> requests) {
        for (ReadRequest& r : requests) r.got = ReadAt(r.buffer, r.count, r.offset);
    }
    // Writes all the pieces one after the other from offset on, or raises WriteError.
    virtual void WriteAt(std::span<const ByteSpan> pieces, int64_t offset) = 0;
    void WriteAt(const void* buffer, int64_t count, int64_t offset) {
        const ByteSpan piece(static_cast<const uint8_t*>(buffer), static_cast<size_t>(count));
        WriteAt(std::span<const ByteSpan>(&piece, 1), offset);
    }
    virtual int64_t Size() = 0;
    // Cuts off or extends (with zeros) the file; raises WriteError.
    virtual void Truncate(int64_t size) = 0;
    // The file's bytes and size reach durable storage; raises WriteError.
    virtual void Sync() = 0;
    // Asks the host to start writing the range's changed bytes to the disk, without waiting for
    // them: a later Sync has less left to wait for. A hint only; it promises and raises nothing.
    virtual void StartWriteback(int64_t offset, int64_t count) {
        (void)offset;
        (void)count;
    }
    virtual FileIdentity Identity() = 0;
    // The permission bits (rwx for owner, group, others).
    virtual uint32_t Permissions() = 0;

protected:
    explicit File(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Raises FileOpenError ("Cannot open file "NAME". REASON"), or FileCreateError when the request
    // may create ("Cannot create file "NAME". REASON"). Directories and other non-regular files are refused.
    virtual std::unique_ptr<File> Open(const std::string& path, const FileOpenRequest& request) = 0;
    // True when any directory entry of that name exists (links are not followed).
    virtual bool Exists(const std::string& path) = 0;
    // Removes a directory entry; raises Exception naming it and the reason.
    virtual void Remove(const std::string& path) = 0;
    // Renames, replacing nothing: an existing target is refused. Raises Exception.
    virtual void Rename(const std::string& from, const std::string& to) = 0;
    // Makes the entries made, removed and renamed in the directory durable; raises WriteError.
    virtual void SyncDirectory(const std::string& directory) = 0;
    // The absolute path with every symbolic link resolved; a missing last component is kept as given
    // (its folder is resolved). Raises Exception when the folder cannot be resolved.
    virtual std::string ResolvePath(const std::string& path) = 0;
};

// The host's file system (POSIX calls). It keeps no state: one object serves everybody.
FileSystem& HostFileSystem();
// A File over a descriptor the caller opened on the host (temporary files); takes ownership.
std::unique_ptr<File> AdoptHostFile(int fd, std::string name);

// The folder part of a path ("." for a bare name).
std::string DirectoryOf(const std::string& path);

}  // namespace vbm::platform
