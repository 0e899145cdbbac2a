// Damaged files: every walk is bounded and every bad number is refused with a clear storage error.

#include "platform/text.h"
#include "test_support.h"

using namespace vbm::platform;
using namespace vbm::storage;

namespace {

// A closed library: /f is 3000 bytes on blocks 4, 5, 6; root record "f" at 2048.
std::vector<uint8_t> Sample() {
    MemoryLibrary lib;
    lib.Put("/f", std::string(3000, 'f'));
    lib.Put("/g", "g");
    lib.storage->Close();
    return lib.Bytes();
}

void SetTableEntry(std::vector<uint8_t>& bytes, uint32_t b, uint32_t value) {
    SetLE32At(bytes, 1024 + 4 * (b - 2), value);
}

// Runs op and expects a storage error whose message contains `part`.
template <class Op>
void ExpectDamage(Op op, const std::string& part) {
    try {
        op();
        ADD_FAILURE() << "no error; wanted: " << part;
    } catch (const StorageError& e) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

}  // namespace

TEST(Damage, SampleLayoutIsWhatTheFixturesAssume) {
    const auto bytes = Sample();
    EXPECT_EQ(LE32At(bytes, 2048 + 8), 4u);  // first block of f
    EXPECT_EQ(TableEntry(bytes, 4), 5u);
    EXPECT_EQ(TableEntry(bytes, 5), 6u);
    EXPECT_EQ(TableEntry(bytes, 6), 0u);
}

TEST(Damage, ALoopingChainEndsWithAnError) {
    auto bytes = Sample();
    SetTableEntry(bytes, 6, 4);  // 4 -> 5 -> 6 -> 4 ...
    MemoryLibrary lib(bytes);
    ExpectDamage([&] { lib.storage->Delete("/f"); }, "loops");
    lib.storage->Close();
}

TEST(Damage, ALoopingFreeListIsFoundAtTheOpenAndNothingIsWritten) {
    auto bytes = Sample();
    const uint32_t head = HeaderValueAt(bytes, HeaderValue::FirstFreeBlock);
    SetTableEntry(bytes, head + 1, head);  // the second free block points back to the first
    MemoryLibrary lib(bytes);
    EXPECT_NE(lib.storage->Damage().find("free list loops"), std::string::npos) << lib.storage->Damage();
    EXPECT_EQ(lib.Get("/f"), std::string(3000, 'f')) << "what is whole still reads";
    ExpectDamage([&] { lib.Put("/new", "x"); }, "free list loops");
    lib.storage->Close();  // no tidying of a damaged library
    EXPECT_EQ(lib.Bytes(), bytes);
}

TEST(Damage, BlockNumbersOutsideTheTable) {
    struct Case {
        const char* what;
        size_t at;  // a 32-bit value to replace
        uint32_t value;
    } cases[] = {
        {"entry starts outside the table", 2048 + 8, 99999},
        {"entry starts at block 0", 2048 + 8, 0},
        {"entry starts on a table block", 2048 + 8, 1},
        {"chain runs into a table block", 1024 + 4 * (4 - 2), 258},
        {"chain runs outside the table", 1024 + 4 * (5 - 2), 700000},
    };
    for (const auto& c : cases) {
        auto bytes = Sample();
        SetLE32At(bytes, c.at, c.value);
        MemoryLibrary lib(bytes);
        ExpectDamage(
            [&] {
                auto s = lib.storage->OpenFile("/f", OpenMode::ReadWrite);
                std::string all(3000, '\0');
                s->ReadBuffer(all.data(), 3000);
                s->Seek(0, SeekOrigin::End);
                s->WriteBuffer("more", 4);
            },
            "Damaged storage");
        lib.storage->Close();
    }
}

TEST(Damage, FolderRecordsThatRunPastTheirContent) {
    auto bytes = Sample();
    bytes[2048] = 0x40;  // name length 64 in an 18-byte record
    MemoryStream stream(bytes);
    auto s = CreateStorage();
    ExpectDamage([&] { s->Initialize(stream); }, "runs past the folder's content");
    ExpectDamage([&] { s->FileExists("/f"); }, "failed to open");
    s->Close();
    EXPECT_EQ(stream.Bytes(), bytes);
}

TEST(Damage, ImpossibleSizes) {
    {
        auto bytes = Sample();
        SetLE32At(bytes, 2048 + 12, 0x7FFFFFFF);  // f claims 2 GB
        MemoryLibrary lib(bytes);
        ExpectDamage([&] { lib.storage->OpenFile("/f", OpenMode::Read); }, "impossible size");
        EXPECT_EQ(lib.Get("/g"), "g");
    }
    {
        auto bytes = Sample();
        SetLE32At(bytes, 1016, 0xFFFFFFF0);  // the root claims 4 GB
        MemoryStream stream(bytes);
        auto s = CreateStorage();
        ExpectDamage([&] { s->Initialize(stream); }, "impossible size");
    }
}

TEST(Damage, AnEmptyNameInAFileDoesNotRecurse) {
    auto bytes = Sample();
    // Give the record "f" an empty name. A length word of 0 would end the list, so the name is the
    // UTF-16 form with no units: 0x8000.
    bytes[2048] = 0x00;
    bytes[2049] = 0x80;
    // Shift the rest of the record left by the two name bytes.
    bytes.erase(bytes.begin() + 2050, bytes.begin() + 2052);
    bytes.insert(bytes.begin() + 2048 + 16 + 18 + 2 - 2, {0, 0});  // keep later offsets in place
    SetLE32At(bytes, 1016, HeaderValueAt(bytes, HeaderValue::RootFolderSize) - 2);
    MemoryLibrary lib(bytes);
    EXPECT_EQ(lib.Files("/"), (std::vector<std::string>{"", "g"}));
    lib.storage->Delete("/");  // deletes every entry, the empty-named one too
    EXPECT_TRUE(lib.storage->IsFolderEmpty("/"));
}
