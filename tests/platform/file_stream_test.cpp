/*
 * Tests FileStream on real files in a fresh temporary folder: creating, reading, writing, seeking
 * and resizing, the rule that an open able to write holds its file alone, the messages raised for
 * names that cannot be opened or created, and read failures kept apart from the end of a file. The
 * fixture makes one folder per test and removes it with all it holds afterwards. Its helpers write
 * and read files with standard streams, so what a FileStream wrote is checked by other code than
 * its own.
 */
#include "platform/file_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/exceptions.h"

using namespace vbm::platform;

namespace fs = std::filesystem;

namespace {

class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vbm-file-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place and returns null on failure; the assertion ends
        // SetUp, so no test body runs without its folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // remove_all also takes the files, fifo and locked files each test leaves behind.
    void TearDown() override { fs::remove_all(dir_); }

    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

    std::string MakeFile(const std::string& name, const std::string& content) const {
        const std::string path = PathOf(name);
        // The temporary ofstream is closed at the end of this statement, so the file holds all of
        // its content before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string Content(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
};

// The message of the open error raised by action, or a marker when none (or another kind) was raised.
template <class E>
std::string OpenErrorOf(const std::function<void()>& action) {
    // A raised E gives its message. Any other std::exception comes back marked "(other error)", so
    // an error of the wrong kind never matches what a test expects.
    try {
        action();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("(other error) ") + e.what();
    }
    return "(no error)";
}

}  // namespace

TEST_F(FileStreamTest, CreateMakesTheFileAndEmptiesAnExistingOne) {
    const std::string path = PathOf("new.vbm");
    {
        FileStream stream(path, OpenMode::Create);
        EXPECT_EQ(stream.Size(), 0);
        stream.WriteBuffer("abcdef", 6);
        char out[3];
        stream.SetPosition(2);
        // Reading at position 2 of "abcdef" gives "cde".
        stream.ReadBuffer(out, 3);  // created streams read too
        EXPECT_EQ(std::string(out, 3), "cde");
    }
    EXPECT_EQ(Content(path), "abcdef");
    {
        FileStream stream(path, OpenMode::Create);
        EXPECT_EQ(stream.Size(), 0);
    }
    EXPECT_EQ(Content(path), "");
}

