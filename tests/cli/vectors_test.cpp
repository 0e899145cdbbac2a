// The fixed library vectors: each script runs through the real `vbm LIB batch SCRIPT` from the
// vectors folder on a library that does not exist yet; the library's bytes and the error lines
// must come out exactly as recorded.

#include <gtest/gtest.h>

#include "tests/cli/vbm_runner.h"

namespace {

class LibraryVector : public testing::TestWithParam<const char*> {};

TEST_P(LibraryVector, BatchGivesTheRecordedBytesAndErrors) {
    const std::string name = GetParam();
    const std::string vectors = VBM_VECTORS_DIR;
    TempDir dir;
    const std::string library = dir / (name + ".vbm");

    const VbmResult run = RunVbmIn(vectors, {library, "batch", name + ".script"});
    const std::string expectedErrors = ReadBytes(vectors + "/" + name + ".errors");
    EXPECT_EQ(run.out, expectedErrors);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, expectedErrors.empty() ? 0 : 1);

    const std::string expected = ReadBytes(vectors + "/" + name + ".vbm");
    const std::string got = ReadBytes(library);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(static_cast<int>(static_cast<uint8_t>(got[i])), static_cast<int>(static_cast<uint8_t>(expected[i])))
            << "first differing byte at offset " << i;

    // The recorded result is a healthy library.
    const VbmResult check = RunVbmIn(dir.Path(), {library, "check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

INSTANTIATE_TEST_SUITE_P(Vectors, LibraryVector,
                         testing::Values("01-basics", "02-growth-and-tidy", "03-attributes-and-compact",
                                         "04-trim-keeps-used-block"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
