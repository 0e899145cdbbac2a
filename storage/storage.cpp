/*
 * Implements the structured storage over one data stream. It opens or creates the header, block
 * table and root folder, runs each path operation inside a Batched call on the block stream, and
 * on close detaches accessors and streams, drops cached folders and trims free space. Path walks
 * go from the root through AcquireFolder, which hands back a cached folder with its count raised
 * or opens and caches a new one; ReleaseFolder later lets the cache idle or destroy it. Decoded
 * folder images sit in an ordered list indexed by first block and bounded by count and bytes.
 * Registries of open streams and attribute accessors let deletes, moves and the close find them.
 */
#include "storage/storage.h"

#include <algorithm>

#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "platform/text.h"
#include "storage/file_info.h"

std::shared_ptr<IQzStructuredStorage> CreateStructuredStorage() { return std::make_shared<TQzStructuredStorage>(); }

std::shared_ptr<IQzStructuredStorageDump> QueryDumpInterface(const std::shared_ptr<IQzStructuredStorage>& storage) {
    // A failed dynamic_pointer_cast gives an empty pointer, so a storage without the dump
    // interface yields null.
    return std::dynamic_pointer_cast<IQzStructuredStorageDump>(storage);
}

TQzStructuredStorage::TQzStructuredStorage() = default;

TQzStructuredStorage::~TQzStructuredStorage() {
    try {
        Close();
    } catch (...) {
        // A destructor never throws: callers who care about the close error call Close() first.
    }
}

void TQzStructuredStorage::Dump(Stream&) { throw Exception("TQzStructuredStorage.Dump: Not supported"); }

// ---- lifecycle ----------------------------------------------------------------------------------

void TQzStructuredStorage::Initialize(const std::string& fileName, OpenMode mode) {
    // Initializing twice throws; dataStream_ is set only by the two Initialize calls and cleared
    // only by Close.
    if (dataStream_ != nullptr) throw EQzStructuredStorage("Already initialized");
    // A storage is never written without being read: write-only opens read and write.
    if (mode == OpenMode::Write) mode = OpenMode::ReadWrite;
    openMode_ = mode;
    fileName_ = fileName;
    // The file stream made here is owned by the storage and released by Close; the other
    // Initialize keeps only a pointer to the caller's stream, which must stay alive until Close.
    ownedDataStream_ = std::make_unique<FileStream>(fileName, mode);
    dataStream_ = ownedDataStream_.get();
    Opening();
}

void TQzStructuredStorage::Initialize(Stream& dataStream) {
    if (dataStream_ != nullptr) throw EQzStructuredStorage("Already initialized");
    fileName_.clear();
    // A caller's stream is always taken as read-write.
    openMode_ = OpenMode::ReadWrite;
    dataStream_ = &dataStream;
    Opening();
}

void TQzStructuredStorage::CreateInternals() {
    accessors_.clear();
    // Every open starts with an empty accessor list and a new folder cache. The header is built
    // over the block stream, and the table over both, so they are made in that order.
    folderCache_ = std::make_unique<TQzStructuredFolderCache>();
    blocks_ = std::make_unique<TQzStructuredStream>(*dataStream_);
    // A storage opened for reading only never writes, not even when it is closed.
    blocks_->SetReadOnly(!CanWrite(openMode_));
    header_ = std::make_unique<TQzStructuredHeader>(*blocks_);
    fat_ = std::make_unique<TQzStructuredFAT>(*header_, *blocks_);
}

void TQzStructuredStorage::Opening() {
    // opened_ stays false until loading or creating finishes, so a throw below leaves CheckOpen
    // refusing every call and CloseStorage skipping the trim.
    opened_ = false;
    CreateInternals();
    const int64_t size = blocks_->Size();
    // Any whole block means an existing storage is loaded, and only a zero-length writable stream
    // gets a new one; a 500-byte file, or an empty file opened for reading, throws.
    if (blocks_->BlockCount() != 0) {
        Batched(blocks_.get(), [&] { LoadStorage(); });
    } else if (size == 0 && !blocks_->ReadOnly()) {
        Batched(blocks_.get(), [&] { CreateStorage(); });
    } else {
        // Less than one block (or an empty file opened for reading) holds no storage; its content is
        // never replaced.
        throw EQzStructuredStorage("Failed to load header.");
    }
    opened_ = true;
}

