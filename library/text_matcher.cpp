#include "library/text_matcher.h"

#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <re2/set.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

#include "library/windows1252.h"
#include "platform/text.h"

namespace vbm::library {

namespace {

constexpr size_t npos = std::string_view::npos;

inline uint8_t U(char c) {
    return static_cast<uint8_t>(c);
}
inline uint8_t FoldAscii(uint8_t b) {
    return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b;
}
inline bool IsAsciiLetter(uint8_t b) {
    const uint8_t lower = b | 0x20;
    return lower >= 'a' && lower <= 'z';
}
// Word characters as the editor's find counts them: ASCII letters and digits, "_", and every
// character beyond ASCII (every byte of its UTF-8 or Windows-1252 form is >= 0x80).
inline bool IsWordByte(uint8_t b) {
    return b >= 0x80 || b == '_' || (b >= '0' && b <= '9') || IsAsciiLetter(b);
}
inline bool IsBreak(char c) {
    return c == '\r' || c == '\n';
}

bool IsAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return U(c) < 0x80; });
}

bool HasNonAscii(const char* p, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t w[4];
        std::memcpy(w, p + i, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) return true;
    }
    for (; i < n; ++i)
        if (U(p[i]) >= 0x80) return true;
    return false;
}

// The same verdict as platform::IsValidUtf8 (no overlong forms, no surrogates, nothing past
// U+10FFFF), with runs of ASCII checked sixteen bytes at a time.
bool IsValidUtf8Fast(const char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        while (i + 16 <= n) {
            uint64_t w[2];
            std::memcpy(w, s + i, 16);
            if ((w[0] | w[1]) & 0x8080808080808080ull) break;
            i += 16;
        }
        while (i < n && U(s[i]) < 0x80) ++i;
        if (i >= n) return true;
        const uint8_t b0 = U(s[i]);
        const auto continuation = [&](size_t k) { return (U(s[i + k]) & 0xC0) == 0x80; };
        if (b0 < 0xC2) return false;
        if (b0 < 0xE0) {
            if (i + 1 >= n || !continuation(1)) return false;
            i += 2;
        } else if (b0 < 0xF0) {
            if (i + 2 >= n || !continuation(1) || !continuation(2)) return false;
            const uint8_t b1 = U(s[i + 1]);
            if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) return false;
            i += 3;
        } else if (b0 < 0xF5) {
            if (i + 3 >= n || !continuation(1) || !continuation(2) || !continuation(3)) return false;
            const uint8_t b1 = U(s[i + 1]);
            if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// How common a byte is in source text and prose, roughly: the rarest byte of a literal is the one
// scanned for.
constexpr std::array<uint8_t, 256> MakeCommonness() {
    std::array<uint8_t, 256> c{};
    for (size_t b = 0; b < 256; ++b) c[b] = b >= 0x80 ? 40 : b < 0x20 ? 10 : 60;
    const char lower[] = "etaoinsrhldcumfpgwybvkxjqz";
    for (size_t i = 0; i < 26; ++i) {
        c[static_cast<size_t>(lower[i])] = static_cast<uint8_t>(250 - 6 * i);
        c[static_cast<size_t>(lower[i] - 32)] = static_cast<uint8_t>(150 - 3 * i);
    }
    for (size_t d = '0'; d <= '9'; ++d) c[d] = 110;
    const char punctuation[] = "();:=,.'\"";
    for (size_t i = 0; i + 1 < sizeof punctuation; ++i) c[static_cast<size_t>(punctuation[i])] = 140;
    c[' '] = 255;
    c['\t'] = 120;
    c['\r'] = c['\n'] = 200;
    return c;
}
constexpr std::array<uint8_t, 256> Commonness = MakeCommonness();

// The first byte in [p, end) whose value, with bit 0x20 set, is `lower` (an ASCII lower-case
// letter): the letter in either case.
const char* FindLetterEitherCase(const char* p, const char* end, uint8_t lower) {
#if defined(__SSE2__)
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i want = _mm_set1_epi8(static_cast<char>(lower));
    while (end - p >= 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const int ma = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(a, caseBit), want));
        const int mb = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(b, caseBit), want));
        if (ma | mb) return ma ? p + __builtin_ctz(static_cast<unsigned>(ma)) : p + 16 + __builtin_ctz(static_cast<unsigned>(mb));
        p += 32;
    }
#endif
    for (; p < end; ++p)
        if ((U(*p) | 0x20) == lower) return p;
    return nullptr;
}

