// Search: the matcher on single texts (literals, letter case, whole words, regular expressions, line
// ends, encodings, binary texts, refused patterns) and the search over a small library (names,
// order, scope, a match across a block boundary, unsaved text, cancellation). Work is measured by
// counting what the matcher did, never by time.

#include "library/search.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>

#include "library/name_pattern.h"
#include "library/text_matcher.h"
#include "library/tree_listing.h"
#include "platform/memory_stream.h"
#include "platform/text.h"

using namespace vbm::library;
using vbm::platform::MemoryStream;
using vbm::platform::OpenMode;
using vbm::storage::CreateStorage;
using vbm::storage::Storage;
using vbm::storage::StorageError;

namespace {

SearchQuery Literal(const std::string& pattern, bool caseSensitive = true, bool wholeWords = false) {
    return {pattern, false, caseSensitive, wholeWords};
}
SearchQuery Regex(const std::string& pattern, bool caseSensitive = true, bool wholeWords = false) {
    return {pattern, true, caseSensitive, wholeWords};
}

// Every hit as "LINE:BEGIN-END" in stored bytes, with "/SHOWNBEGIN-SHOWNEND" when the shown columns
// differ, and "binary" for a binary text.
std::vector<std::string> Hits(TextMatcher& matcher, std::string_view text, ScanOptions options = {}) {
    std::vector<std::string> hits;
    matcher.Scan(text, options, [&](const TextHit& h) {
        if (h.binary) {
            hits.push_back("binary");
            return true;
        }
        std::string s = std::to_string(h.line) + ":" + std::to_string(h.begin) + "-" + std::to_string(h.end);
        if (options.shownColumns && (h.shownBegin != h.begin || h.shownEnd != h.end))
            s += "/" + std::to_string(h.shownBegin) + "-" + std::to_string(h.shownEnd);
        // The line's bytes must hold the match where the columns say.
        EXPECT_LE(h.lineBegin + h.end, h.lineEnd) << s;
        hits.push_back(s);
        return true;
    });
    return hits;
}
std::vector<std::string> Hits(const SearchQuery& query, std::string_view text, ScanOptions options = {}) {
    TextMatcher matcher(query);
    return Hits(matcher, text, options);
}
using V = std::vector<std::string>;

// ---- Literals, letter case, whole words, regular expressions -------------------------------------

TEST(TextMatcher, FindsLiteralsWithAndWithoutLetterCaseAndAsWholeWords) {
    const std::string text = "Count := count + 1;\nrecount(COUNT)\ncounting_count count";
    struct Case {
        SearchQuery query;
        V hits;
    } const cases[] = {
        {Literal("count"), {"1:9-14", "2:2-7", "3:0-5", "3:9-14", "3:15-20"}},
        {Literal("Count"), {"1:0-5"}},
        {Literal("count", false), {"1:0-5", "1:9-14", "2:2-7", "2:8-13", "3:0-5", "3:9-14", "3:15-20"}},
        {Literal("count", true, true), {"1:9-14", "3:15-20"}},  // "_" joins a word
        {Literal("count", false, true), {"1:0-5", "1:9-14", "2:8-13", "3:15-20"}},
        {Literal(":= c"), {"1:6-10"}},
        {Literal("t + 1;"), {"1:13-19"}},
        {Literal("absent"), {}},
        {Literal("count count"), {"3:9-20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.pattern + (c.query.caseSensitive ? "" : " -i") + (c.query.wholeWords ? " -w" : ""));
        EXPECT_EQ(Hits(c.query, text), c.hits);
        // A literal and the same text as a regular expression agree.
        SearchQuery asRegex = c.query;
        asRegex.regex = true;
        asRegex.pattern = RE2::QuoteMeta(c.query.pattern);
        EXPECT_EQ(Hits(asRegex, text), c.hits);
    }
}

TEST(TextMatcher, MatchesRegularExpressionsLineByLine) {
    const std::string text = "procedure TNode.Free;\r\nbegin\r\n  x := 42;\r\nend;\r\n\r\n";
    struct Case {
        SearchQuery query;
        V hits;
    } const cases[] = {
        {Regex("[0-9]+"), {"3:7-9"}},
        {Regex("^end;$"), {"4:0-4"}},
        {Regex("^$"), {"5:0-0"}},                      // the empty fifth line; the last break adds none
        {Regex("n.*"), {"2:4-5", "4:1-4"}},  // "." never reaches past a line
        {Regex("begin\\s+x"), {}},                     // nor does "\s"
        {Regex("[^z]+"), {"1:0-21", "2:0-5", "3:0-10", "4:0-4"}},
        {Regex("BEGIN", false), {"2:0-5"}},
        {Regex("T?Node", true, true), {"1:10-15"}},
        {Regex("Node", true, true), {}},
        {Regex("e\\w*", true, true), {"4:0-3"}},
        {Regex("(?i)PROC\\w+"), {"1:0-9"}},
        {Regex("\\bx\\b"), {"3:2-3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.pattern);
        EXPECT_EQ(Hits(c.query, text), c.hits);
    }
    // Text with CRs is matched as stored until a match would take in a CR; the matches given
    // before it are not given again.
    EXPECT_EQ(Hits(Regex("[^a]+"), "xay\r\nz"), (V{"1:0-1", "1:2-3", "2:0-1"}));
    EXPECT_EQ(Hits(Regex("[^a]+"), "xay\rz\n\ru"), (V{"1:0-1", "1:2-3", "2:0-1", "3:0-1"}));
    EXPECT_EQ(Hits(Regex("y\\s*"), "ay \r\ny"), (V{"1:1-3", "2:0-1"}));
    EXPECT_EQ(Hits(Regex("[0-9]{2}"), "a12\rb\n\r34\r\n56"), (V{"1:1-3", "3:0-2", "4:0-2"}));
    EXPECT_EQ(Hits(Regex("[]]x$"), "a]x\r\n]x"), (V{"1:1-3", "2:0-2"}));
    EXPECT_EQ(Hits(Regex("\\Q$\\E."), "a$b\r\n$\r\n"), (V{"1:1-3"}));
    // grep's way: the first match of each line only.
    ScanOptions perLine;
    perLine.firstPerLine = true;
    EXPECT_EQ(Hits(Regex("[a-z]"), "ab\ncd", perLine), (V{"1:0-1", "2:0-1"}));
    EXPECT_EQ(Hits(Literal("a"), "aaa\r\naa", perLine), (V{"1:0-1", "2:0-1"}));
    EXPECT_EQ(Hits(Literal("a"), "aaa\r\naa"), (V{"1:0-1", "1:1-2", "1:2-3", "2:0-1", "2:1-2"}));
}

TEST(TextMatcher, RefusesPatternsItCannotSearchForSayingWhy) {
    struct Case {
        SearchQuery query;
        std::string message;
    } const cases[] = {
        {Regex("a(b"), "invalid regular expression: missing ): a(b"},
        {Regex("x{2,1}"), "invalid regular expression: invalid repetition size: {2,1}"},
        {Regex("(a)\\1"), "invalid regular expression: invalid escape sequence: \\1"},
        {Regex("a\\Cb"), "invalid regular expression: \\C (any byte) is not supported"},
        {Regex("((((((((((a{1000}){1000}){1000})))))))"), "invalid regular expression: invalid repetition size"},
        {Literal("two\nlines"), "the query holds a line break; a match never spans lines"},
        {Literal("\xff"), "the query is not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.pattern);
        try {
            TextMatcher matcher(c.query);
            ADD_FAILURE() << "accepted";
        } catch (const QueryError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
    // A quoted tail still works inside the whole-word wrapping.
    EXPECT_EQ(Hits(Regex("a\\Q.b", true, true), "xa.b a.b"), (V{"1:5-8"}));
}

// ---- Lines and encodings -------------------------------------------------------------------------

TEST(TextMatcher, NumbersLinesAsTheWindowSplitsThem) {
    // CR LF, LF, CR and LF CR each end one line; CR CR and LF LF end two.
    struct Case {
        std::string text;
        V hits;
    } const cases[] = {
        {"a\r\nx\r\nx", {"2:0-1", "3:0-1"}},
        {"a\nx\nx", {"2:0-1", "3:0-1"}},
        {"a\rx\rx", {"2:0-1", "3:0-1"}},
        {"a\n\rx\n\rx", {"2:0-1", "3:0-1"}},
        {"a\r\rx\n\nx", {"3:0-1", "5:0-1"}},
        {"a\r\n\nx\r\r\nx", {"3:0-1", "5:0-1"}},
        {"a\n\r\nx\r\nx\n", {"3:0-1", "4:0-1"}},
        {"x", {"1:0-1"}},
        {"\r\nax", {"2:1-2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(Hits(Literal("x"), c.text), c.hits);
        EXPECT_EQ(Hits(Regex("x"), c.text), c.hits);
        EXPECT_EQ(Hits(Regex("x$"), c.text), c.hits);
    }
    // Empty lines are there for a regular expression, and a break at the very end adds none.
    EXPECT_EQ(Hits(Regex("^$"), "a\r\n\r\nb\r\n"), (V{"2:0-0"}));
    EXPECT_EQ(Hits(Regex("^$"), "a\n\nb\n"), (V{"2:0-0"}));
    EXPECT_EQ(Hits(Regex("^$"), "\r"), (V{"1:0-0"}));
    EXPECT_EQ(Hits(Regex("^$"), ""), (V{}));
}

TEST(TextMatcher, EmptyMatchesFallOnlyWhereTheShownLinesHavePlaces) {
    // Between the two characters of a CR LF or LF CR break, and after the break at the very end,
    // the text as shown has no place: an empty match there would be a line that is not there.
    const std::string shown = "a\nb c\n\n";  // "a", "b c" and an empty line
    EXPECT_EQ(Hits(Regex("\\B"), shown), (V{"3:0-0"}));
    const std::string texts[] = {"a\r\nb c\r\n\r\n", "a\n\rb c\n\r\n\r", "a\rb c\r\r", "a\r\nb c\n\r\r"};
    ScanOptions perLine;
    perLine.firstPerLine = true;
    for (const std::string& text : texts) {
        for (const char* pattern : {"\\B", "x*", "c?"}) {
            SCOPED_TRACE(testing::PrintToString(text) + " " + pattern);
            EXPECT_EQ(Hits(Regex(pattern), text), Hits(Regex(pattern), shown));
            EXPECT_EQ(Hits(Regex(pattern), text, perLine), Hits(Regex(pattern), shown, perLine));
        }
    }
}

TEST(TextMatcher, MatchesWindows1252SnippetsAsShownAndReportsStoredColumns) {
    // "café" and "Ärger" in Windows-1252, with an undefined byte: not valid UTF-8 as a whole.
    const std::string latin = "caf\xe9 \x81\r\n\xc4rger \x80 5";
    // The same text in UTF-8.
    const std::string utf8 = "caf\xc3\xa9 x\r\n\xc3\x84rger \xe2\x82\xac 5";
    struct Case {
        SearchQuery query;
        V latinHits;
        V utf8Hits;
    } const cases[] = {
        {Literal("caf\xc3\xa9"), {"1:0-4/0-5"}, {"1:0-5"}},
        {Literal("\xc3\xa9"), {"1:3-4/3-5"}, {"1:3-5"}},
        {Literal("rger"), {"2:1-5/2-6"}, {"2:2-6"}},
        {Literal("\xe2\x82\xac"), {"2:6-7/7-10"}, {"2:7-10"}},  // the euro sign, 80 in Windows-1252
        {Literal("\xc3\xa4rger", false), {"2:0-5/0-6"}, {"2:0-6"}},
        {Literal("CAF\xc3\x89", false), {"1:0-4/0-5"}, {"1:0-5"}},
        {Regex("[\\x{c4}-\\x{e9}]"), {"1:3-4/3-5", "2:0-1/0-2"}, {"1:3-5", "2:0-2"}},
        {Regex("\\x{81}"), {"1:5-6/6-8"}, {}},
        {Regex("caf.", true, true), {"1:0-4/0-5"}, {"1:0-5"}},
        {Regex("caf\\w"), {}, {}},  // \w is ASCII, as RE2 has it
        {Regex("\\d$"), {"2:8-9/11-12"}, {"2:11-12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.pattern);
        EXPECT_EQ(Hits(c.query, latin), c.latinHits);
        EXPECT_EQ(Hits(c.query, utf8), c.utf8Hits);
    }
    // The bytes of a literal's Windows-1252 form do not match in a UTF-8 text, nor the reverse.
    EXPECT_EQ(Hits(Literal("\xc3\xa9"), "caf\xe9 \xc3\xa9"), (V{"1:3-4/3-5"}));  // invalid UTF-8: 1252
    EXPECT_EQ(Hits(Literal("\xc3\xa9"), "\xc3\x83\xc2\xa9 ok"), (V{}));         // "Ã©" in UTF-8
    // Whatever the text, the verdict on its encoding is the window's.
    for (const std::string bad : {"\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf",
                                  "\xc3", "a\xe2\x82", "\xf5\x80\x80\x80"}) {
        const std::string text = bad + " k";
        TextMatcher matcher(Literal("k"));
        bool windows1252 = false;
        matcher.Scan(text, {}, [&](const TextHit& h) {
            windows1252 = h.windows1252;
            return true;
        });
        EXPECT_EQ(windows1252, !vbm::platform::IsValidUtf8(text)) << testing::PrintToString(bad);
    }
}

TEST(TextMatcher, ConvertsAWindows1252TextOnlyWhenItCanMatch) {
    const std::string latin = "caf\xe9 au lait\r\nna\xef" "ve\r\n";
    {
        // A literal is looked for in the stored bytes: nothing is converted.
        TextMatcher matcher(Literal("lait"));
        EXPECT_EQ(Hits(matcher, latin), (V{"1:8-12/9-13"}));
        TextMatcher other(Literal("na\xc3\xafve"));
        EXPECT_EQ(Hits(other, latin), (V{"2:0-5/0-6"}));
        EXPECT_EQ(matcher.Counters().decoded + other.Counters().decoded, 0);
    }
    {
        // A regular expression whose required literal is absent never runs, nor converts.
        TextMatcher matcher(Regex("milk\\s+[a-z]+"));
        EXPECT_EQ(Hits(matcher, latin), V{});
        EXPECT_EQ(matcher.Counters().filteredOut, 1);
        EXPECT_EQ(matcher.Counters().decoded, 0);
        EXPECT_EQ(matcher.Counters().regexScans, 0);
        // One whose literals are there runs, on the converted text.
        TextMatcher present(Regex("au\\s+l[a-z]+"));
        EXPECT_EQ(Hits(present, latin), (V{"1:5-12/6-13"}));
        EXPECT_EQ(present.Counters().decoded, 1);
    }
    {
        // Alternatives: each needs its own literal (many of them go through one RE2::Set pass).
        TextMatcher matcher(Regex("(alpha|beta|gamma|delta|epsilon|zeta)\\d"));
        EXPECT_EQ(Hits(matcher, latin), V{});
        EXPECT_EQ(Hits(matcher, "x\nzeta7"), (V{"2:0-5"}));
        EXPECT_EQ(matcher.Counters().filteredOut, 1);
        TextMatcher folded(Regex("(?i)LAIT"));
        EXPECT_EQ(Hits(folded, latin), (V{"1:8-12/9-13"}));
    }
}

// Letter case folds as RE2 folds it, also where a fast path scans bytes: KELVIN SIGN is a k and
// LONG S an s when case does not matter.
TEST(TextMatcher, FoldsLetterCaseTheSameOnEveryPath) {
    const std::string text = "\xe2\x84\xaa" "ey \xc5\xbftop Key";
    EXPECT_EQ(Hits(Literal("key", false), text), (V{"1:0-5", "1:12-15"}));
    EXPECT_EQ(Hits(Literal("stop", false), text), (V{"1:6-11"}));
    EXPECT_EQ(Hits(Literal("key"), text), V{});
    EXPECT_EQ(Hits(Regex("k[a-z]+", false), text), (V{"1:0-5", "1:12-15"}));
    EXPECT_EQ(Hits(Literal("KEY", false), "no such text: kex"), V{});
}

TEST(TextMatcher, ReportsABinaryTextOnceWithoutALine) {
    const std::string binary = std::string("abc\0def\nabc", 11);
    EXPECT_EQ(Hits(Literal("abc"), binary), (V{"binary"}));
    EXPECT_EQ(Hits(Regex("d.f"), binary), (V{"binary"}));
    EXPECT_EQ(Hits(Literal("xyz"), binary), V{});
    EXPECT_EQ(Hits(Regex("\\x00"), binary), (V{"binary"}));
}

// Candidates for the scanned byte that fail again and again switch the scan to a linear one; the
// matches stay the same.
TEST(TextMatcher, LiteralsInTextsFullOfTheirRareByte) {
    std::string text(20000, 'q');
    text += "qqqz";
    EXPECT_EQ(Hits(Literal("qqz"), text), (V{"1:20001-20004"}));
    EXPECT_EQ(Hits(Literal("QQZ", false), text), (V{"1:20001-20004"}));
    std::string words;
    for (int i = 0; i < 3000; ++i) words += "ab ";
    words += "abc";
    EXPECT_EQ(Hits(Literal("abc", false, true), words), (V{"1:9000-9003"}));
}

// A line of over a megabyte with a match every ten bytes (a minified file): every match is placed
// and its columns counted, on every path (literals and regular expressions, UTF-8 and Windows-1252,
// LF and CR LF breaks), with no match going over the line again from its start, which would make
// such a search run for minutes.
TEST(TextMatcher, PlacesEveryMatchOfALongLine) {
    constexpr size_t kUnits = 1 << 17;
    const std::string utf8 = "abcdefgh\xc3\xa9";  // 9 characters, shown as they are
    const std::string latin = "abcdefghi\xe9";    // 10 characters, shown in 11 bytes
    struct Case {
        SearchQuery query;
        const std::string& unit;
        std::string lineBreak;
        size_t begin, length;            // the match in the unit's stored bytes
        size_t shownBegin, shownLength;  // and as shown
    } const cases[] = {
        {Literal("a"), utf8, "\n", 0, 1, 0, 1},
        {Literal("\xc3\xa9"), utf8, "\r\n", 8, 2, 8, 2},
        {Regex("a"), utf8, "\r\n", 0, 1, 0, 1},
        {Regex("a(?:$|b)"), utf8, "\r\n", 0, 2, 0, 2},  // anchored: the text without its CRs
        {Literal("\xc3\xa9"), latin, "\n", 9, 1, 9, 2},
        {Literal("a"), latin, "\r\n", 0, 1, 0, 1},
        {Regex("\\x{e9}"), latin, "\r\n", 9, 1, 9, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.pattern + " in " + testing::PrintToString(c.unit) + testing::PrintToString(c.lineBreak));
        // "x", then the long line, then the unit once more.
        std::string text = "x" + c.lineBreak;
        const size_t lineBegin = text.size();
        text.reserve(lineBegin + (kUnits + 1) * c.unit.size() + c.lineBreak.size());
        for (size_t i = 0; i < kUnits; ++i) text += c.unit;
        const size_t lineEnd = text.size();
        text += c.lineBreak + c.unit;
        const size_t shownUnit = c.unit == latin ? c.unit.size() + 1 : c.unit.size();
        size_t hits = 0;
        std::string wrong;
        TextMatcher matcher(c.query);
        matcher.Scan(text, {}, [&](const TextHit& h) {
            const size_t i = hits++;
            const bool last = i == kUnits;
            const TextHit want = last ? TextHit{false, 3, lineEnd + c.lineBreak.size(), text.size(), c.begin,
                                                c.begin + c.length, c.shownBegin, c.shownBegin + c.shownLength,
                                                c.unit == latin}
                                      : TextHit{false, 2, lineBegin, lineEnd, i * c.unit.size() + c.begin,
                                                i * c.unit.size() + c.begin + c.length, i * shownUnit + c.shownBegin,
                                                i * shownUnit + c.shownBegin + c.shownLength, c.unit == latin};
            if (wrong.empty() &&
                (h.binary || h.line != want.line || h.lineBegin != want.lineBegin || h.lineEnd != want.lineEnd ||
                 h.begin != want.begin || h.end != want.end || h.shownBegin != want.shownBegin ||
                 h.shownEnd != want.shownEnd || h.windows1252 != want.windows1252))
                wrong = vbm::platform::Format("hit %d: line %d, %d-%d in %d-%d, shown %d-%d", i, h.line, h.begin, h.end,
                                              h.lineBegin, h.lineEnd, h.shownBegin, h.shownEnd);
            return true;
        });
        EXPECT_EQ(hits, kUnits + 1);
        EXPECT_EQ(wrong, "");
    }
}

// The byte-scanning paths for literals and RE2 on the same literal give the same matches, on texts
// of letters in both cases, word and line breaks, characters beyond ASCII, KELVIN SIGN and bytes
// that make a text Windows-1252; short texts and ones long enough for the sixteen-byte scans.
TEST(TextMatcher, LiteralsMatchAsTheRegularExpressionEngineMatchesThem) {
    const std::vector<std::string> pieces = {"a", "b", "A", "B", "k", "K", " ", "_", "\r", "\n", "\r\n", "ab",
                                             "\xc3\xa9", "\xe2\x84\xaa", "\xe9", "ba", "aab"};
    uint64_t seed = 12345;
    const auto next = [&](size_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>((seed >> 33) % n);
    };
    int compared = 0;
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const size_t length = round % 3 == 0 ? 200 : 20;
        while (text.size() < length) text += pieces[next(pieces.size())];
        std::string needle;
        const size_t parts = 1 + next(3);
        for (size_t i = 0; i < parts; ++i) {
            const std::string& p = pieces[next(pieces.size())];
            if (p.find_first_of("\r\n") == std::string::npos && p != "\xe9") needle += p;
        }
        if (needle.empty()) continue;
        for (const bool caseSensitive : {true, false})
            for (const bool wholeWords : {false, true})
                for (const bool perLine : {false, true}) {
                    ScanOptions options;
                    options.firstPerLine = perLine;
                    const V literal = Hits(Literal(needle, caseSensitive, wholeWords), text, options);
                    const V regex = Hits(Regex(RE2::QuoteMeta(needle), caseSensitive, wholeWords), text, options);
                    ASSERT_EQ(literal, regex) << testing::PrintToString(text) << " ~ " << testing::PrintToString(needle)
                                              << (caseSensitive ? "" : " -i") << (wholeWords ? " -w" : "");
                    ++compared;
                }
    }
    EXPECT_GT(compared, 1000);
}

TEST(NamePattern, MatchesNamesAsFnmatchDoes) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
        bool matchesFolded;
    } const cases[] = {
        {"*.pas", "hello.pas", true, true},
        {"*.pas", "hello.PAS", false, true},
        {"*.pas", ".pas", true, true},
        {"h?llo*", "hallo world", true, true},
        {"h?llo", "h\xc3\xa4llo", true, true},  // ? is one character, not one byte
        {"[a-c]*", "beta", true, true},
        {"[a-c]*", "Beta", false, true},
        {"[!a-c]*", "delta", true, true},
        {"[^a-c]*", "alpha", false, false},
        {"[]x]", "]", true, true},
        {"[[:digit:]][[:alpha:]]", "7z", true, true},
        {"[[:upper:]]*", "Beta", true, true},
        {"[[:upper:]]*", "beta", false, true},
        {"[[:lower:]]*", "Beta", false, true},
        {"[![:upper:]]*", "Beta", false, false},
        {"[[:upper:]]*", "7", false, false},
        {"\\*", "*", true, true},
        {"\\*", "x", false, false},
        {"[abc", "[abc", true, true},
        {"*a*b*c*", "xxaxxbxxcxx", true, true},
        {"*a*b*c*", "xxaxxcxxbxx", false, false},
        {"\xc3\x84rger*", "\xc3\xa4rgerlich", false, true},
        {"", "", true, true},
        {"*", "", true, true},
        {"?", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(NamePattern(c.pattern, true).Matches(c.name), c.matches);
        EXPECT_EQ(NamePattern(c.pattern, false).Matches(c.name), c.matchesFolded);
    }
}

// ---- Whole libraries -----------------------------------------------------------------------------

// A library in memory, filled through the engine.
class Library {
public:
    Library() : storage_(CreateStorage()) { storage_->Initialize(data_); }
    ~Library() { storage_->Close(); }
    void Put(const std::string& path, const std::string& bytes) {
        auto s = storage_->OpenFile(path, OpenMode::Create);
        s->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        s->SetSize(static_cast<int64_t>(bytes.size()));
    }
    Storage& operator*() { return *storage_; }
    // The library's bytes, as the engine has written them.
    MemoryStream& Bytes() { return data_; }

private:
    MemoryStream data_;
    std::shared_ptr<Storage> storage_;
};

// Every match as "PATH:LINE:BEGIN-END:TEXT" ("PATH:name:BEGIN-END", "PATH:binary"), and snippet ends.
class Recorder : public SearchListener {
public:
    bool Match(const SearchMatch& m) override {
        switch (m.kind) {
            case SearchMatch::Kind::Name:
                matches.push_back(std::string(m.path) + ":name:" + std::to_string(m.begin) + "-" +
                                  std::to_string(m.end));
                break;
            case SearchMatch::Kind::Binary:
                matches.push_back(std::string(m.path) + ":binary");
                break;
            case SearchMatch::Kind::Line:
                matches.push_back(std::string(m.path) + ":" + std::to_string(m.line) + ":" + std::to_string(m.begin) +
                                  "-" + std::to_string(m.end) + ":" + std::string(m.text));
                break;
        }
        return static_cast<int>(matches.size()) != stopAfter;
    }
    bool SnippetDone(int64_t snippet) override {
        done.push_back(snippet);
        return true;
    }
    void Problem(const std::string& message) override { problems.push_back(message); }

    V matches;
    std::vector<int64_t> done;
    V problems;
    int stopAfter = -1;
};

class LibrarySearchTest : public testing::Test {
protected:
    void SetUp() override {
        // Made in an order that puts the blocks of later snippets in the walk before earlier ones.
        lib.Put("/zeta", "needle in zeta\r\n");
        lib.Put("/Beta/two", "no\r\nneedle\r\n");
        lib.Put("/Alpha/one", "needle\r\n");
        lib.Put("/Alpha/Inner/deep", "x needle y needle\r\n");
        lib.Put("/needle names", "nothing here");
        lib.Put("/latin", "\xe9t\xe9 needle\r\n");
        lib.Put("/binary", std::string("needle\0", 7));
        lib.Put("/empty", "");
    }
    V Search(const SearchQuery& query, SearchScope scope = {}) {
        Recorder recorder;
        stats = SearchLibrary(*lib, query, scope, recorder);
        problems = recorder.problems;
        return recorder.matches;
    }

    Library lib;
    SearchStats stats;
    V problems;
};

TEST_F(LibrarySearchTest, GivesNamesAndLinesInTheOrderLsListsThem) {
    // Folders before files, each in stored order (the order they were made in).
    const V expected = {
        "/Beta/two:2:0-6:needle",
        "/Alpha/Inner/deep:1:2-8:x needle y needle",
        "/Alpha/Inner/deep:1:11-17:x needle y needle",
        "/Alpha/one:1:0-6:needle",
        "/zeta:1:0-6:needle in zeta",
        "/needle names:name:0-6",
        "/latin:1:4-10:\xe9t\xe9 needle",
        "/binary:binary",
    };
    EXPECT_EQ(Search(Literal("needle")), expected);
    EXPECT_EQ(stats.matches, 8);
    EXPECT_EQ(stats.matchedSnippets, 7);
    EXPECT_EQ(stats.snippets, 8);
    EXPECT_TRUE(problems.empty());
    // The order of `vbm ls -R`: the files of the listing, in the same order.
    V listed;
    ListTree(*lib, "/", true, [&](const TreeRow& row) {
        if (!row.folder) listed.push_back("/" + row.path);
    });
    V matched;
    for (const std::string& m : expected) {
        const std::string path = m.substr(0, m.find(':'));
        if (matched.empty() || matched.back() != path) matched.push_back(path);
    }
    V inListing;
    for (const std::string& p : listed)
        if (std::find(matched.begin(), matched.end(), p) != matched.end()) inListing.push_back(p);
    EXPECT_EQ(matched, inListing);

    // Names only, contents only.
    SearchScope names;
    names.contents = false;
    EXPECT_EQ(Search(Literal("NEEDLE", false), names), (V{"/needle names:name:0-6"}));
    SearchScope contents;
    contents.names = false;
    EXPECT_EQ(Search(Regex("^needle$"), contents), (V{"/Beta/two:2:0-6:needle", "/Alpha/one:1:0-6:needle"}));
}

TEST_F(LibrarySearchTest, ReadsSnippetsInBlockOrderButReportsThemInWalkOrder) {
    LibrarySearch search(*lib, Literal("needle"), {});
    Recorder recorder;
    while (!search.Step(recorder, std::chrono::steady_clock::time_point::max())) {
    }
    // /zeta was written first, so its blocks come first, but it is reported fourth, as ls lists it.
    EXPECT_EQ(recorder.done, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(recorder.matches.front(), "/Beta/two:2:0-6:needle");
    EXPECT_EQ(search.Reads(), 7);  // every snippet but the empty one, once
    EXPECT_EQ(search.BackwardReads(), 0);
}

TEST(LibrarySearch, ReadsALargeLibraryInWindowsAndStillReportsInWalkOrder) {
    // Two folders filled in turns: their blocks interleave, while the walk takes one folder, then
    // the other. More snippets than a window holds, so the read goes back once, at the second window.
    Library lib;
    const size_t perFolder = LibrarySearch::kWindowSnippets / 2 + 50;
    for (size_t i = 0; i < perFolder; ++i)
        for (const char* folder : {"/A/", "/B/"}) lib.Put(folder + std::to_string(i), "x\nneedle " + std::to_string(i));
    LibrarySearch search(*lib, Literal("needle"), {});
    Recorder recorder;
    while (!search.Step(recorder, std::chrono::steady_clock::time_point::max())) {
    }
    ASSERT_EQ(recorder.matches.size(), 2 * perFolder);
    for (size_t i = 0; i < 2 * perFolder; ++i) {
        const std::string n = std::to_string(i % perFolder);
        EXPECT_EQ(recorder.matches[i], (i < perFolder ? "/A/" : "/B/") + n + ":2:0-6:needle " + n);
    }
    EXPECT_EQ(search.Reads(), static_cast<int64_t>(2 * perFolder));
    EXPECT_EQ(search.BackwardReads(), 1);
}

TEST(LibrarySearch, ReadsContentsFromTheLibrarysBytesInRunsAsTheEngineReadsThem) {
    // Snippets of one to several blocks, their chains interleaved by writing them in turns and
    // growing some afterwards, and a match across a block boundary.
    Library lib;
    std::vector<std::string> paths;
    for (int i = 0; i < 60; ++i) {
        const std::string path = (i % 3 == 0 ? "/A/" : i % 3 == 1 ? "/B/" : "/") + std::to_string(i);
        std::string text = "line " + std::to_string(i) + "\r\n" + std::string(static_cast<size_t>(i * 97 % 2500), 'x');
        lib.Put(path, text);
        paths.push_back(path);
    }
    for (int i = 0; i < 60; i += 7) lib.Put(paths[static_cast<size_t>(i)], std::string(1020, 'y') + "needle " + std::to_string(i));
    const auto search = [&](const SearchQuery& query, bool fromBytes, int64_t* reads) {
        Recorder recorder;
        *reads = SearchLibrary(*lib, query, {}, recorder, fromBytes ? &lib.Bytes() : nullptr).reads;
        return recorder.matches;
    };
    for (const SearchQuery& query : {Literal("needle"), Literal("LINE 4", false), Regex("x{5}$"), Regex("y+needle 4")}) {
        int64_t engineReads = 0, byteReads = 0;
        const V expected = search(query, false, &engineReads);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(search(query, true, &byteReads), expected) << query.pattern;
        EXPECT_LT(byteReads * 4, engineReads);
    }

    // A chain cut short in the bytes (the first block of a two-block snippet marked as the last) is
    // read through the engine instead, whole; the other snippets are still read from the bytes.
    Library damaged;
    damaged.Put("/ok", "needle");
    damaged.Put("/cut", std::string(1500, 'z') + "needle");
    damaged.Put("/ok2", "needle");
    MemoryStream& bytes = damaged.Bytes();
    uint32_t cutFirst = 0;
    for (const vbm::storage::EntryListing& e : (*damaged).ListEntries("/"))
        if (e.name == "cut") cutFirst = e.firstBlock;
    ASSERT_NE(cutFirst, 0u);
    const size_t entry = size_t(1) * 1024 + 4 * ((cutFirst - 1) % 257 - 1);
    const std::vector<uint8_t> zero(4, 0);
    bytes.SetPosition(static_cast<int64_t>(entry));
    bytes.WriteBuffer(zero.data(), 4);
    Recorder recorder;
    SearchLibrary(*damaged, Literal("needle"), {}, recorder, &bytes);
    EXPECT_EQ(recorder.matches, (V{"/ok:1:0-6:needle", "/cut:1:1500-1506:" + std::string(1500, 'z') + "needle",
                                   "/ok2:1:0-6:needle"}));
}

TEST_F(LibrarySearchTest, KeepsToTheFolderOrSnippetItIsGiven) {
    SearchScope alpha;
    alpha.path = "/alpha";
    EXPECT_EQ(Search(Literal("needle"), alpha), (V{"/Alpha/Inner/deep:1:2-8:x needle y needle",
                                                   "/Alpha/Inner/deep:1:11-17:x needle y needle",
                                                   "/Alpha/one:1:0-6:needle"}));
    SearchScope one;
    one.path = "/BETA/TWO";
    EXPECT_EQ(Search(Literal("needle"), one), (V{"/Beta/two:2:0-6:needle"}));
    SearchScope missing;
    missing.path = "/nowhere";
    EXPECT_THROW(Search(Literal("needle"), missing), StorageError);
    EXPECT_FALSE((*lib).FolderExists("/nowhere"));
}

TEST_F(LibrarySearchTest, FindsAMatchThatSpansTheEndOfABlock) {
    // Lines of 100 bytes; the needle straddles byte 1024 and byte 2048 of the snippet's chain.
    std::string text;
    for (int i = 0; i < 30; ++i) text += std::string(98, 'a' + i % 26) + "\r\n";
    const std::string needle = "NEEDLE";
    text.replace(1021, needle.size(), needle);
    text.replace(2046, needle.size(), needle);
    lib.Put("/Big/long", text);
    SearchScope scope;
    scope.path = "/Big";
    scope.names = false;
    const std::string line11 = text.substr(1000, 98), line21 = text.substr(2000, 98);
    const V expected = {"/Big/long:11:21-27:" + line11, "/Big/long:21:46-52:" + line21};
    EXPECT_EQ(Search(Literal(needle), scope), expected);
    EXPECT_EQ(Search(Regex("N[A-Z]+E"), scope), expected);
    EXPECT_EQ(Search(Literal("needle", false), scope), expected);
    EXPECT_EQ(Search(Literal("needle", false, true), scope), V{});  // letters around it
}

TEST_F(LibrarySearchTest, SearchesUnsavedTextInsteadOfTheStoredOne) {
    LibrarySearch search(*lib, Literal("needle"), {});
    search.SetOverride("/Alpha/one", "nothing\nstill a needle");
    Recorder recorder;
    search.Step(recorder, std::chrono::steady_clock::time_point::max());
    EXPECT_NE(std::find(recorder.matches.begin(), recorder.matches.end(), "/Alpha/one:2:8-14:still a needle"),
              recorder.matches.end());
    EXPECT_EQ(std::count_if(recorder.matches.begin(), recorder.matches.end(),
                            [](const std::string& m) { return m.rfind("/Alpha/one:", 0) == 0; }),
              1);
}

TEST_F(LibrarySearchTest, StopsWhenTheListenerSaysSo) {
    for (const int stopAfter : {1, 2, 5}) {
        Recorder recorder;
        recorder.stopAfter = stopAfter;
        const SearchStats s = SearchLibrary(*lib, Literal("needle"), {}, recorder);
        EXPECT_EQ(static_cast<int>(recorder.matches.size()), stopAfter);
        EXPECT_TRUE(s.cancelled);
        EXPECT_LT(s.snippets, 8);
    }
    // Stepped: the step that was cancelled is the last.
    LibrarySearch search(*lib, Literal("needle"), {});
    Recorder recorder;
    recorder.stopAfter = 1;
    EXPECT_TRUE(search.Step(recorder, std::chrono::steady_clock::time_point::max()));
    EXPECT_TRUE(search.Done());
    EXPECT_TRUE(search.Stats().cancelled);
    EXPECT_TRUE(search.Step(recorder, std::chrono::steady_clock::time_point::max()));
    EXPECT_EQ(recorder.matches.size(), 1u);
}

TEST_F(LibrarySearchTest, AStepPastItsDeadlineStillListsAFolderOrReadsOrMatchesOneSnippet) {
    LibrarySearch search(*lib, Literal("needle"), {});
    Recorder recorder;
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    int walkSteps = 0;
    while (!search.Walked()) {
        EXPECT_FALSE(search.Step(recorder, past));
        ++walkSteps;
    }
    EXPECT_EQ(walkSteps, 4);  // a folder listed per step: the root, Alpha, Alpha/Inner, Beta
    EXPECT_EQ(search.SnippetCount(), 8);
    int steps = 1;  // the last one, which says it is done
    while (!search.Step(recorder, past)) ++steps;
    EXPECT_EQ(steps, 8 + 8);  // after the walk, one snippet read or matched per step
    EXPECT_EQ(recorder.done.size(), 8u);
}

}  // namespace
