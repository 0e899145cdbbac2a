// SQLite as an application keeping snippets in it would use it: one table of path and content,
// prepared statements with bound parameters, every operation its own (autocommit) transaction, WAL
// with synchronous=NORMAL or FULL for the two levels. Folders are rows of their own (path ending in
// "/", no content), so empty folders survive. The connection goes through a counting VFS.

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "bench/sqlite_vfs.h"
#include "bench/system.h"

namespace {

// sqlite3_open_v2 finds a VFS by name, so each system's CountingVfs needs its own name to count
// only its own connection; the shared serial gives "vbm-bench-1", "vbm-bench-2" and so on.
std::string UniqueVfsName() {
    static std::atomic<int> serial{0};
    return "vbm-bench-" + std::to_string(++serial);
}

// Owns one prepared statement. Assigning swaps pointers, so the replaced statement lands in the
// temporary and is finalized when that temporary dies.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, const char* sql) {
        // The persistent flag tells SQLite the statement will be kept and stepped many times.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(Statement&& other) noexcept {
        std::swap(stmt_, other.stmt_);
        return *this;
    }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Resets the statement and its bindings however the step ends.
class Use {
public:
    explicit Use(const Statement& s) : stmt_(s.get()) {}
    // An unbound parameter reads as NULL, so clearing keeps a blob bound by the last CreateFile
    // out of CreateFolder's row; the reset also ends a step left on SQLITE_ROW, and with it its
    // read transaction.
    ~Use() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    // SQLITE_STATIC means SQLite does not copy: value must stay alive until the step, which holds
    // because each Use lives inside the method whose argument it binds.
    Use& Text(int index, const std::string& value) {
        sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        return *this;
    }
    Use& Blob(int index, std::string_view value) {
        sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        return *this;
    }
    int Step() { return sqlite3_step(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_;
};

class SqliteSystem : public BenchSystem {
public:
    SqliteSystem(const std::string& directory, Level level)
        : fileName_(directory + "/library-" + LevelName(level) + ".sqlite"),
          level_(level),
          pragmas_(std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") +
                   (level == Level::Full ? "FULL;" : "NORMAL;")),
          vfs_(UniqueVfsName()) {}
    ~SqliteSystem() override { Close(); }

    std::string Name() const override { return "SQLite"; }
    Level Durability() const override { return level_; }

    // Close comes first so Discard removes files no connection holds; Open then finds no table and
    // leaves Prepare until the table exists.
    void CreateNew() override {
        Close();
        Discard();
        Open();
        Exec("CREATE TABLE snippets(path TEXT PRIMARY KEY, content BLOB)");
        Prepare();
    }

    void Open() override {
        Close();
        if (sqlite3_open_v2(fileName_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_.Name()) !=
            SQLITE_OK)
            throw std::runtime_error("sqlite open " + fileName_);
        // Sent on every open, since synchronous belongs to each connection while WAL mode stays
        // recorded in the file.
        Exec(pragmas_.c_str());
        if (HasTable()) Prepare();
    }

    void Close() override {
        // sqlite3_close fails with SQLITE_BUSY while statements remain, so each one is finalized
        // first by being swapped into a temporary.
        insert_ = {}, select_ = {}, update_ = {}, rename_ = {}, delete_ = {}, exists_ = {}, list_ = {};
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
    }

    void Discard() override {
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((fileName_ + suffix).c_str());
    }

    // With only ?1 bound the content is NULL, which marks a folder for FileExists; an existing
    // path breaks the primary key, and Done throws.
    void CreateFolder(const std::string& folderPath) override {
        Use u(insert_);
        u.Text(1, folderPath);
        Done(u.Step());
    }

    void CreateFile(const std::string& path, std::string_view text) override {
        Use u(insert_);
        u.Text(1, path).Blob(2, text);
        Done(u.Step());
    }

    void ListTree(std::vector<std::string>& paths) override {
        Use u(list_);
        int rc;
        // Appends without clearing paths; folder rows keep their trailing "/".
        while ((rc = u.Step()) == SQLITE_ROW)
            paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(u.get(), 0)),
                               static_cast<size_t>(sqlite3_column_bytes(u.get(), 0)));
        Done(rc);
    }