// The first CR or LF in [p, end), or nullptr.
const char* FindBreak(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)));
        if (m) return p + __builtin_ctz(static_cast<unsigned>(m));
        p += 16;
    }
#endif
    for (; p < end; ++p)
        if (IsBreak(*p)) return p;
    return nullptr;
}

// A literal found by testing two of its rarest bytes at sixteen places at once (both cases of a
// letter when case is folded) and comparing around each place where both fit; a one-byte literal
// by memchr. When candidates mostly fail (a text made of the literal's own bytes), the rest of the
// text is searched with Knuth-Morris-Pratt, so the work stays linear.
class LiteralFinder {
public:
    struct State {
        size_t falseCandidates = 0;
        bool linear = false;
    };

    LiteralFinder() = default;
    LiteralFinder(std::string_view needle, bool foldCase) : fold_(foldCase) {
        needle_.reserve(needle.size());
        for (const char c : needle) needle_ += static_cast<char>(fold_ ? FoldAscii(U(c)) : U(c));
        const auto commonness = [&](size_t i) {
            const uint8_t b = U(needle_[i]);
            // A folded letter is found in both cases.
            return fold_ && IsAsciiLetter(b) ? Commonness[b] + Commonness[b - 32] / 2 : Commonness[b];
        };
        for (size_t i = 0; i < needle_.size(); ++i)
            if (commonness(i) < commonness(first_)) first_ = i;
        second_ = first_ == 0 && needle_.size() > 1 ? 1 : 0;
        for (size_t i = 0; i < needle_.size(); ++i)
            if (i != first_ && commonness(i) < commonness(second_)) second_ = i;
        failure_.assign(needle_.size(), 0);
        for (size_t i = 1, k = 0; i < needle_.size(); ++i) {
            while (k > 0 && needle_[i] != needle_[k]) k = failure_[k - 1];
            if (needle_[i] == needle_[k]) ++k;
            failure_[i] = k;
        }
    }

    size_t Size() const { return needle_.size(); }
    const std::string& Needle() const { return needle_; }

    // The first occurrence at or after from, or npos.
    size_t Find(std::string_view hay, size_t from, State& state) const {
        const size_t m = needle_.size();
        if (m == 0 || hay.size() < m || from > hay.size() - m) return npos;
        if (state.linear) return FindLinear(hay, from);
        const char* base = hay.data();
        const size_t last = hay.size() - m;  // the last place the literal can start
        size_t s = from;
#if defined(__SSE2__)
        if (m > 1) {
            const size_t reach = std::max(first_, second_) + 16;
            const __m128i caseBit = _mm_set1_epi8(0x20);
            const uint8_t b1 = U(needle_[first_]), b2 = U(needle_[second_]);
            const bool fold1 = fold_ && IsAsciiLetter(b1), fold2 = fold_ && IsAsciiLetter(b2);
            const __m128i want1 = _mm_set1_epi8(static_cast<char>(b1)), want2 = _mm_set1_epi8(static_cast<char>(b2));
            const __m128i or1 = fold1 ? caseBit : _mm_setzero_si128(), or2 = fold2 ? caseBit : _mm_setzero_si128();
            while (s + reach <= hay.size()) {
                const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + s + first_));
                const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + s + second_));
                unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
                    _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x1, or1), want1), _mm_cmpeq_epi8(_mm_or_si128(x2, or2), want2))));
                while (mask) {
                    const size_t at = s + static_cast<size_t>(__builtin_ctz(mask));
                    mask &= mask - 1;
                    if (at > last) return npos;
                    if (Matches(base + at)) return at;
                    if (TooManyFalse(state, at)) return FindLinear(hay, at + 1);
                }
                s += 16;
            }
        }
#endif
        // The rest (or every place, without SSE2): the rarest byte, then a comparison.
        for (; s <= last; ++s) {
            const char* p = base + s + first_;
            const char* end = base + last + first_ + 1;
            p = fold_ && IsAsciiLetter(U(needle_[first_]))
                    ? FindLetterEitherCase(p, end, U(needle_[first_]))
                    : static_cast<const char*>(std::memchr(p, needle_[first_], static_cast<size_t>(end - p)));
            if (!p) return npos;
            s = static_cast<size_t>(p - base) - first_;
            if (Matches(base + s)) return s;
            if (TooManyFalse(state, s)) return FindLinear(hay, s + 1);
        }
        return npos;
    }