void TQzStructuredStorage::MakeRootFolder(uint32_t firstBlock, uint32_t size) {
    // The root has no parent and an empty name, so ReleaseFolder and AddFolderReference return
    // early for it and it is never counted or cached.
    root_ = std::make_unique<TQzStructuredFolder>(this, nullptr, folderCache_.get(), "", firstBlock, size);
    // The header is the root folder's only record of its size, so each size change of its entry
    // list is written there at once.
    root_->OnSizeChanged = [this](TQzStructuredFile& s) { header_->SetValue(hvRootFolderSize, static_cast<uint32_t>(s.FileSize())); };
}

void TQzStructuredStorage::CreateStorage() {
    if (!header_->CreateHeader()) throw EQzStructuredStorage(Format("Failed to create structured storage header.", fileName_));
    header_->SetValue(hvVersion, CurrentVersion);
    // The table must exist before AllocateBlock is called. The root's empty entry list is written
    // to its block before the header points at it, and the root attributes get a block of their
    // own with size 0.
    fat_->CreateTable();
    const uint32_t rootBlock = fat_->AllocateBlock();
    MakeRootFolder(rootBlock, 0);
    root_->WriteEntries();
    header_->SetValue(hvRootFolderBlock, rootBlock);
    header_->SetValue(hvRootAttributesBlock, fat_->AllocateBlock());
    header_->SetValue(hvRootAttributesSize, 0);
}

void TQzStructuredStorage::LoadStorage() {
    if (!header_->LoadHeader()) throw EQzStructuredStorage(Format("Failed to load header.", fileName_));
    const uint32_t version = header_->GetValue(hvVersion);
    // A version outside MinimumVersion..CurrentVersion throws. An older accepted version is raised
    // to CurrentVersion at once, but only when the block stream can be written.
    if (version > CurrentVersion || version < MinimumVersion)
        throw EQzStructuredStorage(Format("Invalid version (%.8x, expected from %.8x to %.8x).", version, MinimumVersion,
                                          CurrentVersion));
    if (version != CurrentVersion && !blocks_->ReadOnly()) header_->SetValue(hvVersion, CurrentVersion);
    fat_->LoadTable();
    MakeRootFolder(header_->GetValue(hvRootFolderBlock), header_->GetValue(hvRootFolderSize));
    // A root size of 0 means no entries were ever written; a writable storage writes the empty
    // list now, and a read-only one leaves the file untouched.
    if (header_->GetValue(hvRootFolderSize) != 0) root_->ReadEntries();
    else if (!blocks_->ReadOnly()) root_->WriteEntries();
}

void TQzStructuredStorage::CloseStorage() {
    // Accessors are detached first. Then each stream gives back its parent's open-file count and
    // folder reference before being detached, so streams no longer hold any folder when DropAll
    // runs.
    for (TQzStructuredFileInfo* accessor : std::vector<TQzStructuredFileInfo*>(accessors_)) accessor->DetachStorage();
    accessors_.clear();
    // Streams still open would point at freed folders and stale blocks: they are cut loose first.
    for (TQzStructuredFile* stream : std::vector<TQzStructuredFile*>(streams_)) {
        // Only plain files count in their folder's OpenFileCount; attribute streams give back
        // their folder reference without it.
        if (stream->FileKind() == fkFile && stream->ParentFolder() != nullptr) --stream->ParentFolder()->OpenFileCount;
        ReleaseFolder(stream->ParentFolder());
        stream->DetachStorage();
    }
    streams_.clear();
    if (folderCache_) folderCache_->DropAll();
    // Only a storage that opened completely is tidied: one that failed to open (a damaged header,
    // table or root folder) is closed without writing, so nothing of a damaged file is cut or changed.
    try {
        if (opened_ && fat_ && fat_->HasTable() && blocks_ && !blocks_->ReadOnly())
            Batched(blocks_.get(), [&] { fat_->TrimFreeSpace(); });
    } catch (...) {
        // What was gathered still gets its chance before the data stream is let go.
        try {
            // Any error of this commit is swallowed, so the caller sees the trimming error
            // rethrown below.
            blocks_->Commit();
        } catch (...) {
        }
        throw;
    }
    // Writes a refused batch left gathered get their last chance before the data stream is let go.
    if (blocks_ && !blocks_->ReadOnly()) blocks_->Commit();
}

