#pragma once
// StorageImpl: the storage object behind Storage. It owns the block stream, the header, the
// allocation table, the folder cache, the root folder and (when it opened the file itself) the data
// stream.
//
// States: uninitialised (no data stream) -> open (Initialize succeeded) or half open (Initialize
// failed after the data stream was attached: the data stream stays, internal objects may be missing)
// -> closed (Close or destruction). Path operations need the open state and refuse the others.

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/allocation_table.h"
#include "storage/block_stream.h"
#include "storage/folder.h"
#include "storage/folder_cache.h"
#include "storage/folder_ref.h"
#include "storage/header.h"
#include "storage/storage.h"
#include "storage/write_ahead_log.h"

namespace vbm::storage {

class EntryInfoImpl;
class FolderHandleImpl;

class StorageImpl : public Storage, public StorageDump {
public:
    explicit StorageImpl(const StorageOptions& options = {});
    ~StorageImpl() override;

    // Storage
    std::string StorageFileName() override { return fileName_; }
    int64_t StorageSize() override;
    std::shared_ptr<EntryInfo> GetFileInfo(const std::string& path) override;
    bool IsStorageFile(const std::string& fileName) override;
    bool IsStorageStream(platform::Stream& stream) override;
    void Initialize(const std::string& fileName, platform::OpenMode mode) override;
    void Initialize(platform::Stream& dataStream) override;
    std::unique_ptr<platform::Stream> OpenFile(const std::string& path, platform::OpenMode mode) override;
    void CreateFolder(const std::string& path) override;
    void Move(const std::string& source, const std::string& destination) override;
    void Delete(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    bool FolderExists(const std::string& path) override;
    std::vector<std::string> ListFiles(const std::string& folderPath) override;
    std::vector<std::string> ListFolders(const std::string& folderPath) override;
    std::vector<EntryListing> ListEntries(const std::string& folderPath) override;
    std::unique_ptr<FolderHandle> OpenFolderHandle(const std::string& folderPath) override;
    bool IsFolderEmpty(const std::string& folderPath) override;
    void Compact() override;
    bool IsInitialized() override { return committed_ != nullptr; }
    void Close() override;
    void CloseWithoutTidying() override;
    void BeginTransaction() override;
    void CommitTransaction() override;
    void Checkpoint() override;
    LogStatus LogState() override;
    std::string Damage() override { return damage_; }

    // StorageDump
    void Dump(platform::Stream& output) override;

    // ---- engine internals -----------------------------------------------------------------------
    platform::OpenMode Mode() const { return openMode_; }
    AllocationTable& Table() { return *table_; }
    Header& HeaderBlock() { return *header_; }
    BlockStream& Blocks() { return *blocks_; }
    FolderCache& Cache() { return *folderCache_; }
    Folder* RootFolder() { return root_.get(); }

    // The folder object of the sub-folder `name` of parent (the root for no parent), from the cache
    // or opened from parent's entry (made when missing and create is set); empty when there is none.
    FolderRef AcquireFolder(Folder* parent, const std::string& name, bool create);
    // Sub-folders looked up by name so far (AcquireFolder with a parent): a path costs one per folder
    // on it. Tests bound the work of a walk by it.
    int64_t FolderLookups() const { return folderLookups_; }
    // One more reference on a folder object already in hand (a stream made inside it).
    FolderRef ShareFolder(Folder* folder);
    FolderRef AccessFolder(const std::string& folderPath, bool create);

    // Streams handed to callers and accessors are tracked so that closing can detach them.
    void RegisterStream(ChainStream* stream);
    void UnregisterStream(ChainStream* stream);
    void RegisterAccessor(EntryInfoImpl* accessor);
    void UnregisterAccessor(EntryInfoImpl* accessor);
    void RegisterHandle(FolderHandleImpl* handle);
    void UnregisterHandle(FolderHandleImpl* handle);
    // True while a plain-file stream is open on that name in that folder.
    bool IsFileOpen(const Folder* folder, const std::string& name) const;
    // A plain-file stream changed its file's size: every other stream open on that file follows.
    void FileSizeChanged(const ChainStream& changed);

    std::unique_ptr<ChainStream> OpenAttributeFileAt(const std::string& path, platform::OpenMode mode);

    // Decoded content of folders whose objects went, by first block, least recently kept first out.
    void KeepDecoded(uint32_t firstBlock, DecodedFolder&& decoded);
    std::optional<DecodedFolder> TakeDecoded(uint32_t firstBlock, uint32_t size);
    void ForgetDecoded(uint32_t firstBlock);
    std::unique_ptr<ChainStream> OpenRootAttributeFile();

    // Runs one operation as a transaction (nested in the caller's group, if one is open). When the
    // transaction cannot be written and its changes are lost, the storage is rebuilt from what is
    // committed before the error reaches the caller.
    template <class F>
    auto InTransaction(F&& f) -> decltype(f());
    // Runs a read made through a handle as the path operations run theirs: refused unless the
    // storage is open, and as one transaction.
    template <class F>
    auto Reading(F&& f) -> decltype(f()) {
        CheckOpen();
        return InTransaction([&]() -> decltype(f()) {
            CheckOpen();
            return f();
        });
    }
    // In a damaged library: refuses a chain that is broken, loops or shares a block, and a folder's
    // chain that the check did not read as a folder (nothing otherwise).
    void CheckChain(uint32_t first, uint32_t size, const std::string& what, bool folder) const;
    // The library file with its log; nullptr for a storage attached to a caller's stream.
    LoggedFile* Logged() { return logged_; }

    // Path steps.
    static std::string NormalizePath(const std::string& path, bool folderForm);
    static std::string EnsureTrailingSlash(const std::string& path);
    static std::string StripTrailingSlash(const std::string& path, bool keepRoot);
    static void SplitPath(const std::string& path, std::string& folderPart, std::string& name);

private:
    friend class FolderRef;
    // Gives one reference back; at none left the folder cache keeps the folder as idle or drops it.
    void ReleaseFolder(Folder* folder) noexcept;
    void Opening(bool create);
    void EndTransaction();
    void EndTransactionAfterError() noexcept;
    // The transaction's writes were lost: every object built on them goes, and the storage is
    // loaded again from the committed state.
    void Reload();
    void DetachCallers();
    // Destroys every folder object, keeping none of their decoded content.
    void DropFolders();
    void CompactThroughStream();
    void CreateInternals();
    void CreateNewStorage();
    void LoadStorage();
    void MakeRootFolder(uint32_t firstBlock, uint32_t size);
    // Tells accessors and open streams the storage is gone, drops cached folders, tidies free space
    // and frees the internal objects. The data stream stays attached.
    void CloseStorage(bool tidy = true);
    void CloseAll(bool tidy);
    void FreeInternals();
    // Refuses path operations unless the storage is fully open.
    void CheckOpen() const;
    void CheckWritable() const;
    void DeleteImpl(const std::string& path);
    // The folder a listing names, never created; empty when it does not exist.
    FolderRef ListedFolder(const std::string& folderPath);

    StorageOptions options_;
    platform::OpenMode openMode_ = platform::OpenMode::Read;
    std::unique_ptr<AllocationTable> table_;
    std::vector<EntryInfoImpl*> accessors_;
    std::vector<FolderHandleImpl*> handles_;
    int64_t folderLookups_ = 0;
    std::vector<ChainStream*> streams_;
    std::string fileName_;
    std::unique_ptr<FolderCache> folderCache_;
    std::unique_ptr<Header> header_;
    std::unique_ptr<Folder> root_;
    // What the storage reads and commits to: a library file with its log, or a caller's stream.
    std::unique_ptr<CommittedFile> committed_;
    LoggedFile* logged_ = nullptr;
    platform::Stream* callerStream_ = nullptr;
    std::unique_ptr<BlockStream> blocks_;
    // Set when Opening completed: path operations need it.
    bool opened_ = false;
    // Why a storage whose internals went cannot be used any more (empty: it failed to open).
    std::string unusable_;
    // What the check at the open found damaged (empty: nothing), the blocks two lists claim, and the
    // folders whose records it read.
    std::string damage_;
    std::vector<bool> sharedBlocks_;
    std::vector<std::pair<uint32_t, uint32_t>> checkedFolders_;
    // Bounded by count and by bytes; cleared whenever the internals are freed.
    static constexpr size_t MaxDecodedFolders = 4096;
    static constexpr size_t MaxDecodedBytes = 32u << 20;
    std::list<std::pair<uint32_t, DecodedFolder>> decoded_;
    std::unordered_map<uint32_t, std::list<std::pair<uint32_t, DecodedFolder>>::iterator> decodedAt_;
    size_t decodedBytes_ = 0;
    bool keepDecoded_ = true;  // the image bytes of the decoded folders kept
};

template <class F>
auto StorageImpl::InTransaction(F&& f) -> decltype(f()) {
    blocks_->Begin();
    if constexpr (std::is_void_v<decltype(f())>) {
        try {
            f();
        } catch (...) {
            EndTransactionAfterError();
            throw;
        }
        EndTransaction();
    } else {
        auto result = [&] {
            try {
                return f();
            } catch (...) {
                EndTransactionAfterError();
                throw;
            }
        }();
        EndTransaction();
        return result;
    }
}

}  // namespace vbm::storage