private:
    static bool TooManyFalse(State& state, size_t at) {
        if (++state.falseCandidates <= 64 || state.falseCandidates * 16 <= at) return false;
        state.linear = true;
        return true;
    }
    bool Matches(const char* at) const {
        if (!fold_) return std::memcmp(at, needle_.data(), needle_.size()) == 0;
        for (size_t i = 0; i < needle_.size(); ++i)
            if (FoldAscii(U(at[i])) != U(needle_[i])) return false;
        return true;
    }
    size_t FindLinear(std::string_view hay, size_t from) const {
        const size_t m = needle_.size();
        size_t k = 0;
        for (size_t i = from; i < hay.size(); ++i) {
            const char c = fold_ ? static_cast<char>(FoldAscii(U(hay[i]))) : hay[i];
            while (k > 0 && c != needle_[k]) k = failure_[k - 1];
            if (c == needle_[k]) ++k;
            if (k == m) return i + 1 - m;
        }
        return npos;
    }

    std::string needle_;
    bool fold_ = false;
    size_t first_ = 0;   // the rarest byte
    size_t second_ = 0;  // the next rarest, at another place (the same for a one-byte literal)
    std::vector<size_t> failure_;
};

// Lines of stored bytes as the window splits them, followed from the start of a text.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : text_(text) {}

    // Moves to the line that holds offset `to` (a byte that is no line break).
    void AdvanceTo(size_t to) {
        if (to <= pos_) return;
        const char* s = text_.data();
        size_t i = pos_;
        while (const char* b = FindBreak(s + i, s + to)) {
            const char c = *b;
            i = static_cast<size_t>(b - s) + 1;
            // A break of two characters is CR LF or LF CR, never CR CR or LF LF.
            if (i < text_.size() && IsBreak(s[i]) && s[i] != c) ++i;
            ++line_;
            begin_ = i;
            if (i >= to) break;
        }
        pos_ = std::max(i, to);
    }
    int64_t Line() const { return line_; }
    size_t Begin() const { return begin_; }
    // Where the line holding `from` ends: its first break, or the end of the text. Asked again
    // for a place further on in the same line, it answers without looking again: a line's end is
    // looked for once, however many matches the line holds.
    size_t EndOf(size_t from) {
        if (from < endFrom_ || from > end_) {
            const char* b = FindBreak(text_.data() + from, text_.data() + text_.size());
            end_ = b ? static_cast<size_t>(b - text_.data()) : text_.size();
            endFrom_ = from;
        }
        return end_;
    }
    // The start of the line after the one that ends at `end`, or npos.
    size_t NextStart(size_t end) const {
        if (end >= text_.size()) return npos;
        const char c = text_[end];
        size_t next = end + 1;
        if (next < text_.size() && IsBreak(text_[next]) && text_[next] != c) ++next;
        return next;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    int64_t line_ = 1;
    size_t begin_ = 0;
    // The last end looked for: [endFrom_, end_) holds no break (npos: none yet).
    size_t endFrom_ = npos;
    size_t end_ = 0;
};

size_t CountCharacters(std::string_view s) {
    size_t count = 0;
    for (const char c : s) count += (U(c) & 0xC0) != 0x80;
    return count;
}

// A count over a line's bytes from its start to a match (the characters of a UTF-8 line, or the
// UTF-8 bytes a Windows-1252 line shows), carried on from the line's previous match instead of
// counted again from its start: a line with many matches is counted over once.
class LineCount {
public:
    explicit LineCount(size_t (*count)(std::string_view)) : count_(count) {}

    // The count of text[lineBegin, to).
    size_t To(std::string_view text, size_t lineBegin, size_t to) {
        if (at_ < lineBegin || at_ > to) {
            at_ = lineBegin;
            total_ = 0;
        }
        total_ += count_(text.substr(at_, to - at_));
        at_ = to;
        return total_;
    }

private:
    size_t (*count_)(std::string_view);
    size_t at_ = npos;  // counted up to here (npos: nothing yet)
    size_t total_ = 0;
};

// Refuses \C (one byte, which could match part of a character or a line break) and tells whether
// the pattern ends inside \Q...: wrapped in a group, it needs its \E then.
bool EndsInQuote(const std::string& pattern) {
    bool quoted = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (quoted) {
            if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'E') {
                quoted = false;
                ++i;
            }
            continue;
        }
        if (pattern[i] != '\\' || i + 1 >= pattern.size()) continue;
        if (pattern[i + 1] == 'Q') quoted = true;
        if (pattern[i + 1] == 'C') throw QueryError("invalid regular expression: \\C (any byte) is not supported");
        ++i;
    }
    return quoted;
}

