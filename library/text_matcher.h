#pragma once
// One search query, compiled, matched against the texts of a library: snippet contents and names.
//
// What a query matches is the text as the window shows it:
//  * Lines are split as the window splits them (app/snippet_text.h): at CR LF, LF CR, CR or LF; a
//    last line without a break still counts, and a break at the very end adds no empty line. A
//    match never spans a line break, and `^` and `$` match at the start and end of every line.
//  * A text whose content is valid UTF-8 as a whole is UTF-8; any other is Windows-1252
//    (library/windows1252.h) and is matched as its UTF-8 form. Columns are reported both in the
//    stored bytes and in the line as shown.
//  * A text that holds a NUL byte is binary: its first match is reported once, without a line.
//  * Letter case is folded as RE2 folds it (Unicode simple case folding). Whole words are bounded
//    by characters that are not word characters: ASCII letters, digits, "_" and every character
//    beyond ASCII are word characters, as they are for the editor's own find.
//
// Regular expressions are RE2's (linear time in the text, so no pattern can make a search run
// away); a pattern RE2 refuses raises QueryError with RE2's own description of the problem. A
// literal is matched on the stored bytes with memchr-class scanning, and a text is converted from
// Windows-1252 only when it can hold a match: literals are looked for in both encodings' bytes
// first, and regular expressions only run on texts that hold the literals every match needs
// (RE2's FilteredRE2 atoms, looked for with one RE2::Set pass).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/exceptions.h"

namespace vbm::library {

struct SearchQuery {
    std::string pattern;
    bool regex = false;  // an RE2 regular expression, or else a literal
    bool caseSensitive = true;
    bool wholeWords = false;
};

// A query that cannot be searched for; the message says why.
class QueryError : public platform::Exception {
public:
    using platform::Exception::Exception;
};

// One match in a text.
struct TextHit {
    bool binary = false;  // the text holds NUL: one hit for the whole text, no line and no columns
    int64_t line = 0;     // 1-based
    // The line's stored bytes are text[lineBegin, lineEnd), without its break.
    size_t lineBegin = 0;
    size_t lineEnd = 0;
    // The match: byte columns from the line's start, in the stored bytes and in the line as shown.
    size_t begin = 0;
    size_t end = 0;
    size_t shownBegin = 0;
    size_t shownEnd = 0;
    bool windows1252 = false;  // the text is shown as Windows-1252 (set when shown columns are asked for)
};

struct ScanOptions {
    // Only the first match of each line, as grep reports lines.
    bool firstPerLine = false;
    // Only the first match of the whole text, for a caller that only asks whether it matches.
    bool firstInText = false;
    // Fill in shownBegin, shownEnd and windows1252; without it a text is never checked for its
    // encoding unless the match needs that.
    bool shownColumns = true;
};

// What scanning cost, for tests and the benchmark.
struct MatcherCounters {
    int64_t texts = 0;          // Scan calls
    int64_t regexScans = 0;     // texts the regular expression engine ran over
    int64_t decoded = 0;        // texts converted from Windows-1252
    int64_t filteredOut = 0;    // texts the required literals ruled out
    int64_t validated = 0;      // UTF-8 checks of whole texts
};

class TextMatcher {
public:
    // Raises QueryError when the query cannot be searched for.
    explicit TextMatcher(const SearchQuery& query);
    ~TextMatcher();
    TextMatcher(const TextMatcher&) = delete;
    TextMatcher& operator=(const TextMatcher&) = delete;

    // Gives every match in text to hit, in order; hit returns false to stop. Returns false when
    // stopped.
    bool Scan(std::string_view text, const ScanOptions& options, const std::function<bool(const TextHit&)>& hit);
    // Matches in a name (UTF-8, one line, never binary): byte offsets into name.
    bool ScanName(std::string_view name, const std::function<bool(size_t begin, size_t end)>& hit);

    const MatcherCounters& Counters() const { return counters_; }

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
    MatcherCounters counters_;
};

}  // namespace vbm::library
