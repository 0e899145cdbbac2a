#pragma once
// TQzStructuredStorage: the storage object behind IQzStructuredStorage. It owns the block stream, the
// header, the allocation table, the folder cache, the root folder and (when it opened the file itself)
// the data stream.
//
// States: uninitialised (no data stream) -> open (Initialize succeeded) or half open (Initialize
// failed after the data stream was attached: the data stream stays, internal objects may be missing)
// -> closed (Close or destruction). Path operations need the open state and refuse the others.

#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "storage/allocation_table.h"
#include "storage/block_stream.h"
#include "storage/folder.h"
#include "storage/folder_cache.h"
#include "storage/header.h"
#include "storage/structured_storage.h"

class TQzStructuredFileInfo;

class TQzStructuredStorage : public IQzStructuredStorage, public IQzStructuredStorageDump {
public:
    TQzStructuredStorage();
    ~TQzStructuredStorage() override;

    // IQzStructuredStorage
    std::string StorageFileName() override { return fileName_; }
    int64_t StorageSize() override;
    std::shared_ptr<IQzStructuredFileInfo> GetFileInfo(const std::string& path) override;
    bool IsStorageFile(const std::string& fileName) override;
    bool IsStorageStream(Stream& stream) override;
    void Initialize(const std::string& fileName, OpenMode mode) override;
    void Initialize(Stream& dataStream) override;
    std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override;
    void CreateFolder(const std::string& path) override;
    void Move(const std::string& source, const std::string& destination) override;
    void Delete(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    bool FolderExists(const std::string& path) override;
    void ListFiles(const std::string& folderPath, std::vector<std::string>& list) override;
    void ListFolders(const std::string& folderPath, std::vector<std::string>& list) override;
    bool IsFolderEmpty(const std::string& folderPath) override;
    void Compact() override;
    bool IsInitialized() override { return dataStream_ != nullptr; }
    void Close() override;

    // IQzStructuredStorageDump
    void Dump(Stream& output) override;

    // ---- engine internals -----------------------------------------------------------------------
    OpenMode Mode() const { return openMode_; }
    TQzStructuredFAT& FAT() { return *fat_; }
    TQzStructuredHeader& Header() { return *header_; }
    TQzStructuredStream& Blocks() { return *blocks_; }
    TQzStructuredFolderCache& FolderCache() { return *folderCache_; }
    TQzStructuredFolder* RootFolder() { return root_.get(); }

    // Folder references: the root is not counted.
    TQzStructuredFolder* AcquireFolder(TQzStructuredFolder* parent, const std::string& name, bool create);
    void ReleaseFolder(TQzStructuredFolder* folder);
    // One more reference on a folder object already in hand (a stream made inside it).
    void AddFolderReference(TQzStructuredFolder* folder);
    TQzStructuredFolder* AccessFolder(const std::string& folderPath, bool create);

    // Streams handed to callers and accessors are tracked so that closing can detach them.
    void RegisterStream(TQzStructuredFile* stream);
    void UnregisterStream(TQzStructuredFile* stream);
    void RegisterAccessor(TQzStructuredFileInfo* accessor);
    void UnregisterAccessor(TQzStructuredFileInfo* accessor);
    // True while a plain-file stream is open on that name in that folder.
    bool IsFileOpen(const TQzStructuredFolder* folder, const std::string& name) const;

    std::unique_ptr<TQzStructuredFile> OpenAttributeFileAt(const std::string& path, OpenMode mode);

    // Decoded content of folders whose objects went, by first block, least recently kept first out.
    void KeepDecoded(uint32_t firstBlock, TQzDecodedFolder&& decoded);
    std::optional<TQzDecodedFolder> TakeDecoded(uint32_t firstBlock, uint32_t size);
    void ForgetDecoded(uint32_t firstBlock);
    std::unique_ptr<TQzStructuredFile> OpenRootAttributeFile();

    // Path steps.
    static std::string NormalizePath(const std::string& path, bool folderForm);
    static std::string EnsureTrailingSlash(const std::string& path);
    static std::string StripTrailingSlash(const std::string& path, bool keepRoot);
    static void SplitPath(const std::string& path, std::string& folderPart, std::string& name);

private:
    friend class FolderHold;
    void Opening();
    void CreateInternals();
    void CreateStorage();
    void LoadStorage();
    void MakeRootFolder(uint32_t firstBlock, uint32_t size);
    // Tells accessors and open streams the storage is gone, drops cached folders, tidies free space
    // and frees the internal objects. The data stream stays attached.
    void CloseStorage();
    void FreeInternals();
    // Refuses path operations unless the storage is fully open.
    void CheckOpen() const;
    void CheckWritable() const;
    void DeleteImpl(const std::string& path);

    OpenMode openMode_ = OpenMode::Read;
    std::unique_ptr<TQzStructuredFAT> fat_;
    std::vector<TQzStructuredFileInfo*> accessors_;
    std::vector<TQzStructuredFile*> streams_;
    std::string fileName_;
    std::unique_ptr<TQzStructuredFolderCache> folderCache_;
    std::unique_ptr<TQzStructuredHeader> header_;
    std::unique_ptr<Stream> ownedDataStream_;
    std::unique_ptr<TQzStructuredFolder> root_;
    Stream* dataStream_ = nullptr;
    std::unique_ptr<TQzStructuredStream> blocks_;
    bool opened_ = false;
    // Bounded by count and by bytes; cleared whenever the internals are freed.
    static constexpr size_t MaxDecodedFolders = 4096;
    static constexpr size_t MaxDecodedBytes = 32u << 20;
    std::list<std::pair<uint32_t, TQzDecodedFolder>> decoded_;
    std::unordered_map<uint32_t, std::list<std::pair<uint32_t, TQzDecodedFolder>>::iterator> decodedAt_;
    size_t decodedBytes_ = 0;  // set when Opening completed: path operations need it
};

// Holds one folder reference for the length of a scope and gives it back on every path.
class FolderHold {
public:
    FolderHold(TQzStructuredStorage& storage, TQzStructuredFolder* folder) : storage_(storage), folder_(folder) {}
    ~FolderHold() { storage_.ReleaseFolder(folder_); }
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;
    TQzStructuredFolder* get() const { return folder_; }
    TQzStructuredFolder* operator->() const { return folder_; }
    explicit operator bool() const { return folder_ != nullptr; }
    // Gives the reference back now.
    void Reset() {
        storage_.ReleaseFolder(folder_);
        folder_ = nullptr;
    }

private:
    TQzStructuredStorage& storage_;
    TQzStructuredFolder* folder_;
};