// Whether a pattern may assert where a line or the text begins or ends: ^ or $ outside a
// character class, \A or \z. A reading it is unsure of counts as an anchor.
bool HasAnchors(std::string_view p) {
    bool inClass = false;
    for (size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return true;
            const char e = p[i + 1];
            if (e == 'Q') {
                const size_t end = p.find("\\E", i + 2);
                if (end == npos) return false;  // quoted to the end
                i = end + 1;
                continue;
            }
            if (!inClass && (e == 'A' || e == 'z')) return true;
            ++i;
            continue;
        }
        if (inClass) {
            inClass = c != ']';
            continue;
        }
        if (c == '[') {
            // A "]" straight after "[" or "[^" stands for itself.
            size_t j = i + 1;
            if (j < p.size() && p[j] == '^') ++j;
            if (j < p.size() && p[j] == ']') ++j;
            inClass = true;
            i = j - 1;
            continue;
        }
        if (c == '^' || c == '$') return true;
    }
    return false;
}

// Where the last line of a text ends: before the break at its very end, when there is one (breaks
// paired as lines are split: CR LF and LF CR are one break, CR CR and LF LF two).
size_t EndOfLastLine(std::string_view text) {
    size_t i = text.size();
    while (i > 0 && IsBreak(text[i - 1])) --i;
    size_t end = text.size();
    while (i < text.size()) {
        end = i;
        i += i + 1 < text.size() && text[i + 1] != text[i] ? 2 : 1;
    }
    return end;
}

constexpr const char* kNonWord = "[^0-9A-Za-z_\\x{80}-\\x{10FFFF}]";

}  // namespace

class TextMatcher::Impl {
public:
    Impl(const SearchQuery& query, MatcherCounters& counters);
    bool Scan(std::string_view text, const ScanOptions& options, const std::function<bool(const TextHit&)>& hit,
              bool isName);

private:
    enum class Strategy { AsciiLiteral, Utf8Literal, Regex };

    // What is known of the text being scanned, found out when first needed.
    struct Facts {
        std::string_view text;
        int8_t utf8 = -1;
        int8_t binary = -1;
    };
    bool IsUtf8(Facts& f) {
        if (f.utf8 < 0) {
            ++counters_.validated;
            f.utf8 = IsValidUtf8Fast(f.text.data(), f.text.size());
        }
        return f.utf8 != 0;
    }
    bool IsBinary(Facts& f) {
        if (f.binary < 0) f.binary = std::memchr(f.text.data(), 0, f.text.size()) != nullptr;
        return f.binary != 0;
    }
    // Whether the text may hold KELVIN SIGN or LATIN SMALL LETTER LONG S, which fold to k and s.
    static bool MayHoldFoldedStandIns(std::string_view text) {
        if (!HasNonAscii(text.data(), text.size())) return false;
        return text.find("\xE2\x84\xAA") != npos || text.find("\xC5\xBF") != npos;
    }

    bool ScanLiteral(const LiteralFinder& finder, size_t from, Facts& f, const ScanOptions& options,
                     const std::function<bool(const TextHit&)>& hit, bool windows1252);
    bool ScanRegex(Facts& f, const ScanOptions& options, const std::function<bool(const TextHit&)>& hit);
    // How a view of the text relates to its stored bytes: the bytes themselves; the bytes without
    // the CRs of their CR LF breaks (crs_); or lines copied out and joined by LF (lines_).
    enum class ViewKind { Stored, Compacted, Lines };
    enum class RegexOutcome { Done, Stopped, NeedView };
    // The matches in view, the first `skip` of them not given again; counts in given those given.
    // NeedView: a match in the stored bytes of a text with CRs takes in a CR.
    RegexOutcome MatchRegexIn(Facts& f, std::string_view view, ViewKind kind, const ScanOptions& options,
                              const std::function<bool(const TextHit&)>& hit, int64_t skip, int64_t& given);
    bool PassesFilter(std::string_view text);
    void BuildFilter(const std::string& pattern, const RE2::Options& options);
    bool AtWordBounds(std::string_view text, size_t begin, size_t end) const {
        return (begin == 0 || !IsWordByte(U(text[begin - 1]))) && (end >= text.size() || !IsWordByte(U(text[end])));
    }

    MatcherCounters& counters_;
    Strategy strategy_ = Strategy::Regex;
    bool wholeWords_ = false;
    LiteralFinder finder_;      // the literal (folded for a case-insensitive one), its UTF-8 bytes
    LiteralFinder finder1252_;  // a literal beyond ASCII: its Windows-1252 bytes
    bool has1252_ = false;
    bool foldedStandIns_ = false;  // a folded literal with k or s
    std::unique_ptr<RE2> regex_;
    int group_ = 0;  // the capture group that holds the match
    // The pattern may assert where lines or the text begin or end (^, $, \A, \z, whole words).
    bool anchored_ = true;

