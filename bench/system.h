#pragma once
// One system under measurement: the engine or a peer. Every phase is written once against this
// interface, so all systems run exactly the same operations in the same order.
//
// Paths follow the workload's form: folders end with "/", files do not.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The two durability levels the benchmark measures, each system at its matching setting.
enum class Level {
    // A killed process loses nothing committed; a power cut may drop the latest operations.
    Normal,
    // Besides: an operation is on disk when its call returns.
    Full,
};
inline const char* LevelName(Level level) { return level == Level::Normal ? "normal" : "full"; }

// What a system has written and synced so far, counted where it reaches the host's files. A count a
// system cannot tell is -1.
struct WriteCounts {
    int64_t store = -1;      // the engine's library file, SQLite's database, the snippet files
    int64_t log = -1;        // the engine's "<library>-log", SQLite's "-wal"
    int64_t other = -1;      // the engine's compaction image, SQLite's temporary files (VACUUM)
    int64_t fileSyncs = -1;  // fsync / fdatasync of a file
    int64_t dirSyncs = -1;   // fsync of a directory
    int64_t fsSyncs = -1;    // syncfs of the whole file system
    int64_t syncNanos = -1;  // time spent waiting in all of those syncs
    int64_t logAhead = -1;   // of `log`, the engine's zeros written ahead of its frames

    WriteCounts operator-(const WriteCounts& before) const {
        auto minus = [](int64_t a, int64_t b) { return a < 0 || b < 0 ? int64_t{-1} : a - b; };
        return {minus(store, before.store),         minus(log, before.log),
                minus(other, before.other),         minus(fileSyncs, before.fileSyncs),
                minus(dirSyncs, before.dirSyncs),   minus(fsSyncs, before.fsSyncs),
                minus(syncNanos, before.syncNanos), minus(logAhead, before.logAhead)};
    }
};

// Nanoseconds since an arbitrary start, for timing syncs.
inline int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class BenchSystem {
public:
    virtual ~BenchSystem() = default;

    virtual std::string Name() const = 0;
    virtual Level Durability() const = 0;
    // Makes a new, empty store, replacing anything a previous run left, and keeps it open.
    virtual void CreateNew() = 0;
    virtual void Open() = 0;
    virtual void Close() = 0;
    // Removes the store from disk (the store is closed).
    virtual void Discard() = 0;

    virtual void CreateFolder(const std::string& folderPath) = 0;
    // Creates a file and writes its whole content, as an import does: one transaction.
    virtual void CreateFile(const std::string& path, std::string_view text) = 0;
    // Every folder and file path of the store, in no particular order.
    virtual void ListTree(std::vector<std::string>& paths) = 0;
    // The whole content of an existing file.
    virtual void ReadFile(const std::string& path, std::string& text) = 0;
    // Replaces the content of an existing file, as the editor's save does: one transaction.
    virtual void SaveFile(const std::string& path, std::string_view text) = 0;
    virtual void Move(const std::string& from, const std::string& to) = 0;
    virtual void Delete(const std::string& path) = 0;
    virtual bool FileExists(const std::string& path) = 0;
    // False when the system has nothing that compacts.
    virtual bool Compact() = 0;
    // The end of a timed phase (inside its timing): whatever the system does to make the phase's
    // work durable at its level. Nothing for systems that do it per operation or by themselves.
    virtual void EndPhase() {}

    virtual WriteCounts Written() const = 0;
    // What the system syncs and when, for the report.
    virtual std::string Settings() const = 0;
};

std::unique_ptr<BenchSystem> MakeEngineSystem(const std::string& directory, Level level);
std::unique_ptr<BenchSystem> MakeSqliteSystem(const std::string& directory, Level level);
std::unique_ptr<BenchSystem> MakeFsSystem(const std::string& directory, Level level);
