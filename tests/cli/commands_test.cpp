// The vbm commands through the real binary: main paths, errors, exit statuses, read-only commands
// that never change a byte, and libraries that `check` finds healthy after every command.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/vbm_cli.h"
#include "platform/file_stream.h"
#include "platform/text.h"
#include "storage/storage.h"
#include "tests/cli/vbm_runner.h"

using namespace vbm::platform;

namespace {

// Runs the vbm binary inside a fresh temporary folder, so relative names such as lib.vbm resolve
// there.
class Vbm : public testing::Test {
protected:
    // Passes the arguments unchanged, with input fed to the command's standard input.
    VbmResult Run(const std::vector<std::string>& args, const std::string& input = "") {
        return RunVbmIn(dir.Path(), args, input);
    }
    // Runs a command on lib.vbm that must succeed.
    VbmResult Ok(const std::vector<std::string>& args, const std::string& input = "") {
        // Prepends "lib.vbm", so callers pass the command first.
        std::vector<std::string> full{"lib.vbm"};
        full.insert(full.end(), args.begin(), args.end());
        VbmResult r = Run(full, input);
        // A wrong status is a non-fatal expectation. The result is still returned, so callers can
        // check its output.
        EXPECT_EQ(r.status, 0) << "vbm lib.vbm " << args.at(0) << ": " << r.err;
        return r;
    }
    // Expects the given status, 1 by default and 2 for usage errors throughout these tests, and
    // stderr starting with "vbm: ".
    VbmResult Fails(const std::vector<std::string>& args, int status = 1) {
        std::vector<std::string> full{"lib.vbm"};
        full.insert(full.end(), args.begin(), args.end());
        VbmResult r = Run(full);
        EXPECT_EQ(r.status, status) << "vbm lib.vbm " << args.at(0) << ": " << r.out << r.err;
        EXPECT_EQ(r.err.rfind("vbm: ", 0), 0u) << r.err;
        return r;
    }
    // A library counts as healthy when `check` exits 0.
    void ExpectHealthy() {
        const VbmResult r = Run({"lib.vbm", "check"});
        EXPECT_EQ(r.status, 0) << r.out;
    }
    // The library's whole contents as bytes, used for before-and-after comparisons.
    std::string Library() { return ReadBytes(dir / "lib.vbm"); }

    TempDir dir;
};

TEST_F(Vbm, InitMakesAnEmptyLibraryAndRefusesToOverwrite) {
    Ok({"init"});
    // An empty library is 2050 bytes.
    EXPECT_EQ(Library().size(), 2050u);
    ExpectHealthy();
    Ok({"put", "/a"}, "text");
    // Refused because the library exists, and /a survives the refusal, as the cat shows.
    const VbmResult again = Fails({"init"});
    EXPECT_NE(again.err.find("already exists"), std::string::npos);
    EXPECT_EQ(Ok({"cat", "/a"}).out, "text");
    // --force replaces the library with an empty one of the same 2050 bytes.
    Ok({"init", "--force"});
    EXPECT_EQ(Library().size(), 2050u);
    // A misspelled option is a usage error, status 2.
    Fails({"init", "--forse"}, 2);
}

TEST_F(Vbm, PutAndCatKeepEveryByte) {
    Ok({"init"});
    std::string binary;
    // Since 7 and 256 share no factor, (i*7)%256 reaches every byte value within the first 256
    // steps, so all 256 values appear.
    for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 7) % 256);
    WriteBytes(dir / "bin", binary);
    // Folders missing on the way are made by put.
    Ok({"put", "/Folder 1/Sub/data.bin", "bin"});
    // The lookup matches names regardless of case.
    EXPECT_EQ(Ok({"cat", "/folder 1/sub/DATA.BIN"}).out, binary);
    // With no local file named, put reads standard input. The 5000-byte file shrinks to 5 bytes.
    Ok({"put", "/Folder 1/Sub/data.bin"}, "short");  // standard input; the file shrinks
    // Backslashes work as separators too.
    EXPECT_EQ(Ok({"cat", "\\Folder 1\\Sub\\data.bin"}).out, "short");
    // "-" also names standard input, and empty input gives an empty file.
    Ok({"put", "/empty", "-"}, "");
    EXPECT_EQ(Ok({"cat", "/empty"}).out, "");
    ExpectHealthy();

    EXPECT_NE(Fails({"cat", "/missing"}).err.find("File /missing doesn't exist."), std::string::npos);
    EXPECT_NE(Fails({"cat", "/Folder 1"}).err.find("is a folder"), std::string::npos);
    // A put onto an existing folder fails with this message.
    EXPECT_NE(Fails({"put", "/Folder 1"}).err.find("Entry Folder 1 already exists with different attributes."),
              std::string::npos);
    // A missing local file fails with status 1.
    Fails({"put", "/x", "no-such-local-file"});
    // Folders show a trailing "/", and the failed put of /x left no entry.
    EXPECT_EQ(Ok({"ls"}).out, "Folder 1/\nempty\n");
}