    // Literals every match needs (none: every text may match).
    std::unique_ptr<re2::FilteredRE2> filter_;
    struct Probe {
        LiteralFinder finder;  // an ASCII piece of the atom; empty: the atom is taken as present
        bool standIns = false; // it holds k or s
    };
    std::vector<Probe> probes_;
    std::unique_ptr<RE2::Set> probeSet_;  // many probes: one pass over the text for all of them
    std::vector<int> setProbes_;          // the probe of each pattern of the set
    std::vector<int> present_, found_, potentials_;
    std::vector<bool> inSet_;

    // The text as the regular expression sees it, when it differs from the stored bytes.
    std::string view_;
    struct LineSpan {
        size_t storedBegin;
        size_t storedEnd;
        size_t viewBegin;
    };
    std::vector<LineSpan> lines_;
    std::vector<size_t> crs_;  // CRs taken out of a compacted view, by where they stood in it
};

TextMatcher::Impl::Impl(const SearchQuery& query, MatcherCounters& counters) : counters_(counters) {
    if (query.pattern.find_first_of("\r\n") != std::string::npos)
        throw QueryError("the query holds a line break; a match never spans lines");
    if (!platform::IsValidUtf8(query.pattern)) throw QueryError("the query is not valid UTF-8");
    wholeWords_ = query.wholeWords;

    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    options.set_case_sensitive(query.caseSensitive);
    options.set_never_nl(true);
    std::string pattern = query.regex ? query.pattern : RE2::QuoteMeta(query.pattern);
    const bool openQuote = query.regex && EndsInQuote(pattern);
    {
        // The pattern alone, so that a refusal describes what the user typed.
        const RE2 plain(pattern, options);
        if (!plain.ok()) throw QueryError("invalid regular expression: " + plain.error());
    }
    if (openQuote) pattern += "\\E";
    // Every line a text of its own: ^ and $ at line breaks, and never_nl keeps matches inside lines.
    const std::string full = wholeWords_ ? std::string("(?m)(?:^|") + kNonWord + ")(" + pattern + ")(?:$|" + kNonWord + ")"
                                         : "(?m)" + pattern;
    regex_ = std::make_unique<RE2>(full, options);
    if (!regex_->ok()) throw QueryError("invalid regular expression: " + regex_->error());
    group_ = wholeWords_ ? 1 : 0;
    anchored_ = wholeWords_ || HasAnchors(pattern);

    if (!query.regex && !query.pattern.empty()) {
        if (IsAscii(query.pattern)) {
            strategy_ = Strategy::AsciiLiteral;
            finder_ = LiteralFinder(query.pattern, !query.caseSensitive);
            foldedStandIns_ = !query.caseSensitive && finder_.Needle().find_first_of("ks") != std::string::npos;
        } else if (query.caseSensitive) {
            strategy_ = Strategy::Utf8Literal;
            finder_ = LiteralFinder(query.pattern, false);
            if (const auto bytes = Utf8ToWindows1252(query.pattern)) {
                finder1252_ = LiteralFinder(*bytes, false);
                has1252_ = true;
            }
        }
    }
    if (strategy_ == Strategy::Regex) BuildFilter(full, options);
}

void TextMatcher::Impl::BuildFilter(const std::string& pattern, const RE2::Options& options) {
    auto filter = std::make_unique<re2::FilteredRE2>(3);
    int id = 0;
    if (filter->Add(pattern, options, &id) != RE2::NoError) return;
    std::vector<std::string> atoms;
    filter->Compile(&atoms);
    std::vector<int> potentials;
    filter->AllPotentials({}, &potentials);
    if (!potentials.empty()) return;  // nothing is required: every text may match
    // Atoms are lower-cased; beyond ASCII the stored bytes differ between the encodings, so the
    // longest ASCII piece of an atom stands for it (none of three bytes or more: taken as present).
    for (const std::string& atom : atoms) {
        std::string_view best;
        for (size_t i = 0; i < atom.size();) {
            size_t j = i;
            while (j < atom.size() && U(atom[j]) < 0x80) ++j;
            if (j - i > best.size()) best = std::string_view(atom).substr(i, j - i);
            i = j + 1;
        }
        Probe probe;
        if (best.size() >= 3) {
            probe.finder = LiteralFinder(best, true);
            probe.standIns = best.find_first_of("ks") != std::string_view::npos;
        }
        probes_.push_back(std::move(probe));
    }
    int real = 0;
    for (const Probe& p : probes_) real += p.finder.Size() > 0;
    if (real > 4) {
        RE2::Options setOptions;
        setOptions.set_encoding(RE2::Options::EncodingLatin1);
        setOptions.set_literal(true);
        setOptions.set_case_sensitive(false);
        setOptions.set_log_errors(false);
        auto set = std::make_unique<RE2::Set>(setOptions, RE2::UNANCHORED);
        bool ok = true;
        for (size_t i = 0; i < probes_.size() && ok; ++i) {
            if (probes_[i].finder.Size() == 0) continue;
            std::string error;
            ok = set->Add(probes_[i].finder.Needle(), &error) >= 0;
            setProbes_.push_back(static_cast<int>(i));
        }
        if (ok && set->Compile()) probeSet_ = std::move(set);
    }
    filter_ = std::move(filter);
}

