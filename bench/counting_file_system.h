#pragma once
// A file system that hands every call to the host's and counts what reaches which file: the bytes
// written to the library, to its write-ahead log ("<library>-log") and to the compaction image
// ("<library>-compact"), and every sync of a file or a directory. The engine is given it through
// StorageOptions, so the benchmark sees exactly what the engine asks of the host.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "bench/system.h"
#include "platform/file_system.h"

struct FileCounts {
    int64_t library = 0, log = 0, image = 0;  // bytes written
    int64_t logAhead = 0;  // of `log`, zeros written ahead of the frames (a log write's last piece, all zeros)
    int64_t fileSyncs = 0, dirSyncs = 0;
    int64_t syncNanos = 0;  // spent in those syncs
};

class CountingFileSystem : public vbm::platform::FileSystem {
public:
    explicit CountingFileSystem(vbm::platform::FileSystem& inner = vbm::platform::HostFileSystem()) : inner_(inner) {}

    const FileCounts& Counts() const { return counts_; }

    std::unique_ptr<vbm::platform::File> Open(const std::string& path,
                                              const vbm::platform::FileOpenRequest& request) override {
        return std::make_unique<CountingFile>(inner_.Open(path, request), counts_, BytesOf(path));
    }
    bool Exists(const std::string& path) override { return inner_.Exists(path); }
    void Remove(const std::string& path) override { inner_.Remove(path); }
    void Rename(const std::string& from, const std::string& to) override { inner_.Rename(from, to); }
    void SyncDirectory(const std::string& directory) override {
        const int64_t start = NowNanos();
        inner_.SyncDirectory(directory);
        counts_.syncNanos += NowNanos() - start;
        ++counts_.dirSyncs;
    }
    std::string ResolvePath(const std::string& path) override { return inner_.ResolvePath(path); }

private:
    class CountingFile : public vbm::platform::File {
    public:
        CountingFile(std::unique_ptr<vbm::platform::File> inner, FileCounts& counts, int64_t& bytes)
            : File(inner->Name()), inner_(std::move(inner)), counts_(counts), bytes_(bytes) {}

        int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
            return inner_->ReadAt(buffer, count, offset);
        }
        void ReadMany(std::span<vbm::platform::ReadRequest> requests) override { inner_->ReadMany(requests); }
        void WriteAt(std::span<const vbm::platform::ByteSpan> pieces, int64_t offset) override {
            inner_->WriteAt(pieces, offset);
            for (const auto& piece : pieces) bytes_ += static_cast<int64_t>(piece.size());
            // A frame always ends with a commit frame's head, never with zeros: a last piece of
            // zeros is what the engine writes ahead.
            if (&bytes_ == &counts_.log && pieces.size() > 1 &&
                std::all_of(pieces.back().begin(), pieces.back().end(), [](uint8_t b) { return b == 0; }))
                counts_.logAhead += static_cast<int64_t>(pieces.back().size());
        }
        int64_t Size() override { return inner_->Size(); }
        void Truncate(int64_t size) override { inner_->Truncate(size); }
        void Sync() override {
            const int64_t start = NowNanos();
            inner_->Sync();
            counts_.syncNanos += NowNanos() - start;
            ++counts_.fileSyncs;
        }
        void StartWriteback(int64_t offset, int64_t count) override { inner_->StartWriteback(offset, count); }
        vbm::platform::FileIdentity Identity() override { return inner_->Identity(); }
        uint32_t Permissions() override { return inner_->Permissions(); }

    private:
        std::unique_ptr<vbm::platform::File> inner_;
        FileCounts& counts_;
        int64_t& bytes_;
    };

    static bool EndsWith(const std::string& s, const char* suffix) {
        const std::string t(suffix);
        return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
    }
    int64_t& BytesOf(const std::string& path) {
        if (EndsWith(path, "-log")) return counts_.log;
        if (EndsWith(path, "-compact")) return counts_.image;
        return counts_.library;
    }

    vbm::platform::FileSystem& inner_;
    FileCounts counts_;
};
