// vbm grep and vbm find through the real binary: output as grep prints it, exit statuses, names
// with control characters shown safely, the order of `ls -R`, and a library left byte for byte as
// it was.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/open_mode.h"
#include "storage/storage.h"
#include "tests/cli/vbm_runner.h"

using vbm::platform::OpenMode;

namespace {

// Every test starts from the same seven-file library written in SetUp, and TearDown checks that
// the test left it exactly as it was.
class SearchCommands : public testing::Test {
protected:
    void SetUp() override {
        // Written through the engine: names vbm put would refuse (control characters) are allowed here.
        auto s = vbm::storage::CreateStorage();
        s->Initialize(dir / "lib.vbm", OpenMode::Create);
        const auto put = [&](const std::string& path, const std::string& bytes) {
            auto f = s->OpenFile(path, OpenMode::Create);
            f->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        };
        // Most files end their lines in CRLF; the expected output carries no \r, so lines are
        // printed without it.
        put("/zeta", "Needle in zeta\r\n");
        put("/Pascal/hello.pas", "program Hello;\r\nbegin\r\n  WriteLn('needle');\r\nend.\r\n");
        put("/Pascal/Units/needles.pas", "unit Needles;\r\n// needle, needles\r\n");
        // The name holds byte 0x01, which grep and find print as \x01.
        put("/odd\x01name", "a needle\nin LF\n");
        // /latin stores é as the single byte 0xE9, not as UTF-8.
        put("/latin", "caf\xe9 needle\r\n");
        // The length is given so the trailing NUL is kept, which makes /binary a binary file.
        put("/binary", std::string("needle\0", 7));
        put("/plain", "nothing to see\r\n");
        s->Close();
        before = ReadBytes(dir / "lib.vbm");
    }
    void TearDown() override {
        EXPECT_EQ(ReadBytes(dir / "lib.vbm"), before) << "a search changed the library";
        // No log may appear either, since a search must leave the library as it was.
        EXPECT_FALSE(PathExists(dir / "lib.vbm-log"));
    }
    VbmResult Vbm(std::vector<std::string> args) {
        // Every command names lib.vbm first and runs in the test's folder.
        args.insert(args.begin(), "lib.vbm");
        return RunVbmIn(dir.Path(), args);
    }

    TempDir dir;
    std::string before;
};

TEST_F(SearchCommands, GrepPrintsLinesAsGrepDoes) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } const cases[] = {
        {{"grep", "-n", "needle"},
         "/Pascal/Units/needles.pas:2:// needle, needles\n"
         "/Pascal/hello.pas:3:  WriteLn('needle');\n"
         "/odd\\x01name:1:a needle\n"
         "/latin:1:caf\xe9 needle\n",
         0},
        {{"grep", "needle", "/pascal"}, "/Pascal/Units/needles.pas:// needle, needles\n/Pascal/hello.pas:  WriteLn('needle');\n", 0},
        {{"grep", "-i", "-n", "NEEDLE", "/zeta"}, "/zeta:1:Needle in zeta\n", 0},
        {{"grep", "-inw", "needles"}, "/Pascal/Units/needles.pas:1:unit Needles;\n/Pascal/Units/needles.pas:2:// needle, needles\n", 0},
        {{"grep", "-F", "-n", "('needle')"}, "/Pascal/hello.pas:3:  WriteLn('needle');\n", 0},
        {{"grep", "-E", "-n", "^[a-z]+ [A-Z]\\w+;$"}, "/Pascal/Units/needles.pas:1:unit Needles;\n/Pascal/hello.pas:1:program Hello;\n", 0},
        {{"grep", "-n", "caf\xc3\xa9"}, "/latin:1:caf\xe9 needle\n", 0},
        {{"grep", "-l", "needle"}, "/Pascal/Units/needles.pas\n/Pascal/hello.pas\n/odd\\x01name\n/latin\n/binary\n", 0},
        {{"grep", "-n", "nowhere to be found"}, "", 1},
        {{"grep", "-w", "needl"}, "", 1},
        {{"grep", "--", "-n"}, "", 1},
    };
    // A few traced cases. /zeta is missing from the case-sensitive searches because its line says
    // "Needle". "/pascal" finds /Pascal, so paths ignore case. -w needl fails because needl only
    // occurs inside needle. After --, "-n" is the pattern, and no line contains it. $ matches
    // "program Hello;" even though that line ended in \r\n. The UTF-8 pattern for é matches the
    // byte 0xE9 in /latin, and the line is printed with its own byte.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const VbmResult r = Vbm(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    // A binary file is told on standard error, as grep tells it.
    const VbmResult r = Vbm({"grep", "needle", "/binary"});
    // A match in a binary file still gives status 0, with nothing on standard output.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vbm: /binary: binary file matches\n");
}