bool TextMatcher::Impl::PassesFilter(std::string_view text) {
    if (!filter_) return true;
    std::vector<int>& present = present_;
    present.clear();
    int8_t standIns = -1;
    const auto mayHoldStandIns = [&] {
        if (standIns < 0) standIns = MayHoldFoldedStandIns(text);
        return standIns != 0;
    };
    std::vector<int>& found = found_;
    found.clear();
    bool setFailed = false;
    if (probeSet_) {
        RE2::Set::ErrorInfo info{};
        setFailed = !probeSet_->Match(text, &found, &info) && info.kind != RE2::Set::kNoError;
    }
    std::vector<bool>& inSet = inSet_;
    inSet.assign(probes_.size(), false);
    for (const int k : found) inSet[static_cast<size_t>(setProbes_[static_cast<size_t>(k)])] = true;
    for (size_t i = 0; i < probes_.size(); ++i) {
        const Probe& p = probes_[i];
        bool here;
        if (p.finder.Size() == 0 || setFailed) {
            here = true;
        } else if (probeSet_) {
            here = inSet[i];
        } else {
            LiteralFinder::State state;
            here = p.finder.Find(text, 0, state) != npos;
        }
        if (!here && p.standIns) here = mayHoldStandIns();
        if (here) present.push_back(static_cast<int>(i));
    }
    filter_->AllPotentials(present, &potentials_);
    return !potentials_.empty();
}

bool TextMatcher::Impl::Scan(std::string_view text, const ScanOptions& options,
                             const std::function<bool(const TextHit&)>& hit, bool isName) {
    if (text.empty()) return true;
    Facts f{text};
    if (isName) f.binary = 0;
    switch (strategy_) {
        case Strategy::AsciiLiteral:
            // A folded k or s may stand as KELVIN SIGN or LONG S in UTF-8: such rare texts take
            // the regular expression, which folds them.
            if (foldedStandIns_ && MayHoldFoldedStandIns(text)) return ScanRegex(f, options, hit);
            return ScanLiteral(finder_, 0, f, options, hit, false);
        case Strategy::Utf8Literal: {
            // Its UTF-8 bytes count in a UTF-8 text, its Windows-1252 bytes in any other; the text
            // is checked only when one of them turns up.
            LiteralFinder::State state;
            const size_t at = finder_.Find(text, 0, state);
            if (at != npos && IsUtf8(f)) return ScanLiteral(finder_, at, f, options, hit, false);
            if (!has1252_ || f.utf8 == 1) return true;
            LiteralFinder::State state1252;
            const size_t at1252 = finder1252_.Find(text, 0, state1252);
            if (at1252 == npos || IsUtf8(f)) return true;
            return ScanLiteral(finder1252_, at1252, f, options, hit, true);
        }
        case Strategy::Regex:
            return ScanRegex(f, options, hit);
    }
    return true;
}

