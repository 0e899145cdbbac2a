#include "app/snippet_text.h"

#include <gtest/gtest.h>

using namespace vbm::app;

struct RoundTrip {
    std::string file;
    std::string saved;
};

// Loading a file into the editor and saving it again changes nothing but the line ends.
TEST(SnippetText, LoadThenSaveGivesCrLfLines) {
    const RoundTrip cases[] = {
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\nb", "a\r\nb\r\n"},
        {"a\n\rb", "a\r\nb\r\n"},
        {"a\rb\r", "a\r\nb\r\n"},
        {"a\r\rb", "a\r\n\r\nb\r\n"},  // CR CR is two breaks
        {"a\n\nb", "a\r\n\r\nb\r\n"},
        {"", ""},
        {"\r\n", "\r\n"},  // one empty line is not no line
        {"a\r\n\r\n", "a\r\n\r\n"},
        {"\xff\xfe\x80z\r\n\xc3(\r\n", "\xff\xfe\x80z\r\n\xc3(\r\n"},  // not UTF-8: bytes kept
        {std::string("x\0y\r\n", 5), std::string("x\0y\r\n", 5)},
    };
    for (const auto& c : cases) {
        const std::string editor = EditorTextFromFile(c.file);
        EXPECT_EQ(FileBytesFromEditorText(editor), c.saved) << "file: " << testing::PrintToString(c.file);
        // Saving what was saved never grows the file.
        EXPECT_EQ(FileBytesFromEditorText(EditorTextFromFile(c.saved)), c.saved);
    }
}

TEST(SnippetText, SplitLinesCountsALastLineWithoutBreak) {
    EXPECT_EQ(SplitLines("a\r\nb"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitLines("a\r\nb\r\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(SplitLines("").empty());
}