// A local file larger than a file in a library can be is refused before anything is made for it.
TEST_F(Vbm, PutOfAFileTooLargeForALibraryLeavesNoEmptyFile) {
    Ok({"init"});
    WriteBytes(dir / "big", "");
    // 1 << 31 is 2147483648 bytes. resize_file makes the file that large without writing its data.
    std::filesystem::resize_file(dir / "big", uintmax_t{1} << 31);  // sparse: no disk is used
    const std::string before = Library();
    EXPECT_NE(Fails({"put", "/new", "big"}).err.find("too large"), std::string::npos);
    // The library's bytes are unchanged after the refusal.
    EXPECT_TRUE(Library() == before);
    WriteBytes(dir / "script", "put\t/by-put\tbig\nappend\t/by-append\tbig\n");
    const VbmResult r = Run({"lib.vbm", "batch", "script"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("error\t1\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error\t2\t"), std::string::npos) << r.out;
    // Neither refusal left an empty file behind.
    EXPECT_EQ(Ok({"ls"}).out, "");
}

// A library with no room left below its 2 GB limit refuses content that does not fit, and makes no
// empty file for it: what it holds stays as it was, what still fits goes in, and it checks clean.
TEST_F(Vbm, PutIntoAFullLibraryLeavesNoEmptyFile) {
    Ok({"init"});
    WriteBytes(dir / "small", "x");
    // Growing a file links blocks without writing them: the library is a sparse file of 2 GB.
    WriteBytes(dir / "script", "put\t/big\tsmall\ntruncate\t/big\t2130000000\nput\t/s\tsmall\n");
    Ok({"batch", "script"});
    // 20 << 20 is 20971520 bytes.
    WriteBytes(dir / "mid", std::string(20 << 20, 'm'));  // more than the 9 MB left
    // A new file and an existing file are both refused.
    for (const std::string path : {"/new", "/s"})
        EXPECT_NE(Fails({"put", path, "mid"}).err.find("Storage limit reached"), std::string::npos) << path;
    WriteBytes(dir / "script", "put\t/by-put\tmid\nappend\t/by-append\tmid\n");
    const VbmResult r = Run({"lib.vbm", "batch", "script"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("error\t1\tStorage limit reached"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error\t2\tStorage limit reached"), std::string::npos) << r.out;
    // The refused puts created nothing, and /s keeps its byte.
    EXPECT_EQ(Ok({"ls"}).out, "big\ns\n");
    EXPECT_EQ(Ok({"cat", "/s"}).out, "x");
    ExpectHealthy();
    // Content small enough still goes in after the refusals.
    Ok({"put", "/new", "small"});
    EXPECT_EQ(Ok({"cat", "/new"}).out, "x");
}

// Files of /proc and the like tell a size of 0 and still hold text: what is read is the text.
TEST_F(Vbm, PutTakesTheWholeOfAFileThatUnderstatesItsSize) {
    const std::string source = "/proc/version";
    struct stat st {};
    // Skipped where stat fails or reports a non-zero size for this file.
    if (::stat(source.c_str(), &st) != 0 || st.st_size != 0) GTEST_SKIP() << source << " is not such a file here";
    const std::string expected = ReadBytes(source);
    ASSERT_FALSE(expected.empty());
    Ok({"init"});
    // put reads to the end of the file rather than stopping at the reported size of 0.
    Ok({"put", "/by-put", source});
    WriteBytes(dir / "script", "put\t/by-batch\t" + source + "\nappend\t/by-batch\t" + source + "\n");
    // Empty batch output means no errors. The append adds a second copy, hence expected twice.
    EXPECT_EQ(Run({"lib.vbm", "batch", "script"}).out, "");
    EXPECT_EQ(Ok({"cat", "/by-put"}).out, expected);
    EXPECT_EQ(Ok({"cat", "/by-batch"}).out, expected + expected);
}

TEST_F(Vbm, LsAndTreeShowStoredOrder) {
    Ok({"init"});
    Ok({"put", "/zeta"}, "12345");
    Ok({"mkdir", "/Beta/Inner"});
    Ok({"put", "/alpha"}, "1");
    Ok({"mkdir", "/Aardvark"});
    Ok({"put", "/Beta/Inner/f"}, std::string(1500, 'x'));
    // Folders come before files, and each group keeps creation order, not name order. Beta was
    // made before Aardvark, and zeta before alpha.
    EXPECT_EQ(Ok({"ls"}).out, "Beta/\nAardvark/\nzeta\nalpha\n");
    // -l prefixes each entry with its size, or "-" for a folder.
    EXPECT_EQ(Ok({"ls", "-l", "/"}).out, "-  Beta/\n-  Aardvark/\n5  zeta\n1  alpha\n");
    EXPECT_EQ(Ok({"ls", "-R", "/"}).out, "Beta/\nBeta/Inner/\nBeta/Inner/f\nAardvark/\nzeta\nalpha\n");
    // Names are relative to the folder given, and sizes are right-aligned to the widest one:
    // "1500" is four wide, so "-" is padded to four.
    EXPECT_EQ(Ok({"ls", "-lR", "/beta"}).out, "   -  Inner/\n1500  Inner/f\n");
    // -l on a file prints that file's full path.
    EXPECT_EQ(Ok({"ls", "-l", "/zeta"}).out, "5  /zeta\n");
    // tree indents two spaces per level below the named folder.
    EXPECT_EQ(Ok({"tree"}).out, "/\n  Beta/\n    Inner/\n      f\n  Aardvark/\n  zeta\n  alpha\n");
    EXPECT_EQ(Ok({"tree", "/Beta"}).out, "/Beta/\n  Inner/\n    f\n");
    Fails({"ls", "/nothing"});
    // tree on a file fails.
    Fails({"tree", "/zeta"});
    Fails({"ls", "-x"}, 2);
}

TEST_F(Vbm, OutputThatCannotBeWrittenIsAnError) {
    Ok({"init"});
    Ok({"put", "/Pascal/hello"}, "program Hello;\r\n");
    // Each case is a command that writes output, with the status it must end with when that output
    // cannot be written.
    struct Case {
        std::vector<std::string> args;
        int status;
    } const cases[] = {
        {{"ls"}, 1},
        {{"ls", "-R"}, 1},
        {{"tree"}, 1},
        {{"cat", "/Pascal/hello"}, 1},
        // grep and find end with 2 on an error, as grep does: 1 would say that nothing matched.
        {{"grep", "Hello"}, 2},
        {{"grep", "-l", "Hello"}, 2},
        {{"find", "*"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A full disk: writes are taken into the stream's buffer and fail when it is flushed.
        std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen("/dev/full", "w"), std::fclose),
            err(std::tmpfile(), std::fclose);
        ASSERT_TRUE(out && err);
        // Calls RunVbm in-process with these streams, which lets stdout be /dev/full.
        vbm::cli::CliStreams io;
        io.out = out.get();
        io.err = err.get();
        // Uses the library's full path, because this call does not run inside the temporary
        // folder.
        std::vector<std::string> args{dir / "lib.vbm"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(vbm::cli::RunVbm(args, io), c.status);
        // Rewinds to the start before reading back what was written.
        std::rewind(err.get());
        char said[256] = {};
        EXPECT_NE(std::fgets(said, sizeof said, err.get()), nullptr);
        // The first line of stderr must be exactly this message.
        EXPECT_EQ(std::string(said), "vbm: cannot write the output\n");
    }
}

TEST_F(Vbm, MkdirRmMv) {
    Ok({"init"});
    Ok({"mkdir", "/a/b/c"});
    // Making a folder that already exists fails.
    EXPECT_NE(Fails({"mkdir", "/a/b/c"}).err.find("Folder /a/b/c already exists"), std::string::npos);
    Ok({"put", "/a/b/c/f"}, "content");
    Ok({"attr", "/a/b/c/f", "k", "v"});
    // /x is made on the way, and the attribute k moves with the file.
    Ok({"mv", "/a/b/c/f", "/x/g"});  // missing folders on the way are made; attributes go along
    EXPECT_EQ(Ok({"cat", "/x/g"}).out, "content");
    EXPECT_EQ(Ok({"attr", "/x/g", "k"}).out, "v\n");
    // /X/G names the same file as /x/g, because names match regardless of case.
    EXPECT_NE(Fails({"mv", "/x/g", "/X/G"}).err.find("Destination object /X/G already exists"), std::string::npos);
    EXPECT_NE(Fails({"mv", "/nope", "/y"}).err.find("Source object /nope does not exist"), std::string::npos);
    // A folder cannot be moved into its own descendant.
    EXPECT_NE(Fails({"mv", "/a", "/a/b/inside"}).err.find("into itself"), std::string::npos);
    Ok({"mv", "/a/b", "/b2"});
    // /a remains after its child b moved to /b2, and b2 keeps c.
    EXPECT_EQ(Ok({"ls", "-R"}).out, "a/\nx/\nx/g\nb2/\nb2/c/\n");
    Ok({"rm", "/x"});
    // A trailing slash is accepted on rm.
    Ok({"rm", "/b2/c/"});
    EXPECT_EQ(Ok({"ls", "-R"}).out, "a/\nb2/\n");
    EXPECT_NE(Fails({"rm", "/x"}).err.find("no such file or folder"), std::string::npos);
    // Removing the root is a usage error.
    Fails({"rm", "/"}, 2);
    ExpectHealthy();
}

TEST_F(Vbm, Attributes) {
    Ok({"init"});
    Ok({"put", "/f"}, "x");
    Ok({"mkdir", "/d"});
    Ok({"attr", "/f", "b", "2"});
    Ok({"attr", "/f", "a", "1"});
    Ok({"attr", "/f", "A", "upper"});
    Ok({"attr", "/d", "colour", "red"});
    Ok({"attr", "/", "owner", "me"});
    // Attributes list in the order they were set. "a" and "A" are kept as separate names.
    EXPECT_EQ(Ok({"attr", "/f"}).out, "b=2\na=1\nA=upper\n");
    EXPECT_EQ(Ok({"attr", "/f", "a"}).out, "1\n");
    // A missing attribute prints an empty line and still succeeds.
    EXPECT_EQ(Ok({"attr", "/f", "missing"}).out, "\n");
    Ok({"attr", "/f", "b", ""});  // an empty value removes
    EXPECT_EQ(Ok({"attr", "/f"}).out, "a=1\nA=upper\n");
    EXPECT_EQ(Ok({"attr", "/d/"}).out, "colour=red\n");
    // The root folder holds attributes too.
    EXPECT_EQ(Ok({"attr", "/"}).out, "owner=me\n");
    EXPECT_EQ(Ok({"ls"}).out, "d/\nf\n");  // attribute entries are not listed
    ExpectHealthy();

    const std::string before = Library();
    // Reading or setting an attribute of a missing object fails.
    EXPECT_NE(Fails({"attr", "/missing/x"}).err.find("Object /missing/x does not exist"), std::string::npos);
    EXPECT_NE(Fails({"attr", "/missing/x", "a", "b"}).err.find("Object /missing/x does not exist"), std::string::npos);
    EXPECT_EQ(Library(), before) << "a failed attr must not create the missing folder";
    // Empty names and names containing a tab are usage errors.
    Fails({"attr", "/f", "", "v"}, 2);
    Fails({"attr", "/f", "bad\tname", "v"}, 2);
}

TEST_F(Vbm, ReadOnlyCommandsNeverChangeAByte) {
    Ok({"init"});
    Ok({"put", "/d/f"}, std::string(3000, 'q'));
    Ok({"put", "/g"}, "g");
    Ok({"attr", "/d/f", "k", "v"});
    // Removing /g leaves a free block before the end, so a read-only command that tidied on close
    // would change bytes.
    Ok({"rm", "/g"});  // leaves a free block before the end: a close that tidied would write
    const std::string before = Library();
    // Includes misses (/missing, /new/x, /new/y), which must not create the missing folders.
    const std::vector<std::vector<std::string>> commands = {{"ls"},
                                                            {"ls", "-R", "-l"},
                                                            {"ls", "/missing"},
                                                            {"tree"},
                                                            {"cat", "/d/f"},
                                                            {"cat", "/new/x"},
                                                            {"attr", "/d/f"},
                                                            {"attr", "/d/f", "k"},
                                                            {"attr", "/new/y"},
                                                            {"info"},
                                                            {"check"},
                                                            {"export", dir / "out"}};
    for (const auto& c : commands) {
        std::vector<std::string> args{"lib.vbm"};
        args.insert(args.end(), c.begin(), c.end());
        const VbmResult r = Run(args);
        // Misses may end with 1, but never with a usage error.
        EXPECT_NE(r.status, 2) << c[0] << ": " << r.err;
        EXPECT_EQ(Library(), before) << "vbm " << c[0] << " changed the library";
    }
    ::chmod((dir / "lib.vbm").c_str(), 0444);
    if (::geteuid() != 0) Ok({"ls"});  // root ignores the mode bits
}

TEST_F(Vbm, ALibraryHeldWithoutSharingIsRefused) {
    Ok({"init"});
    Ok({"put", "/f"}, "x");
    const std::string before = Library();
    {
        // Holds the library exclusively, as the comment says the window does. Every command below
        // then fails.
        FileStream held(dir / "lib.vbm", OpenMode::ReadWriteExclusive);  // as the window holds an open library
        Fails({"put", "/f"});
        Fails({"ls"});
        Fails({"init", "--force"});
        // The batch with a script that does not exist ends with status 2.
        EXPECT_EQ(Run({"lib.vbm", "batch", "nothing"}).status, 2);
    }
    // Nothing was written while the library was held, and it opens again once released.
    EXPECT_EQ(Library(), before);
    Ok({"ls"});
}

TEST_F(Vbm, CompactAndInfo) {
    Ok({"init"});
    Ok({"put", "/big"}, std::string(200000, 'b'));
    Ok({"put", "/keep"}, "kept");
    Ok({"attr", "/keep", "k", "v"});
    // Removing /big leaves its blocks free, which gives compaction something to save.
    Ok({"rm", "/big"});
    const size_t before = Library().size();
    const VbmResult info = Ok({"info"});
    // info prints the version and the file size, padded to a fixed column.
    EXPECT_NE(info.out.find("version:      02000000"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(Format("file size:    %d bytes", static_cast<int64_t>(before))), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("compacting:   would save"), std::string::npos);
    Ok({"compact"});
    const size_t after = Library().size();
    EXPECT_LT(after, before);
    // The estimate from before compaction equals the bytes compact actually saved.
    EXPECT_NE(info.out.find(Format("would save %d bytes", static_cast<int64_t>(before - after))), std::string::npos)
        << info.out;
    EXPECT_EQ(Ok({"cat", "/keep"}).out, "kept");
    EXPECT_EQ(Ok({"attr", "/keep", "k"}).out, "v\n");
    // A compacted library has nothing left to save.
    EXPECT_NE(Ok({"info"}).out.find("would save 0 bytes"), std::string::npos);
    ExpectHealthy();
}

TEST_F(Vbm, ImportCopiesFoldersAndFilesIntoANewFolder) {
    Ok({"init"});
    // A library name with two dots. The import folder takes the name with only its last extension
    // dropped, giving "a.b".
    ASSERT_EQ(Run({"a.b.vbm", "init"}).status, 0);
    ASSERT_EQ(Run({"a.b.vbm", "put", "/Sub/s"}, "sub text").status, 0);
    ASSERT_EQ(Run({"a.b.vbm", "put", "/top"}, "top text").status, 0);
    ASSERT_EQ(Run({"a.b.vbm", "attr", "/top", "k", "v"}).status, 0);
    Ok({"import", "a.b.vbm"});
    EXPECT_EQ(Ok({"ls", "-R"}).out, "a.b/\na.b/Sub/\na.b/Sub/s\na.b/top\n");
    EXPECT_EQ(Ok({"cat", "/a.b/Sub/s"}).out, "sub text");
    // /a.b/top lists no attributes after import.
    EXPECT_EQ(Ok({"attr", "/a.b/top"}).out, "");  // attributes are not imported
    // Importing into a folder that exists fails.
    EXPECT_NE(Fails({"import", "a.b.vbm"}).err.find("Folder /a.b already exists in code library"), std::string::npos);
    // OTHER is only read, as the help says, and a writer holding it makes the import fail.
    const std::string other = ReadBytes(dir / "a.b.vbm");
    // An explicit target path is made together with its parents.
    Ok({"import", "a.b.vbm", "/Other/Place"});
    EXPECT_EQ(Ok({"cat", "/other/place/top"}).out, "top text");
    // The imported library's bytes stay unchanged.
    EXPECT_EQ(ReadBytes(dir / "a.b.vbm"), other);
    EXPECT_NE(Run({"help", "import"}).out.find("OTHER is only read, never changed"), std::string::npos);
    {
        // An in-process writer holds the other library exclusively, so the import fails. It is
        // closed before the scope ends.
        auto writer = vbm::storage::CreateStorage();
        writer->Initialize(dir / "a.b.vbm", OpenMode::ReadWriteExclusive);
        Fails({"import", "a.b.vbm", "/Held"});
        writer->Close();
    }
    Fails({"import", "missing.vbm"});
    // Importing the library into itself fails, because the command already holds it.
    Fails({"import", "lib.vbm", "/self"});  // the library itself is held without sharing
    ExpectHealthy();
}

TEST_F(Vbm, ExportWritesATreeAndNeverLeavesItsFolder) {
    // Names no file system path may carry, made through the engine directly by a batch script.
    WriteBytes(dir / "one", "1");
    // The batch makes names "..", "." and "ok/.", plus link/inner and victim. put on the command
    // line refuses such paths, as the usage test shows.
    WriteBytes(dir / "script",
               "put\t/ok/file\tone\nput\t/..\tone\nmkdir\t/.\nput\t/ok/.\tone\nput\t/link/inner\tone\n"
               "put\t/victim\tone\n");
    const VbmResult made = Run({"lib.vbm", "batch", "script"});
    ASSERT_EQ(made.status, 0) << made.out;

    // A symbolic link inside the target that points outside it.
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "out/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere/victim").c_str(), (dir / "out/victim").c_str()), 0);

    const VbmResult r = Run({"lib.vbm", "export", "out"});
    // export reports each unsafe entry and ends with 1, but still writes what it can, such as
    // ok/file.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\"/..\": the name \"..\" is not a safe file name"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"/.\": the name \".\" is not a safe file name"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"/ok/.\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"/link\": a symbolic link of that name is in the way"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(dir / "out/ok/file"), "1");
    // The file behind the victim link is not written through; creating it fails with "File
    // exists". The checks below confirm that nothing appeared outside the target.
    EXPECT_NE(r.err.find("cannot create the file for /victim: File exists"), std::string::npos) << r.err;
    EXPECT_FALSE(PathExists(dir / "elsewhere/inner"));
    EXPECT_FALSE(PathExists(dir / "elsewhere/victim"));

    // A clean export into a new folder; an existing file is never overwritten.
    Ok({"init", "--force"});
    Ok({"put", "/A/b"}, "bee");
    Ok({"put", "/c"}, "sea");
    Ok({"export", "fresh"});
    EXPECT_EQ(ReadBytes(dir / "fresh/A/b"), "bee");
    EXPECT_EQ(ReadBytes(dir / "fresh/c"), "sea");
    // A file already in the target is not overwritten, and the second export fails.
    WriteBytes(dir / "fresh/c", "mine");
    EXPECT_NE(Fails({"export", "fresh"}).err.find("File exists"), std::string::npos);
    EXPECT_EQ(ReadBytes(dir / "fresh/c"), "mine");
}

TEST_F(Vbm, UsageErrorsAndHelp) {
    const VbmResult help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    // Each command must appear in the help with two leading spaces and a trailing space. "help
    // COMMAND" must start with its usage line, and "COMMAND --help" must print the same text.
    for (const char* command : {"init", "ls", "tree", "cat", "put", "mkdir", "rm", "mv", "attr", "import", "export",
                                "compact", "info", "check", "batch"}) {
        SCOPED_TRACE(command);
        EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos);
        const VbmResult one = Run({"help", command});
        EXPECT_EQ(one.status, 0);
        EXPECT_EQ(one.out.rfind(std::string("Usage: vbm LIBRARY ") + command, 0), 0u) << one.out;
        EXPECT_EQ(Run({"lib.vbm", command, "--help"}).out, one.out);
    }
    // An unknown help topic, no arguments at all, or a library without a command are each usage
    // errors.
    EXPECT_EQ(Run({"help", "frobnicate"}).status, 2);
    EXPECT_EQ(Run({}).status, 2);
    EXPECT_EQ(Run({"lib.vbm"}).status, 2);

    Ok({"init"});
    const std::string before = Library();
    // Usage errors: an unknown command, missing arguments, a relative path, a control character, a
    // name that is not UTF-8, an empty path part, and "..". None of them writes to the library.
    Fails({"frobnicate"}, 2);
    Fails({"cat"}, 2);
    Fails({"mv", "/a"}, 2);
    Fails({"put", "relative/path"}, 2);
    Fails({"put", "/bell\a"}, 2);
    Fails({"put", "/bad\xff utf8"}, 2);
    Fails({"mkdir", "/a//b"}, 2);
    Fails({"mkdir", "/a/../b"}, 2);
    EXPECT_EQ(Library(), before);
    // put on a missing library fails with status 1 and does not create it.
    const VbmResult missing = Run({"nothing.vbm", "put", "/a"}, "x");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos);
    EXPECT_FALSE(PathExists(dir / "nothing.vbm"));
    // This name, which was never created here, ends with status 1.
    const VbmResult notLibrary = Run({"script-not-library", "ls"});
    EXPECT_EQ(notLibrary.status, 1);
}

TEST_F(Vbm, NamesFromTheLibraryAreShownAsPlainText) {
    WriteBytes(dir / "one", "1");
    // The batch stores a name holding an escape character and a bell.
    WriteBytes(dir / "script", "put\t/evil\x1b]0;title\x07\tone\n");
    ASSERT_EQ(Run({"lib.vbm", "batch", "script"}).status, 0);
    // ls prints control characters as \x escapes with upper-case hex.
    EXPECT_EQ(Ok({"ls"}).out, "evil\\x1B]0;title\\x07\n");
}

TEST_F(Vbm, Batch) {
    WriteBytes(dir / "data", "0123456789");
    WriteBytes(dir / "script",
               "# comment\r\n"
               "mkdir\t/f\r\n"
               "\n"
               "put\t/f/a\tdata\n"
               "append\t/f/a\tdata\n"
               "truncate\t/f/a\t15\n"
               "frobnicate\t/x\n"
               "put\t/f/b\n"
               "put\t/f/c\tmissing-local-file\n"
               "setattr\t/f/a\tk\tv\n"
               "setattr\t/nowhere\tk\tv\n"
               "truncate\t/f/a\tlots\n"
               "reopen\n"
               "compact\n"
               "mkdir\t/f\n");
    const VbmResult r = Run({"lib.vbm", "batch", "script"});
    // Failing lines do not stop the script, and any failure makes the status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "error\t7\tUnknown command frobnicate\n"
              "error\t8\tWrong number of fields for put: expected 2, found 1\n"
              "error\t9\tCannot open file \"missing-local-file\". No such file or directory\n"
              "error\t11\tObject /nowhere does not exist\n"
              "error\t12\t'lots' is not a valid size\n"
              "error\t15\tFolder /f already exists\n");
    // The put gives 10 bytes, the append makes 20, and the truncate cuts them to 15.
    EXPECT_EQ(Ok({"cat", "/f/a"}).out, "012345678901234");
    EXPECT_EQ(Ok({"attr", "/f/a", "k"}).out, "v\n");
    // The failed puts of /f/b and /f/c left no entries.
    EXPECT_EQ(Ok({"ls", "/f"}).out, "a\n");
    ExpectHealthy();

    // An existing library is opened, not replaced; a clean run exits 0.
    WriteBytes(dir / "more", "put\t/g\tdata\n");
    // A batch on an existing library adds to it.
    EXPECT_EQ(Run({"lib.vbm", "batch", "more"}).status, 0);
    EXPECT_EQ(Ok({"ls"}).out, "f/\ng\n");

    // A script that cannot be read ends with 2 before any library is made.
    EXPECT_EQ(Run({"new.vbm", "batch", "no-such-script"}).status, 2);
    EXPECT_FALSE(PathExists(dir / "new.vbm")) << "a script that cannot be read must not create the library";
    WriteBytes(dir / "not-a-library", std::string(3000, 'z'));
    const VbmResult bad = Run({"not-a-library", "batch", "more"});
    EXPECT_EQ(bad.status, 2);
    // A file of 3000 'z' bytes gives exactly this header error, with status 2.
    EXPECT_EQ(bad.err, "vbm: Failed to load header.\n");
}

}  // namespace