bool TextMatcher::Impl::ScanLiteral(const LiteralFinder& finder, size_t from, Facts& f, const ScanOptions& options,
                                    const std::function<bool(const TextHit&)>& hit, bool windows1252) {
    const std::string_view text = f.text;
    const size_t m = finder.Size();
    LiteralFinder::State state;
    LineCursor lines(text);
    LineCount shown(Windows1252Utf8Length);
    bool first = true;
    for (size_t pos = finder.Find(text, from, state); pos != npos; pos = finder.Find(text, pos, state)) {
        if (wholeWords_ && !AtWordBounds(text, pos, pos + m)) {
            ++pos;
            continue;
        }
        if (first && IsBinary(f)) {
            TextHit h;
            h.binary = true;
            return hit(h);
        }
        first = false;
        lines.AdvanceTo(pos);
        TextHit h;
        h.line = lines.Line();
        h.lineBegin = lines.Begin();
        h.lineEnd = lines.EndOf(pos + m);
        h.begin = pos - h.lineBegin;
        h.end = h.begin + m;
        if (options.shownColumns) {
            h.windows1252 = windows1252 || !IsUtf8(f);
            if (h.windows1252) {
                h.shownBegin = shown.To(text, h.lineBegin, pos);
                h.shownEnd = h.shownBegin + Windows1252Utf8Length(text.substr(pos, m));
            } else {
                h.shownBegin = h.begin;
                h.shownEnd = h.end;
            }
        }
        if (!hit(h)) return false;
        if (options.firstInText) break;
        if (options.firstPerLine) {
            pos = lines.NextStart(h.lineEnd);
            if (pos == npos) break;
        } else {
            pos += m;
        }
    }
    return true;
}

bool TextMatcher::Impl::ScanRegex(Facts& f, const ScanOptions& options,
                                  const std::function<bool(const TextHit&)>& hit) {
    const std::string_view text = f.text;
    if (!PassesFilter(text)) {
        ++counters_.filteredOut;
        return true;
    }
    ++counters_.regexScans;
    const bool utf8 = IsUtf8(f);
    const bool hasCr = std::memchr(text.data(), '\r', text.size()) != nullptr;
    // UTF-8 holding CRs is first matched as it is stored when the pattern has no anchors: every
    // match that holds no CR is then the match of the text as shown (lines hold no breaks, and CR
    // and LF alike are no word characters). A match that takes in a CR sends the text on to the
    // view below, whose first matches, those already given, are the same.
    int64_t given = 0;
    if (utf8 && hasCr && !anchored_) {
        switch (MatchRegexIn(f, text, ViewKind::Stored, options, hit, 0, given)) {
            case RegexOutcome::Done: return true;
            case RegexOutcome::Stopped: return false;
            case RegexOutcome::NeedView: break;
        }
    }
    // The stored bytes serve as they are when they are UTF-8 with LF breaks only; otherwise the
    // lines are copied out, converted, and joined by LF.
    std::string_view view = text;
    ViewKind kind = utf8 && !hasCr ? ViewKind::Stored : ViewKind::Lines;
    // UTF-8 whose every CR stands before an LF (CR LF lines, LF ones mixed in): the view is the text
    // without those CRs, split as the window splits it (every break then holds one LF), and a stored
    // offset is the view's plus the CRs taken out before it.
    if (kind == ViewKind::Lines && utf8) {
        view_.clear();
        crs_.clear();
        view_.reserve(text.size());
        const char* s = text.data();
        size_t from = 0;
        bool compacted = true;
        while (const void* cr = std::memchr(s + from, '\r', text.size() - from)) {
            const size_t i = static_cast<size_t>(static_cast<const char*>(cr) - s);
            if (i + 1 >= text.size() || s[i + 1] != '\n') {
                compacted = false;
                break;
            }
            view_.append(s + from, i - from);
            crs_.push_back(view_.size());  // where the LF after it lies in the view
            from = i + 1;
        }
        if (compacted) {
            view_.append(s + from, text.size() - from);
            view = view_;
            kind = ViewKind::Compacted;
        }
    }
    if (kind == ViewKind::Lines) {
        if (!utf8) ++counters_.decoded;
        view_.clear();
        lines_.clear();
        view_.reserve(text.size() + (utf8 ? 0 : text.size() / 2));
        const char* s = text.data();
        const auto addLine = [&](size_t b, size_t e) {
            if (!lines_.empty()) view_ += '\n';
            lines_.push_back({b, e, view_.size()});
            if (utf8)
                view_.append(s + b, e - b);
            else
                AppendWindows1252AsUtf8(text.substr(b, e - b), view_);
        };
        size_t start = 0;
        while (const char* b = FindBreak(s + start, s + text.size())) {
            const size_t i = static_cast<size_t>(b - s);
            addLine(start, i);
            start = i + 1;
            if (start < text.size() && IsBreak(s[start]) && s[start] != *b) ++start;
        }
        if (start < text.size()) addLine(start, text.size());
        view = view_;
    }
    const int64_t skip = given;
    given = 0;
    return MatchRegexIn(f, view, kind, options, hit, skip, given) != RegexOutcome::Stopped;
}