void TQzStructuredStorage::FreeInternals() {
    // Folder objects go before the table and block stream, and the decoded images are dropped with
    // their byte count set back to zero.
    opened_ = false;
    root_.reset();
    folderCache_.reset();
    decoded_.clear();
    decodedAt_.clear();
    decodedBytes_ = 0;
    fat_.reset();
    blocks_.reset();
    header_.reset();
}

void TQzStructuredStorage::Close() {
    if (dataStream_ == nullptr) return;
    // The destructor of this local struct frees the internals and lets go of the data stream on
    // every way out of CloseStorage, including a throw, so Initialize can be called again
    // afterwards.
    struct Finish {
        TQzStructuredStorage& s;
        ~Finish() {
            s.FreeInternals();
            s.ownedDataStream_.reset();
            s.dataStream_ = nullptr;
        }
    } finish{*this};
    CloseStorage();
}

bool TQzStructuredStorage::IsStorageFile(const std::string& fileName) {
    // The file is opened for reading only, and CheckStorage reads through a read-only block
    // stream, so a check never changes the file.
    FileStream file(fileName, OpenMode::Read);
    return CheckStorage(file);
}

bool TQzStructuredStorage::IsStorageStream(Stream& stream) { return CheckStorage(stream); }

int64_t TQzStructuredStorage::StorageSize() {
    if (blocks_) return blocks_->Size();
    // Before the internals exist the data stream's own size is returned, and 0 when no stream is
    // attached.
    return dataStream_ != nullptr ? dataStream_->Size() : 0;
}

void TQzStructuredStorage::CheckOpen() const {
    if (dataStream_ == nullptr) throw EQzStructuredStorage("The storage is not initialized");
    // A storage whose open threw keeps its data stream until Close, and that state gets an error
    // of its own, apart from a storage never initialized.
    if (!opened_)
        throw EQzStructuredStorage("The storage failed to open and cannot be used");
}

void TQzStructuredStorage::CheckWritable() const { blocks_->CheckWritable(); }

// ---- registries ---------------------------------------------------------------------------------

void TQzStructuredStorage::RegisterStream(TQzStructuredFile* stream) {
    streams_.push_back(stream);
    // The stream records that it is registered, and UnregisterStream clears the record even when
    // the stream was not in the list.
    stream->registered_ = true;
}

void TQzStructuredStorage::UnregisterStream(TQzStructuredFile* stream) {
    auto it = std::find(streams_.begin(), streams_.end(), stream);
    if (it != streams_.end()) streams_.erase(it);
    stream->registered_ = false;
}

void TQzStructuredStorage::RegisterAccessor(TQzStructuredFileInfo* accessor) { accessors_.push_back(accessor); }

void TQzStructuredStorage::UnregisterAccessor(TQzStructuredFileInfo* accessor) {
    auto it = std::find(accessors_.begin(), accessors_.end(), accessor);
    if (it != accessors_.end()) accessors_.erase(it);
}

bool TQzStructuredStorage::IsFileOpen(const TQzStructuredFolder* folder, const std::string& name) const {
    // Names compare without letter case, so an open "A.txt" blocks a delete or move of "a.txt" in
    // the same folder.
    for (const TQzStructuredFile* stream : streams_)
        if (stream->FileKind() == fkFile && stream->ParentFolder() == folder && SameText(stream->FileName(), name))
            return true;
    return false;
}

namespace {
// True when a caller's stream lies inside the sub-folder `name` of `folder` (anywhere in its subtree),
// or anywhere below `folder` when name is empty.
bool StreamInside(const TQzStructuredFile* stream, const TQzStructuredFolder* folder, const std::string& name) {
    // Walks up from the stream's folder to the root. With the name "sub" it matches when an
    // ancestor is a child of folder named sub; with an empty name, when any ancestor is folder
    // itself, which includes a stream directly in folder.
    for (const TQzStructuredFolder* f = stream->ParentFolder(); f != nullptr; f = f->ParentFolder()) {
        if (name.empty() && f == folder) return true;
        if (!name.empty() && f->ParentFolder() == folder && SameText(f->FileName(), name)) return true;
    }
    return false;
}
}  // namespace

