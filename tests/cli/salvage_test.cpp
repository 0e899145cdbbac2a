// vbm LIBRARY salvage NEW through the real binary: the report, the exit statuses, a damaged library
// that is never written, a new file that must not exist, and libraries with a write-ahead log.

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/storage.h"
#include "tests/cli/vbm_runner.h"

using vbm::platform::OpenMode;

namespace {

// Each test gets its own temporary folder and runs every command inside it, so the relative
// library names in the tests are found there.
class VbmSalvage : public testing::Test {
protected:
    VbmResult Run(const std::vector<std::string>& args, const std::string& input = "") {
        return RunVbmIn(dir.Path(), args, input);
    }
    void Ok(const std::vector<std::string>& args, const std::string& input = "") {
        // ASSERT_EQ here returns from this helper only; the test is still marked failed, and the
        // child's standard error is printed with it.
        const VbmResult r = Run(args, input);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A library of two files; /a is 3000 bytes over three blocks (4, 5, 6), /b one block (7).
    void MakeLibrary(const std::string& name) {
        Ok({name, "init"});
        Ok({name, "put", "/a"}, std::string(3000, 'a'));
        Ok({name, "put", "/f/b"}, "bee");
        Ok({name, "attr", "/f/b", "k", "v"});
    }
    // Sets the table entry of a block in the first group.
    void SetNext(const std::string& name, uint32_t block, uint32_t next) {
        std::string bytes = ReadBytes(dir / name);
        // Writes next low byte first into the four bytes at 1024 + 4 * (block - 2). For example,
        // SetNext(name, 5, 5) puts 5, 0, 0, 0 at offsets 1036 to 1039, so block 5 names itself.
        for (int i = 0; i < 4; ++i) bytes.at(1024 + 4 * (block - 2) + i) = static_cast<char>(next >> (8 * i));
        WriteBytes(dir / name, bytes);
    }
    std::vector<std::string> Lines(const std::string& text) {
        // Splits at each newline and drops any text after the last one, so empty output gives no
        // lines.
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    TempDir dir;
};

TEST_F(VbmSalvage, ACleanLibraryComesOutAsCompactingItMakesIt) {
    MakeLibrary("lib.vbm");
    Ok({"lib.vbm", "rm", "/a"});  // free space compaction leaves out
    const std::string before = ReadBytes(dir / "lib.vbm");
    const VbmResult r = Run({"lib.vbm", "salvage", "new.vbm"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"salvaged lib.vbm into new.vbm", "whole    /f/b",
                                                      "1 whole, 0 partial, 0 lost"}));
    // The source is compared byte for byte: salvage only reads it, even when it is healthy.
    EXPECT_EQ(ReadBytes(dir / "lib.vbm"), before);
    // Compacting after the snapshot gives what a healthy salvage must equal byte for byte.
    // EXPECT_TRUE keeps a failure from printing both whole files.
    Ok({"lib.vbm", "compact"});
    EXPECT_TRUE(ReadBytes(dir / "new.vbm") == ReadBytes(dir / "lib.vbm"));
}

TEST_F(VbmSalvage, ADamagedLibraryIsReadOnlyAndTheReportSaysWhatCameBack) {
    MakeLibrary("lib.vbm");
    SetNext("lib.vbm", 5, 5);  // /a's chain loops at its second block
    const std::string before = ReadBytes(dir / "lib.vbm");
    // Status 1 means salvage finished but found damage. /a keeps blocks 4 and 5, which hold 2048
    // bytes, up to the loop. Block 6 is now named by no folder, so it comes back alone as /Lost
    // and Found/File 6 with the other 952 bytes.
    const VbmResult r = Run({"lib.vbm", "salvage", "new.vbm"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(Lines(r.out),
              (std::vector<std::string>{
                  "salvaged lib.vbm into new.vbm",
                  "partial  /a: truncated at 2048 of 3000 bytes: its chain loops back to block 5",
                  "whole    /f/b",
                  "found    /Lost and Found/File 6: a chain from block 6 that no folder names; its name and size "
                  "were lost",
                  "1 whole, 1 partial, 0 lost; 1 found in /Lost and Found",
              }));
    EXPECT_EQ(ReadBytes(dir / "lib.vbm"), before);
    // The new library passes check even though it was built from a damaged one.
    EXPECT_EQ(Run({"new.vbm", "check"}).status, 0);
    EXPECT_EQ(Run({"new.vbm", "cat", "/a"}).out, std::string(2048, 'a'));
    // The reason for the truncation stays with the file as its Salvaged attribute.
    EXPECT_EQ(Run({"new.vbm", "attr", "/a", "Salvaged"}).out,
              "truncated at 2048 of 3000 bytes: its chain loops back to block 5\n");
    // Attributes of whole files are carried over as well.
    EXPECT_EQ(Run({"new.vbm", "attr", "/f/b", "k"}).out, "v\n");
    EXPECT_EQ(Run({"new.vbm", "cat", "/Lost and Found/File 6"}).out, std::string(3000 - 2048, 'a'));
    // Commands that would change the damaged library point at salvage.
    const VbmResult refused = Run({"lib.vbm", "mkdir", "/x"});
    // Only the hint in the message is checked here, not the status.
    EXPECT_NE(refused.err.find("\"vbm lib.vbm salvage NEW\""), std::string::npos) << refused.err;
}

TEST_F(VbmSalvage, NothingIsWrittenOverAnExistingFileOrWhenNothingCanBeRead) {
    MakeLibrary("lib.vbm");
    WriteBytes(dir / "taken.vbm", "mine");
    WriteBytes(dir / "text.vbm", std::string(4096, 't'));
    // The link resolves to lib.vbm, so naming the new file through it is refused just like naming
    // lib.vbm.
    std::filesystem::create_symlink(dir / "lib.vbm", dir / "link.vbm");
    const std::string before = ReadBytes(dir / "lib.vbm");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } const cases[] = {
        {{"lib.vbm", "salvage", "taken.vbm"}, "taken.vbm already exists"},
        {{"lib.vbm", "salvage", "lib.vbm"}, "lib.vbm is the damaged library itself"},
        {{"lib.vbm", "salvage", "link.vbm"}, "link.vbm is the damaged library itself"},
        {{"text.vbm", "salvage", "new.vbm"}, "nothing in the file can be read as a library"},
        {{"missing.vbm", "salvage", "new.vbm"}, "missing.vbm"},
        {{"lib.vbm", "salvage", "no/such/folder/new.vbm"}, "no/such/folder/new.vbm"},
    };
    // Each case must end with status 2, a message on standard error that contains its error text,
    // and nothing on standard output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.at(2));
        const VbmResult r = Run(c.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        // rfind from position 0 only tests whether err starts with "vbm: ".
        EXPECT_EQ(r.err.rfind("vbm: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // Once all cases have run, these checks show that no case wrote anything: not the taken file,
    // not the library, and no new.vbm, not even for the unreadable text.vbm.
    EXPECT_EQ(ReadBytes(dir / "taken.vbm"), "mine");
    EXPECT_EQ(ReadBytes(dir / "lib.vbm"), before);
    EXPECT_FALSE(PathExists(dir / "new.vbm"));
    // Salvage takes exactly one NEW argument; none, or two, end with status 2.
    EXPECT_EQ(Run({"lib.vbm", "salvage"}).status, 2);
    EXPECT_EQ(Run({"lib.vbm", "salvage", "a.vbm", "b.vbm"}).status, 2);
    EXPECT_NE(Run({"help", "salvage"}).out.find("Usage: vbm LIBRARY salvage NEW"), std::string::npos);
}

// A library left with committed changes in its write-ahead log, as a crash leaves it: the library
// and its log are copied while a writer holds them open.
void LeaveWithPendingLog(const TempDir& dir, const std::string& from, const std::string& name) {
    namespace fs = std::filesystem;
    auto s = vbm::storage::CreateStorage();
    // The storage stays open until both copies are taken, so the committed transaction is still in
    // the log when they are made. Close comes last.
    s->Initialize(dir / from, OpenMode::ReadWriteExclusive);
    {
        vbm::storage::Transaction t(*s);
        auto f = s->OpenFile("/pending", OpenMode::Create);
        f->WriteBuffer("from the log", 12);
        f.reset();
        t.Commit();
    }
    // Copying the library and its log while the writer is open gives the pair a crash leaves: the
    // transaction is in the log but not yet in the file.
    fs::copy_file(dir / from, dir / name);
    fs::copy_file(dir / (from + "-log"), dir / (name + "-log"));
    s->Close();
}

TEST_F(VbmSalvage, AWriteAheadLogIsReadWhenItBelongsAndLeftAloneWhenNot) {
    MakeLibrary("lib.vbm");
    LeaveWithPendingLog(dir, "lib.vbm", "crashed.vbm");
    const std::string library = ReadBytes(dir / "crashed.vbm"), log = ReadBytes(dir / "crashed.vbm-log");
    // Salvage reads the committed transaction through the log and reports it, yet rewrites neither
    // crashed.vbm nor its log.
    const VbmResult read = Run({"crashed.vbm", "salvage", "new.vbm"});
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_NE(read.out.find("read through its write-ahead log (1 committed transaction not yet in the file)"),
              std::string::npos)
        << read.out;
    EXPECT_EQ(Run({"new.vbm", "cat", "/pending"}).out, "from the log");
    EXPECT_EQ(ReadBytes(dir / "crashed.vbm"), library);
    EXPECT_EQ(ReadBytes(dir / "crashed.vbm-log"), log);

    // Another library's log: the file is salvaged as it stands and the log stays where it is.
    MakeLibrary("other.vbm");
    Ok({"other.vbm", "put", "/other"}, "o");
    // other.vbm gets crashed.vbm's log under its own name, which is a log that does not belong to
    // it.
    std::filesystem::copy_file(dir / "crashed.vbm-log", dir / "other.vbm-log");
    const std::string otherLog = ReadBytes(dir / "other.vbm-log");
    const VbmResult asItStands = Run({"other.vbm", "salvage", "new2.vbm"});
    // Status 1: a log that was not used counts as damage, even though everything in the file
    // itself comes back.
    EXPECT_EQ(asItStands.status, 1) << asItStands.out << asItStands.err;
    EXPECT_NE(asItStands.out.find("damaged  its write-ahead log was not used ("), std::string::npos) << asItStands.out;
    EXPECT_NE(asItStands.out.find("the file was salvaged as it stands"), std::string::npos) << asItStands.out;
    EXPECT_EQ(Run({"new2.vbm", "cat", "/f/b"}).out, "bee");
    // /pending existed only in the other library's log, so it is absent from new2.vbm.
    EXPECT_NE(Run({"new2.vbm", "cat", "/pending"}).status, 0);
    EXPECT_EQ(ReadBytes(dir / "other.vbm-log"), otherLog);
}

}  // namespace
