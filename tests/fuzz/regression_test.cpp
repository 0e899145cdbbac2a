// Every input a fuzz target once failed on is kept in fuzz/regression/TARGET/ and replayed here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "tests/support/hostile_libraries.h"

namespace fs = std::filesystem;

namespace {

void Replay(const std::string& target, void (*body)(const uint8_t*, size_t)) {
    const fs::path dir = fs::path(VBM_FUZZ_REGRESSION) / target;
    int replayed = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        SCOPED_TRACE(entry.path().string());
        body(bytes.data(), bytes.size());  // a finding aborts the test
        ++replayed;
    }
    testing::Test::RecordProperty("inputs", replayed);
}

}  // namespace

TEST(FuzzRegression, OpenAndWalk) { Replay("open_walk", FuzzOpenAndWalk); }
TEST(FuzzRegression, Check) { Replay("check", FuzzCheck); }
TEST(FuzzRegression, Operations) { Replay("operations", FuzzOperations); }
TEST(FuzzRegression, Salvage) { Replay("salvage", FuzzSalvage); }
TEST(FuzzRegression, LogRecovery) { Replay("log_recovery", FuzzLogRecovery); }

// The seeds of the log target (the logs real commits wrote, whole, cut, changed and copied) pass it.
TEST(FuzzRegression, LogRecoverySeeds) {
    for (const auto& seed : LogRecoverySeeds()) FuzzLogRecovery(seed.data(), seed.size());
}

// The shapes that seed the targets (deep, wide, shared sub-folders, oversized claims, one chain named
// by every record, cycles, a free list or tails running into used chains) pass every target, the
// damaged-operations target with writes of each kind on each.
TEST(FuzzRegression, HostileShapes) {
    const std::vector<std::vector<uint8_t>> sequences = {
        {1, 0, 0, 5, 2, 1, 1, 0, 200},                   // put, create folder
        {5, 0, 13, 6, 0, 0, 0, 1, 5},                    // delete, move
        {8, 0, 0, 0, 1, 2, 9, 0, 0, 0, 0, 10, 0, 0, 3, 4, 2, 6, 0},  // attribute, compact, reopen, truncate
    };
    for (const auto& h : vbm::test_support::HostileLibraries(vbm::test_support::FuzzSeedSizes())) {
        SCOPED_TRACE(h.name);
        const std::vector<uint8_t> bytes = h.Bytes();
        FuzzOpenAndWalk(bytes.data(), bytes.size());
        FuzzCheck(bytes.data(), bytes.size());
        FuzzSalvage(bytes.data(), bytes.size());
        ASSERT_LE(bytes.size(), 0xFFFFu);
        for (const auto& sequence : sequences) {
            std::vector<uint8_t> input{static_cast<uint8_t>(bytes.size() & 0xFF), static_cast<uint8_t>(bytes.size() >> 8)};
            input.insert(input.end(), bytes.begin(), bytes.end());
            input.insert(input.end(), sequence.begin(), sequence.end());
            FuzzDamagedOperations(input.data(), input.size());
        }
    }
}
