/*
 * Keeps files and folder entries in memory, records each call that changes them, and can rebuild
 * the disk as it would be after a kill or a power cut partway through the recording. Every public
 * call first goes through Enter, which counts it and throws the injected fault when its number
 * comes up. Each change is turned into an Operation and passed to Record, which applies it to the
 * live maps and logs it once StartRecording has run. AfterKill and AfterPowerCut replay a prefix
 * of that log onto the snapshot StartRecording took. SimulatedFile handles keep a reference to the
 * file system and an inode number, so the file system must outlive every handle it opens.
 */
#include "tests/support/simulated_file_system.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace vbm::test_support {

using platform::FileAccess;
using platform::FileCreation;
using platform::FileLock;
using Kind = SimulatedFileSystem::Operation::Kind;

namespace {
// Unit at which AfterPowerCut tears a pending write: each sector-sized piece is kept or lost on
// its own.
constexpr int64_t SectorSize = 512;

// Groups entry changes by folder, so a SyncDirectory of that folder makes them durable.
std::string FolderOf(const std::string& path) { return platform::DirectoryOf(path); }
}  // namespace

// Handle returned by Open; reads and writes go straight to the inode, so a rename or removal of
// its path does not affect an open handle.
class SimulatedFile final : public platform::File {
public:
    SimulatedFile(SimulatedFileSystem& fs, std::string name, uint64_t inode, bool writable, FileLock lock)
        : File(std::move(name)), fs_(fs), inode_(inode), writable_(writable), lock_(lock) {}
    // Releases the lock taken in Open; Remove only drops the entry, so the inode and its lock
    // counts are still found here.
    ~SimulatedFile() override {
        auto it = fs_.inodes_.find(inode_);
        if (it == fs_.inodes_.end()) return;
        if (lock_ == FileLock::Exclusive) it->second.exclusive = false;
        if (lock_ == FileLock::Shared) --it->second.shared;
    }

    // Counts as a non-write call, so FailCall can fail it; nothing is recorded because nothing
    // changes. Example: 10 bytes held, offset 8, count 5 gives n = 2.
    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
        fs_.Enter(false);
        const auto& data = Data();
        if (offset >= static_cast<int64_t>(data.size()) || count <= 0) return 0;
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(data.size()) - offset);
        std::memcpy(buffer, data.data() + offset, static_cast<size_t>(n));
        return n;
    }

    // All pieces are joined into a single Write operation, so a gathered write is one recorded
    // call and one unit of replay.
    void WriteAt(std::span<const platform::ByteSpan> pieces, int64_t offset) override {
        CheckWritable();
        std::vector<uint8_t> bytes;
        for (const auto& piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
        // Enter returns true only for a ShortWrite hit; the other fault modes throw from Enter
        // before any byte is recorded.
        if (fs_.Enter(true)) {
            // Cut short: part of the bytes reach the file, then the error.
            bytes.resize(bytes.size() / 2);
            // Example: 9 bytes keep 4 at the same offset; a 1-byte write keeps none, so nothing is
            // recorded before the error.
            if (!bytes.empty()) fs_.Record({Kind::Write, inode_, Name(), "", offset, bytes});
            throw platform::WriteError();
        }
        // Empty writes leave no operation, so they neither grow the file nor count as pending at a
        // power cut.
        if (bytes.empty()) return;
        fs_.Record({Kind::Write, inode_, Name(), "", offset, std::move(bytes)});
    }

    int64_t Size() override { return static_cast<int64_t>(Data().size()); }

    // CheckWritable runs before Enter, so a read-only handle throws without using up a call
    // number.
    void Truncate(int64_t size) override {
        CheckWritable();
        fs_.Enter(false);
        Operation truncate{Kind::Truncate, inode_, Name()};
        truncate.size = size;
        fs_.Record(std::move(truncate));
    }

    // Recorded even though it changes nothing, because it marks the point where the inode's data
    // becomes durable in AfterPowerCut and clean in HasUnsyncedChanges.
    void Sync() override {
        fs_.Enter(false);
        fs_.Record({Kind::Sync, inode_, Name()});
    }

    // The first part is constant, so two identities differ only by inode number; two handles to
    // one file compare equal.
    platform::FileIdentity Identity() override { return {7, inode_}; }
    uint32_t Permissions() override { return fs_.inodes_.at(inode_).permissions; }

private:
    using Operation = SimulatedFileSystem::Operation;
    // Reads the live inode, so a handle sees writes made through any other handle to the same
    // file.
    const std::vector<uint8_t>& Data() const { return fs_.inodes_.at(inode_).data; }
    void CheckWritable() const {
        if (!writable_) throw platform::WriteError();
    }

    SimulatedFileSystem& fs_;
    uint64_t inode_;
    bool writable_;
    FileLock lock_;
};