TEST_F(Vbm, AnEmptyFileIsNoLibraryAndStaysEmpty) {
    WriteBytes(dir / "lib.vbm", "");
    WriteBytes(dir / "other.vbm", "");
    // Each command, reading or writing, refuses the empty file with status 1 and leaves it empty.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"ls"}, {"mkdir", "/x"}, {"put", "/f"}, {"import", "other.vbm", "/o"}}) {
        std::vector<std::string> full{"lib.vbm"};
        full.insert(full.end(), args.begin(), args.end());
        const VbmResult r = Run(full);
        EXPECT_EQ(r.status, 1) << args.at(0);
        EXPECT_NE(r.err.find("is empty, not a library"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadBytes(dir / "lib.vbm"), "");
    Ok({"init", "--force"});
    // An import from an empty file is refused by name, and that file also stays empty.
    const VbmResult r = Run({"lib.vbm", "import", "other.vbm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("other.vbm is empty, not a library"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(dir / "other.vbm"), "");
}

TEST_F(Vbm, UnusableLibrariesAndOverlongNamesAreRefusedClearly) {
    Ok({"init"});
    const std::string before = Library();
    // A 32768-character name is refused as too long. Only the first 200 characters of stderr are
    // printed on failure.
    const VbmResult tooLong = Run({"lib.vbm", "mkdir", "/" + std::string(32768, 'n')}, "");
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.err.find("is too long"), std::string::npos) << tooLong.err.substr(0, 200);
    EXPECT_EQ(Library(), before);
    // The name is stored and listed as it is.
    Ok({"put", "/<b>bold<b>&amp;"}, "x");  // a name that looks like markup is just a name
    EXPECT_EQ(Ok({"ls"}).out, "<b>bold<b>&amp;\n");

    // A folder named like a library is refused for reading and for writing.
    std::filesystem::create_directory(dir / "folder.vbm");
    for (const char* command : {"ls", "mkdir"}) {
        const VbmResult r = Run({"folder.vbm", command, "/x"});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find("It is a directory."), std::string::npos) << r.err;
    }
    if (::geteuid() != 0) {  // root reads every file whatever its mode
        ::chmod((dir / "lib.vbm").c_str(), 0);
        const VbmResult r = Run({"lib.vbm", "ls"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
}

// A library left with committed changes in its write-ahead log, as a crash leaves it: the library
// and its log are copied while a writer holds them open.
void LeaveWithPendingLog(const TempDir& dir, const std::string& name, const std::string& from = "lib.vbm",
                         vbm::storage::Durability durability = vbm::storage::Durability::Normal) {
    namespace fs = std::filesystem;
    // Opens an exclusive writer at the chosen durability and commits a write of /pending. It
    // copies the library and its "-log" file while the writer still holds them, then closes the
    // writer. The copies hold the commit only in the copied log.
    auto s = vbm::storage::CreateStorage({durability});
    s->Initialize(dir / from, OpenMode::ReadWriteExclusive);
    {
        vbm::storage::Transaction t(*s);
        auto f = s->OpenFile("/pending", OpenMode::Create);
        // 12 is the length of "from the log".
        f->WriteBuffer("from the log", 12);
        // The file handle is released before the transaction commits.
        f.reset();
        t.Commit();
    }
    // Both copies are taken before Close, so the copied library does not contain the commit.
    fs::copy_file(dir / from, dir / name);
    fs::copy_file(dir / (from + "-log"), dir / (name + "-log"));
    s->Close();
}

// At the full level a new library reaches its file at its first checkpoint (the window writes
// so): a crash before it leaves the file empty and the library in its log. Reading, importing and
// changing it take it for the library it is.
TEST_F(Vbm, ANewLibraryACrashLeftInItsLogIsALibrary) {
    WriteBytes(dir / "new.vbm", "");  // as the window's New leaves the file it lays the library out in
    // At full durability the copied file is still empty, as the next line asserts.
    LeaveWithPendingLog(dir, "crashed.vbm", "new.vbm", vbm::storage::Durability::Full);
    ASSERT_EQ(ReadBytes(dir / "crashed.vbm"), "");
    // Reading takes the content from the log.
    EXPECT_EQ(Run({"crashed.vbm", "cat", "/pending"}).out, "from the log");
    Ok({"init"});
    // The crashed library imports under the folder "crashed".
    Ok({"import", "crashed.vbm"});
    EXPECT_EQ(Ok({"cat", "/crashed/pending"}).out, "from the log");
    // A writer's open folds the log into the file and removes it. The content is still there
    // afterwards.
    EXPECT_EQ(Run({"crashed.vbm", "mkdir", "/later"}).status, 0);
    EXPECT_FALSE(PathExists(dir / "crashed.vbm-log"));
    EXPECT_EQ(Run({"crashed.vbm", "cat", "/pending"}).out, "from the log");
    // A file that is empty and has no log beside it is still refused.
    WriteBytes(dir / "empty.vbm", "");
    // Without a log beside it, an empty file is still refused.
    EXPECT_NE(Run({"empty.vbm", "ls"}).err.find("is empty, not a library"), std::string::npos);
}

TEST_F(Vbm, TheWriteAheadLogIsReadCheckedAndMovedAsideOnlyWhenAsked) {
    Ok({"init"});
    Ok({"put", "/a"}, "text");
    LeaveWithPendingLog(dir, "crashed.vbm");
    const std::string crashed = ReadBytes(dir / "crashed.vbm");
    // Read-only commands read the library as recovered and write nothing.
    EXPECT_EQ(Run({"crashed.vbm", "cat", "/pending"}).out, "from the log");
    const VbmResult check = Run({"crashed.vbm", "check"});
    EXPECT_EQ(check.status, 0) << check.out;
    // check and info both report the one committed transaction, without writing to the library or
    // removing the log.
    EXPECT_NE(check.out.find("write-ahead log: 1 committed transaction"), std::string::npos) << check.out;
    EXPECT_NE(Run({"crashed.vbm", "info"}).out.find("log:          1 committed transaction"), std::string::npos);
    EXPECT_EQ(ReadBytes(dir / "crashed.vbm"), crashed);
    EXPECT_TRUE(PathExists(dir / "crashed.vbm-log"));
    // A log that belongs is not discarded unless forced.
    const VbmResult kept = Run({"crashed.vbm", "log", "discard"});
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("--force"), std::string::npos) << kept.err;
    // A log that belongs to another state of a library is refused, named, and left alone.
    std::filesystem::copy_file(dir / "crashed.vbm-log", dir / "lib.vbm-log");
    const std::string library = Library();
    const VbmResult refused = Fails({"ls"});
    EXPECT_NE(refused.err.find(dir / "lib.vbm-log"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("vbm LIBRARY log discard"), std::string::npos) << refused.err;
    EXPECT_EQ(Library(), library);
    // Here the discard goes through without --force. The log is renamed with ".discarded"
    // appended, and the library reads normally again.
    EXPECT_NE(Ok({"log", "discard"}).out.find("lib.vbm-log.discarded"), std::string::npos);
    EXPECT_TRUE(PathExists(dir / "lib.vbm-log.discarded"));
    EXPECT_EQ(Ok({"cat", "/a"}).out, "text");
    // A writer's open copies the log in and removes it.
    Run({"crashed.vbm", "mkdir", "/later"});
    EXPECT_FALSE(PathExists(dir / "crashed.vbm-log"));
    EXPECT_EQ(Run({"crashed.vbm", "cat", "/pending"}).out, "from the log");
}

TEST_F(Vbm, DurabilityIsChosenBeforeTheLibrary) {
    // --sync comes before the library name.
    EXPECT_EQ(Run({"--sync=full", "lib.vbm", "init"}).status, 0);
    EXPECT_EQ(Run({"--sync=full", "lib.vbm", "put", "/a"}, "durable").status, 0);
    EXPECT_EQ(Ok({"cat", "/a"}).out, "durable");
    // An unknown --sync value is a usage error.
    EXPECT_EQ(Run({"--sync=sometimes", "lib.vbm", "ls"}).status, 2);
}
