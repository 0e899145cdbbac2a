#include "platform/file_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "platform/exceptions.h"

namespace fs = std::filesystem;

namespace {

class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vbm-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

    std::string MakeFile(const std::string& name, const std::string& content) const {
        const std::string path = PathOf(name);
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
        FileStream stream(path, fmCreate);
        EXPECT_EQ(stream.Size(), 0);
        stream.WriteBuffer("abcdef", 6);
        char out[3];
        stream.SetPosition(2);
        stream.ReadBuffer(out, 3);  // created streams read too
        EXPECT_EQ(std::string(out, 3), "cde");
    }
    EXPECT_EQ(Content(path), "abcdef");
    {
        FileStream stream(path, fmCreate);
        EXPECT_EQ(stream.Size(), 0);
    }
    EXPECT_EQ(Content(path), "");
}

TEST_F(FileStreamTest, ReadOnlyOpenRefusesWrites) {
    const std::string path = MakeFile("data", "abc");
    FileStream stream(path, fmOpenRead);
    char out[3];
    stream.ReadBuffer(out, 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(stream.Write("x", 1), 0);
    EXPECT_THROW(stream.WriteBuffer("x", 1), EWriteError);
    EXPECT_EQ(Content(path), "abc");
}

TEST_F(FileStreamTest, ReadWriteOpenKeepsTheContentAndSeeks) {
    const std::string path = MakeFile("data", "abcdef");
    {
        FileStream stream(path, fmOpenReadWrite);
        EXPECT_EQ(stream.Size(), 6);
        EXPECT_EQ(stream.Seek(-2, soEnd), 4);
        stream.WriteBuffer("XYZ", 3);
        EXPECT_EQ(stream.Size(), 7);
        stream.SetSize(5);
        EXPECT_EQ(stream.Position(), 5);
        EXPECT_THROW(stream.Seek(-6, soCurrent), Exception);
        EXPECT_EQ(stream.Position(), 5);
        stream.SetPosition(8);  // writing past the end leaves a zero-filled gap
        stream.WriteBuffer("!", 1);
        stream.Flush();
    }
    EXPECT_EQ(Content(path), std::string("abcdX\0\0\0!", 9));
}

TEST_F(FileStreamTest, SharingRules) {
    struct Case {
        uint16_t holder;
        uint16_t second;
        bool opens;
    } cases[] = {
        {0x12, fmOpenRead, false},     {0x12, fmOpenReadWrite, false}, {0x12, 0x12, false},
        {0x12, fmCreate, false},       {fmOpenRead, 0x12, false},      {fmOpenReadWrite, 0x12, false},
        {fmOpenRead, fmCreate, false}, {fmCreate, fmOpenRead, false},  {fmOpenRead, fmOpenRead, true},
        {fmOpenRead, fmOpenReadWrite, true},
    };
    for (const auto& c : cases) {
        const std::string path = MakeFile("held.vbm", "content");
        auto holder = std::make_unique<FileStream>(path, c.holder);
        if (c.holder == fmCreate) holder->WriteBuffer("content", 7);
        const std::string message = c.second == fmCreate
                                        ? OpenErrorOf<EFCreateError>([&] { FileStream(path, c.second); })
                                        : OpenErrorOf<EFOpenError>([&] { FileStream(path, c.second); });
        if (c.opens) {
            EXPECT_EQ(message, "(no error)") << c.holder << " then " << c.second;
        } else {
            EXPECT_NE(message.find("\"" + path + "\""), std::string::npos)
                << c.holder << " then " << c.second << ": " << message;
        }
        // A refused create never empties the file the holder has.
        EXPECT_EQ(Content(path), "content") << c.holder << " then " << c.second;
        holder.reset();
        EXPECT_NO_THROW(FileStream(path, 0x12)) << "the lock goes with its holder";
    }
}

TEST_F(FileStreamTest, UnopenableNamesRaiseClearErrors) {
    const std::string missing = PathOf("missing.vbm");
    const std::string fifo = PathOf("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {missing, dir_.string(), fifo}) {
        for (const uint16_t mode : {fmOpenRead, fmOpenReadWrite}) {
            const std::string message = OpenErrorOf<EFOpenError>([&] { FileStream(path, mode); });
            EXPECT_EQ(message.rfind("Cannot open file \"" + path + "\".", 0), 0u) << message;
        }
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_NE(OpenErrorOf<EFOpenError>([&] { FileStream(dir_.string(), fmOpenRead); }).find("directory"),
              std::string::npos);
    const std::string nowhere = PathOf("no/such/dir.vbm");
    const std::string createMessage = OpenErrorOf<EFCreateError>([&] { FileStream(nowhere, fmCreate); });
    EXPECT_EQ(createMessage.rfind("Cannot create file \"" + nowhere + "\".", 0), 0u) << createMessage;
}

TEST_F(FileStreamTest, FileExistsAndDeleteFile) {
    const std::string path = MakeFile("x", "1");
    EXPECT_TRUE(FileExists(path));
    EXPECT_TRUE(FileExists(dir_.string()));
    EXPECT_TRUE(DeleteFile(path));
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(DeleteFile(path));
}
