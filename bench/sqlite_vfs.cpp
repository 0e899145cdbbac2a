/*
 * Counts what SQLite writes and syncs by putting a layer between a connection and the process's
 * default VFS. The constructor copies the default VFS's limits, sizes each file allocation for a
 * CountingFile followed by the default VFS's own file, and registers the layer by name. Open fills
 * in the CountingFile, opens the real file right behind it and installs forwarding methods.
 * Writes, syncs and directory-syncing deletes add to the one VfsCounts the CountingVfs owns; every
 * other call passes straight through.
 */
#include "bench/sqlite_vfs.h"

#include <stdexcept>

#include "bench/system.h"

namespace {

// Decided once in Open from the open flags.
enum class Kind { Database, Wal, Other };

// Our file, followed in the same allocation by the default VFS's file it forwards to.
struct CountingFile {
    // Must stay the first member: SQLite hands back a pointer to base, and the methods cast that
    // pointer to CountingFile.
    sqlite3_file base;
    VfsCounts* counts;
    Kind kind;
    // Points just past this struct, into the same allocation, where Open has the default VFS build
    // its file.
    sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }
const sqlite3_io_methods& M(sqlite3_file* f) { return *Real(f)->pMethods; }

int Close(sqlite3_file* f) {
    const int rc = M(f).xClose(Real(f));
    f->pMethods = nullptr;
    return rc;
}
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return M(f).xRead(Real(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    const int rc = M(f).xWrite(Real(f), buffer, amount, offset);
    auto* c = reinterpret_cast<CountingFile*>(f);
    // Only successful writes count, and by the full requested amount: a 4096-byte write to the WAL
    // adds 4096 to wal.
    if (rc == SQLITE_OK) {
        int64_t& bytes = c->kind == Kind::Database ? c->counts->database
                         : c->kind == Kind::Wal    ? c->counts->wal
                                                   : c->counts->other;
        bytes += amount;
    }
    return rc;
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return M(f).xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) {
    VfsCounts& counts = *reinterpret_cast<CountingFile*>(f)->counts;
    // Counted before forwarding, so a failed sync still counts; the time covers only the forwarded
    // call.
    ++counts.syncs;
    const int64_t start = NowNanos();
    const int rc = M(f).xSync(Real(f), flags);
    counts.syncNanos += NowNanos() - start;
    return rc;
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return M(f).xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return M(f).xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return M(f).xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return M(f).xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return M(f).xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return M(f).xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return M(f).xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return M(f).xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return M(f).xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { M(f).xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return M(f).xShmUnmap(Real(f), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return M(f).xFetch(Real(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) { return M(f).xUnfetch(Real(f), offset, p); }

// Version 3 (shared memory and memory mapping), like the default unix VFS's files.
const sqlite3_io_methods kMethods = {3,        Close,   Read,      Write,        Truncate,   Sync,
                                     FileSize, Lock,    Unlock,    CheckReservedLock, FileControl,
                                     SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier,
                                     ShmUnmap, Fetch,   Unfetch};

}  // namespace

// sqlite3_vfs_find(nullptr) returns the default VFS; version 2 or later is required because
// xCurrentTimeInt64, a version 2 member, is forwarded.
CountingVfs::CountingVfs(std::string name) : name_(std::move(name)), real_(sqlite3_vfs_find(nullptr)) {
    if (!real_ || real_->iVersion < 2) throw std::runtime_error("sqlite: no default VFS to count through");
    // Offering version 2 keeps SQLite from looking for the version 3 system-call members, which
    // stay null.
    vfs_.iVersion = 2;
    // SQLite allocates this many bytes for each open file: our CountingFile, then room for the
    // default VFS's file, which is where Open puts it.
    vfs_.szOsFile = static_cast<int>(sizeof(CountingFile)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = name_.c_str();
    // The static callbacks find this object through pAppData, so it must stay at this address
    // while registered; copying is deleted for that reason.
    vfs_.pAppData = this;
    vfs_.xOpen = Open;
    vfs_.xDelete = Delete;
    vfs_.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* out) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        return r->xAccess(r, n, f, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* out) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        return r->xFullPathname(r, n, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* n) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        return r->xDlOpen(r, n);
    };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        r->xDlError(r, n, out);
    };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* h, const char* s) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        return r->xDlSym(r, h, s);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* h) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        r->xDlClose(r, h);
    };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        return r->xRandomness(r, n, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        return r->xSleep(r, us);
    };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        return r->xCurrentTime(r, out);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        return r->xGetLastError(r, n, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
        auto* r = static_cast<CountingVfs*>(v->pAppData)->real_;
        return r->xCurrentTimeInt64(r, out);
    };
    // makeDflt 0: connections reach this VFS only by passing its name to sqlite3_open_v2.
    if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) throw std::runtime_error("sqlite: cannot register " + name_);
}

// Every connection opened through this VFS must be closed first; SqliteSystem closes its
// connection in its destructor body, before vfs_ is destroyed.
CountingVfs::~CountingVfs() { sqlite3_vfs_unregister(&vfs_); }

int CountingVfs::Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = static_cast<CountingVfs*>(vfs->pAppData);
    auto* f = reinterpret_cast<CountingFile*>(file);
    f->base.pMethods = nullptr;
    f->counts = &self->counts_;
    // The main database and its WAL are told apart by flag; anything else, such as a journal or
    // VACUUM's temporary database, counts as other.
    f->kind = (flags & SQLITE_OPEN_MAIN_DB) ? Kind::Database : (flags & SQLITE_OPEN_WAL) ? Kind::Wal : Kind::Other;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    const int rc = self->real_->xOpen(self->real_, name, f->real, flags, outFlags);
    // SQLite closes the file through our methods only when they are set.
    if (f->real->pMethods) f->base.pMethods = &kMethods;
    return rc;
}

// Deletes that sync the directory afterwards are counted and timed, the unlink included; plain
// deletes just forward.
int CountingVfs::Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
    auto* self = static_cast<CountingVfs*>(vfs->pAppData);
    if (!syncDir) return self->real_->xDelete(self->real_, name, syncDir);
    ++self->counts_.dirSyncs;
    const int64_t start = NowNanos();
    const int rc = self->real_->xDelete(self->real_, name, syncDir);
    self->counts_.syncNanos += NowNanos() - start;
    return rc;
}