TEST_F(SearchCommands, GrepListsFilesInTheOrderLsListsThem) {
    const VbmResult listing = Vbm({"ls", "-R"});
    ASSERT_EQ(listing.status, 0);
    const VbmResult grep = Vbm({"grep", "-l", ""});  // the empty pattern matches every line
    ASSERT_EQ(grep.status, 0) << grep.err;
    std::string files;
    // ls -R prints paths without a leading slash and folders with a trailing one. The loop keeps
    // the files and adds the slash that grep prints.
    for (size_t i = 0; i < listing.out.size();) {
        const size_t end = listing.out.find('\n', i);
        const std::string line = listing.out.substr(i, end - i);
        if (line.back() != '/') files += "/" + line + "\n";
        i = end + 1;
    }
    EXPECT_EQ(grep.out, files);
}

TEST_F(SearchCommands, GrepErrorsEndWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"grep", "a(b"}, "vbm: invalid regular expression: missing ): a(b\n"},
        {{"grep", "x", "/nowhere"}, "vbm: /nowhere: no such file or folder\n"},
        {{"grep", "-E", "-F", "x"}, "vbm: -E and -F cannot be used together\n"},
        {{"grep", "-q", "x"}, "vbm: unknown option -q for grep\n"},
        {{"grep"}, "vbm: wrong number of arguments for grep"},
        {{"grep", "x", "relative"}, "vbm: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const VbmResult r = Vbm(c.args);
        // Only the start of standard error is compared, so a message may go on with more detail;
        // the relative path case needs only the prefix.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
    // Grep on a library that does not exist fails and does not create it.
    const VbmResult missing = RunVbmIn(dir.Path(), {"absent.vbm", "grep", "x"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_FALSE(PathExists(dir / "absent.vbm"));
}

TEST_F(SearchCommands, FindListsNamesMatchingAShellPattern) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } const cases[] = {
        {{"find", "*.pas"}, "/Pascal/Units/needles.pas\n/Pascal/hello.pas\n", 0},
        {{"find", "*.PAS"}, "", 1},
        {{"find", "-i", "*.PAS"}, "/Pascal/Units/needles.pas\n/Pascal/hello.pas\n", 0},
        {{"find", "?nits"}, "/Pascal/Units/\n", 0},
        {{"find", "odd?name"}, "/odd\\x01name\n", 0},
        {{"find", "[lz]*"}, "/zeta\n/latin\n", 0},
        {{"find", "*", "/PASCAL/units"}, "/Pascal/Units/needles.pas\n", 0},
        {{"find", "hello.*", "/Pascal/hello.pas"}, "/Pascal/hello.pas\n", 0},
    };
    // Patterns match a single name, not the whole path. ?nits finds the folder Units, printed with
    // its trailing slash, and in odd?name the ? stands for the 0x01 byte. Under /PASCAL/units only
    // what the folder holds is listed, not the folder itself. When the start is a file, that file
    // itself is tested.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const VbmResult r = Vbm(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    const VbmResult missing = Vbm({"find", "*", "/nowhere"});
    // A start that does not exist ends with status 2 and no output; so does find with no pattern.
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "vbm: /nowhere: no such file or folder\n");
    EXPECT_EQ(Vbm({"find"}).status, 2);
}

}  // namespace