// ---- decoded folders ----------------------------------------------------------------------------

void TQzStructuredStorage::KeepDecoded(uint32_t firstBlock, TQzDecodedFolder&& decoded) {
    // Nothing is kept before the storage has opened. Keeping an image for a block that already has
    // one forgets the old image first, so decodedBytes_ stays the sum of the kept images.
    if (!opened_) return;
    ForgetDecoded(firstBlock);
    decodedBytes_ += decoded.Image.size();
    decoded_.emplace_back(firstBlock, std::move(decoded));
    decodedAt_[firstBlock] = std::prev(decoded_.end());
    // The oldest images are at the front and go first until both the count and byte limits hold;
    // an image larger than MaxDecodedBytes by itself is evicted too.
    while (!decoded_.empty() && (decoded_.size() > MaxDecodedFolders || decodedBytes_ > MaxDecodedBytes))
        ForgetDecoded(decoded_.front().first);
}

std::optional<TQzDecodedFolder> TQzStructuredStorage::TakeDecoded(uint32_t firstBlock, uint32_t size) {
    auto it = decodedAt_.find(firstBlock);
    if (it == decodedAt_.end()) return std::nullopt;
    std::optional<TQzDecodedFolder> result;
    TQzDecodedFolder& kept = it->second->second;
    decodedBytes_ -= kept.Image.size();
    // The kept image is removed either way, but it is returned only when its length equals the
    // size the caller asks for; a mismatch yields nullopt.
    if (kept.Image.size() == size) result = std::move(kept);
    decoded_.erase(it->second);
    decodedAt_.erase(it);
    return result;
}

void TQzStructuredStorage::ForgetDecoded(uint32_t firstBlock) {
    auto it = decodedAt_.find(firstBlock);
    if (it == decodedAt_.end()) return;
    decodedBytes_ -= it->second->second.Image.size();
    decoded_.erase(it->second);
    decodedAt_.erase(it);
}

// ---- folder references --------------------------------------------------------------------------

TQzStructuredFolder* TQzStructuredStorage::AcquireFolder(TQzStructuredFolder* parent, const std::string& name, bool create) {
    // A null parent stands for the root, which is returned without being counted.
    if (parent == nullptr) return root_.get();
    // The cache is asked before the parent's entries, so a folder already open is shared and gets
    // one more reference instead of being opened a second time.
    if (TQzStructuredFolder* cached = folderCache_->TakeFolder(parent, name)) {
        ++cached->ReferenceCount;
        return cached;
    }
    std::unique_ptr<TQzStructuredFolder> folder;
    // With create the child is opened in create mode; without it a missing name returns null and
    // nothing is cached.
    if (create) folder = parent->OpenChildFolder(name, OpenMode::Create);
    else if (parent->HasFolder(name)) folder = parent->OpenChildFolder(name, OpenMode::Read);
    if (!folder) return nullptr;
    folderCache_->StoreFolder(parent, name, folder.get());
    return folder.release();
}

void TQzStructuredStorage::ReleaseFolder(TQzStructuredFolder* folder) {
    if (folder == nullptr || folder->ParentFolder() == nullptr) return;
    // The count never drops below zero. At zero an orphan is destroyed at once, and a listed
    // folder is handed to the cache as idle, where it may later be evicted.
    if (folder->ReferenceCount > 0) --folder->ReferenceCount;
    if (folder->Orphaned) {
        if (folder->ReferenceCount == 0) folderCache_->DestroyOrphan(folder);
        return;
    }
    if (folder->ReferenceCount == 0) folderCache_->MarkIdle(folder->ParentFolder(), folder->FileName());
}

void TQzStructuredStorage::AddFolderReference(TQzStructuredFolder* folder) {
    if (folder == nullptr || folder->ParentFolder() == nullptr) return;
    // A folder with a cache node is idle, so it is taken back from the cache before it is counted,
    // which keeps it from being evicted while held.
    if (folder->CacheNode != nullptr && !folder->Orphaned) folderCache_->TakeFolder(folder->ParentFolder(), folder->FileName());
    ++folder->ReferenceCount;
}

