// What import and salvage hold while they copy a large file into a library: the content once, in the
// new library's transaction, besides the pieces they read it in. Counted through every allocation of
// this test program, never timed.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "library/import.h"
#include "library/salvage.h"
#include "storage/storage.h"
#include "tests/support/heap_counter.h"
#include "tests/support/temp_dir.h"

namespace {

using vbm::platform::OpenMode;
using vbm::storage::CreateStorage;
using vbm::storage::Storage;
using vbm::test_support::HeapCounter;
using vbm::test_support::TempDir;

constexpr int64_t kContentBytes = 16 << 20;

std::string Content() {
    std::string bytes(static_cast<size_t>(kContentBytes), '\0');
    uint32_t x = 12345;
    for (char& b : bytes) b = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    return bytes;
}

std::string ReadFile(Storage& storage, const std::string& path) {
    auto in = storage.OpenFile(path, OpenMode::Read);
    std::string content(static_cast<size_t>(in->Size()), '\0');
    in->ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
    return content;
}

struct Copy {
    const char* name;
    // Copies the library file `from` into a library made at `to`, and says where the large file went.
    std::function<std::string(const std::string& from, const std::string& to)> run;
};

TEST(LargeCopyMemory, ImportAndSalvageHoldALargeFileOnceWhileTheyCopyIt) {
    if (!HeapCounter::Available()) GTEST_SKIP() << "the allocator cannot tell the size of a block";
    TempDir dir;
    const std::string content = Content();
    const std::string source = dir / "source.vbm";
    {
        auto storage = CreateStorage();
        storage->Initialize(source, OpenMode::Create);
        auto out = storage->OpenFile("/Pascal/large", OpenMode::Create);
        out->WriteBuffer(content.data(), kContentBytes);
        out.reset();
        storage->Close();
    }
    const Copy copies[] = {
        {"import",
         [](const std::string& from, const std::string& to) {
             auto target = CreateStorage();
             target->Initialize(to, OpenMode::Create);
             vbm::library::ImportLibrary(*target, from, "/Imported");
             target->Close();
             return std::string("/Imported/Pascal/large");
         }},
        {"salvage",
         [](const std::string& from, const std::string& to) {
             vbm::library::SalvageLibrary(from, to);
             return std::string("/Pascal/large");
         }},
    };
    for (const Copy& copy : copies) {
        SCOPED_TRACE(copy.name);
        const std::string made = dir / (std::string(copy.name) + ".vbm");
        std::string path;
        int64_t held = 0;
        {
            const HeapCounter counter;
            path = copy.run(source, made);
            held = counter.PeakHeld();
        }
        auto storage = CreateStorage();
        storage->Initialize(made, OpenMode::Read);
        EXPECT_TRUE(ReadFile(*storage, path) == content);
        storage->Close();
        // The transaction holds the content with room for the table blocks between its runs; a
        // buffer grown a piece at a time held the old bytes and the new at each step, up to three
        // times the content.
        EXPECT_LE(held, kContentBytes + kContentBytes / 8);
    }
}

}  // namespace
