#pragma once
// A storage that answers listings straight from a LibraryImage's records, without the engine: the
// same names, kinds, sizes and first blocks the engine would list from the image's bytes, and paths
// resolved the same way (names matched letter case aside, the first match counts). For walking
// structures far larger than the engine resolves quickly: it looks a path up in one step where the
// engine goes from the root folder by folder. Everything but listing and FolderExists raises.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/exceptions.h"
#include "tests/support/library_image.h"

namespace vbm::test_support {

class ImageStorage : public storage::Storage {
public:
    explicit ImageStorage(const LibraryImage& image);

    int64_t listEntries = 0;

    std::vector<storage::EntryListing> ListEntries(const std::string& folderPath) override;
    bool FolderExists(const std::string& path) override { return Resolve(path) >= 0; }
    bool IsInitialized() override { return true; }
    void Close() override {}
    void CloseWithoutTidying() override {}

    std::string StorageFileName() override { Unsupported(); }
    int64_t StorageSize() override { Unsupported(); }
    std::shared_ptr<storage::EntryInfo> GetFileInfo(const std::string&) override { Unsupported(); }
    bool IsStorageFile(const std::string&) override { Unsupported(); }
    bool IsStorageStream(platform::Stream&) override { Unsupported(); }
    void Initialize(const std::string&, platform::OpenMode) override { Unsupported(); }
    void Initialize(platform::Stream&) override { Unsupported(); }
    std::unique_ptr<platform::Stream> OpenFile(const std::string&, platform::OpenMode) override { Unsupported(); }
    void CreateFolder(const std::string&) override { Unsupported(); }
    void Move(const std::string&, const std::string&) override { Unsupported(); }
    void Delete(const std::string&) override { Unsupported(); }
    bool FileExists(const std::string&) override { Unsupported(); }
    std::vector<std::string> ListFiles(const std::string&) override { Unsupported(); }
    std::vector<std::string> ListFolders(const std::string&) override { Unsupported(); }
    bool IsFolderEmpty(const std::string&) override { Unsupported(); }
    void Compact() override { Unsupported(); }
    void BeginTransaction() override { Unsupported(); }
    void CommitTransaction() override { Unsupported(); }
    void Checkpoint() override { Unsupported(); }
    storage::LogStatus LogState() override { Unsupported(); }
    std::string Damage() override { return ""; }

private:
    [[noreturn]] static void Unsupported() { throw platform::Exception("not supported by ImageStorage"); }
    // The folder a path names, or -1; "\" reads as "/", a trailing "/" is allowed.
    int64_t Resolve(const std::string& path);

    std::vector<std::vector<LibraryImage::Listed>> listings_;
    // Folded paths (with a trailing "/") already resolved -> folder.
    std::unordered_map<std::string, int64_t> resolved_;
};

}  // namespace vbm::test_support
