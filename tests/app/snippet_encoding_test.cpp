/*
 * Tests for snippet encodings and languages. DetectEncoding chooses UTF-8 only for valid UTF-8 and
 * otherwise Windows-1252. The two converters round-trip every byte value, and encoding refuses
 * text the code page cannot hold rather than replacing it. LanguageForName picks a highlighting
 * language from a snippet's name.
 */
#include "app/snippet_encoding.h"

#include <gtest/gtest.h>

#include "app/snippet_language.h"

using namespace vbm::app;

namespace {

TEST(SnippetEncoding, ValidUtf8IsUtf8AndAnythingElseWindows1252) {
    // Empty and plain ASCII text count as UTF-8.
    EXPECT_EQ(DetectEncoding(""), SnippetEncoding::Utf8);
    EXPECT_EQ(DetectEncoding("plain"), SnippetEncoding::Utf8);
    EXPECT_EQ(DetectEncoding("\xc3\xb6"), SnippetEncoding::Utf8);
    EXPECT_EQ(DetectEncoding("\xf6\xdf"), SnippetEncoding::Windows1252);
    // A single byte that breaks UTF-8 anywhere makes the whole text Windows-1252.
    EXPECT_EQ(DetectEncoding("\xc3\xb6 and \xf6"), SnippetEncoding::Windows1252);  // one stray byte decides
    EXPECT_EQ(DetectEncoding("\xed\xa0\x80"), SnippetEncoding::Windows1252);       // a surrogate is not UTF-8
}

// Every byte value reads as one character and is written back as the same byte.
TEST(SnippetEncoding, EveryByteRoundTripsThroughWindows1252) {
    std::string all;
    // All 256 byte values in ascending order, the zero byte included, since std::string holds
    // embedded zeros.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string text = Windows1252ToUtf8(all);
    // The result is optional because UTF-8 text may hold characters outside the code page.
    const auto back = Utf8ToWindows1252(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);

    // Each row pairs one Windows-1252 byte with its expected UTF-8 form, checked in both
    // directions.
    const struct {
        const char* byte;
        const char* utf8;
    } table[] = {
        {"\x80", "\xe2\x82\xac"},  // €
        {"\x81", "\xc2\x81"},      // undefined: U+0081
        {"\x8d", "\xc2\x8d"},     {"\x8f", "\xc2\x8f"}, {"\x90", "\xc2\x90"},
        {"\x9d", "\xc2\x9d"},     {"\x9f", "\xc5\xb8"},  // Ÿ
        {"\xa0", "\xc2\xa0"},     {"\xe9", "\xc3\xa9"}, {"\xff", "\xc3\xbf"},
    };
    for (const auto& row : table) {
        // Labels any failure with the row being checked.
        SCOPED_TRACE(row.utf8);
        EXPECT_EQ(Windows1252ToUtf8(row.byte), row.utf8);
        EXPECT_EQ(Utf8ToWindows1252(row.utf8), std::optional<std::string>(row.byte));
    }
}

TEST(SnippetEncoding, WhatWindows1252CannotHoldIsRefusedNeverReplaced) {
    // Each text holds a character with no Windows-1252 byte, alone or between ASCII letters.
    for (const char* text : {"\xc5\x91", "\xc2\x80", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "a\xc5\x91z"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Windows1252CanHold(text));
        // Windows-1252 encoding yields nullopt instead of a substitute, while UTF-8 encoding
        // returns the text unchanged.
        EXPECT_EQ(EncodeSnippet(text, SnippetEncoding::Windows1252), std::nullopt);
        EXPECT_EQ(EncodeSnippet(text, SnippetEncoding::Utf8), std::optional<std::string>(text));
    }
    EXPECT_TRUE(Windows1252CanHold("caf\xc3\xa9 \xe2\x82\xac"));
    // Decoding turns stored Windows-1252 bytes into UTF-8 editor text; UTF-8 bytes pass through as
    // they are.
    EXPECT_EQ(DecodeSnippet("\xe9", SnippetEncoding::Windows1252), "\xc3\xa9");
    EXPECT_EQ(DecodeSnippet("\xc3\xa9", SnippetEncoding::Utf8), "\xc3\xa9");
}

// Extensions match regardless of letter case ("x.H", "t.TSX"), and only the last one counts
// ("a.b.cpp"). A few whole names are recognised ("Makefile", "CMakeLists.txt"). Everything else
// falls to Pascal: no extension, a leading or trailing dot, an unknown extension, or a bare name
// like "py".
TEST(SnippetLanguage, TheNameTellsTheLanguage) {
    const struct {
        const char* name;
        Language language;
    } table[] = {
        {"main.c", Language::Cpp},        {"x.H", Language::Cpp},           {"a.b.cpp", Language::Cpp},
        {"P.cs", Language::CSharp},       {"A.java", Language::Java},       {"m.mjs", Language::JavaScript},
        {"t.TSX", Language::JavaScript},  {"s.py", Language::Python},       {"q.sql", Language::Sql},
        {"r.sh", Language::Bash},         {"i.htm", Language::Html},        {"d.xml", Language::Xml},
        {"s.css", Language::Css},         {"p.json", Language::Json},       {"README.md", Language::Markdown},
        {"Makefile", Language::Makefile}, {"rules.mk", Language::Makefile}, {"CMakeLists.txt", Language::CMake},
        {"x.cmake", Language::CMake},     {"l.lua", Language::Lua},         {"p.pm", Language::Perl},
        {"r.rb", Language::Ruby},         {"c.yml", Language::Yaml},        {"b.cmd", Language::Batch},
        {"u.pas", Language::Pascal},      {"u.pp", Language::Pascal},       {"p.dpr", Language::Pascal},
        {"d.inc", Language::Pascal},      {"Snippet 1", Language::Pascal},  {".bashrc", Language::Pascal},
        {"notes.", Language::Pascal},     {"notes.txt", Language::Pascal},  {"py", Language::Pascal},
    };
    // The streamed name identifies which row failed.
    for (const auto& row : table) EXPECT_EQ(LanguageForName(row.name), row.language) << row.name;
}

}  // namespace
