// Writes the seed corpus of the fuzz targets: small valid libraries made through the engine, hostile
// shapes, operation sequences for the operations targets, and logs real commits wrote. Run by
// scripts/fuzz.sh into a scratch folder; nothing it writes is committed.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "platform/memory_stream.h"
#include "storage/storage.h"
#include "tests/support/hostile_libraries.h"

using vbm::platform::MemoryStream;
using vbm::platform::OpenMode;
using vbm::storage::CreateStorage;
using vbm::storage::Storage;

namespace {

void Save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> Library(void (*fill)(Storage&)) {
    MemoryStream stream;
    auto s = CreateStorage();
    s->Initialize(stream);
    fill(*s);
    s->Close();
    return stream.Bytes();
}

void Put(Storage& s, const std::string& path, const std::string& content) {
    auto f = s.OpenFile(path, OpenMode::Create);
    f->WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(
            stderr, "usage: make_fuzz_corpus LIBRARY_DIR OPERATIONS_DIR [DAMAGED_OPERATIONS_DIR [LOG_RECOVERY_DIR]]\n");
        return 2;
    }
    const std::string libraries = argv[1], operations = argv[2];
    Save(libraries + "/empty.vbm", Library([](Storage&) {}));
    Save(libraries + "/files.vbm", Library([](Storage& s) {
             Put(s, "/a", "alpha");
             Put(s, "/Folder 1/Snippet 1", "begin\r\nend.\r\n");
             Put(s, "/Folder 1/big", std::string(3000, 'b'));
         }));
    Save(libraries + "/attributes.vbm", Library([](Storage& s) {
             s.CreateFolder("/d/e");
             Put(s, "/d/e/f", "x");
             s.GetFileInfo("/d/e/f")->SetAttribute("lang", "pascal");
             s.GetFileInfo("/d")->SetAttribute("colour", "red");
             s.GetFileInfo("/")->SetAttribute("owner", "me");
         }));
    Save(libraries + "/freed.vbm", Library([](Storage& s) {
             Put(s, "/keep", std::string(1500, 'k'));
             Put(s, "/gone", std::string(9000, 'g'));
             Put(s, "/tail", "t");
             s.Delete("/gone");
         }));
    // Operation sequences: each byte group is decoded by the operations target.
    const std::vector<std::vector<uint8_t>> sequences = {
        {1, 0, 0, 5, 2, 1, 1, 0, 200},
        {0, 1, 5, 1, 1, 5, 0, 7, 0, 0, 2, 3, 4, 2, 6, 0, 5, 1, 1},
        {2, 2, 0, 1, 4, 100, 8, 0, 0, 1, 2, 10, 6, 0, 0, 1, 3, 9, 0},
        {3, 0, 1, 4, 0, 20, 5, 0, 1, 9, 8, 10, 0, 0},
    };
    for (size_t i = 0; i < sequences.size(); ++i) Save(operations + "/seq" + std::to_string(i), sequences[i]);
    // Libraries built to explode a walk or spread damage: deep, wide, shared sub-folders, claims far
    // beyond their chains, one chain named by every record, cycles, and engine-made libraries with
    // one word of the table or header changed. For the damaged-operations target each comes with
    // every operation sequence: its length in two bytes, the library, then the sequence.
    const auto hostile = vbm::test_support::HostileLibraries(vbm::test_support::FuzzSeedSizes());
    for (size_t i = 0; i < hostile.size(); ++i) {
        const std::vector<uint8_t> bytes = hostile[i].Bytes();
        Save(libraries + "/hostile" + std::to_string(i) + ".vbm", bytes);
        if (argc < 4 || bytes.size() > 0xFFFF) continue;
        for (size_t k = 0; k < sequences.size(); ++k) {
            std::vector<uint8_t> input{static_cast<uint8_t>(bytes.size() & 0xFF), static_cast<uint8_t>(bytes.size() >> 8)};
            input.insert(input.end(), bytes.begin(), bytes.end());
            input.insert(input.end(), sequences[k].begin(), sequences[k].end());
            Save(std::string(argv[3]) + "/hostile" + std::to_string(i) + "-seq" + std::to_string(k), input);
        }
    }
    if (argc == 5) {
        const auto seeds = LogRecoverySeeds();
        for (size_t i = 0; i < seeds.size(); ++i) Save(std::string(argv[4]) + "/log" + std::to_string(i), seeds[i]);
    }
    return 0;
}