// Every call bumps calls_; with writesOnly_ other calls are still counted but never fail. Example:
// FailWrite(2) when writes_ is 3 sets failAt_ to 5, so the fifth write fails, and with FromThenOn
// every write after it as well.
bool SimulatedFileSystem::Enter(bool isWrite) {
    ++calls_;
    if (isWrite) ++writes_;
    if (writesOnly_ && !isWrite) return false;
    const uint64_t count = writesOnly_ ? writes_ : calls_;
    // failAt_ of 0 means faults are off.
    const bool hit = failAt_ != 0 && (count == failAt_ || (faultMode_ == FaultMode::FromThenOn && count > failAt_));
    if (!hit) return false;
    failed_ = true;
    // A ShortWrite hit on a non-write call throws like Once.
    if (isWrite && faultMode_ == FaultMode::ShortWrite) return true;
    throw platform::WriteError();
}

// Applies first, then logs; changes made before StartRecording alter the disk but are not in the
// log.
void SimulatedFileSystem::Record(Operation operation) {
    Apply(inodes_, entries_, operation);
    if (recording_) operations_.push_back(std::move(operation));
}

// Static so the same rules replay onto the copies built by AfterKill and AfterPowerCut.
void SimulatedFileSystem::Apply(std::map<uint64_t, Inode>& inodes, std::map<std::string, uint64_t>& entries,
                                const Operation& op) {
    switch (op.kind) {
        case Kind::Create: {
            // operator[] keeps the data of an inode that already exists.
            Inode& inode = inodes[op.inode];
            inode.permissions = op.permissions;
            entries[op.path] = op.inode;
            break;
        }
        case Kind::Write: {
            auto& data = inodes[op.inode].data;
            // Writing past the end grows the file with zeros. Example: 4 bytes held, offset 10, 3
            // bytes: size becomes 13 and bytes 4 to 9 are zero.
            const size_t end = static_cast<size_t>(op.offset) + op.bytes.size();
            if (data.size() < end) data.resize(end, 0);
            std::memcpy(data.data() + op.offset, op.bytes.data(), op.bytes.size());
            break;
        }
        case Kind::Truncate: inodes[op.inode].data.resize(static_cast<size_t>(op.size), 0); break;
        case Kind::Remove: {
            auto it = entries.find(op.path);
            // Acts only if the path still names this inode; in a power-cut replay an earlier entry
            // change may have been lost.
            if (it != entries.end() && it->second == op.inode) entries.erase(it);
            break;
        }
        case Kind::Rename: {
            auto it = entries.find(op.path);
            // The same guard, and an existing target is never overwritten.
            if (it != entries.end() && it->second == op.inode && entries.count(op.target) == 0) {
                entries.erase(it);
                entries[op.target] = op.inode;
            }
            break;
        }
        case Kind::Sync:
        case Kind::SyncDirectory: break;
    }
}