TQzStructuredFolder* TQzStructuredStorage::AccessFolder(const std::string& folderPath, bool create) {
    // Only absolute paths are walked. Each name between two slashes is one level, so "/a/b/"
    // visits a and then b, while "/a/b" stops at a because nothing after the last slash is walked.
    if (folderPath.empty() || folderPath[0] != '/')
        throw Exception(Format("TQzStructuredStorage: Invalid folder name %s", folderPath));
    TQzStructuredFolder* f = AcquireFolder(nullptr, "", create);
    size_t at = 1;
    for (size_t slash; f != nullptr && (slash = folderPath.find('/', at)) != std::string::npos; at = slash + 1) {
        // The hold gives back the reference on the folder just reached at the end of the step,
        // after its child has been acquired, so only the last folder stays counted for the caller.
        FolderHold current(*this, f);
        f = AcquireFolder(f, folderPath.substr(at, slash - at), create);
    }
    // With create, a null result means a level could not be made; without create, null only means
    // the path is absent and is returned as is.
    if (create && f == nullptr) throw Exception("TQzStructuredStorage: Result is not assigned");
    return f;
}

// ---- paths --------------------------------------------------------------------------------------

std::string TQzStructuredStorage::NormalizePath(const std::string& path, bool folderForm) {
    std::string result = path;
    // Backslashes become slashes first, so "\a\b" is taken as "/a/b". In folder form an empty path
    // means the root and a trailing slash is added, so "/a" becomes "/a/".
    std::replace(result.begin(), result.end(), '\\', '/');
    if (folderForm && result.empty()) result.push_back('/');
    if (result.empty() || result[0] != '/') throw EQzStructuredStorage(Format("Relative paths are not supported: %s", path));
    if (folderForm && result.back() != '/') result += '/';
    return result;
}

std::string TQzStructuredStorage::EnsureTrailingSlash(const std::string& path) {
    std::string result = path;
    if (result.empty() || result.back() != '/') result.push_back('/');
    return result;
}

std::string TQzStructuredStorage::StripTrailingSlash(const std::string& path, bool keepRoot) {
    // With keepRoot, "/" stays as it is while "/a/" still becomes "/a"; without it "/" becomes
    // empty.
    if (!path.empty() && path.back() == '/' && path.size() > (keepRoot ? 1u : 0u)) return path.substr(0, path.size() - 1);
    return path;
}

void TQzStructuredStorage::SplitPath(const std::string& path, std::string& folderPart, std::string& name) {
    const std::string normal = NormalizePath(path, false);
    // A normalized path starts with a slash, so rfind always finds one: "/a/b.txt" splits into
    // "/a/" and "b.txt", and "/a/" into "/a/" and an empty name.
    const size_t slash = normal.rfind('/');
    folderPart = normal.substr(0, slash + 1);
    name = normal.substr(slash + 1);
}

// ---- path operations ----------------------------------------------------------------------------

std::unique_ptr<Stream> TQzStructuredStorage::OpenFile(const std::string& path, OpenMode mode) {
    CheckOpen();
    // blocks_.get() is evaluated before Batched runs, so this outer check is what stops a call on
    // a closed storage before any batch begins.
    return Batched(blocks_.get(), [&]() -> std::unique_ptr<Stream> {
        CheckOpen();
        std::string folderPart, name;
        SplitPath(path, folderPart, name);
        std::unique_ptr<TQzStructuredFile> stream;
        {
            FolderHold f(*this, AccessFolder(folderPart, true));
            stream = f->OpenChildFile(name, mode);
        }
        if (!stream) throw EQzStructuredStorage(Format("File %s doesn't exist.", path));
        RegisterStream(stream.get());
        return stream;
    });
}

void TQzStructuredStorage::CreateFolder(const std::string& path) {
    CheckOpen();
    return Batched(blocks_.get(), [&]() -> decltype(auto) {
        CheckOpen();
        // FolderExists runs its own Batched call nested in this one, and an existing folder throws
        // before AccessFolder creates anything.
        if (FolderExists(path)) throw EQzStructuredStorage(Format("Folder %s already exists", path));
        // The trailing slash makes the last name a walked level, so "/a/b" creates both a and b.
        FolderHold f(*this, AccessFolder(EnsureTrailingSlash(NormalizePath(path, false)), true));
        if (!f) throw EQzStructuredStorage(Format("Failed to create folder %s", path));
    });
}