TEST_F(FileStreamTest, ReadOnlyOpenRefusesWrites) {
    const std::string path = MakeFile("data", "abc");
    FileStream stream(path, OpenMode::Read);
    char out[3];
    stream.ReadBuffer(out, 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(stream.Write("x", 1), 0);
    EXPECT_THROW(stream.WriteBuffer("x", 1), WriteError);
    EXPECT_EQ(Content(path), "abc");
}

TEST_F(FileStreamTest, ReadWriteOpenKeepsTheContentAndSeeks) {
    const std::string path = MakeFile("data", "abcdef");
    {
        FileStream stream(path, OpenMode::ReadWrite);
        EXPECT_EQ(stream.Size(), 6);
        EXPECT_EQ(stream.Seek(-2, SeekOrigin::End), 4);
        stream.WriteBuffer("XYZ", 3);
        // "XYZ" written at 4 overwrites "ef" and adds one byte: "abcdXYZ", size 7.
        EXPECT_EQ(stream.Size(), 7);
        stream.SetSize(5);
        // Cutting the size from 7 to 5 moves a position of 7 back to the new end.
        EXPECT_EQ(stream.Position(), 5);
        // 5 - 6 would be -1. The seek is refused and the position stays at 5.
        EXPECT_THROW(stream.Seek(-6, SeekOrigin::Current), Exception);
        EXPECT_EQ(stream.Position(), 5);
        stream.SetPosition(8);  // writing past the end leaves a zero-filled gap
        stream.WriteBuffer("!", 1);
        stream.Flush();
    }
    // Size 5, "!" written at 8: bytes 5 to 7 are zeros, 9 bytes in all.
    EXPECT_EQ(Content(path), std::string("abcdX\0\0\0!", 9));
}

TEST_F(FileStreamTest, SharingRules) {
    struct Case {
        OpenMode holder;
        OpenMode second;
        bool opens;
    } cases[] = {
        {OpenMode::ReadWriteExclusive, OpenMode::Read, false},
        {OpenMode::ReadWriteExclusive, OpenMode::ReadWrite, false},
        {OpenMode::ReadWriteExclusive, OpenMode::ReadWriteExclusive, false},
        {OpenMode::ReadWriteExclusive, OpenMode::Create, false},
        {OpenMode::Read, OpenMode::ReadWriteExclusive, false},
        {OpenMode::ReadWrite, OpenMode::ReadWriteExclusive, false},
        {OpenMode::Read, OpenMode::Create, false},
        {OpenMode::Create, OpenMode::Read, false},
        {OpenMode::Read, OpenMode::Read, true},
        // One writer at a time: any open that can write holds the file exclusively.
        {OpenMode::Read, OpenMode::ReadWrite, false},
        {OpenMode::ReadWrite, OpenMode::ReadWrite, false},
        {OpenMode::ReadWrite, OpenMode::Read, false},
    };
    for (const auto& c : cases) {
        const std::string path = MakeFile("held.vbm", "content");
        auto holder = std::make_unique<FileStream>(path, c.holder);
        // A Create holder empties the file, so it writes "content" back; the check below then
        // holds for every case.
        if (c.holder == OpenMode::Create) holder->WriteBuffer("content", 7);
        // A refused Create raises FileCreateError, any other mode FileOpenError; either message
        // must name the path in quotes.
        const std::string message = c.second == OpenMode::Create
                                        ? OpenErrorOf<FileCreateError>([&] { FileStream(path, c.second); })
                                        : OpenErrorOf<FileOpenError>([&] { FileStream(path, c.second); });
        if (c.opens) {
            EXPECT_EQ(message, "(no error)") << ModeWord(c.holder) << " then " << ModeWord(c.second);
        } else {
            EXPECT_NE(message.find("\"" + path + "\""), std::string::npos)
                << ModeWord(c.holder) << " then " << ModeWord(c.second) << ": " << message;
        }
        // A refused create never empties the file the holder has.
        EXPECT_EQ(Content(path), "content") << ModeWord(c.holder) << " then " << ModeWord(c.second);
        holder.reset();
        // Once the holder is destroyed, an exclusive open succeeds, so its lock is gone.
        EXPECT_NO_THROW(FileStream(path, OpenMode::ReadWriteExclusive)) << "the lock goes with its holder";
    }
}

TEST_F(FileStreamTest, UnopenableNamesRaiseClearErrors) {
    const std::string missing = PathOf("missing.vbm");
    const std::string fifo = PathOf("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Three names that cannot be opened: a missing file, a directory and a fifo, each tried for
    // reading and for reading and writing.
    for (const std::string& path : {missing, dir_.string(), fifo}) {
        for (const OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite}) {
            const std::string message = OpenErrorOf<FileOpenError>([&] { FileStream(path, mode); });
            EXPECT_EQ(message.rfind("Cannot open file \"" + path + "\".", 0), 0u) << message;
        }
    }
    // The refused read-write open did not create the missing file.
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_NE(OpenErrorOf<FileOpenError>([&] { FileStream(dir_.string(), OpenMode::Read); }).find("directory"),
              std::string::npos);
    // The folders above this name do not exist, so it cannot be created.
    const std::string nowhere = PathOf("no/such/dir.vbm");
    const std::string createMessage = OpenErrorOf<FileCreateError>([&] { FileStream(nowhere, OpenMode::Create); });
    EXPECT_EQ(createMessage.rfind("Cannot create file \"" + nowhere + "\".", 0), 0u) << createMessage;
}

// A file whose every read fails the way a failing disk's does.
class UnreadableFile final : public File {
public:
    UnreadableFile() : File("unreadable") {}
    // Every read throws. Size() gives 0, so the stream must read until a read brings nothing.
    int64_t ReadAt(void*, int64_t, int64_t) override { throw ReadError(); }
    void WriteAt(std::span<const ByteSpan>, int64_t) override { throw WriteError(); }
    int64_t Size() override { return 0; }
    void Truncate(int64_t) override { throw WriteError(); }
    void Sync() override {}
    FileIdentity Identity() override { return {}; }
    uint32_t Permissions() override { return 0600; }
};

TEST(FileStreamErrors, AReadErrorIsNeverTakenForTheEndOfTheFile) {
    // Files that tell a size of 0 are read on until a read brings nothing; a failing read must not
    // end that as if the file were empty.
    FileStream stream(std::make_unique<UnreadableFile>());
    char buffer[16];
    EXPECT_THROW(stream.Read(buffer, sizeof buffer), ReadError);
    EXPECT_THROW(stream.ReadBuffer(buffer, sizeof buffer), ReadError);
    // Neither failed read moved the position.
    EXPECT_EQ(stream.Position(), 0);
}

TEST_F(FileStreamTest, FileExistsAndDeleteFile) {
    const std::string path = MakeFile("x", "1");
    EXPECT_TRUE(FileExists(path));
    // FileExists is true for a directory as well.
    EXPECT_TRUE(FileExists(dir_.string()));
    EXPECT_TRUE(DeleteFile(path));
    EXPECT_FALSE(FileExists(path));
    // A second delete of the same name returns false.
    EXPECT_FALSE(DeleteFile(path));
}