std::unique_ptr<platform::File> SimulatedFileSystem::Open(const std::string& path,
                                                          const platform::FileOpenRequest& request) {
    Enter(false);
    auto it = entries_.find(path);
    // CreateNew fails on an existing path before any lock is checked.
    if (request.creation == FileCreation::CreateNew && it != entries_.end())
        throw platform::FileCreateError(platform::Format("Cannot create file \"%s\". File exists", path));
    if (it == entries_.end()) {
        if (request.creation == FileCreation::OpenExisting)
            throw platform::FileOpenError(platform::Format("Cannot open file \"%s\". No such file or directory", path));
        // A new path gets the next unused inode number, recorded as Create so it replays like any
        // other change.
        Operation create{Kind::Create, nextInode_++, path};
        create.permissions = request.permissions;
        Record(std::move(create));
        it = entries_.find(path);
    }
    Inode& inode = inodes_.at(it->second);
    // Exclusive clashes with any holder, Shared only with an exclusive holder, and no lock never
    // clashes.
    const bool busy = request.lock == FileLock::Exclusive ? (inode.exclusive || inode.shared > 0)
                                                          : (request.lock == FileLock::Shared && inode.exclusive);
    // The error type follows the creation mode: any mode that may create reports a create error.
    if (busy && request.creation != FileCreation::OpenExisting)
        throw platform::FileCreateError(
            platform::Format("Cannot create file \"%s\". The file is in use by another opener.", path));
    if (busy)
        throw platform::FileOpenError(
            platform::Format("Cannot open file \"%s\". The file is in use by another opener.", path));
    // Lock counts change only after every check has passed, so a failed Open holds nothing.
    if (request.lock == FileLock::Exclusive) inode.exclusive = true;
    if (request.lock == FileLock::Shared) ++inode.shared;
    return std::make_unique<SimulatedFile>(*this, path, it->second, request.access == FileAccess::ReadWrite,
                                           request.lock);
}

bool SimulatedFileSystem::Exists(const std::string& path) {
    Enter(false);
    return entries_.count(path) != 0;
}

void SimulatedFileSystem::Remove(const std::string& path) {
    Enter(false);
    auto it = entries_.find(path);
    // A missing path throws before anything is recorded.
    if (it == entries_.end()) throw platform::Exception(platform::Format("Cannot remove \"%s\". No such file", path));
    Record({Kind::Remove, it->second, path});
}

void SimulatedFileSystem::Rename(const std::string& from, const std::string& to) {
    Enter(false);
    auto it = entries_.find(from);
    if (it == entries_.end() || entries_.count(to) != 0)
        throw platform::Exception(platform::Format("Cannot rename \"%s\" to \"%s\"", from, to));
    Record({Kind::Rename, it->second, from, to});
}

void SimulatedFileSystem::SyncDirectory(const std::string& directory) {
    Enter(false);
    // Carries no inode; the folder path alone is what HasUnsyncedChanges and AfterPowerCut match
    // on.
    Record({Kind::SyncDirectory, 0, directory});
}

// Paths are used as given.
std::string SimulatedFileSystem::ResolvePath(const std::string& path) { return path; }

// Bypasses Enter, so test checks never use up call numbers; an unknown path gives empty bytes.
std::vector<uint8_t> SimulatedFileSystem::Contents(const std::string& path) const {
    auto it = entries_.find(path);
    return it == entries_.end() ? std::vector<uint8_t>{} : inodes_.at(it->second).data;
}

void SimulatedFileSystem::SetContents(const std::string& path, const std::vector<uint8_t>& bytes) {
    auto it = entries_.find(path);
    // Makes the entry directly, with no Create operation and the default permissions of Inode.
    if (it == entries_.end()) it = entries_.emplace(path, nextInode_++).first;
    inodes_[it->second].data = bytes;
}

uint32_t SimulatedFileSystem::PermissionsOf(const std::string& path) const {
    return inodes_.at(entries_.at(path)).permissions;
}

std::vector<std::string> SimulatedFileSystem::Paths() const {
    std::vector<std::string> paths;
    for (const auto& [path, inode] : entries_) paths.push_back(path);
    return paths;
}