bool TQzStructuredStorage::FolderExists(const std::string& path) {
    CheckOpen();
    return Batched(blocks_.get(), [&]() -> decltype(auto) {
        CheckOpen();
        // Without create, a missing level ends the walk with an empty hold, which converts to
        // false.
        FolderHold f(*this, AccessFolder(EnsureTrailingSlash(NormalizePath(path, false)), false));
        return static_cast<bool>(f);
    });
}

bool TQzStructuredStorage::FileExists(const std::string& path) {
    CheckOpen();
    return Batched(blocks_.get(), [&]() -> decltype(auto) {
        CheckOpen();
        std::string folderPart, name;
        SplitPath(path, folderPart, name);
        FolderHold f(*this, AccessFolder(folderPart, false));
        return f && f->HasFile(name);
    });
}

bool TQzStructuredStorage::IsFolderEmpty(const std::string& folderPath) {
    CheckOpen();
    return Batched(blocks_.get(), [&]() -> decltype(auto) {
        CheckOpen();
        FolderHold f(*this, AccessFolder(NormalizePath(folderPath, true), false));
        // A folder that does not exist counts as empty.
        return !f || f->IsEmpty();
    });
}

void TQzStructuredStorage::ListFiles(const std::string& folderPath, std::vector<std::string>& list) {
    CheckOpen();
    return Batched(blocks_.get(), [&]() -> decltype(auto) {
        CheckOpen();
        FolderHold f(*this, AccessFolder(NormalizePath(folderPath, true), true));
        f->ListFileNames(list);
    });
}

void TQzStructuredStorage::ListFolders(const std::string& folderPath, std::vector<std::string>& list) {
    CheckOpen();
    return Batched(blocks_.get(), [&]() -> decltype(auto) {
        CheckOpen();
        FolderHold f(*this, AccessFolder(NormalizePath(folderPath, true), true));
        f->ListFolderNames(list);
    });
}

void TQzStructuredStorage::Delete(const std::string& path) {
    CheckOpen();
    return Batched(blocks_.get(), [&]() -> decltype(auto) {
        CheckOpen();
        CheckWritable();
        DeleteImpl(path);
    });
}

void TQzStructuredStorage::DeleteImpl(const std::string& path) {
    std::string folderPart, name;
    SplitPath(path, folderPart, name);
    bool emptyAfter;
    {
        FolderHold f(*this, AccessFolder(folderPart, false));
        // A path under a missing folder deletes nothing and raises no error.
        if (!f) return;
        // Streams left open on what is deleted would go on writing into freed blocks.
        if (!name.empty() && f->HasFile(name) && IsFileOpen(f.get(), name))
            throw EQzStructuredStorage(Format("Cannot delete file %s because it is open", path));
        // A stream anywhere inside the named sub-folder, or anywhere below f when name is empty,
        // blocks the delete.
        for (const TQzStructuredFile* stream : streams_)
            if (StreamInside(stream, f.get(), name))
                throw EQzStructuredStorage(
                    Format("Cannot delete folder %s/%s because it contains open files.", f->FileName(), name));
        f->DeleteEntry(name);
        emptyAfter = f->IsEmpty();
    }
    // Only a path ending in a slash can climb, and only one level. For "/a/b/" whose folder b is
    // empty afterwards, "/a/b" is deleted next, which is entry b of a and has a name, so the climb
    // stops there. A folder that is not empty, or the root, never climbs.
    if (!emptyAfter) folderPart.clear();
    if (folderPart.empty() || folderPart == "/" || !name.empty()) return;
    DeleteImpl(StripTrailingSlash(folderPart, false));
}

