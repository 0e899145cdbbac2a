#pragma once
// A file system in memory for tests of what crashes and faults leave behind.
//
// It records every call that changes it (creating, writing, truncating and syncing files, removing
// and renaming entries, syncing folders) and can rebuild the disk as it would be
//  * after the process was killed following the first n calls: every call reached the system;
//  * after the power failed following the first n calls: what a file held at its last sync stays,
//    and each later write of it is kept or lost per 512-byte sector, each later truncation kept or
//    lost; entries made, removed or renamed since the folder's last sync are kept or lost each;
// and it can fail the nth call (once, from then on, or a write cut short after part of its bytes).
//
// Paths are absolute strings; the folder of "/a/lib.vbm" is "/a". Folders need not be made.

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace vbm::test_support {

class SimulatedFileSystem final : public platform::FileSystem {
public:
    struct Operation {
        enum class Kind { Create, Write, Truncate, Sync, Remove, Rename, SyncDirectory };
        Operation(Kind kind, uint64_t inode = 0, std::string path = {}, std::string target = {}, int64_t offset = 0,
                  std::vector<uint8_t> bytes = {})
            : kind(kind),
              inode(inode),
              path(std::move(path)),
              target(std::move(target)),
              offset(offset),
              bytes(std::move(bytes)) {}
        Kind kind;
        uint64_t inode = 0;
        std::string path, target;  // Create/Remove/Rename: the entry; Rename: target; SyncDirectory: folder
        int64_t offset = 0;        // Write
        std::vector<uint8_t> bytes;
        int64_t size = 0;  // Truncate
        uint32_t permissions = 0;
    };

    enum class FaultMode { Once, FromThenOn, ShortWrite };

    SimulatedFileSystem() = default;

    // platform::FileSystem
    std::unique_ptr<platform::File> Open(const std::string& path, const platform::FileOpenRequest& request) override;
    bool Exists(const std::string& path) override;
    void Remove(const std::string& path) override;
    void Rename(const std::string& from, const std::string& to) override;
    void SyncDirectory(const std::string& directory) override;
    std::string ResolvePath(const std::string& path) override;

    // Direct access, outside the recording.
    bool Has(const std::string& path) const { return entries_.count(path) != 0; }
    std::vector<uint8_t> Contents(const std::string& path) const;
    void SetContents(const std::string& path, const std::vector<uint8_t>& bytes);
    uint32_t PermissionsOf(const std::string& path) const;
    std::vector<std::string> Paths() const;

    // The recording starts here: what the disk holds now counts as durable.
    void StartRecording();
    const std::vector<Operation>& Operations() const { return operations_; }
    std::unique_ptr<SimulatedFileSystem> AfterKill(size_t calls) const;
    std::unique_ptr<SimulatedFileSystem> AfterPowerCut(size_t calls, std::mt19937_64& random) const;
    // Indexes of the recorded calls after which a power cut can lose something (a write, truncation
    // or entry change not yet synced).
    bool HasUnsyncedChanges(size_t calls) const;

    // The nth call (counting from 1, reads included) from now on fails; 0 switches faults off.
    void FailCall(uint64_t n, FaultMode mode);
    // The nth write from now on fails (the other calls are not counted).
    void FailWrite(uint64_t n, FaultMode mode);
    uint64_t Calls() const { return calls_; }
    bool Failed() const { return failed_; }

private:
    friend class SimulatedFile;
    struct Inode {
        std::vector<uint8_t> data;
        uint32_t permissions = 0644;
        int shared = 0;
        bool exclusive = false;
    };

    // Counts a call and raises when it is the one to fail. ShortWrite: true (write part, then fail).
    bool Enter(bool isWrite);
    void Record(Operation operation);
    static void Apply(std::map<uint64_t, Inode>& inodes, std::map<std::string, uint64_t>& entries,
                      const Operation& operation);

    std::map<uint64_t, Inode> inodes_;
    std::map<std::string, uint64_t> entries_;
    uint64_t nextInode_ = 1;

    bool recording_ = false;
    std::map<uint64_t, Inode> startInodes_;
    std::map<std::string, uint64_t> startEntries_;
    std::vector<Operation> operations_;

    uint64_t calls_ = 0;
    uint64_t failAt_ = 0;
    bool writesOnly_ = false;
    uint64_t writes_ = 0;
    FaultMode faultMode_ = FaultMode::Once;
    bool failed_ = false;
};

}  // namespace vbm::test_support
