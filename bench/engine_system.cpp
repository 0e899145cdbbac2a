// The engine as the real callers drive it: attached to the library by name, with its write-ahead
// log at the level's durability and the shipped checkpoint threshold, every create and save one
// transaction. Its file system is the host's behind a counting one, so the bytes it writes to the
// library, the log and the compaction image, and every sync, are known exactly.

#include <cstdio>
#include <functional>

#include "bench/counting_file_system.h"
#include "bench/system.h"
#include "storage/storage.h"
#include "storage/write_ahead_log.h"

using vbm::platform::OpenMode;
using vbm::storage::CheckpointBytesFor;
using vbm::storage::CreateStorage;
using vbm::storage::Durability;
using vbm::storage::Storage;
using vbm::storage::StorageOptions;
using vbm::storage::Transaction;

namespace {

// Backs every call with one storage object on a single library file; storage_ is null while
// nothing is attached, so Create and Open are the only ways to make the other calls usable.
class EngineSystem : public BenchSystem {
public:
    // Each level gets its own library file in directory, with LevelName(level) in the name.
    EngineSystem(const std::string& directory, Level level)
        : fileName_(directory + "/library-" + LevelName(level) + ".vbm"), level_(level) {}
    // A destructor must not throw, so a close error is dropped here; Close has already let go of
    // the storage object by then.
    ~EngineSystem() override {
        try {
            Close();
        } catch (...) {
        }
    }

    std::string Name() const override { return "engine"; }
    Level Durability() const override { return level_; }

    void CreateNew() override { Attach(OpenMode::Create); }
    void Open() override { Attach(OpenMode::ReadWrite); }

    void Close() override {
        if (storage_) {
            // Drop the object even when the close raises, so a failed run never leaks a locked
            // library into the next one.
            auto storage = std::move(storage_);
            storage->Close();
        }
    }

    // Removes the library, its log and its compaction image, the same suffixes CountingFileSystem
    // sorts bytes by; std::remove's result is ignored, so a file that does not exist is no error.
    void Discard() override {
        for (const char* suffix : {"", "-log", "-compact"}) std::remove((fileName_ + suffix).c_str());
    }

    // A folder is made in one call, outside any explicit transaction.
    void CreateFolder(const std::string& folderPath) override { storage_->CreateFolder(folderPath); }

    // The stream is reset before Commit, so the commit comes only after the stream has been let
    // go; SetSize makes the file exactly the text's length.
    void CreateFile(const std::string& path, std::string_view text) override {
        Transaction t(*storage_);
        auto s = storage_->OpenFile(path, OpenMode::Create);
        s->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
        s->SetSize(static_cast<int64_t>(text.size()));
        s.reset();
        t.Commit();
    }

    // Depth-first from "/": a folder's files come before its subfolders, and folder paths end in
    // "/", so "/a/" then "/a/x.pas" when walking "/a/". Recursion is as deep as the folders are
    // nested.
    void ListTree(std::vector<std::string>& paths) override {
        std::function<void(const std::string&)> walk = [&](const std::string& folder) {
            for (const auto& name : storage_->ListFiles(folder)) paths.push_back(folder + name);
            const std::vector<std::string> children = storage_->ListFolders(folder);
            for (const auto& name : children) {
                paths.push_back(folder + name + "/");
                walk(folder + name + "/");
            }
        };
        walk("/");
    }

    // The string is sized to the stream first and then filled in one read of that many bytes.
    void ReadFile(const std::string& path, std::string& text) override {
        auto s = storage_->OpenFile(path, OpenMode::Read);
        text.resize(static_cast<size_t>(s->Size()));
        s->ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
    }

    // Writing starts at position 0, so Position() afterwards is the text's length; cutting there
    // shortens a snippet that shrank, e.g. 100 bytes saved over with 40 leaves a 40-byte file.
    void SaveFile(const std::string& path, std::string_view text) override {
        Transaction t(*storage_);
        auto s = storage_->OpenFile(path, OpenMode::ReadWrite);
        s->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
        s->SetSize(s->Position());
        s.reset();
        t.Commit();
    }

    void Move(const std::string& from, const std::string& to) override { storage_->Move(from, to); }
    void Delete(const std::string& path) override { storage_->Delete(path); }
    bool FileExists(const std::string& path) override { return storage_->FileExists(path); }

    // The engine can compact, so this reports true; the file-system tree reports false.
    bool Compact() override {
        storage_->Compact();
        return true;
    }

    // FileCounts goes into WriteCounts slot by slot; the sixth slot, where the file-system tree
    // puts its syncfs count, is 0 because the engine never calls syncfs.
    WriteCounts Written() const override {
        const FileCounts& c = files_.Counts();
        return {c.library, c.log, c.image, c.fileSyncs, c.dirSyncs, 0, c.syncNanos, c.logAhead};
    }

    // The threshold is shown in MiB (bytes shifted right by 20) and the log reserve in KiB
    // (shifted right by 10).
    std::string Settings() const override {
        const bool full = level_ == Level::Full;
        return std::string("attached by name with its write-ahead log, Durability::") + (full ? "Full" : "Normal") +
               ", checkpoint threshold " + std::to_string(CheckpointBytesFor(Shipped()) >> 20) +
               " MiB (the shipped default at this level); a create and a save are one transaction each (Transaction ... "
               "Commit), a move and a delete one call each. Syncs: " +
               (full ? "the log at every commit (the log is written ahead in zeros, " +
                           std::to_string(vbm::storage::LogReserveBytes >> 10) +
                           " KiB at a time, so that a commit overwrites blocks the file has); "
                     : std::string("none at a commit; ")) +
               "at the log's creation the log and the folder; at a checkpoint (threshold, close, compaction) "
               "the log, the library and the log again; at the close the folder after the log is removed; "
               "compaction besides syncs the image, the folder and the log; every megabyte written " +
               (full ? "to a compaction's image and copy-back" : "to the log, into the library's new blocks and to a "
                                                               "compaction's image and copy-back") +
               " is handed to the host's writeback as it is written (not a sync: nothing waits for it)";
    }

private:
    // Options with only the level's durability set, used just to read the default checkpoint
    // threshold for Settings.
    StorageOptions Shipped() const {
        StorageOptions options;
        options.durability = level_ == Level::Full ? Durability::Full : Durability::Normal;
        return options;
    }
    // Any attached library is closed first; storage_ is set only after Initialize returns, so a
    // failed Initialize leaves nothing attached and the new object is dropped.
    void Attach(OpenMode mode) {
        Close();
        // The same durability as Shipped, plus the counting file system so every byte and sync is
        // seen.
        StorageOptions options;
        options.durability = level_ == Level::Full ? Durability::Full : Durability::Normal;
        options.fileSystem = &files_;
        auto storage = CreateStorage(options);
        storage->Initialize(fileName_, mode);
        storage_ = std::move(storage);
    }

    std::string fileName_;
    Level level_;
    CountingFileSystem files_;  // outlives every storage object below
    std::shared_ptr<Storage> storage_;
};

}  // namespace

// Factory used by the benchmark to get the engine behind the BenchSystem interface.
std::unique_ptr<BenchSystem> MakeEngineSystem(const std::string& directory, Level level) {
    return std::make_unique<EngineSystem>(directory, level);
}
