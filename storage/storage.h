#pragma once
// The public face of the structured storage engine: one library file holding a small file system.
// Everything outside storage/ reaches the engine only through Storage and CreateStorage.
//
// Paths are absolute, "/" separates names ("\" is read as "/"), the root is "/", and a folder may
// be named with or without a trailing "/". Names match without regard to letter case and keep the
// case they were created with. Open modes (platform/open_mode.h): Create, Read, ReadWrite and
// ReadWriteExclusive; OpenFile only tells Create (create when missing) from the rest (the file must
// exist).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "platform/file_system.h"
#include "platform/open_mode.h"
#include "platform/stream.h"

namespace vbm::storage {

// What went wrong, for callers that react differently (the exact message stays the user's text).
enum class StorageErrorKind {
    Other,               // nothing a caller needs to tell apart (a second Initialize, a failed create)
    NotFound,            // a path names nothing, or no longer does
    Exists,              // the name is taken
    WrongKind,           // a plain file where a folder is wanted, or the reverse
    InvalidPath,         // a relative path, an empty or overlong name, a folder moved into itself
    InUse,               // open files stand in the way, or another opener holds the library
    ReadOnly,            // the storage was opened for reading only
    NotOpen,             // not initialised, failed to open, or closed since
    NotALibrary,         // no storage signature
    UnsupportedVersion,  // a storage of a version outside the accepted range
    Damaged,             // the file's structure contradicts itself
    LogMismatch,         // a write-ahead log that does not belong to its library
    Io,                  // the library or its log could not be read or written
    Limit,               // a storage cannot grow past 2 GB
};

// Storage-level errors: opening, header, version, paths, entries, damage.
class StorageError : public platform::Exception {
public:
    StorageError(StorageErrorKind kind, const std::string& message) : platform::Exception(message), kind_(kind) {}
    StorageErrorKind Kind() const { return kind_; }

private:
    StorageErrorKind kind_;
};

// Entry kinds; the same numbers are a folder entry's flags on disk.
enum class EntryKind : uint8_t { File = 0, Folder = 1, Attributes = 2 };

// One entry of a folder as a listing gives it.
struct EntryListing {
    std::string name;
    EntryKind kind = EntryKind::File;  // File or Folder: attribute entries are not listed
    uint32_t size = 0;
    // First block of the entry's chain: two records naming one chain are damage.
    uint32_t firstBlock = 0;
    bool hasAttributes = false;
};

enum class Durability {
    // Every transaction atomic under a killed process and a power cut; a power cut may drop the most
    // recent transactions, never damage the library.
    Normal,
    // Besides: a transaction is on disk when the call that commits it returns.
    Full,
};

// How a storage attached to a file by name works with its write-ahead log.
struct StorageOptions {
    Durability durability = Durability::Normal;
    // A commit that leaves more than this many bytes in the log starts a checkpoint; 0 takes the
    // level's own (CheckpointBytesFor).
    int64_t checkpointBytes = 0;
    // Every call on the host's files goes through it; the host's own when null (tests replace it).
    platform::FileSystem* fileSystem = nullptr;
};

// The checkpoint threshold in effect: the options' own, or the level's. At the normal level 16 MiB:
// fewer checkpoints, each a few syncs. At the full level 4 MiB: every commit syncs the log, and a
// log that has reached its length (it keeps it across checkpoints, frames overwrite the old ones)
// syncs faster than one that still grows.
inline int64_t CheckpointBytesFor(const StorageOptions& options) {
    if (options.checkpointBytes > 0) return options.checkpointBytes;
    return options.durability == Durability::Full ? int64_t{4} << 20 : int64_t{16} << 20;
}

// What a library's write-ahead log ("<library>-log" beside it) holds, as the open found it.
struct LogStatus {
    enum class State {
        None,     // no log: the library file holds everything
        Empty,    // a log with no committed transaction
        Pending,  // committed transactions the library file does not hold yet
        Refused,  // damaged, or written for another state of the library: left alone
    };
    State state = State::None;
    std::string logPath;
    uint64_t transactions = 0;  // committed transactions pending
    int64_t bytes = 0;          // size of the log
    bool compactionPending = false;
    std::string reason;  // for Refused
};

// A library file read as recovered through its write-ahead log, for tools that check, search or
// salvage a library without opening it: nothing is ever written, and the shared lock is held while
// the view lives (so it fails while a writer holds the library). A log that does not belong raises
// StorageError (LogMismatch).
class LibraryView {
public:
    virtual ~LibraryView() = default;
    // The recovered bytes, positioned at 0.
    virtual platform::Stream& Bytes() = 0;
    virtual LogStatus Log() const = 0;
};
std::unique_ptr<LibraryView> OpenLibraryView(const std::string& fileName, const StorageOptions& options = {});

// The file a compaction of this library builds its image in, beside it; it exists only while a
// compaction runs, which holds its lock (a leftover one is removed by the next open that may write;
// one a compaction still holds is refused as in use).
std::string CompactionImagePath(const std::string& fileName, const StorageOptions& options = {});

// Moves a library's write-ahead log aside ("<log>.discarded", or ".discarded-2", ... when taken) and
// returns where it went; it is never deleted. Holds the library's lock while it does (a library open
// elsewhere is refused). A log that belongs to its library (the next open would copy its committed
// transactions in) is moved only when force is set. Raises NotFound when there is no log.
std::string DiscardWriteAheadLog(const std::string& fileName, bool force, const StorageOptions& options = {});

// Named string attributes of one file, folder or the root. Holds no copy of anything: every call
// reads or writes the storage. Once its storage has closed (or compacted) every call raises
// "Structured storage is already destroyed".
class EntryInfo {
public:
    virtual ~EntryInfo() = default;
    // The value, or "" when the attribute is absent. Names compare exactly (case-sensitive).
    virtual std::string GetAttribute(const std::string& name) = 0;
    // Size of the plain file; raises "File '%s' does not exist." for folders and the root.
    virtual uint32_t GetFileSize() = 0;
    // An empty value removes the attribute; a new one goes to the end, a changed one keeps its place.
    virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
    virtual void SetFileSize(uint32_t size) = 0;
    // The attribute names in stored order.
    virtual std::vector<std::string> AttributeNames() = 0;
    // Every attribute (name, value) in stored order, read once: for listing all of them, instead of
    // a GetAttribute per name (which reads the attribute file from its start each time). An entry
    // stored twice under one name appears twice; GetAttribute gives the first.
    virtual std::vector<std::pair<std::string, std::string>> Attributes() = 0;
};

// A folder held for listing, so that a walk down a tree lists each sub-folder through the handle of
// its parent instead of looking its path up from the root again (which in a deep library of long
// names costs the depth times the path's length per folder). Storage::OpenFolderHandle makes the
// first one.
//
// The engine's handle holds its folder as an attribute accessor does: it follows the folder through
// the changes made through its storage (a moved folder is listed where it went; a deleted one raises
// NotFound), and once the storage has closed, compacted or been reloaded after a lost transaction,
// every call raises "Structured storage is already destroyed". It never reads a block it read
// before a change.
class FolderHandle {
public:
    virtual ~FolderHandle() = default;
    // Every plain file and sub-folder, as Storage::ListEntries gives them.
    virtual std::vector<EntryListing> ListEntries() = 0;
    // A handle on the sub-folder `name`, one name matched as a path's names are (letter case aside,
    // the first match counts). An empty name or one holding "/" or "\" raises InvalidPath. A missing
    // sub-folder raises NotFound (where the handle lists through paths, when it is listed).
    virtual std::unique_ptr<FolderHandle> SubFolder(const std::string& name) = 0;
};

class Storage {
public:
    virtual ~Storage() = default;