// The snapshot drops lock counts, because a rebuilt disk has no open handles.
void SimulatedFileSystem::StartRecording() {
    recording_ = true;
    operations_.clear();
    startInodes_ = inodes_;
    startEntries_ = entries_;
    for (auto& [number, inode] : startInodes_) {
        inode.shared = 0;
        inode.exclusive = false;
    }
}

void SimulatedFileSystem::FailCall(uint64_t n, FaultMode mode) {
    // Counts from the current call number. Example: calls_ of 10 and n of 3 fails the 13th call.
    failAt_ = n == 0 ? 0 : calls_ + n;
    faultMode_ = mode;
    failed_ = false;
    writesOnly_ = false;
}

void SimulatedFileSystem::FailWrite(uint64_t n, FaultMode mode) {
    failAt_ = n == 0 ? 0 : writes_ + n;
    faultMode_ = mode;
    failed_ = false;
    writesOnly_ = true;
}

// Replays the first calls operations in full, as every call reached the system. nextInode_ is
// copied so later creates on the copy do not reuse inode numbers.
std::unique_ptr<SimulatedFileSystem> SimulatedFileSystem::AfterKill(size_t calls) const {
    auto fs = std::make_unique<SimulatedFileSystem>();
    fs->inodes_ = startInodes_;
    fs->entries_ = startEntries_;
    for (size_t i = 0; i < calls && i < operations_.size(); ++i) Apply(fs->inodes_, fs->entries_, operations_[i]);
    fs->nextInode_ = nextInode_;
    return fs;
}

bool SimulatedFileSystem::HasUnsyncedChanges(size_t calls) const {
    std::map<uint64_t, bool> dirtyFile;
    std::map<std::string, bool> dirtyFolder;
    for (size_t i = 0; i < calls && i < operations_.size(); ++i) {
        const Operation& op = operations_[i];
        switch (op.kind) {
            case Kind::Write:
            case Kind::Truncate: dirtyFile[op.inode] = true; break;
            // A Sync cleans only its own inode.
            case Kind::Sync: dirtyFile[op.inode] = false; break;
            case Kind::Create:
            case Kind::Remove: dirtyFolder[FolderOf(op.path)] = true; break;
            case Kind::Rename:
                dirtyFolder[FolderOf(op.path)] = true;
                dirtyFolder[FolderOf(op.target)] = true;
                break;
            // A Create of "/a/x" dirties "/a", and only a SyncDirectory of "/a" cleans it.
            case Kind::SyncDirectory: dirtyFolder[op.path] = false; break;
        }
    }
    for (const auto& [inode, dirty] : dirtyFile)
        if (dirty) return true;
    for (const auto& [folder, dirty] : dirtyFolder)
        if (dirty) return true;
    return false;
}

