#include "storage/storage_impl.h"

#include <algorithm>

#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "platform/text.h"
#include "storage/entry_info.h"
#include "storage/folder_handle.h"
#include "storage/structure_check.h"

namespace vbm::storage {

using platform::CanWrite;
using platform::Exception;
using platform::FileStream;
using platform::FoldCase;
using platform::Format;
using platform::OpenMode;
using platform::SameText;
using platform::Stream;

std::shared_ptr<Storage> CreateStorage(const StorageOptions& options) {
    return std::make_shared<StorageImpl>(options);
}

std::shared_ptr<StorageDump> QueryDumpInterface(const std::shared_ptr<Storage>& storage) {
    return std::dynamic_pointer_cast<StorageDump>(storage);
}

StorageImpl::StorageImpl(const StorageOptions& options) : options_(options) {}

StorageImpl::~StorageImpl() {
    try {
        Close();
    } catch (...) {
        // A destructor never throws: callers who care about the close error call Close() first.
    }
}

void StorageImpl::Dump(Stream&) {
    throw Exception("TQzStructuredStorage.Dump: Not supported");
}

// ---- lifecycle ----------------------------------------------------------------------------------

void StorageImpl::Initialize(const std::string& fileName, OpenMode mode) {
    if (committed_) throw StorageError(StorageErrorKind::Other, "Already initialized");
    // A storage is never written without being read: write-only opens read and write.
    if (mode == OpenMode::Write) mode = OpenMode::ReadWrite;
    openMode_ = mode;
    fileName_ = fileName;
    platform::FileSystem& fs = options_.fileSystem != nullptr ? *options_.fileSystem : platform::HostFileSystem();
    const bool makesFile = IsCreate(mode) && !fs.Exists(fileName);
    try {
        // The lock, then recovery of a pending log, then the header: LoggedFile::Open does the first two.
        auto logged = LoggedFile::Open(fileName, mode, options_);
        logged_ = logged.get();
        committed_ = std::move(logged);
        Opening(IsCreate(mode));
    } catch (...) {
        // A create that failed leaves no empty file behind that it made (its log went with the close).
        if (makesFile) {
            try {
                CloseWithoutTidying();
                fs.Remove(fileName);
            } catch (const std::exception&) {
                // The failure that brought us here is the one reported.
            }
        }
        throw;
    }
}

void StorageImpl::Initialize(Stream& dataStream) {
    if (committed_) throw StorageError(StorageErrorKind::Other, "Already initialized");
    fileName_.clear();
    openMode_ = OpenMode::ReadWrite;
    callerStream_ = &dataStream;
    committed_ = std::make_unique<StreamFile>(dataStream);
    Opening(false);
}

void StorageImpl::CreateInternals() {
    accessors_.clear();
    handles_.clear();
    folderCache_ = std::make_unique<FolderCache>();
    blocks_ = std::make_unique<BlockStream>(*committed_);
    // A storage opened for reading only never writes, not even when it is closed.
    blocks_->SetReadOnly(!CanWrite(openMode_));
    header_ = std::make_unique<Header>(*blocks_);
    table_ = std::make_unique<AllocationTable>(*header_, *blocks_);
}

void StorageImpl::Opening(bool create) {
    opened_ = false;
    keepDecoded_ = true;
    unusable_.clear();
    CreateInternals();
    if (create || (blocks_->Size() == 0 && !blocks_->ReadOnly())) {
        // Creating empties the file first, inside the same transaction: until it commits, the file
        // holds what it held.
        InTransaction([&] { CreateNewStorage(); });
    } else if (blocks_->BlockCount() != 0) {
        InTransaction([&] { LoadStorage(); });
    } else {
        // Less than one block (or an empty file opened for reading) holds no storage; its content is
        // never replaced.
        throw StorageError(StorageErrorKind::NotALibrary, "Failed to load header.");
    }
    opened_ = true;
}

void StorageImpl::EndTransaction() {
    try {
        // Table entries changed without a flush yet (a released chain's first block) belong to this
        // transaction: the committed state is whole.
        if (blocks_->Depth() == 1 && table_ && table_->HasTable() && !blocks_->ReadOnly()) table_->FlushTable();
        blocks_->End();
    } catch (...) {
        if (blocks_->Lost()) {
            try {
                Reload();
            } catch (...) {
            }
        }
        throw;
    }
}

void StorageImpl::EndTransactionAfterError() noexcept {
    try {
        EndTransaction();
    } catch (...) {
    }
}

void StorageImpl::DropFolders() {
    keepDecoded_ = false;
    if (folderCache_) folderCache_->DropAll();
}

void StorageImpl::DetachCallers() {
    for (EntryInfoImpl* accessor : std::vector<EntryInfoImpl*>(accessors_)) accessor->DetachStorage();
    accessors_.clear();
    for (FolderHandleImpl* handle : handles_) handle->DetachStorage();
    handles_.clear();
    // Streams still open would point at freed folders and stale blocks: they are cut loose first.
    for (ChainStream* stream : std::vector<ChainStream*>(streams_)) stream->DetachStorage();
    streams_.clear();
}

void StorageImpl::Reload() {
    // Nothing in memory may outlive the lost writes: callers' streams and accessors are detached,
    // every folder object and decoded folder dropped, and the storage read again.
    const int depth = blocks_->Depth();
    DetachCallers();
    DropFolders();
    FreeInternals();
    if (committed_->Size() == 0) {
        // The lost writes laid out a new library in an empty file: there is none to load again, and
        // laying it out once more would be a change the caller never sees fail.
        unusable_ = "The new library could not be written, and the storage cannot be used";
        throw StorageError(StorageErrorKind::NotOpen, unusable_);
    }
    Opening(false);
    // A group the caller still has open goes on, on the reloaded state.
    for (int i = 0; i < depth; ++i) blocks_->Begin();
}

void StorageImpl::MakeRootFolder(uint32_t firstBlock, uint32_t size) {
    root_ = std::make_unique<Folder>(this, nullptr, folderCache_.get(), "", firstBlock, size);
    root_->OnSizeChanged = [this](ChainStream& s) {
        header_->SetValue(HeaderValue::RootFolderSize, static_cast<uint32_t>(s.FileSize()));
    };
}

void StorageImpl::CreateNewStorage() {
    if (!header_->CreateHeader())
        throw StorageError(StorageErrorKind::Io, "Failed to create structured storage header.");
    header_->SetValue(HeaderValue::Version, CurrentVersion);
    table_->CreateTable();
    const uint32_t rootBlock = table_->AllocateBlock();
    MakeRootFolder(rootBlock, 0);
    root_->WriteEntries();
    header_->SetValue(HeaderValue::RootFolderBlock, rootBlock);
    header_->SetValue(HeaderValue::RootAttributesBlock, table_->AllocateBlock());
    header_->SetValue(HeaderValue::RootAttributesSize, 0);
}

void StorageImpl::LoadStorage() {
    if (!header_->LoadHeader()) throw StorageError(StorageErrorKind::NotALibrary, "Failed to load header.");
    const uint32_t version = header_->GetValue(HeaderValue::Version);
    if (version > CurrentVersion || version < MinimumVersion)
        throw StorageError(
            StorageErrorKind::UnsupportedVersion,
            Format("Invalid version (%.8x, expected from %.8x to %.8x).", version, MinimumVersion, CurrentVersion));
    table_->LoadTable();
    // Nothing is written before the structure the writes trust has been checked; a damaged library
    // is only ever read.
    StructureReport report = CheckStructure(*this);
    if (!report.problem.empty()) {
        damage_ = report.problem;
        sharedBlocks_ = std::move(report.shared);
        checkedFolders_ = std::move(report.folders);
        blocks_->SetReadOnly(true, damage_ + ". The library was opened read-only and nothing is written to it; "
                                             "\"vbm LIBRARY salvage NEW\" copies what can be read into a new library.");
    }
    if (version != CurrentVersion && !blocks_->ReadOnly()) header_->SetValue(HeaderValue::Version, CurrentVersion);
    MakeRootFolder(header_->GetValue(HeaderValue::RootFolderBlock), header_->GetValue(HeaderValue::RootFolderSize));
    if (header_->GetValue(HeaderValue::RootFolderSize) != 0)
        root_->ReadEntries();
    else if (!blocks_->ReadOnly())
        root_->WriteEntries();
}

void StorageImpl::CloseStorage(bool tidy) {
    DetachCallers();
    DropFolders();
    // Only a storage that opened completely is tidied: one that failed to open (a damaged header,
    // table or root folder) is closed without writing, so nothing of a damaged file is cut or changed.
    if (tidy && opened_ && table_ && table_->HasTable() && blocks_ && !blocks_->ReadOnly() && blocks_->Depth() == 0)
        InTransaction([&] { table_->TrimFreeSpace(); });
}

void StorageImpl::FreeInternals() {
    // Usually everything was dropped at the close already; when the close failed on its way (a
    // transaction that could not end), callers are cut loose and folders dropped children first here,
    // before the root they hold goes.
    try {
        DetachCallers();
        DropFolders();
    } catch (...) {
    }
    opened_ = false;
    damage_.clear();
    sharedBlocks_.clear();
    checkedFolders_.clear();
    root_.reset();
    folderCache_.reset();
    decoded_.clear();
    decodedAt_.clear();
    decodedBytes_ = 0;
    table_.reset();
    blocks_.reset();
    header_.reset();
}

void StorageImpl::Close() {
    CloseAll(true);
}

void StorageImpl::CloseWithoutTidying() {
    CloseAll(false);
}

void StorageImpl::CloseAll(bool tidy) {
    if (!committed_) return;
    struct Finish {
        StorageImpl& s;
        ~Finish() {
            s.FreeInternals();
            s.committed_.reset();
            s.logged_ = nullptr;
            s.callerStream_ = nullptr;
        }
    } finish{*this};
    std::exception_ptr first;
    try {
        // A group left open is committed: what was done stands, as after any error in a group.
        while (blocks_ && blocks_->Depth() > 0) EndTransaction();
        CloseStorage(tidy);
    } catch (...) {
        first = std::current_exception();
    }
    // The log is checkpointed and removed (or, for a caller's stream, what it refused is tried once
    // more) even when the tidying failed: everything committed reaches the library file.
    try {
        if (logged_) logged_->Close();
        else committed_->Flush();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
}

namespace {
class View final : public LibraryView {
public:
    explicit View(std::unique_ptr<LoggedFile> file) : file_(std::move(file)), stream_(*file_) {}
    Stream& Bytes() override { return stream_; }
    LogStatus Log() const override { return file_->Status(); }

private:
    std::unique_ptr<LoggedFile> file_;
    CommittedStream stream_;
};
}  // namespace

std::unique_ptr<LibraryView> OpenLibraryView(const std::string& fileName, const StorageOptions& options) {
    return std::make_unique<View>(LoggedFile::Open(fileName, OpenMode::Read, options));
}

bool StorageImpl::IsStorageFile(const std::string& fileName) {
    // Read as recovered: a library whose creation is still in its log is a library.
    auto view = OpenLibraryView(fileName, options_);
    return CheckStorage(view->Bytes());
}

bool StorageImpl::IsStorageStream(Stream& stream) {
    return CheckStorage(stream);
}

int64_t StorageImpl::StorageSize() {
    if (blocks_) return blocks_->Size();
    return committed_ ? committed_->Size() : 0;
}

void StorageImpl::CheckChain(uint32_t first, uint32_t size, const std::string& what, bool folder) const {
    if (damage_.empty()) return;
    // In a damaged library a chain is read only when it is whole and its own: a loop or a block of
    // another chain would make reads run on for ever or hand out another file's bytes.
    const uint32_t expected = BlocksFor(size);
    uint32_t count = 0;
    for (uint32_t b = first; b != 0 && count <= expected; b = table_->NextBlock(b)) {
        if (!table_->IsDataBlock(b) || (b < sharedBlocks_.size() && sharedBlocks_[b]))
            throw StorageError(StorageErrorKind::Damaged, Format("Damaged storage: the chain of %s is broken", what));
        ++count;
    }
    if (count != expected)
        throw StorageError(StorageErrorKind::Damaged, Format("Damaged storage: the chain of %s is broken", what));
    // A folder record naming a file's chain (or a folder's with another size) would read records the
    // check never saw, naming any blocks at all.
    if (folder && !std::binary_search(checkedFolders_.begin(), checkedFolders_.end(), std::make_pair(first, size)))
        throw StorageError(StorageErrorKind::Damaged,
                           Format("Damaged storage: %s names a chain that holds no folder", what));
}

LogStatus StorageImpl::LogState() {
    return logged_ != nullptr ? logged_->Status() : LogStatus{};
}

void StorageImpl::CheckOpen() const {
    if (!committed_) throw StorageError(StorageErrorKind::NotOpen, "The storage is not initialized");
    if (!opened_)
        throw StorageError(StorageErrorKind::NotOpen,
                           unusable_.empty() ? std::string("The storage failed to open and cannot be used") : unusable_);
}

void StorageImpl::CheckWritable() const {
    blocks_->CheckWritable();
}

// ---- registries ---------------------------------------------------------------------------------

void StorageImpl::RegisterStream(ChainStream* stream) {
    streams_.push_back(stream);
    stream->registered_ = true;
}

void StorageImpl::UnregisterStream(ChainStream* stream) {
    auto it = std::find(streams_.begin(), streams_.end(), stream);
    if (it != streams_.end()) streams_.erase(it);
    stream->registered_ = false;
}

void StorageImpl::RegisterAccessor(EntryInfoImpl* accessor) {
    accessors_.push_back(accessor);
}

void StorageImpl::UnregisterAccessor(EntryInfoImpl* accessor) {
    auto it = std::find(accessors_.begin(), accessors_.end(), accessor);
    if (it != accessors_.end()) accessors_.erase(it);
}

void StorageImpl::RegisterHandle(FolderHandleImpl* handle) {
    handles_.push_back(handle);
}

void StorageImpl::UnregisterHandle(FolderHandleImpl* handle) {
    // A walk lets its handles go in the order opposite to their making: the latest is looked for first.
    auto it = std::find(handles_.rbegin(), handles_.rend(), handle);
    if (it != handles_.rend()) handles_.erase(std::next(it).base());
}

bool StorageImpl::IsFileOpen(const Folder* folder, const std::string& name) const {
    for (const ChainStream* stream : streams_)
        if (stream->FileKind() == EntryKind::File && stream->ParentFolder() == folder &&
            SameText(stream->FileName(), name))
            return true;
    return false;
}

void StorageImpl::FileSizeChanged(const ChainStream& changed) {
    for (ChainStream* stream : streams_)
        if (stream != &changed && stream->FileKind() == EntryKind::File &&
            stream->ParentFolder() == changed.ParentFolder() && SameText(stream->FileName(), changed.FileName()))
            stream->FollowSize(changed.FileSize());
}

namespace {
// True when a caller's stream lies inside the sub-folder `name` of `folder` (anywhere in its subtree),
// or anywhere below `folder` when name is empty.
bool StreamInside(const ChainStream* stream, const Folder* folder, const std::string& name) {
    for (const Folder* f = stream->ParentFolder(); f != nullptr; f = f->ParentFolder()) {
        if (name.empty() && f == folder) return true;
        if (!name.empty() && f->ParentFolder() == folder && SameText(f->FileName(), name)) return true;
    }
    return false;
}
}  // namespace

// ---- decoded folders ----------------------------------------------------------------------------

void StorageImpl::KeepDecoded(uint32_t firstBlock, DecodedFolder&& decoded) {
    // Folders that go because everything goes (the close, a reload) leave nothing worth keeping.
    if (!keepDecoded_) return;
    ForgetDecoded(firstBlock);
    decodedBytes_ += decoded.Image.size();
    decoded_.emplace_back(firstBlock, std::move(decoded));
    decodedAt_[firstBlock] = std::prev(decoded_.end());
    while (!decoded_.empty() && (decoded_.size() > MaxDecodedFolders || decodedBytes_ > MaxDecodedBytes))
        ForgetDecoded(decoded_.front().first);
}

std::optional<DecodedFolder> StorageImpl::TakeDecoded(uint32_t firstBlock, uint32_t size) {
    auto it = decodedAt_.find(firstBlock);
    if (it == decodedAt_.end()) return std::nullopt;
    std::optional<DecodedFolder> result;
    DecodedFolder& kept = it->second->second;
    decodedBytes_ -= kept.Image.size();
    if (kept.Image.size() == size) result = std::move(kept);
    decoded_.erase(it->second);
    decodedAt_.erase(it);
    return result;
}

void StorageImpl::ForgetDecoded(uint32_t firstBlock) {
    auto it = decodedAt_.find(firstBlock);
    if (it == decodedAt_.end()) return;
    decodedBytes_ -= it->second->second.Image.size();
    decoded_.erase(it->second);
    decodedAt_.erase(it);
}

// ---- folder references --------------------------------------------------------------------------

FolderRef& FolderRef::operator=(FolderRef&& other) noexcept {
    if (this != &other) {
        Reset();
        storage_ = other.storage_;
        folder_ = other.folder_;
        other.storage_ = nullptr;
        other.folder_ = nullptr;
    }
    return *this;
}

void FolderRef::Reset() noexcept {
    if (storage_ != nullptr && folder_ != nullptr) storage_->ReleaseFolder(folder_);
    storage_ = nullptr;
    folder_ = nullptr;
}

FolderRef StorageImpl::AcquireFolder(Folder* parent, const std::string& name, bool create) {
    if (parent == nullptr) return FolderRef(this, root_.get());
    ++folderLookups_;
    if (Folder* cached = folderCache_->TakeFolder(parent, name)) {
        cached->AddReference();
        return FolderRef(this, cached);
    }
    std::unique_ptr<Folder> folder;
    if (create)
        folder = parent->OpenChildFolder(name, OpenMode::Create);
    else if (parent->HasFolder(name))
        folder = parent->OpenChildFolder(name, OpenMode::Read);
    if (!folder) return {};
    Folder* made = folder.get();  // made with its first reference
    folderCache_->StoreFolder(parent, name, std::move(folder));
    return FolderRef(this, made);
}

void StorageImpl::ReleaseFolder(Folder* folder) noexcept {
    if (folder == nullptr || folder->ParentFolder() == nullptr || !folderCache_) return;
    if (!folder->DropReference()) return;
    // Nobody holds it any more.
    if (folder->Orphaned()) folderCache_->DestroyOrphan(folder);
    else folderCache_->MarkIdle(folder->ParentFolder(), folder->FileName());
}

FolderRef StorageImpl::ShareFolder(Folder* folder) {
    if (folder == nullptr) return {};
    if (folder->ParentFolder() != nullptr) {
        if (folder->Idle()) folderCache_->TakeFolder(folder->ParentFolder(), folder->FileName());
        folder->AddReference();
    }
    return FolderRef(this, folder);
}

FolderRef StorageImpl::AccessFolder(const std::string& folderPath, bool create) {
    if (folderPath.empty() || folderPath[0] != '/')
        throw Exception(Format("TQzStructuredStorage: Invalid folder name %s", folderPath));
    FolderRef f = AcquireFolder(nullptr, "", create);
    size_t at = 1;
    bool namesChecked = !create;
    for (size_t slash; f && (slash = folderPath.find('/', at)) != std::string::npos; at = slash + 1) {
        const std::string name = folderPath.substr(at, slash - at);
        FolderRef next = AcquireFolder(f.get(), name, create && namesChecked);
        if (!next && !namesChecked) {
            // The first folder on the way that is missing: from here on every name is new, and all of
            // them are checked before the first is made, so a name the folder refuses leaves no
            // folders behind.
            for (size_t from = at, end; (end = folderPath.find('/', from)) != std::string::npos; from = end + 1)
                CheckNewEntryName(folderPath.substr(from, end - from));
            namesChecked = true;
            next = AcquireFolder(f.get(), name, true);
        }
        f = std::move(next);
    }
    if (create && !f) throw Exception("TQzStructuredStorage: Result is not assigned");
    return f;
}

// ---- paths --------------------------------------------------------------------------------------

std::string StorageImpl::NormalizePath(const std::string& path, bool folderForm) {
    std::string result = path;
    std::replace(result.begin(), result.end(), '\\', '/');
    if (folderForm && result.empty()) result.push_back('/');
    if (result.empty() || result[0] != '/')
        throw StorageError(StorageErrorKind::InvalidPath, Format("Relative paths are not supported: %s", path));
    if (folderForm && result.back() != '/') result += '/';
    return result;
}

std::string StorageImpl::EnsureTrailingSlash(const std::string& path) {
    std::string result = path;
    if (result.empty() || result.back() != '/') result.push_back('/');
    return result;
}

std::string StorageImpl::StripTrailingSlash(const std::string& path, bool keepRoot) {
    if (!path.empty() && path.back() == '/' && path.size() > (keepRoot ? 1u : 0u))
        return path.substr(0, path.size() - 1);
    return path;
}

void StorageImpl::SplitPath(const std::string& path, std::string& folderPart, std::string& name) {
    const std::string normal = NormalizePath(path, false);
    const size_t slash = normal.rfind('/');
    folderPart = normal.substr(0, slash + 1);
    name = normal.substr(slash + 1);
}

// ---- path operations ----------------------------------------------------------------------------

std::unique_ptr<Stream> StorageImpl::OpenFile(const std::string& path, OpenMode mode) {
    CheckOpen();
    return InTransaction([&]() -> std::unique_ptr<Stream> {
        CheckOpen();
        std::string folderPart, name;
        SplitPath(path, folderPart, name);
        if (IsCreate(mode)) {
            // Refused before any folder on the way is made.
            if (name.empty()) throw StorageError(StorageErrorKind::InvalidPath, "Trying to open file with empty name");
            CheckNewEntryName(name);
        }
        std::unique_ptr<ChainStream> stream;
        {
            // Only a create makes the folders on the way: opening to read or write changes nothing.
            FolderRef f = AccessFolder(folderPart, IsCreate(mode));
            if (f) stream = f->OpenChildFile(name, mode);
        }
        if (!stream) throw StorageError(StorageErrorKind::NotFound, Format("File %s doesn't exist.", path));
        RegisterStream(stream.get());
        return stream;
    });
}

void StorageImpl::CreateFolder(const std::string& path) {
    CheckOpen();
    return InTransaction([&]() -> decltype(auto) {
        CheckOpen();
        if (FolderExists(path)) throw StorageError(StorageErrorKind::Exists, Format("Folder %s already exists", path));
        FolderRef f = AccessFolder(EnsureTrailingSlash(NormalizePath(path, false)), true);
        if (!f) throw StorageError(StorageErrorKind::Other, Format("Failed to create folder %s", path));
    });
}

bool StorageImpl::FolderExists(const std::string& path) {
    CheckOpen();
    return InTransaction([&]() -> decltype(auto) {
        CheckOpen();
        FolderRef f = AccessFolder(EnsureTrailingSlash(NormalizePath(path, false)), false);
        return static_cast<bool>(f);
    });
}

bool StorageImpl::FileExists(const std::string& path) {
    CheckOpen();
    return InTransaction([&]() -> decltype(auto) {
        CheckOpen();
        std::string folderPart, name;
        SplitPath(path, folderPart, name);
        FolderRef f = AccessFolder(folderPart, false);
        return f && f->HasFile(name);
    });
}

bool StorageImpl::IsFolderEmpty(const std::string& folderPath) {
    CheckOpen();
    return InTransaction([&]() -> decltype(auto) {
        CheckOpen();
        FolderRef f = AccessFolder(NormalizePath(folderPath, true), false);
        return !f || f->IsEmpty();
    });
}

std::vector<std::string> StorageImpl::ListFiles(const std::string& folderPath) {
    CheckOpen();
    return InTransaction([&] {
        CheckOpen();
        FolderRef f = ListedFolder(folderPath);
        return f ? f->ListFileNames() : std::vector<std::string>{};
    });
}

std::vector<std::string> StorageImpl::ListFolders(const std::string& folderPath) {
    CheckOpen();
    return InTransaction([&] {
        CheckOpen();
        FolderRef f = ListedFolder(folderPath);
        return f ? f->ListFolderNames() : std::vector<std::string>{};
    });
}

FolderRef StorageImpl::ListedFolder(const std::string& folderPath) {
    // Listing never creates a folder: a missing one lists as empty. A plain file named as a folder
    // is an error, as it always was.
    const std::string path = NormalizePath(folderPath, true);
    FolderRef f = AccessFolder(path, false);
    if (f || path == "/") return f;
    std::string parentPart, name;
    SplitPath(StripTrailingSlash(path, false), parentPart, name);
    FolderRef parent = AccessFolder(parentPart, false);
    if (parent && parent->HasFile(name))
        throw StorageError(StorageErrorKind::WrongKind, Format("Entry %s already exists with different attributes.", name));
    return f;
}

std::vector<EntryListing> StorageImpl::ListEntries(const std::string& folderPath) {
    CheckOpen();
    return InTransaction([&] {
        CheckOpen();
        FolderRef f = AccessFolder(NormalizePath(folderPath, true), false);
        if (!f) throw StorageError(StorageErrorKind::NotFound, Format("Folder %s does not exist", folderPath));
        return f->ListEntries();
    });
}

std::unique_ptr<FolderHandle> StorageImpl::OpenFolderHandle(const std::string& folderPath) {
    return Reading([&]() -> std::unique_ptr<FolderHandle> {
        FolderRef f = AccessFolder(NormalizePath(folderPath, true), false);
        if (!f) throw StorageError(StorageErrorKind::NotFound, Format("Folder %s does not exist", folderPath));
        return std::make_unique<FolderHandleImpl>(this, std::move(f));
    });
}

void StorageImpl::BeginTransaction() {
    CheckOpen();
    blocks_->Begin();
}

void StorageImpl::CommitTransaction() {
    CheckOpen();
    if (blocks_->Depth() == 0) throw StorageError(StorageErrorKind::Other, "No transaction is open");
    EndTransaction();
}

void StorageImpl::Checkpoint() {
    CheckOpen();
    if (logged_ != nullptr && blocks_->Depth() == 0) logged_->Checkpoint();
}

void StorageImpl::Delete(const std::string& path) {
    CheckOpen();
    return InTransaction([&]() -> decltype(auto) {
        CheckOpen();
        CheckWritable();
        DeleteImpl(path);
    });
}

void StorageImpl::DeleteImpl(const std::string& path) {
    std::string folderPart, name;
    SplitPath(path, folderPart, name);
    bool emptyAfter;
    {
        FolderRef f = AccessFolder(folderPart, false);
        if (!f) return;
        // Streams left open on what is deleted would go on writing into freed blocks.
        if (!name.empty() && f->HasFile(name) && IsFileOpen(f.get(), name))
            throw StorageError(StorageErrorKind::InUse, Format("Cannot delete file %s because it is open", path));
        for (const ChainStream* stream : streams_)
            if (StreamInside(stream, f.get(), name))
                throw StorageError(
                    StorageErrorKind::InUse,
                    Format("Cannot delete folder %s/%s because it contains open files.", f->FileName(), name));
        f->DeleteEntry(name);
        emptyAfter = f->IsEmpty();
    }
    if (!emptyAfter) folderPart.clear();
    if (folderPart.empty() || folderPart == "/" || !name.empty()) return;
    DeleteImpl(StripTrailingSlash(folderPart, false));
}

void StorageImpl::Move(const std::string& source, const std::string& destination) {
    CheckOpen();
    return InTransaction([&]() -> decltype(auto) {
        CheckOpen();
        CheckWritable();
        std::string s = source, d = destination;
        if (FolderExists(source)) {
            // A trailing backslash is a separator too: the paths are normalized before it is stripped.
            s = StripTrailingSlash(NormalizePath(source, false), false);
            d = StripTrailingSlash(NormalizePath(destination, false), false);
        }
        std::string sourceFolder, sourceName, destinationFolder, destinationName;
        SplitPath(s, sourceFolder, sourceName);
        SplitPath(d, destinationFolder, destinationName);
        FolderRef sf = AccessFolder(sourceFolder, false);
        if (!sf)
            throw StorageError(StorageErrorKind::NotFound, Format("Source folder %s does not exist", sourceFolder));
        if (!sf->HasEntry(sourceName))
            throw StorageError(StorageErrorKind::NotFound, Format("Source object %s does not exist", source));
        if (destinationName.empty())
            throw StorageError(StorageErrorKind::InvalidPath,
                               Format("Destination %s does not name a file or folder", destination));
        CheckNewEntryName(destinationName);
        // A folder moved into its own subtree would be cut off from the root with everything in it.
        if (sf->HasFolder(sourceName)) {
            const std::string inside = FoldCase(sourceFolder + sourceName + "/");
            if (FoldCase(destinationFolder).compare(0, inside.size(), inside) == 0)
                throw StorageError(StorageErrorKind::InvalidPath,
                                   Format("Cannot move folder %s into itself (%s)", source, destination));
        }
        if (sf->HasFile(sourceName) && IsFileOpen(sf.get(), sourceName))
            throw StorageError(StorageErrorKind::InUse, Format("Cannot move file %s because it is open", source));
        FolderRef df = AccessFolder(destinationFolder, true);
        if (df->HasEntry(destinationName))
            throw StorageError(StorageErrorKind::Exists, Format("Destination object %s already exists", destination));
        df->MoveEntry(sf.get(), sourceName, destinationName);
    });
}

// ---- attributes ---------------------------------------------------------------------------------

std::shared_ptr<EntryInfo> StorageImpl::GetFileInfo(const std::string& path) {
    CheckOpen();
    return InTransaction([&]() -> std::shared_ptr<EntryInfo> {
        CheckOpen();
        if (path.empty() || NormalizePath(path, false) == "/")
            return std::make_shared<EntryInfoImpl>(this, root_.get(), "");
        std::string p = NormalizePath(path, false);
        if (FolderExists(p)) p = StripTrailingSlash(p, false);
        std::string folderPart, name;
        SplitPath(p, folderPart, name);
        FolderRef f = AccessFolder(folderPart, false);
        if (!f || !f->HasEntry(name)) return nullptr;
        return std::make_shared<EntryInfoImpl>(this, f.get(), name);
    });
}

std::unique_ptr<ChainStream> StorageImpl::OpenRootAttributeFile() {
    auto file =
        std::make_unique<ChainStream>(this, root_.get(), "", header_->GetValue(HeaderValue::RootAttributesBlock),
                                      header_->GetValue(HeaderValue::RootAttributesSize), EntryKind::Attributes);
    file->OnSizeChanged = [this](ChainStream& s) {
        header_->SetValue(HeaderValue::RootAttributesSize, static_cast<uint32_t>(s.FileSize()));
    };
    return file;
}

std::unique_ptr<ChainStream> StorageImpl::OpenAttributeFileAt(const std::string& path, OpenMode mode) {
    std::string folderPart, name;
    SplitPath(StripTrailingSlash(path, true), folderPart, name);
    FolderRef f = AccessFolder(folderPart, IsCreate(mode));
    return f ? f->OpenAttributeFile(name, mode) : nullptr;
}

}  // namespace vbm::storage
