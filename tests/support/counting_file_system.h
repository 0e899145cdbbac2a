#pragma once
// The host's file system with every read and write counted: tests say how much work a command did on
// a library by the reads it made (calls and bytes), never by timing it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.h"

namespace vbm::test_support {

class CountingFileSystem final : public platform::FileSystem {
public:
    struct Counts {
        int64_t reads = 0;  // ReadAt calls
        int64_t bytesRead = 0;
        int64_t writes = 0;  // WriteAt calls
        int64_t bytesWritten = 0;
        int64_t writebacks = 0;  // StartWriteback calls
        int64_t writebackBytes = 0;
    };

    explicit CountingFileSystem(platform::FileSystem& inner = platform::HostFileSystem()) : inner_(inner) {}

    const Counts& Total() const { return counts_; }
    void Reset() { counts_ = {}; }

    std::unique_ptr<platform::File> Open(const std::string& path, const platform::FileOpenRequest& request) override;
    bool Exists(const std::string& path) override { return inner_.Exists(path); }
    void Remove(const std::string& path) override { inner_.Remove(path); }
    void Rename(const std::string& from, const std::string& to) override { inner_.Rename(from, to); }
    void SyncDirectory(const std::string& directory) override { inner_.SyncDirectory(directory); }
    std::string ResolvePath(const std::string& path) override { return inner_.ResolvePath(path); }

private:
    platform::FileSystem& inner_;
    Counts counts_;
};

}  // namespace vbm::test_support
