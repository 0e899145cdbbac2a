/*
 * Tests CreateTempFile and TempDirectory against a private TMPDIR set up for each test. Names are
 * tried in turn from prefix00000.tmp in that directory. The chosen file is regular, has mode 0600
 * and is held open exclusively, and names that already exist, links among them, are skipped and
 * never opened. Failures raise FileCreateError and name the path that was tried.
 */
#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/exceptions.h"

using namespace vbm::platform;

namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a fresh directory for the test and puts the old value back afterwards.
class TempFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The old TMPDIR is saved before it is overwritten, so that TearDown can tell "unset"
        // apart from any value it had.
        if (const char* old = std::getenv("TMPDIR")) oldTmpdir_ = old;
        std::string pattern = (fs::temp_directory_path() / "vbm-temp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        // The old TMPDIR is put back only if there was one; otherwise it is unset again, so later
        // tests see the environment they started with.
        if (oldTmpdir_)
            ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }

    std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

    static std::string Content(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string dir_;
    std::optional<std::string> oldTmpdir_;
};

}  // namespace

// In an empty directory the counter starts at 00000 and goes up by one for each call with the same
// prefix.
TEST_F(TempFileTest, NamesCountUpInTmpdirWithOwnerOnlyMode) {
    TempFile first = CreateTempFile("qss");
    TempFile second = CreateTempFile("qss");
    EXPECT_EQ(first.fileName, PathOf("qss00000.tmp"));
    EXPECT_EQ(second.fileName, PathOf("qss00001.tmp"));
    for (const TempFile* file : {&first, &second}) {
        struct stat st {};
        ASSERT_EQ(::lstat(file->fileName.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    first.stream->WriteBuffer("abc", 3);
    EXPECT_EQ(first.stream->Size(), 3);
    EXPECT_THROW(FileStream(first.fileName, OpenMode::Read), FileOpenError);  // held exclusively
}

TEST_F(TempFileTest, NeverOpensAnExistingFileOrAPlantedLink) {
    // Names 00000 to 00002 are all taken: a plain file, a link to an existing file, and a link to
    // a path that does not exist.
    std::ofstream(PathOf("qss00000.tmp")) << "keep";
    const std::string victim = PathOf("victim");
    std::ofstream(victim) << "victim";
    ASSERT_EQ(::symlink(victim.c_str(), PathOf("qss00001.tmp").c_str()), 0);
    const std::string dangling = PathOf("would-be-created");
    // An open that followed this dangling link would create its target, which the check at the end
    // rules out.
    ASSERT_EQ(::symlink(dangling.c_str(), PathOf("qss00002.tmp").c_str()), 0);

    TempFile file = CreateTempFile("qss");
    // All three names are skipped and the first free number is used.
    EXPECT_EQ(file.fileName, PathOf("qss00003.tmp"));
    file.stream->WriteBuffer("new", 3);
    EXPECT_EQ(Content(PathOf("qss00000.tmp")), "keep");
    EXPECT_EQ(Content(victim), "victim");
    EXPECT_FALSE(fs::exists(dangling));
}

TEST_F(TempFileTest, TempDirectoryFallsBackToTmp) {
    // A trailing slash is added when TMPDIR lacks one and is not doubled when it already ends in
    // one. An empty TMPDIR counts the same as an unset one.
    EXPECT_EQ(TempDirectory(), dir_ + "/");
    ::setenv("TMPDIR", (dir_ + "/").c_str(), 1);
    EXPECT_EQ(TempDirectory(), dir_ + "/");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(TempDirectory(), "/tmp/");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(TempDirectory(), "/tmp/");
}

TEST_F(TempFileTest, MissingDirectoryRaisesCreateError) {
    const std::string missing = PathOf("gone");
    ::setenv("TMPDIR", missing.c_str(), 1);
    try {
        CreateTempFile("qss");
        FAIL() << "no exception";
    } catch (const FileCreateError& e) {
        // The message names the first path tried, inside the missing directory.
        EXPECT_NE(std::string(e.what()).find(missing + "/qss00000.tmp"), std::string::npos) << e.what();
    }
}
