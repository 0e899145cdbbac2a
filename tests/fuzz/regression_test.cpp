// Every input a fuzz target once failed on is kept in fuzz/regression/TARGET/ and replayed here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_targets.h"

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
