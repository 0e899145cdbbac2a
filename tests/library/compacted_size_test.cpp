// What compacting would save, worked out by the integrity check from the tree and compaction's
// layout, against what the engine's compaction really makes: libraries of every shape (records
// past a block's end, attribute files, new allocation-table groups, 8-bit names, empty files).

#include "library/compacted_size.h"

#include <gtest/gtest.h>

#include <random>

#include "library/integrity_check.h"
#include "platform/memory_stream.h"
#include "storage/storage.h"
#include "tests/support/library_image.h"

using namespace vbm::library;
using vbm::platform::MemoryStream;
using vbm::platform::OpenMode;
using vbm::storage::CreateStorage;
using vbm::storage::Storage;
using vbm::test_support::LibraryImage;

namespace {

LibraryCheckReport Check(const std::vector<uint8_t>& bytes) {
    return CheckLibrary(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

// The length of the library once the engine compacted it and closed it again.
int64_t CompactedByTheEngine(const std::vector<uint8_t>& bytes) {
    MemoryStream copy(bytes);
    auto storage = CreateStorage();
    storage->Initialize(copy);
    storage->Compact();
    storage->Close();
    return copy.Size();
}

void Put(Storage& storage, const std::string& path, size_t size) {
    auto s = storage.OpenFile(path, OpenMode::Create);
    const std::string content(size, 'c');
    s->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    s->SetSize(static_cast<int64_t>(content.size()));
}

std::vector<uint8_t> Made(const std::function<void(Storage&)>& steps) {
    MemoryStream data;
    auto storage = CreateStorage();
    storage->Initialize(data);
    steps(*storage);
    storage->Close();
    return data.Bytes();
}

void ExpectExact(const std::vector<uint8_t>& bytes) {
    const LibraryCheckReport report = Check(bytes);
    ASSERT_EQ(report.verdict, LibraryCheckReport::Verdict::Clean) << report.summary;
    EXPECT_TRUE(report.compactedSizeExact);
    EXPECT_EQ(report.compactedSize, CompactedByTheEngine(bytes));
}

TEST(CompactedSize, ANewLibraryAndOneFile) {
    EXPECT_EQ(CompactedSize(LibraryLayout{{LayoutFolder{}}, 0}), 2050);
    ExpectExact(Made([](Storage&) {}));
    // Block 4 holds the file, block 5 its attributes: the file ends 16 bytes into block 5.
    ExpectExact(Made([](Storage& s) {
        Put(s, "/big", 200000);
        Put(s, "/keep", 4);
        s.GetFileInfo("/keep")->SetAttribute("k", "v");
        s.Delete("/big");
    }));
}

// The first block of group 1 taken by an empty file: nothing is written there, yet the file reaches
// to the end of table block 258.
TEST(CompactedSize, ATableBlockCanEndTheFile) {
    const auto bytes = Made([](Storage& s) {
        Put(s, "/big", 254 * 1024);  // blocks 4..257
        Put(s, "/empty", 0);         // block 259
    });
    EXPECT_EQ(Check(bytes).compactedSize, 259 * 1024);
    ExpectExact(bytes);
}

TEST(CompactedSize, RecordsPastABlockAndAttributesEverywhere) {
    ExpectExact(Made([](Storage& s) {
        for (int i = 0; i < 40; ++i) {  // the root's records run over three blocks
            const std::string name = "/a rather long name for entry number " + std::to_string(i);
            if (i % 3 == 0) {
                s.CreateFolder(name);
                s.GetFileInfo(name)->SetAttribute("colour", std::string(size_t(i) * 50, 'r'));
            } else {
                Put(s, name, size_t(i) * 700);
            }
            if (i % 4 == 1) s.GetFileInfo(name)->SetAttribute("k", "v");
        }
        s.GetFileInfo("/")->SetAttribute("root", std::string(3000, 'x'));  // past block 3
        Put(s, "/a rather long name for entry number 0/inner", 5000);
    }));
}

TEST(CompactedSize, EightBitNamesAreRewrittenAsUtf16) {
    LibraryImage image;
    const auto folder = image.AddFolder(LibraryImage::kRoot, "caf\xe9", LibraryImage::NameForm::EightBit);
    for (int i = 0; i < 60; ++i)
        image.AddFile(folder, "\xc3\xa9t\xc3\xa9 " + std::to_string(i), std::string(size_t(i) * 37, 'e'),
                      LibraryImage::NameForm::EightBit);
    image.AddFile(LibraryImage::kRoot, "wide", "w");
    ExpectExact(image.Bytes());
}

TEST(CompactedSize, MatchesTheEngineOnRandomLibraries) {
    std::mt19937 random(4242);
    const char* const names[] = {"a", "b", "Folder 1", "snippet", "x y z", "\xc3\xa9", "n"};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ExpectExact(Made([&](Storage& s) {
            const int steps = 5 + static_cast<int>(random() % 60);
            for (int step = 0; step < steps; ++step) {
                std::string path;
                const int depth = 1 + static_cast<int>(random() % 3);
                for (int d = 0; d < depth; ++d) path += std::string("/") + names[random() % 7];
                try {
                    switch (random() % 6) {
                        case 0:
                            s.CreateFolder(path);
                            break;
                        case 1:
                        case 2: {
                            const size_t sizes[] = {0, 1, 1023, 1024, 1025, 3000, 70000};
                            Put(s, path, random() % 9 == 0 ? 280000 : sizes[random() % 7]);
                            break;
                        }
                        case 3:
                            if (auto info = s.GetFileInfo(random() % 5 == 0 ? "/" : path))
                                info->SetAttribute(names[random() % 7], std::string(random() % 2000, 'v'));
                            break;
                        case 4:
                            s.Delete(path);
                            break;
                        case 5:
                            s.Move(path, std::string("/") + names[random() % 7]);
                            break;
                    }
                } catch (const vbm::platform::Exception&) {
                    // A name taken by the other kind, a move into itself: the library stays as it was.
                }
            }
        }));
    }
}

TEST(CompactedSize, ADamagedLibraryGetsAnEstimate) {
    auto bytes = Made([](Storage& s) { Put(s, "/f", 3000); });
    bytes[1008] ^= 1;  // the free list now starts elsewhere: blocks are lost
    const LibraryCheckReport report = Check(bytes);
    EXPECT_EQ(report.verdict, LibraryCheckReport::Verdict::Damaged);
    EXPECT_FALSE(report.compactedSizeExact);
    EXPECT_EQ(report.compactedSize, (1 + 1 + 5) * 1024);  // header, one table block, five live blocks
}

}  // namespace
