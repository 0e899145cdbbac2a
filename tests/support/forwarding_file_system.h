/*
 * Each override forwards one call to an inner object, so a subclass replaces only the calls it
 * needs and reaches the rest through inner_. ForwardingFile owns its inner file for its whole
 * life; ForwardingFileSystem only refers to its inner file system, the host's by default, and its
 * Open returns the inner file without wrapping it.
 */
#pragma once
// A file system, and a file, that hand every call to another: a test's file system overrides only
// the calls it changes (counting them, failing them, acting at a moment) and passes the rest on.

#include <memory>
#include <span>
#include <string>

#include "platform/file_system.h"

namespace vbm::test_support {

class ForwardingFile : public platform::File {
public:
    // The base takes the inner file's name before inner_ is moved into; this works because base
    // classes are initialized before members, so inner still holds the file.
    explicit ForwardingFile(std::unique_ptr<platform::File> inner)
        : platform::File(inner->Name()), inner_(std::move(inner)) {}

    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
        return inner_->ReadAt(buffer, count, offset);
    }
    void ReadMany(std::span<platform::ReadRequest> requests) override { inner_->ReadMany(requests); }
    void WriteAt(std::span<const platform::ByteSpan> pieces, int64_t offset) override {
        inner_->WriteAt(pieces, offset);
    }
    using platform::File::WriteAt;
    int64_t Size() override { return inner_->Size(); }
    void Truncate(int64_t size) override { inner_->Truncate(size); }
    void Sync() override { inner_->Sync(); }
    void StartWriteback(int64_t offset, int64_t count) override { inner_->StartWriteback(offset, count); }
    platform::FileIdentity Identity() override { return inner_->Identity(); }
    uint32_t Permissions() override { return inner_->Permissions(); }

protected:
    std::unique_ptr<platform::File> inner_;
};

class ForwardingFileSystem : public platform::FileSystem {
public:
    explicit ForwardingFileSystem(platform::FileSystem& inner = platform::HostFileSystem()) : inner_(inner) {}

    std::unique_ptr<platform::File> Open(const std::string& path, const platform::FileOpenRequest& request) override {
        return inner_.Open(path, request);
    }
    bool Exists(const std::string& path) override { return inner_.Exists(path); }
    void Remove(const std::string& path) override { inner_.Remove(path); }
    void Rename(const std::string& from, const std::string& to) override { inner_.Rename(from, to); }
    void SyncDirectory(const std::string& directory) override { inner_.SyncDirectory(directory); }
    std::string ResolvePath(const std::string& path) override { return inner_.ResolvePath(path); }

protected:
    platform::FileSystem& inner_;
};

}  // namespace vbm::test_support