    void ReadFile(const std::string& path, std::string& text) override {
        Use u(select_);
        u.Text(1, path);
        // The path is the primary key, so one step suffices; the Use destructor resets the
        // statement left on that row.
        if (u.Step() != SQLITE_ROW) throw std::runtime_error("sqlite: no file " + path);
        const void* data = sqlite3_column_blob(u.get(), 0);
        text.assign(static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(u.get(), 0)));
    }

    void SaveFile(const std::string& path, std::string_view text) override {
        Use u(update_);
        u.Blob(1, text).Text(2, path);
        DoneOne(u.Step(), path);
    }

    // Renames one row only: rows under a folder keep their old prefix, so this fits files, which
    // are the only thing the workload moves.
    void Move(const std::string& from, const std::string& to) override {
        Use u(rename_);
        u.Text(1, to).Text(2, from);
        DoneOne(u.Step(), from);
    }

    void Delete(const std::string& path) override {
        Use u(delete_);
        u.Text(1, path);
        DoneOne(u.Step(), path);
    }

    bool FileExists(const std::string& path) override {
        Use u(exists_);
        u.Text(1, path);
        return u.Step() == SQLITE_ROW;
    }

    bool Compact() override {
        // VACUUM rebuilds the file through a temporary database, which the VFS counts as other.
        Exec("VACUUM");
        return true;
    }

    WriteCounts Written() const override {
        const VfsCounts& c = vfs_.Counts();
        // SQLite never calls syncfs, so fsSyncs is 0; logAhead keeps its default of -1.
        return {c.database, c.wal, c.other, c.syncs, c.dirSyncs, 0, c.syncNanos};
    }

    std::string Settings() const override {
        const bool full = level_ == Level::Full;
        return std::string("SQLite ") + sqlite3_libversion() + ", " + pragmas_ +
               " one autocommit transaction per operation, automatic checkpoints at the default 1000 pages; "
               "compact = VACUUM. Syncs: " +
               (full ? "the WAL at every commit; " : "none at a commit; ") +
               "at a checkpoint (1000 pages, the last close) the WAL, then the database; VACUUM syncs its "
               "temporary files, the WAL and the database";
    }

private:
    void Exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = std::string("sqlite: ") + (error ? error : "?") + " in " + sql;
            sqlite3_free(error);
            throw std::runtime_error(message);
        }
    }

    bool HasTable() {
        Statement s(db_, "SELECT 1 FROM sqlite_master WHERE name = 'snippets'");
        // u is destroyed before s, so the statement is reset before it is finalized.
        Use u(s);
        return u.Step() == SQLITE_ROW;
    }

    void Prepare() {
        insert_ = Statement(db_, "INSERT INTO snippets(path, content) VALUES(?1, ?2)");
        select_ = Statement(db_, "SELECT content FROM snippets WHERE path = ?1");
        update_ = Statement(db_, "UPDATE snippets SET content = ?1 WHERE path = ?2");
        rename_ = Statement(db_, "UPDATE snippets SET path = ?1 WHERE path = ?2");
        delete_ = Statement(db_, "DELETE FROM snippets WHERE path = ?1");
        exists_ = Statement(db_, "SELECT 1 FROM snippets WHERE path = ?1 AND content IS NOT NULL");
        list_ = Statement(db_, "SELECT path FROM snippets");
    }

    // A failure such as a constraint, busy or I/O error ends the step with another code, and this
    // throws with the connection's message.
    void Done(int rc) {
        if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    }

    // An update or delete that found no row means the workload and the store went apart.
    void DoneOne(int rc, const std::string& path) {
        Done(rc);
        // With path as the primary key, the last statement changed either 0 or 1 rows.
        if (sqlite3_changes(db_) != 1) throw std::runtime_error("sqlite: no row " + path);
    }

    std::string fileName_;
    Level level_;
    std::string pragmas_;
    CountingVfs vfs_;  // outlives the connection
    sqlite3* db_ = nullptr;
    Statement insert_, select_, update_, rename_, delete_, exists_, list_;
};

}  // namespace

std::unique_ptr<BenchSystem> MakeSqliteSystem(const std::string& directory, Level level) {
    return std::make_unique<SqliteSystem>(directory, level);
}