    virtual std::string StorageFileName() = 0;
    virtual int64_t StorageSize() = 0;
    // An accessor for the path ("" or "/" is the root), or nullptr when the path names nothing.
    virtual std::shared_ptr<EntryInfo> GetFileInfo(const std::string& path) = 0;
    // Whether the file / stream holds a storage header of an accepted version. Never changes this
    // storage; an open failure propagates.
    virtual bool IsStorageFile(const std::string& fileName) = 0;
    virtual bool IsStorageStream(platform::Stream& stream) = 0;
    // Attach to a file (the storage opens and owns it) or to a stream the caller keeps alive until
    // the storage is closed. An empty file or stream gets a new, empty storage.
    virtual void Initialize(const std::string& fileName, platform::OpenMode mode) = 0;
    virtual void Initialize(platform::Stream& dataStream) = 0;
    // A stream over the file, positioned at 0; the caller owns it and closes it by destroying it.
    virtual std::unique_ptr<platform::Stream> OpenFile(const std::string& path, platform::OpenMode mode) = 0;
    virtual void CreateFolder(const std::string& path) = 0;
    virtual void Move(const std::string& source, const std::string& destination) = 0;
    virtual void Delete(const std::string& path) = 0;
    virtual bool FileExists(const std::string& path) = 0;
    virtual bool FolderExists(const std::string& path) = 0;
    // The names in stored order (creation order; moved-in entries last).
    virtual std::vector<std::string> ListFiles(const std::string& folderPath) = 0;
    virtual std::vector<std::string> ListFolders(const std::string& folderPath) = 0;
    // Every plain file and sub-folder of an existing folder, in stored order, with what its record
    // says. Unlike ListFiles and ListFolders it never creates a folder: a missing one raises NotFound.
    virtual std::vector<EntryListing> ListEntries(const std::string& folderPath) = 0;
    // A handle on the existing folder folderPath, for listing it and the folders below it (see
    // FolderHandle); a missing one raises NotFound, as ListEntries does. This default lists through
    // paths, by ListEntries (and finds a folder missing when it lists it); the engine's holds the
    // folder itself.
    virtual std::unique_ptr<FolderHandle> OpenFolderHandle(const std::string& folderPath);
    virtual bool IsFolderEmpty(const std::string& folderPath) = 0;
    // Rewrites the library without its free space.
    virtual void Compact() = 0;
    virtual bool IsInitialized() = 0;
    // Groups the calls up to the matching CommitTransaction into one transaction: whatever moment a
    // crash comes, the library holds all of the group or none of it. Groups nest; the outermost
    // commit ends the transaction. A call made outside a group is a transaction of its own. An error
    // inside a group undoes nothing: the commit writes what was done. CommitTransaction raises when
    // the transaction cannot be written; the storage then holds what it held before the group.
    virtual void BeginTransaction() = 0;
    virtual void CommitTransaction() = 0;
    // Copies what the write-ahead log holds into the library file (at once, instead of at the next
    // threshold or the close). Nothing for a storage attached to a stream.
    virtual void Checkpoint() = 0;
    // The write-ahead log's state (None for a storage attached to a stream).
    virtual LogStatus LogState() = 0;
    // What the check every open makes found damaged ("Damaged storage: ..."), or empty. A damaged
    // library is open read-only: every change raises a Damaged error that says so, nothing is ever
    // written to it, and a file whose chain is broken or shared cannot be read.
    virtual std::string Damage() = 0;
    // Closes the library: accessors and open streams are detached, free space is tidied, and an
    // owned file is closed. Raises when the tidying cannot be written. Releasing the last reference
    // closes too, but silently: callers that care about the close error call Close() first.
    virtual void Close() = 0;
    // Closes like Close, but without the tidying of free space: for a command that failed, so that
    // it leaves the library as it found it (what was committed stays committed).
    virtual void CloseWithoutTidying() = 0;
};

// Builds a new, unattached storage object.
std::shared_ptr<Storage> CreateStorage(const StorageOptions& options = {});

// One transaction for the length of a scope: Commit() ends it and raises what the commit raises;
// leaving the scope without Commit() (an error passing) still commits what was done, silently.
class Transaction {
public:
    explicit Transaction(Storage& storage) : storage_(&storage) { storage.BeginTransaction(); }
    ~Transaction() {
        if (storage_ == nullptr) return;
        try {
            storage_->CommitTransaction();
        } catch (...) {
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit() {
        Storage* storage = storage_;
        storage_ = nullptr;
        storage->CommitTransaction();
    }

private:
    Storage* storage_;
};

// The second interface of the storage object; its one operation is not supported.
class StorageDump {
public:
    virtual ~StorageDump() = default;
    virtual void Dump(platform::Stream& output) = 0;
};
std::shared_ptr<StorageDump> QueryDumpInterface(const std::shared_ptr<Storage>& storage);

}  // namespace vbm::storage
