// The plain file system: one file per snippet, one directory per folder, synced as an application
// writing such a tree would sync it for each level:
//   normal: nothing per operation; at the end of each phase one syncfs (when the phase wrote
//           anything), timed inside the phase;
//   full:   the file after every write, its directory whenever an entry is made, renamed or removed
//           (both directories of a move), so each call is on disk when it returns.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "bench/system.h"

namespace {

// errno is read when the message is built, so this is called straight after the failing call.
[[noreturn]] void Fail(const char* what, const std::string& path) {
    throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// Closes the descriptor on every path out.
class Fd {
public:
    // The 0644 mode only matters with O_CREAT; a failed open throws from the constructor, so the
    // destructor never closes -1.
    Fd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
        if (fd_ < 0) Fail("open", path);
    }
    // close's result is ignored.
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The folder that holds a store path: "/a/b/" for "/a/b/x.pas", "/a/" for the folder "/a/b/".
std::string ParentOf(const std::string& path) {
    // For "/a/b/x.pas" end is 10, the last '/' before it is at 4, giving "/a/b/"; for "/a/b/" end
    // is 5, the '/' at 2 gives "/a/"; "/" gives "/".
    const size_t end = path.size() > 1 && path.back() == '/' ? path.size() - 1 : path.size();
    return path.substr(0, path.rfind('/', end - 1) + 1);
}

class FsSystem : public BenchSystem {
public:
    // Each level works on its own tree under directory.
    FsSystem(const std::string& directory, Level level)
        : root_(directory + "/fs-tree-" + LevelName(level)), level_(level) {}

    std::string Name() const override { return "fs"; }
    Level Durability() const override { return level_; }

    // Starts from an empty tree; at Full the parent directory is synced so the new root entry is
    // on disk, and dirty_ makes the phase's syncfs run at Normal.
    void CreateNew() override {
        Discard();
        if (::mkdir(root_.c_str(), 0755) != 0) Fail("mkdir", root_);
        SyncDir(std::filesystem::path(root_).parent_path().string());
        dirty_ = true;
    }
    // No handle is kept between calls, so opening and closing do nothing.
    void Open() override {}
    void Close() override {}
    void Discard() override { std::filesystem::remove_all(root_); }

    // mkdir fails when the folder exists or its parent does not; the parent directory is synced
    // for the new entry.
    void CreateFolder(const std::string& folderPath) override {
        const std::string p = root_ + folderPath;
        if (::mkdir(p.c_str(), 0755) != 0) Fail("mkdir", p);
        SyncDir(root_ + ParentOf(folderPath));
        dirty_ = true;
    }

    void CreateFile(const std::string& path, std::string_view text) override {
        const std::string p = root_ + path;
        {
            Fd fd(p, O_WRONLY | O_CREAT | O_TRUNC);
            WriteAll(fd.get(), text, p);
            SyncFile(fd.get(), p);
        }
        SyncDir(root_ + ParentOf(path));
        dirty_ = true;
    }

    // Entries come in readdir order, not sorted; subfolders are walked only after closedir, so at
    // most one directory is open at a time.
    void ListTree(std::vector<std::string>& paths) override {
        std::function<void(const std::string&)> walk = [&](const std::string& folder) {
            DIR* dir = ::opendir((root_ + folder).c_str());
            if (!dir) Fail("opendir", root_ + folder);
            std::vector<std::string> children;
            while (const dirent* e = ::readdir(dir)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                if (e->d_type == DT_DIR) {
                    children.push_back(folder + e->d_name + "/");
                    paths.push_back(children.back());
                } else {
                    paths.push_back(folder + e->d_name);
                }
            }
            ::closedir(dir);
            for (const auto& child : children) walk(child);
        };
        walk("/");
    }

    // The size comes from fstat and the loop reads until that many bytes are in; a read that
    // returns 0 or less fails.
    void ReadFile(const std::string& path, std::string& text) override {
        const std::string p = root_ + path;
        Fd fd(p, O_RDONLY);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) Fail("fstat", p);
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
            if (n <= 0) Fail("read", p);
            done += static_cast<size_t>(n);
        }
    }

