// `vbm check` and `vbm info` on a small library made by vbm, healthy and with a few bytes patched:
// what they print and the exit statuses. What the check finds is tested on the checker itself.

#include <gtest/gtest.h>

#include "library/little_endian.h"
#include "tests/cli/vbm_runner.h"

using vbm::library::Le32;
using vbm::library::PutLe32;

namespace {

// A healthy library: /a (3000 bytes, attribute k=v), /b (1500 bytes), folder /c with a file.
class CheckCommand : public testing::Test {
protected:
    void SetUp() override {
        WriteBytes(dir / "a.bin", std::string(3000, 'a'));
        WriteBytes(dir / "b.bin", std::string(1500, 'b'));
        WriteBytes(dir / "script", "put\t/a\ta.bin\nput\t/b\tb.bin\nmkdir\t/c\nput\t/c/x\tb.bin\nsetattr\t/a\tk\tv\n");
        const VbmResult made = RunVbmIn(dir.Path(), {"lib.vbm", "batch", "script"});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        base = ReadBytes(dir / "lib.vbm");
    }
    uint32_t Get(size_t at) const { return Le32(reinterpret_cast<const uint8_t*>(base.data() + at)); }
    // The library with the 4-byte value at `at` replaced.
    void WritePatched(size_t at, uint32_t value) {
        std::string bytes = base;
        PutLe32(reinterpret_cast<uint8_t*>(bytes.data() + at), value);
        WriteBytes(dir / "damaged.vbm", bytes);
    }

    TempDir dir;
    std::string base;
};

TEST_F(CheckCommand, ACleanLibraryGivesTheSummaryAndStatus0) {
    const VbmResult r = RunVbmIn(dir.Path(), {"lib.vbm", "check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "no problems found (2 folders, 3 files, 2 attribute files; 11 blocks used, 245 free)\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CheckCommand, DamageGivesOneLineEachThenTheSummaryAndStatus1) {
    WritePatched(1020, 0x010001FF);  // the version word
    const VbmResult r = RunVbmIn(dir.Path(), {"damaged.vbm", "check"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("bad version 010001FF", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n1 problem found ("), std::string::npos) << r.out;

    // info says what it can, with an estimate instead of an exact saving.
    const VbmResult info = RunVbmIn(dir.Path(), {"damaged.vbm", "info"});
    EXPECT_EQ(info.status, 1) << info.out << info.err;  // the engine refuses the version first
    EXPECT_NE(info.err.find("Invalid version (010001FF"), std::string::npos) << info.err;
}

TEST_F(CheckCommand, BadSignatureIsNoLibrary) {
    for (const std::string& bytes : {base.substr(0, 27) + '\x01' + base.substr(28), base.substr(0, 1000),
                                     std::string("plain text, not a library\n")}) {
        WriteBytes(dir / "damaged.vbm", bytes);
        const VbmResult r = RunVbmIn(dir.Path(), {"damaged.vbm", "check"});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("vbm: damaged.vbm: ", 0), 0u) << r.err;
    }
    const VbmResult missing = RunVbmIn(dir.Path(), {"missing.vbm", "check"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("vbm: "), std::string::npos);
}

TEST_F(CheckCommand, InfoEstimatesTheSavingOfADamagedLibrary) {
    // A lost free block: the engine opens the library, the check finds it damaged.
    const uint32_t head = Get(1008);
    WritePatched(1008, Get(1024 + 4 * (head - 2)));  // the free list starts at its second block
    const VbmResult r = RunVbmIn(dir.Path(), {"damaged.vbm", "info"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("compacting:   would save about "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("problems:     1 (see: vbm damaged.vbm check)"), std::string::npos) << r.out;
    const VbmResult clean = RunVbmIn(dir.Path(), {"lib.vbm", "info"});
    EXPECT_EQ(clean.out.find("about"), std::string::npos) << clean.out;
}

}  // namespace
