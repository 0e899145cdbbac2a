// What `vbm put` holds while it takes in content of unknown length (standard input, a pipe, a
// device): the input once as it was read, and once more in the library's transaction; never a
// buffer moved to a larger one as the input grows, which held it up to three times. Reading stops
// one byte past the largest file, so this bounds what an endless input costs. Counted through every
// allocation of this test program, never timed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli/vbm_cli.h"
#include "storage/storage.h"
#include "tests/support/heap_counter.h"
#include "tests/support/temp_dir.h"

namespace {

using vbm::platform::OpenMode;
using vbm::test_support::HeapCounter;
using vbm::test_support::TempDir;

// Just past a power of two: the worst case for a buffer that doubles as it grows.
constexpr int64_t kInputBytes = (16 << 20) + 1;

uint8_t ByteAt(int64_t i) {
    return static_cast<uint8_t>((i * 2654435761u) >> 13);
}

// A stream of kInputBytes made up as they are read, as a pipe brings them: no length known before.
struct MadeUpInput {
    int64_t at = 0;

    static ssize_t Read(void* cookie, char* buffer, size_t size) {
        auto& input = *static_cast<MadeUpInput*>(cookie);
        size_t n = 0;
        for (; n < size && input.at < kInputBytes; ++n) buffer[n] = static_cast<char>(ByteAt(input.at++));
        return static_cast<ssize_t>(n);
    }
};

TEST(InputMemory, PutOfInputOfUnknownLengthHoldsItOnceBesidesTheTransaction) {
    if (!HeapCounter::Available()) GTEST_SKIP() << "the allocator cannot tell the size of a block";
    TempDir dir;
    const std::string library = dir / "lib.vbm";
    {
        auto storage = vbm::storage::CreateStorage();
        storage->Initialize(library, OpenMode::Create);
        storage->Close();
    }
    MadeUpInput input;
    std::unique_ptr<FILE, int (*)(FILE*)> in(fopencookie(&input, "r", {MadeUpInput::Read, nullptr, nullptr, nullptr}),
                                             std::fclose);
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::tmpfile(), std::fclose), err(std::tmpfile(), std::fclose);
    ASSERT_TRUE(in && out && err);
    vbm::cli::CliStreams io;
    io.in = in.get();
    io.out = out.get();
    io.err = err.get();
    int exit = -1;
    int64_t held = 0;
    {
        const HeapCounter counter;
        exit = vbm::cli::RunVbm({library, "put", "/large"}, io);
        held = counter.PeakHeld();
    }
    EXPECT_EQ(exit, vbm::cli::kExitOk);
    EXPECT_EQ(input.at, kInputBytes);
    auto storage = vbm::storage::CreateStorage();
    storage->Initialize(library, OpenMode::Read);
    {
        auto file = storage->OpenFile("/large", OpenMode::Read);
        ASSERT_EQ(file->Size(), kInputBytes);
        std::string content(static_cast<size_t>(kInputBytes), '\0');
        file->ReadBuffer(content.data(), kInputBytes);
        int64_t wrong = 0;
        for (int64_t i = 0; i < kInputBytes; ++i) wrong += static_cast<uint8_t>(content[i]) != ByteAt(i);
        EXPECT_EQ(wrong, 0);
    }
    storage->Close();
    // The input and the transaction, each with a little room (the last piece read, the table blocks
    // between the transaction's runs).
    EXPECT_LE(held, 2 * kInputBytes + kInputBytes / 8);
}

}  // namespace