TextMatcher::Impl::RegexOutcome TextMatcher::Impl::MatchRegexIn(Facts& f, std::string_view view, ViewKind kind,
                                                                 const ScanOptions& options,
                                                                 const std::function<bool(const TextHit&)>& hit,
                                                                 int64_t skip, int64_t& given) {
    const bool utf8 = f.utf8 == 1;
    const bool stored = kind != ViewKind::Lines;  // lines found in the view itself
    // A break at the very end adds no line (joined lines hold none).
    if (kind != ViewKind::Lines) view = view.substr(0, EndOfLastLine(view));
    LineCursor cursor(view);
    LineCount characters(CountCharacters);
    size_t lineIndex = 0;     // into lines_
    size_t crIndex = 0;       // into crs_
    bool first = true;
    re2::StringPiece groups[2];
    const int groupCount = group_ + 1;
    for (size_t pos = 0; pos <= view.size();) {
        if (!regex_->Match(re2::StringPiece(view.data(), view.size()), pos, view.size(), RE2::UNANCHORED, groups,
                           groupCount))
            break;
        if (kind == ViewKind::Stored && !groups[0].empty() &&
            std::memchr(groups[0].data(), '\r', groups[0].size()) != nullptr)
            return RegexOutcome::NeedView;
        const size_t mb = static_cast<size_t>(groups[group_].data() - view.data());
        const size_t me = mb + groups[group_].size();
        if (stored) {
            cursor.AdvanceTo(mb);
            if (cursor.Begin() > mb) {
                // An empty match between the two characters of one break: no place in the lines as shown.
                pos = mb + 1;
                continue;
            }
        }
        if (first && IsBinary(f)) {
            if (skip > 0) return RegexOutcome::Done;
            TextHit h;
            h.binary = true;
            ++given;
            return hit(h) ? RegexOutcome::Done : RegexOutcome::Stopped;
        }
        first = false;
        TextHit h;
        size_t viewLineBegin;
        size_t nextLine;  // where the next line starts in the view, or npos
        if (stored) {
            h.line = cursor.Line();
            viewLineBegin = cursor.Begin();
            h.lineBegin = viewLineBegin;
            h.lineEnd = cursor.EndOf(me);
            nextLine = cursor.NextStart(h.lineEnd);
            if (kind == ViewKind::Compacted) {
                // The CRs of the lines before this one; this line's own lies at its end.
                while (crIndex < crs_.size() && crs_[crIndex] < viewLineBegin) ++crIndex;
                h.lineBegin += crIndex;
                h.lineEnd += crIndex;
            }
        } else {
            while (lineIndex + 1 < lines_.size() && lines_[lineIndex + 1].viewBegin <= mb) ++lineIndex;
            const LineSpan& span = lines_[lineIndex];
            h.line = static_cast<int64_t>(lineIndex) + 1;
            viewLineBegin = span.viewBegin;
            h.lineBegin = span.storedBegin;
            h.lineEnd = span.storedEnd;
            nextLine = lineIndex + 1 < lines_.size() ? lines_[lineIndex + 1].viewBegin : npos;
        }
        h.shownBegin = mb - viewLineBegin;
        h.shownEnd = me - viewLineBegin;
        h.windows1252 = !utf8;
        if (utf8) {
            h.begin = h.shownBegin;
            h.end = h.shownEnd;
        } else {
            h.begin = characters.To(view, viewLineBegin, mb);
            h.end = h.begin + CountCharacters(view.substr(mb, me - mb));
        }
        if (skip > 0) {
            --skip;
        } else {
            ++given;
            if (!hit(h)) return RegexOutcome::Stopped;
        }
        if (options.firstInText) break;
        if (options.firstPerLine) {
            pos = nextLine;
            if (pos == npos) break;
        } else if (me > mb) {
            pos = me;
        } else {
            if (mb >= view.size()) break;
            // Past the character at an empty match.
            pos = mb + 1;
            while (pos < view.size() && (U(view[pos]) & 0xC0) == 0x80) ++pos;
        }
    }
    return RegexOutcome::Done;
}

TextMatcher::TextMatcher(const SearchQuery& query) : impl_(std::make_unique<Impl>(query, counters_)) {}

TextMatcher::~TextMatcher() = default;

bool TextMatcher::Scan(std::string_view text, const ScanOptions& options,
                       const std::function<bool(const TextHit&)>& hit) {
    ++counters_.texts;
    return impl_->Scan(text, options, hit, false);
}

bool TextMatcher::ScanName(std::string_view name, const std::function<bool(size_t, size_t)>& hit) {
    ScanOptions options;
    options.shownColumns = false;
    return impl_->Scan(name, options, [&](const TextHit& h) { return hit(h.lineBegin + h.begin, h.lineBegin + h.end); },
                       true);
}

}  // namespace vbm::library