    // Same steps as the engine's save: write from position 0, then cut the file to that size.
    void SaveFile(const std::string& path, std::string_view text) override {
        const std::string p = root_ + path;
        // Opened without O_CREAT or O_TRUNC, so the snippet must exist and its old bytes stay
        // until ftruncate cuts them.
        Fd fd(p, O_WRONLY);
        WriteAll(fd.get(), text, p);
        if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) Fail("ftruncate", p);
        SyncFile(fd.get(), p);
        dirty_ = true;
    }

    // rename replaces an existing target; at Full both parent directories are synced, but only
    // once when they are the same, e.g. "/a/x" to "/b/x" syncs "/a/" and "/b/".
    void Move(const std::string& from, const std::string& to) override {
        if (::rename((root_ + from).c_str(), (root_ + to).c_str()) != 0) Fail("rename", from);
        const std::string a = ParentOf(from), b = ParentOf(to);
        SyncDir(root_ + a);
        if (b != a) SyncDir(root_ + b);
        dirty_ = true;
    }
    // Removes a file only; unlink fails on a folder.
    void Delete(const std::string& path) override {
        if (::unlink((root_ + path).c_str()) != 0) Fail("unlink", path);
        SyncDir(root_ + ParentOf(path));
        dirty_ = true;
    }
    // True only for a regular file, so a folder of that name counts as absent.
    bool FileExists(const std::string& path) override {
        struct stat st {};
        return ::stat((root_ + path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    // A plain tree has nothing to compact.
    bool Compact() override { return false; }

    // Runs only at Normal and only when the phase wrote something; syncfs flushes the whole file
    // system the root lies on, and only that call is timed.
    void EndPhase() override {
        if (level_ != Level::Normal || !dirty_) return;
        Fd fd(root_, O_RDONLY | O_DIRECTORY);
        const int64_t start = NowNanos();
        if (::syncfs(fd.get()) != 0) Fail("syncfs", root_);
        syncNanos_ += NowNanos() - start;
        ++fsSyncs_;
        dirty_ = false;
    }

    // No log or image exists here, so those slots are 0 and every byte counts as library data.
    WriteCounts Written() const override {
        return {written_, 0, 0, fileSyncs_, dirSyncs_, fsSyncs_, syncNanos_};
    }

    std::string Settings() const override {
        if (level_ == Level::Full)
            return "one file per snippet, one directory per folder; open/write/ftruncate/close, then fsync of the "
                   "file after every create and save, and fsync of the directory after every create, mkdir, "
                   "rename and unlink (both directories of a move)";
        return "one file per snippet, one directory per folder; open/write/ftruncate/close, nothing synced per "
               "operation; at the end of each phase that wrote anything one syncfs of the file system the "
               "tree lives on, timed inside the phase";
    }

private:
    // Loops over short writes; written_ grows by the whole text once it is all written.
    void WriteAll(int fd, std::string_view text, const std::string& path) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) Fail("write", path);
            done += static_cast<size_t>(n);
        }
        written_ += static_cast<int64_t>(text.size());
    }

    // At Normal nothing per file is synced; only fsync itself is timed.
    void SyncFile(int fd, const std::string& path) {
        if (level_ != Level::Full) return;
        const int64_t start = NowNanos();
        if (::fsync(fd) != 0) Fail("fsync", path);
        syncNanos_ += NowNanos() - start;
        ++fileSyncs_;
    }

    // Opening the directory is outside the timed span; like SyncFile it does nothing below Full.
    void SyncDir(const std::string& directory) {
        if (level_ != Level::Full) return;
        Fd fd(directory, O_RDONLY | O_DIRECTORY);
        const int64_t start = NowNanos();
        if (::fsync(fd.get()) != 0) Fail("fsync", directory);
        syncNanos_ += NowNanos() - start;
        ++dirSyncs_;
    }

    std::string root_;
    Level level_;
    bool dirty_ = false;  // written since the last syncfs
    int64_t written_ = 0, fileSyncs_ = 0, dirSyncs_ = 0, fsSyncs_ = 0, syncNanos_ = 0;
};

}  // namespace

// Factory for the plain file-system tree, the engine's counterpart in the benchmark.
std::unique_ptr<BenchSystem> MakeFsSystem(const std::string& directory, Level level) {
    return std::make_unique<FsSystem>(directory, level);
}