std::unique_ptr<SimulatedFileSystem> SimulatedFileSystem::AfterPowerCut(size_t calls, std::mt19937_64& random) const {
    // Durable state: contents as of each file's last sync, entries as of each folder's last sync; the
    // calls made since stay pending, and each is kept or lost when the power fails.
    std::map<uint64_t, Inode> durable = startInodes_;
    std::map<std::string, uint64_t> durableEntries = startEntries_;
    std::map<uint64_t, Inode> current = startInodes_;
    std::map<std::string, uint64_t> currentEntries = startEntries_;
    std::map<uint64_t, std::vector<const Operation*>> pendingData;
    std::map<std::string, std::vector<const Operation*>> pendingEntries;  // by folder

    for (size_t i = 0; i < calls && i < operations_.size(); ++i) {
        const Operation& op = operations_[i];
        // The current state is kept alongside, so each Sync and SyncDirectory can copy what was on
        // disk at that moment.
        Apply(current, currentEntries, op);
        switch (op.kind) {
            case Kind::Write:
            case Kind::Truncate: pendingData[op.inode].push_back(&op); break;
            case Kind::Sync:
                durable[op.inode] = current[op.inode];
                pendingData[op.inode].clear();
                break;
            case Kind::Create:
                // The file itself exists from now on (an empty inode); only its entry is pending.
                if (durable.count(op.inode) == 0) durable[op.inode] = Inode{{}, op.permissions};
                // Durable is left alone if the inode already exists, so a re-Create of a known
                // inode keeps its synced data.
                pendingEntries[FolderOf(op.path)].push_back(&op);
                break;
            case Kind::Remove: pendingEntries[FolderOf(op.path)].push_back(&op); break;
            case Kind::Rename:
                pendingEntries[FolderOf(op.path)].push_back(&op);
                // A rename across folders is pending in both; the duplicate pointer is removed
                // before replay.
                if (FolderOf(op.target) != FolderOf(op.path)) pendingEntries[FolderOf(op.target)].push_back(&op);
                break;
            case Kind::SyncDirectory: {
                const std::string& folder = op.path;
                // The folder's durable entries become exactly its current ones: old entries are
                // dropped, then current ones copied in.
                for (auto it = durableEntries.begin(); it != durableEntries.end();)
                    it = FolderOf(it->first) == folder ? durableEntries.erase(it) : std::next(it);
                for (const auto& [path, inode] : currentEntries)
                    if (FolderOf(path) == folder) durableEntries[path] = inode;
                pendingEntries[folder].clear();
                break;
            }
        }
    }

    // Each pending change is kept with probability one half, drawn from the caller's generator so
    // a seed repeats the outcome.
    std::bernoulli_distribution keep(0.5);
    auto fs = std::make_unique<SimulatedFileSystem>();
    fs->inodes_ = durable;
    // Pending changes replay in the order they were made, over the data at the last sync.
    for (auto& [inode, ops] : pendingData) {
        auto& data = fs->inodes_[inode].data;
        for (const Operation* op : ops) {
            if (op->kind == Kind::Truncate) {
                if (keep(random)) data.resize(static_cast<size_t>(op->size), 0);
                continue;
            }
            // Torn at sectors: each 512-byte sector the write touches is kept or lost on its own.
            for (int64_t from = op->offset; from < op->offset + static_cast<int64_t>(op->bytes.size());) {
                // Example: offset 500 with 30 bytes gives pieces 500 to 512 and 512 to 530, each
                // kept or lost alone.
                const int64_t to = std::min<int64_t>((from / SectorSize + 1) * SectorSize,
                                                     op->offset + static_cast<int64_t>(op->bytes.size()));
                if (keep(random)) {
                    // A kept sector past the end grows the file with zeros, so a lost earlier
                    // sector reads as zeros.
                    if (data.size() < static_cast<size_t>(to)) data.resize(static_cast<size_t>(to), 0);
                    std::memcpy(data.data() + from, op->bytes.data() + (from - op->offset),
                                static_cast<size_t>(to - from));
                }
                from = to;
            }
        }
    }
    fs->entries_ = durableEntries;
    // Entry changes: each kept or lost, in the order they were made.
    std::vector<const Operation*> entryOps;
    for (const auto& [folder, ops] : pendingEntries) entryOps.insert(entryOps.end(), ops.begin(), ops.end());
    // The pointers point into operations_, so address order is recording order; unique then drops
    // the second copy of a cross-folder rename.
    std::sort(entryOps.begin(), entryOps.end());
    entryOps.erase(std::unique(entryOps.begin(), entryOps.end()), entryOps.end());
    for (const Operation* op : entryOps)
        if (keep(random)) Apply(fs->inodes_, fs->entries_, *op);
    // No handle survives the power cut, so every lock is cleared.
    for (auto& [number, inode] : fs->inodes_) {
        inode.shared = 0;
        inode.exclusive = false;
    }
    fs->nextInode_ = nextInode_;
    return fs;
}

}  // namespace vbm::test_support
