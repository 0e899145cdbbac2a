#pragma once
// A SQLite VFS that hands every call to the default one and counts what reaches which file: the
// bytes written to the database, to its WAL and to other files (VACUUM's temporary database and
// journals), every xSync, and every delete that syncs its directory. One per connection, so each
// system counts only its own.

#include <sqlite3.h>

#include <cstdint>
#include <string>

struct VfsCounts {
    int64_t database = 0, wal = 0, other = 0;  // bytes written
    int64_t syncs = 0;                          // xSync (SQLite's unix VFS: fdatasync or fsync)
    int64_t dirSyncs = 0;                       // deletes with the directory synced after them
    int64_t syncNanos = 0;                      // spent in xSync and in those deletes
};

class CountingVfs {
public:
    // Registers a VFS of this name over the default one (not as the default).
    explicit CountingVfs(std::string name);
    ~CountingVfs();
    CountingVfs(const CountingVfs&) = delete;
    CountingVfs& operator=(const CountingVfs&) = delete;

    const char* Name() const { return name_.c_str(); }
    const VfsCounts& Counts() const { return counts_; }

private:
    static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags);
    static int Delete(sqlite3_vfs* vfs, const char* name, int syncDir);

    std::string name_;
    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    VfsCounts counts_;
};
