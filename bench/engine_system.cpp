// The engine as the benchmark drives it: attached to a file stream through a counting stream, so
// that the bytes it writes to its data stream are known exactly.

#include <cstdio>
#include <functional>

#include "bench/counting_stream.h"
#include "bench/system.h"
#include "platform/file_stream.h"
#include "storage/storage.h"

using vbm::platform::FileStream;
using vbm::platform::OpenMode;
using vbm::storage::CreateStorage;
using vbm::storage::Storage;

namespace {

class EngineSystem : public BenchSystem {
public:
    explicit EngineSystem(const std::string& directory) : fileName_(directory + "/library.vbm") {}
    ~EngineSystem() override {
        try {
            Close();
        } catch (...) {
        }
    }

    std::string Name() const override { return "engine"; }

    void CreateNew() override { Attach(OpenMode::Create); }
    void Open() override { Attach(OpenMode::ReadWrite); }

    void Close() override {
        if (storage_) {
            // Close first and drop the objects even when it raises, so a failed run never leaks
            // a locked file into the next one.
            auto storage = std::move(storage_);
            auto release = [&] {
                storage.reset();
                if (counting_) written_ += counting_->BytesWritten();
                counting_.reset();
                file_.reset();
            };
            try {
                storage->Close();
            } catch (...) {
                release();
                throw;
            }
            release();
        }
    }

    void Discard() override { std::remove(fileName_.c_str()); }

    void CreateFolder(const std::string& folderPath) override { storage_->CreateFolder(folderPath); }

    void CreateFile(const std::string& path, std::string_view text) override {
        auto s = storage_->OpenFile(path, OpenMode::Create);
        s->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
        s->SetSize(static_cast<int64_t>(text.size()));
    }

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

    void ReadFile(const std::string& path, std::string& text) override {
        auto s = storage_->OpenFile(path, OpenMode::Read);
        text.resize(static_cast<size_t>(s->Size()));
        s->ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
    }

    void SaveFile(const std::string& path, std::string_view text) override {
        auto s = storage_->OpenFile(path, OpenMode::ReadWrite);
        s->WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
        s->SetSize(s->Position());
    }

    void Move(const std::string& from, const std::string& to) override { storage_->Move(from, to); }
    void Delete(const std::string& path) override { storage_->Delete(path); }
    bool FileExists(const std::string& path) override { return storage_->FileExists(path); }

    bool Compact() override {
        storage_->Compact();
        return true;
    }

    int64_t DataBytesWritten() const override { return written_ + (counting_ ? counting_->BytesWritten() : 0); }

    std::string Settings() const override {
        return "FileStream under a counting stream, Initialize(Stream&); the engine writes through and "
               "calls Flush (fsync) only around compaction's write-back";
    }

private:
    void Attach(OpenMode mode) {
        Close();
        file_ = std::make_unique<FileStream>(fileName_, mode);
        counting_ = std::make_unique<CountingStream>(*file_);
        storage_ = CreateStorage();
        storage_->Initialize(*counting_);
    }

    std::string fileName_;
    // Declared in the order they must be built; destroyed the other way round.
    std::unique_ptr<FileStream> file_;
    std::unique_ptr<CountingStream> counting_;
    std::shared_ptr<Storage> storage_;
    int64_t written_ = 0;  // by streams already closed
};

}  // namespace

std::unique_ptr<BenchSystem> MakeEngineSystem(const std::string& directory) {
    return std::make_unique<EngineSystem>(directory);
}
