#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/read_batch.h"

using namespace vbm::platform;

namespace {

// A file of `size` bytes, each byte a function of its offset, in a fresh folder removed afterwards.
class FileOfBytes : public ::testing::Test {
protected:
    static constexpr int64_t Size = 300 * 1024 + 17;
    static uint8_t ByteAt(int64_t offset) { return static_cast<uint8_t>((offset * 7 + offset / 251) & 0xFF); }

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vbm-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::string bytes(static_cast<size_t>(Size), '\0');
        for (int64_t i = 0; i < Size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(ByteAt(i));
        std::ofstream(dir_ + "/data", std::ios::binary) << bytes;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<File> Open() { return HostFileSystem().Open(dir_ + "/data", FileOpenRequest{}); }

    std::string dir_;
};

}  // namespace

TEST_F(FileOfBytes, ReadManyReadsEveryRangeAsReadAtDoes) {
    auto file = Open();
    std::mt19937 random(5);
    // Ranges anywhere, some over the end of the file and some wholly beyond it; batches too small
    // to be worth a ring and large ones of several rounds.
    for (const size_t count : {1u, 3u, 4u, 64u, 65u, 500u}) {
        SCOPED_TRACE(count);
        std::vector<std::vector<uint8_t>> buffers(count);
        std::vector<ReadRequest> requests;
        for (size_t i = 0; i < count; ++i) {
            const int64_t length = 1 + static_cast<int64_t>(random() % 3000);
            const int64_t offset = i % 17 == 16 ? Size + static_cast<int64_t>(random() % 100)
                                   : i % 13 == 12 ? Size - length / 2
                                                  : static_cast<int64_t>(random() % static_cast<uint32_t>(Size));
            buffers[i].assign(static_cast<size_t>(length), 0xEE);
            requests.push_back({buffers[i].data(), length, offset, -5});
        }
        file->ReadMany(requests);
        for (size_t i = 0; i < count; ++i) {
            const ReadRequest& r = requests[i];
            const int64_t expected = std::clamp<int64_t>(Size - r.offset, 0, r.count);
            ASSERT_EQ(r.got, expected) << "request " << i << " at " << r.offset;
            for (int64_t k = 0; k < r.got; ++k)
                ASSERT_EQ(r.buffer[k], ByteAt(r.offset + k)) << "request " << i << " byte " << k;
        }
    }
}

TEST_F(FileOfBytes, ABatchReportsOnlyWholeReads) {
    // Where the host offers no ring nothing is read; where it does, a read that came back short is
    // marked for the caller to read alone.
    auto file = Open();
    std::vector<uint8_t> a(1024), b(1024);
    std::vector<ReadRequest> requests = {{a.data(), 1024, 0, 0}, {b.data(), 1024, Size - 10, 0}};
    FILE* f = std::fopen((dir_ + "/data").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const bool batched = ReadBatch(fileno(f), requests);
    std::fclose(f);
    if (batched) {
        EXPECT_EQ(requests[0].got, 1024);
        EXPECT_EQ(a[1000], ByteAt(1000));
    } else {
        EXPECT_EQ(requests[0].got, -1);
    }
    EXPECT_EQ(requests[1].got, -1);
}

TEST(ResolvePath, ALinkNamesTheFileItLeadsToAlsoBeforeThatFileExists) {
    // A library made through a link lies where the link leads: its log and its folder are found
    // from there, the same whether the file exists yet or not.
    std::string pattern = (std::filesystem::temp_directory_path() / "vbm-resolve-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string dir = std::filesystem::canonical(pattern).string();
    std::filesystem::create_directory(dir + "/real");
    ASSERT_EQ(::symlink((dir + "/real/target.vbm").c_str(), (dir + "/absolute.vbm").c_str()), 0);
    ASSERT_EQ(::symlink("real/target.vbm", (dir + "/relative.vbm").c_str()), 0);
    ASSERT_EQ(::symlink("relative.vbm", (dir + "/chained.vbm").c_str()), 0);
    struct Case {
        std::string path, want;
    } cases[] = {
        {dir + "/absolute.vbm", dir + "/real/target.vbm"},
        {dir + "/relative.vbm", dir + "/real/target.vbm"},
        {dir + "/chained.vbm", dir + "/real/target.vbm"},
        {dir + "/real/../missing.vbm", dir + "/missing.vbm"},
    };
    for (const bool exists : {false, true}) {
        if (exists) std::ofstream(dir + "/real/target.vbm") << "x";
        for (const Case& c : cases) EXPECT_EQ(HostFileSystem().ResolvePath(c.path), c.want) << c.path << " " << exists;
    }
    std::filesystem::remove_all(dir);
}
