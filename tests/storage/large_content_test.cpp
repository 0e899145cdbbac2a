// A large content costs memory in proportion to its size: putting one into a library and compacting
// a library that holds one copy it through the heap a bounded number of times and hold it about once
// besides the caller's own copy. Counted in bytes allocated and held, never timed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/storage.h"
#include "tests/support/heap_counter.h"

using namespace vbm;
using namespace vbm::storage;
using platform::OpenMode;
using test_support::HeapCounter;

namespace {

constexpr int64_t ContentBytes = 16 << 20;

std::vector<uint8_t> Content() {
    std::vector<uint8_t> bytes(static_cast<size_t>(ContentBytes));
    uint32_t x = 12345;
    for (auto& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
    return bytes;
}

// As `vbm put` does it: the content in one transaction.
void Put(Storage& s, const std::string& path, const std::vector<uint8_t>& content) {
    Transaction t(s);
    auto f = s.OpenFile(path, OpenMode::Create);
    f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    f->SetSize(static_cast<int64_t>(content.size()));
    f.reset();
    t.Commit();
}

struct Costs {
    int64_t allocated = 0;
    int64_t peakHeld = 0;
};

std::vector<uint8_t> Get(Storage& s, const std::string& path) {
    auto f = s.OpenFile(path, OpenMode::Read);
    std::vector<uint8_t> content(static_cast<size_t>(f->Size()));
    f->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
    return content;
}

}  // namespace

TEST(LargeContent, PutAndCompactCopyAndHoldTheContentABoundedNumberOfTimes) {
    if (!HeapCounter::Available()) GTEST_SKIP() << "the allocator cannot tell the size of a block";
    const auto dir = std::filesystem::path(::testing::TempDir()) / "vbm-large-content";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::vector<uint8_t> content = Content();
    for (const Durability durability : {Durability::Normal, Durability::Full}) {
        SCOPED_TRACE(durability == Durability::Normal ? "normal" : "full");
        const std::string library = (dir / "lib.vbm").string();
        std::filesystem::remove(library);
        StorageOptions options;
        options.durability = durability;
        auto s = CreateStorage(options);
        s->Initialize(library, OpenMode::Create);
        s->CreateFolder("/Pascal");
        Costs put, compact;
        {
            HeapCounter counter;
            Put(*s, "/Pascal/large", content);
            put = {counter.Allocated(), counter.PeakHeld()};
        }
        {
            HeapCounter counter;
            s->Compact();
            compact = {counter.Allocated(), counter.PeakHeld()};
        }
        EXPECT_TRUE(Get(*s, "/Pascal/large") == content);
        s->Close();
        // The transaction's buffer grows to the content's size and moves a few times on the way (a
        // buffer copied whole at every run of 256 blocks came to 35 times the content).
        EXPECT_LE(put.allocated, 3 * ContentBytes);
        EXPECT_LE(compact.allocated, 3 * ContentBytes);
        // It holds the content once, with room for the table blocks between its runs (a buffer
        // grown step by step held the old bytes and the new at each step, up to three times the
        // content).
        EXPECT_LE(put.peakHeld, ContentBytes + ContentBytes / 8);
        EXPECT_LE(compact.peakHeld, ContentBytes + ContentBytes / 8);
    }
    std::filesystem::remove_all(dir);
}
