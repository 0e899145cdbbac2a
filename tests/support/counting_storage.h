/*
 * Every Storage call goes straight to the inner storage; only ListEntries, ListFolders, ListFiles
 * and CreateFolder also add one to a public counter, and they do so before forwarding, so a call
 * that throws is still counted. The counters never reset themselves: a test reads them or sets
 * them back to zero directly. The inner storage is held by reference and must outlive this
 * wrapper.
 */
#pragma once
// A storage that hands every call to another and counts the listings, so that tests can say how
// much work a walk did by counting calls instead of timing it.

#include <memory>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace vbm::test_support {

class CountingStorage : public storage::Storage {
public:
    explicit CountingStorage(storage::Storage& inner) : inner_(inner) {}

    // One per call, whatever the folder and however many entries come back: a listing of a
    // thousand entries counts the same as an empty one.
    int64_t listEntries = 0;
    int64_t listFolders = 0;
    int64_t listFiles = 0;
    // Counts only direct CreateFolder calls; Move, OpenFile and every other call pass through
    // without counting.
    int64_t createFolder = 0;

    std::string StorageFileName() override { return inner_.StorageFileName(); }
    int64_t StorageSize() override { return inner_.StorageSize(); }
    std::shared_ptr<storage::EntryInfo> GetFileInfo(const std::string& path) override {
        return inner_.GetFileInfo(path);
    }
    bool IsStorageFile(const std::string& fileName) override { return inner_.IsStorageFile(fileName); }
    bool IsStorageStream(platform::Stream& stream) override { return inner_.IsStorageStream(stream); }
    void Initialize(const std::string& fileName, platform::OpenMode mode) override {
        inner_.Initialize(fileName, mode);
    }
    void Initialize(platform::Stream& dataStream) override { inner_.Initialize(dataStream); }
    std::unique_ptr<platform::Stream> OpenFile(const std::string& path, platform::OpenMode mode) override {
        return inner_.OpenFile(path, mode);
    }
    void CreateFolder(const std::string& path) override {
        ++createFolder;
        inner_.CreateFolder(path);
    }
    void Move(const std::string& source, const std::string& destination) override { inner_.Move(source, destination); }
    void Delete(const std::string& path) override { inner_.Delete(path); }
    bool FileExists(const std::string& path) override { return inner_.FileExists(path); }
    bool FolderExists(const std::string& path) override { return inner_.FolderExists(path); }
    std::vector<std::string> ListFiles(const std::string& folderPath) override {
        ++listFiles;
        return inner_.ListFiles(folderPath);
    }
    std::vector<std::string> ListFolders(const std::string& folderPath) override {
        ++listFolders;
        return inner_.ListFolders(folderPath);
    }
    std::vector<storage::EntryListing> ListEntries(const std::string& folderPath) override {
        ++listEntries;
        return inner_.ListEntries(folderPath);
    }
    bool IsFolderEmpty(const std::string& folderPath) override { return inner_.IsFolderEmpty(folderPath); }
    void Compact() override { inner_.Compact(); }
    bool IsInitialized() override { return inner_.IsInitialized(); }
    void BeginTransaction() override { inner_.BeginTransaction(); }
    void CommitTransaction() override { inner_.CommitTransaction(); }
    void Checkpoint() override { inner_.Checkpoint(); }
    storage::LogStatus LogState() override { return inner_.LogState(); }
    std::string Damage() override { return inner_.Damage(); }
    void Close() override { inner_.Close(); }
    void CloseWithoutTidying() override { inner_.CloseWithoutTidying(); }

private:
    // Not owned: Close and CloseWithoutTidying here close the inner storage itself, which stays
    // the caller's to destroy.
    storage::Storage& inner_;
};

}  // namespace vbm::test_support
