#pragma once
// Helpers shared by the engine tests: a library on an in-memory stream, raw byte access, and a stream
// that fails on command.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/memory_stream.h"
#include "storage/storage_impl.h"
#include "storage/storage.h"

using namespace vbm::platform;
using namespace vbm::storage;

inline uint32_t LE32At(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes.at(at)) | (static_cast<uint32_t>(bytes.at(at + 1)) << 8) |
           (static_cast<uint32_t>(bytes.at(at + 2)) << 16) | (static_cast<uint32_t>(bytes.at(at + 3)) << 24);
}
inline void SetLE32At(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}
inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t at, size_t n) {
    return {bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n)};
}

// A header value as stored: value i (-6..0) at offset 1020 + 4*i.
inline uint32_t HeaderValueAt(const std::vector<uint8_t>& bytes, HeaderValue value) {
    return LE32At(bytes, 1020 + 4 * static_cast<int>(value));
}
// Allocation-table entry of block b (read from disk).
inline uint32_t TableEntry(const std::vector<uint8_t>& bytes, uint32_t b) {
    const uint32_t group = (b - 1) / 257, entry = (b - 1) % 257;
    return LE32At(bytes, (257 * group + 1) * 1024 + 4 * (entry - 1));
}
// The free list as stored on disk, from FirstFreeBlock (bounded).
inline std::vector<uint32_t> FreeList(const std::vector<uint8_t>& bytes, size_t limit = 100000) {
    std::vector<uint32_t> out;
    for (uint32_t b = HeaderValueAt(bytes, HeaderValue::FirstFreeBlock); b != 0 && out.size() < limit;
         b = TableEntry(bytes, b))
        out.push_back(b);
    return out;
}

// A storage over a memory stream; the stream outlives the storage.
struct MemoryLibrary {
    MemoryStream stream;
    std::shared_ptr<Storage> storage = CreateStorage();

    MemoryLibrary() { storage->Initialize(stream); }
    explicit MemoryLibrary(std::vector<uint8_t> bytes) : stream(std::move(bytes)) { storage->Initialize(stream); }

    StorageImpl& Impl() { return static_cast<StorageImpl&>(*storage); }
    const std::vector<uint8_t>& Bytes() const { return stream.Bytes(); }

    void Put(const std::string& path, const std::string& content) {
        auto s = storage->OpenFile(path, OpenMode::Create);
        s->SetPosition(0);
        s->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
        s->SetSize(static_cast<int64_t>(content.size()));
    }
    std::string Get(const std::string& path) {
        auto s = storage->OpenFile(path, OpenMode::Read);
        std::string out(static_cast<size_t>(s->Size()), '\0');
        s->ReadBuffer(out.data(), static_cast<int64_t>(out.size()));
        return out;
    }
    std::vector<std::string> Files(const std::string& path) { return storage->ListFiles(path); }
    std::vector<std::string> Folders(const std::string& path) { return storage->ListFolders(path); }
    // Closes the storage and opens a new one on the same bytes.
    void Reopen() {
        storage->Close();
        storage = CreateStorage();
        storage->Initialize(stream);
    }
};

// Expects `statement` to raise an exception of type E whose message is exactly `message`.
#define EXPECT_RAISES(statement, E, message)                                      \
    do {                                                                          \
        try {                                                                     \
            statement;                                                            \
            ADD_FAILURE() << "no exception from " #statement;                     \
        } catch (const E& e) {                                                    \
            EXPECT_EQ(std::string(e.what()), std::string(message)) << #statement; \
        }                                                                         \
    } while (0)

// A memory stream that fails on command: the Nth write (or read), counted from 1, fails once
// (transient) or from then on (persistent); a failing write may first place part of its bytes.
class FaultStream : public MemoryStream {
public:
    enum class Kind { Write, Read };
    Kind kind = Kind::Write;
    int64_t failAt = 0;  // 0: never
    bool persistent = false;
    bool partial = false;  // a failing write places half of its bytes first
    int64_t calls = 0;
    bool failed = false;
    int64_t failedAt = -1, failedCount = 0;  // the first write that failed

    using MemoryStream::MemoryStream;

    // When set, a read for which it returns true fails (once).
    std::function<bool(int64_t position, int64_t count)> failReadIf;

    int64_t Read(void* buffer, int64_t count) override {
        if (failReadIf && failReadIf(Position(), count)) {
            failed = true;
            failReadIf = nullptr;
            return 0;
        }
        if (kind == Kind::Read && Trip()) return 0;
        return MemoryStream::Read(buffer, count);
    }
    // When set, a write for which it returns true fails (and every write after it).
    std::function<bool(int64_t position, int64_t count)> failWriteIf;

    int64_t Write(const void* buffer, int64_t count) override {
        if (failWriteIf && failWriteIf(Position(), count)) {
            failed = true;
            failWriteIf = [](int64_t, int64_t) { return true; };
            return 0;
        }
        if (kind == Kind::Write && Trip()) {
            failedAt = Position();
            failedCount = count;
            if (partial && count > 1) return MemoryStream::Write(buffer, count / 2);
            return 0;
        }
        return MemoryStream::Write(buffer, count);
    }
    void SetSize(int64_t size) override {
        if (kind == Kind::Write && Trip()) {
            failedAt = size;
            failedCount = -1;  // a size change
            throw WriteError();
        }
        MemoryStream::SetSize(size);
    }
    void Arm(Kind k, int64_t n, bool persist = false, bool part = false) {
        kind = k;
        failAt = n;
        persistent = persist;
        partial = part;
        calls = 0;
        failed = false;
    }
    void Disarm() {
        failAt = 0;
        failWriteIf = nullptr;
        failReadIf = nullptr;
    }

private:
    bool Trip() {
        if (failAt == 0) return false;
        ++calls;
        if (calls == failAt || (persistent && calls > failAt)) {
            failed = true;
            return true;
        }
        return false;
    }
};
