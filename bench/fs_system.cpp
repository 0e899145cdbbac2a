// The plain file system: one file per snippet, one directory per folder. Nothing is ever fsynced,
// like the engine outside compaction.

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

[[noreturn]] void Fail(const char* what, const std::string& path) {
    throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// Closes the descriptor on every path out.
class Fd {
public:
    Fd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
        if (fd_ < 0) Fail("open", path);
    }
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void WriteAll(int fd, std::string_view text, const std::string& path) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) Fail("write", path);
        done += static_cast<size_t>(n);
    }
}

class FsSystem : public BenchSystem {
public:
    explicit FsSystem(const std::string& directory) : root_(directory + "/fs-tree") {}

    std::string Name() const override { return "fs"; }

    void CreateNew() override {
        Discard();
        if (::mkdir(root_.c_str(), 0755) != 0) Fail("mkdir", root_);
    }
    void Open() override {}
    void Close() override {}
    void Discard() override { std::filesystem::remove_all(root_); }

    void CreateFolder(const std::string& folderPath) override {
        const std::string p = root_ + folderPath;
        if (::mkdir(p.c_str(), 0755) != 0) Fail("mkdir", p);
    }

    void CreateFile(const std::string& path, std::string_view text) override {
        const std::string p = root_ + path;
        Fd fd(p, O_WRONLY | O_CREAT | O_TRUNC);
        WriteAll(fd.get(), text, p);
    }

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
        Fd fd(p, O_WRONLY);
        WriteAll(fd.get(), text, p);
        if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) Fail("ftruncate", p);
    }

    void Move(const std::string& from, const std::string& to) override {
        if (::rename((root_ + from).c_str(), (root_ + to).c_str()) != 0) Fail("rename", from);
    }
    void Delete(const std::string& path) override {
        if (::unlink((root_ + path).c_str()) != 0) Fail("unlink", path);
    }
    bool FileExists(const std::string& path) override {
        struct stat st {};
        return ::stat((root_ + path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    bool Compact() override { return false; }

    std::string Settings() const override {
        return "one file per snippet, one directory per folder; plain open/write/ftruncate/close, never fsync";
    }

private:
    std::string root_;
};

}  // namespace

std::unique_ptr<BenchSystem> MakeFsSystem(const std::string& directory) {
    return std::make_unique<FsSystem>(directory);
}
