#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace vbm::platform;

TEST(Format, PlaceholdersOfTheMessages) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {Format("List index (%d) out of bounds", 7), "List index (7) out of bounds"},
        {Format("List index (%d) out of bounds", -1), "List index (-1) out of bounds"},
        {Format("Invalid version (%.8x, expected from %.8x to %.8x).", 0x010001FF, 0x01000200, 0x02000000),
         "Invalid version (010001FF, expected from 01000200 to 02000000)."},
        {Format("List does not allow duplicates ($0%x)", 255), "List does not allow duplicates ($0FF)"},
        {Format("%x", -1), "FFFFFFFF"},
        {Format("Folder %S already exists in code library", "/Old Lib"),
         "Folder /Old Lib already exists in code library"},
        {Format("Cannot delete folder %s/%s because", "", "a"), "Cannot delete folder /a because"},
        {Format("100%% of %s", "x"), "100% of x"},
        {Format("missing %s and %d"), "missing  and "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Utf, Utf16RoundTripsEveryUnitSequence) {
    const std::u16string samples[] = {
        u"ab",
        u"\u00e9t\u00e9",
        u"plain then \u00e9",
        u"\U0001F600",
        std::u16string(1, char16_t(0xD800)),
        std::u16string(1, char16_t(0xDC80)) + u"x",
        std::u16string{char16_t(0xDCC3), char16_t(0xDCA9)},
        std::u16string{char16_t(0xDBFF), u'a', char16_t(0xDFFF)},
        std::u16string(1, char16_t(0)),
    };
    for (const auto& s : samples) EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(s)), s);
}

TEST(Utf, InvalidUtf8IsKeptAsLoneSurrogatesNeverDropped) {
    EXPECT_EQ(Utf8ToUtf16("a\xff"
                          "b"),
              (std::u16string{u'a', char16_t(0xDCFF), u'b'}));
    EXPECT_EQ(Utf8ToUtf16("\xc3"), std::u16string(1, char16_t(0xDCC3)));                       // cut sequence
    EXPECT_EQ(Utf8ToUtf16("\xc0\xaf"), (std::u16string{char16_t(0xDCC0), char16_t(0xDCAF)}));  // overlong
    EXPECT_EQ(Utf16Length("a\xff\xf0\x9f\x98\x80"), 4u);
}

TEST(Utf, EightBitTextIsUtf8WhenValidElseLatin1) {
    EXPECT_EQ(EightBitToUtf8("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(EightBitToUtf8("caf\xe9"), "caf\xc3\xa9");
    EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // an encoded surrogate is not UTF-8
}

TEST(SameText, FoldsAsciiAndOtherLetters) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Docs", "docs", true},
        {"ABC", "abd", false},
        {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},                // Été / éTÉ
        {"\xd0\x9f\xd0\xa0\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8", true},  // ПРИ / при
        {"\xce\xa3", "\xcf\x83", true},                                  // Greek sigma
        {"a\xff", "A\xff", true},
        {"a\xff", "a\xfe", false},
        {"", "", true},
        {"a", "", false},
        {"Snippet 12", "snippet 12", true},
        {"Snippet 12", "Snippet 13", false},
        {"ab", "xAB", false},                    // one is the other's ending
        {"\xc3\xa9" "ab", "AB", false},           // ... with a rest that is not ASCII
        {"\xc3\x89" "ab", "\xc3\xa9" "AB", true},  // Éab / éAB: the ending alone does not decide
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SameText(c.a, c.b), c.same) << c.a << " / " << c.b;
        // Names a folder's index must find under one another hash alike.
        if (c.same) {
            EXPECT_EQ(FoldedHash(c.a), FoldedHash(c.b)) << c.a << " / " << c.b;
        }
    }
    // Across the eight-byte words the hash takes at a time, and at the edges of the capitals.
    EXPECT_EQ(FoldedHash("A Longer Snippet Name.pas"), FoldedHash("a longer snippet NAME.PAS"));
    EXPECT_EQ(FoldedHash("EXACTLY8"), FoldedHash("exactly8"));
    EXPECT_NE(FoldedHash("Snippet@Home"), FoldedHash("Snippet`Home"));
    EXPECT_NE(FoldedHash("Snippet[Home"), FoldedHash("Snippet{Home"));
    EXPECT_NE(FoldedHash("snippet"), FoldedHash(std::string("snippet\0", 8)));
    // Every byte of a short last word counts, and only once: names of each length up to three
    // words, changed in their last byte or in the first byte of their last word.
    const std::string base = "Alpha Beta Gamma Delta Ep";
    for (size_t n = 1; n <= 24; ++n) {
        const std::string name = base.substr(0, n);
        std::string last = name, first = name;
        last.back() = '#';
        first[(n - 1) / 8 * 8] = '#';
        EXPECT_NE(FoldedHash(name), FoldedHash(last)) << n;
        EXPECT_NE(FoldedHash(name), FoldedHash(first)) << n;
    }
}