void TQzStructuredStorage::Move(const std::string& source, const std::string& destination) {
    CheckOpen();
    return Batched(blocks_.get(), [&]() -> decltype(auto) {
        CheckOpen();
        CheckWritable();
        std::string s = source, d = destination;
        // For a folder source, trailing slashes are stripped from both paths so SplitPath yields
        // the folder's own name instead of an empty one: "/a/b/" gives folder "/a/" and name "b".
        if (FolderExists(source)) {
            s = StripTrailingSlash(source, false);
            d = StripTrailingSlash(destination, false);
        }
        std::string sourceFolder, sourceName, destinationFolder, destinationName;
        SplitPath(s, sourceFolder, sourceName);
        SplitPath(d, destinationFolder, destinationName);
        FolderHold sf(*this, AccessFolder(sourceFolder, false));
        if (!sf) throw EQzStructuredStorage(Format("Source folder %s does not exist", sourceFolder));
        if (!sf->HasEntry(sourceName)) throw EQzStructuredStorage(Format("Source object %s does not exist", source));
        if (destinationName.empty())
            throw EQzStructuredStorage(Format("Destination %s does not name a file or folder", destination));
        // A folder moved into its own subtree would be cut off from the root with everything in it.
        if (sf->HasFolder(sourceName)) {
            // The paths are compared case-folded and with a trailing slash. Moving "/a/b" to
            // "/a/b/c/d" or "/a/b/x" throws, while "/a/bc/d" passes because "/a/bc/" does not
            // start with "/a/b/".
            const std::string inside = FoldCase(sourceFolder + sourceName + "/");
            if (FoldCase(destinationFolder).compare(0, inside.size(), inside) == 0)
                throw EQzStructuredStorage(Format("Cannot move folder %s into itself (%s)", source, destination));
        }
        if (sf->HasFile(sourceName) && IsFileOpen(sf.get(), sourceName))
            throw EQzStructuredStorage(Format("Cannot move file %s because it is open", source));
        // The destination folders are created when missing before the name clash is checked.
        FolderHold df(*this, AccessFolder(destinationFolder, true));
        if (df->HasEntry(destinationName)) throw EQzStructuredStorage(Format("Destination object %s already exists", destination));
        df->MoveEntry(sf.get(), sourceName, destinationName);
    });
}

// ---- attributes ---------------------------------------------------------------------------------

std::shared_ptr<IQzStructuredFileInfo> TQzStructuredStorage::GetFileInfo(const std::string& path) {
    CheckOpen();
    return Batched(blocks_.get(), [&]() -> std::shared_ptr<IQzStructuredFileInfo> {
        CheckOpen();
        // An empty path or "/" gives an accessor on the root with an empty name, and no folder
        // walk is made.
        if (path.empty() || NormalizePath(path, false) == "/")
            return std::make_shared<TQzStructuredFileInfo>(this, root_.get(), "");
        std::string p = NormalizePath(path, false);
        // An existing folder is looked up by its own name in its parent, as in Move.
        if (FolderExists(p)) p = StripTrailingSlash(p, false);
        std::string folderPart, name;
        SplitPath(p, folderPart, name);
        FolderHold f(*this, AccessFolder(folderPart, true));
        // A missing entry yields a null pointer instead of an error.
        if (!f->HasEntry(name)) return nullptr;
        return std::make_shared<TQzStructuredFileInfo>(this, f.get(), name);
    });
}

std::unique_ptr<TQzStructuredFile> TQzStructuredStorage::OpenRootAttributeFile() {
    // The root's attributes live at the block and size recorded in the header, and each size
    // change is written back there, as the root folder's size is in MakeRootFolder.
    auto file = std::make_unique<TQzStructuredFile>(this, root_.get(), "", header_->GetValue(hvRootAttributesBlock),
                                                    header_->GetValue(hvRootAttributesSize), fkAttributes);
    file->OnSizeChanged = [this](TQzStructuredFile& s) {
        header_->SetValue(hvRootAttributesSize, static_cast<uint32_t>(s.FileSize()));
    };
    return file;
}

std::unique_ptr<TQzStructuredFile> TQzStructuredStorage::OpenAttributeFileAt(const std::string& path, OpenMode mode) {
    std::string folderPart, name;
    // With keepRoot, "/" splits into folder "/" and an empty name, while "/a/" becomes "/a" and
    // splits into folder "/" and name "a".
    SplitPath(StripTrailingSlash(path, true), folderPart, name);
    FolderHold f(*this, AccessFolder(folderPart, true));
    return f->OpenAttributeFile(name, mode);
}
