/*
 * Compiles a shell pattern once into a list of tokens and matches names against it. The
 * constructor folds the pattern when letter case is ignored, decodes it into code points, and
 * turns each into a star, any-one, literal or set token, merging runs of stars. Matches folds and
 * decodes the name the same way, then walks the tokens against it, backing up to the last star
 * met. Both sides pass through CodePoints, so a byte that is not UTF-8 compares equal only to the
 * same stray byte.
 */
#include "library/name_pattern.h"

#include <vector>

#include "platform/text.h"

namespace vbm::library {

namespace {

// UTF-8 as code points; a byte that starts no sequence stands for itself (as U+DC00 + byte, which
// no valid text holds), so every name has a reading.
std::u32string CodePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        // Sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
        // 4; a continuation byte or 0xF8..0xFF gives 0.
        size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
        // A sequence that runs past the end or fails validation also counts as one stray byte, so
        // decoding resumes at the very next byte.
        if (n > 1 && (i + n > text.size() || !platform::IsValidUtf8(text.substr(i, n)))) n = 0;
        if (n == 0) {
            out += static_cast<char32_t>(0xDC00 + b0);
            ++i;
            continue;
        }
        // Payload bits of the lead byte, then six bits from each continuation byte: E2 82 AC gives
        // 2 << 12 | 0x02 << 6 | 0x2C = U+20AC.
        uint32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1Fu) : n == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3Fu);
        out += static_cast<char32_t>(cp);
        i += n;
    }
    return out;
}

// Classes test ASCII only: a code point at or above 0x80 is in none of them, and an unknown class
// name matches nothing.
bool InClass(std::u32string_view name, char32_t c) {
    const bool ascii = c < 0x80;
    // The narrowed char is only used together with ascii, so truncating a larger code point has no
    // effect.
    const auto ch = static_cast<char>(c);
    const bool upper = ascii && ch >= 'A' && ch <= 'Z';
    const bool lower = ascii && ch >= 'a' && ch <= 'z';
    const bool digit = ascii && ch >= '0' && ch <= '9';
    if (name == U"alpha") return upper || lower;
    if (name == U"digit") return digit;
    if (name == U"alnum") return upper || lower || digit;
    if (name == U"upper") return upper;
    if (name == U"lower") return lower;
    // Space is ' ' plus the controls 0x09..0x0D: tab, newline, vertical tab, form feed and
    // carriage return.
    if (name == U"space") return ascii && (ch == ' ' || (ch >= '\t' && ch <= '\r'));
    if (name == U"punct") return ascii && c > 0x20 && c < 0x7F && !upper && !lower && !digit;
    if (name == U"xdigit") return digit || (ascii && ((ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')));
    return false;
}

}  // namespace

struct NamePattern::Compiled {
    enum class Kind { Star, Any, Char, Set };
    // Only the fields of its kind are read: c for Char; negated, ranges and classes for Set.
    struct Token {
        Kind kind = Kind::Char;
        char32_t c = 0;
        bool negated = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        std::vector<std::u32string> classes;
        static Token Of(Kind kind, char32_t c = 0) {
            Token t;
            t.kind = kind;
            t.c = c;
            return t;
        }
        bool Matches(char32_t x) const {
            switch (kind) {
                case Kind::Any: return true;
                case Kind::Char: return x == c;
                case Kind::Set: {
                    bool in = false;
                    // A set holds x when any inclusive range or any class does; negation flips the
                    // answer.
                    for (const auto& [lo, hi] : ranges) in = in || (lo <= x && x <= hi);
                    for (const auto& name : classes) in = in || InClass(name, x);
                    return in != negated;
                }
                // Stars never get here: the matcher tests for them before calling Matches.
                case Kind::Star: return false;
            }
            return false;
        }
    };
    std::vector<Token> tokens;
};

NamePattern::NamePattern(std::string_view pattern, bool caseSensitive)
    : compiled_(std::make_unique<Compiled>()), caseSensitive_(caseSensitive) {
    using Kind = Compiled::Kind;
    // Folding comes before parsing, so escapes and set members are folded too. Matches folds the
    // name the same way, so both sides are compared in one case.
    const std::u32string p = CodePoints(caseSensitive ? std::string(pattern) : platform::FoldCase(pattern));
    auto& tokens = compiled_->tokens;
    for (size_t i = 0; i < p.size(); ++i) {
        const char32_t c = p[i];
        if (c == U'*') {
            // Adjacent stars merge into one token, so "a**b" compiles like "a*b" and leaves the
            // matcher a single point to back up to.
            if (tokens.empty() || tokens.back().kind != Kind::Star) tokens.push_back(Compiled::Token::Of(Kind::Star));
        } else if (c == U'?') {
            tokens.push_back(Compiled::Token::Of(Kind::Any));
        } else if (c == U'\\') {
            // The next code point is taken literally, so "\*" matches only a star. A backslash at
            // the very end stands for itself.
            tokens.push_back(Compiled::Token::Of(Kind::Char, i + 1 < p.size() ? p[++i] : U'\\'));
        } else if (c == U'[') {
            // A set runs to the first "]" that is not its first member.
            Compiled::Token set = Compiled::Token::Of(Kind::Set);
            size_t j = i + 1;
            // Only "!" or "^" directly after "[" negates.
            if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
                set.negated = true;
                ++j;
            }
            bool closed = false;
            // The loop step clears firstMember, and it also runs on continue. So "[]a]" is a set
            // of ']' and 'a'.
            for (bool firstMember = true; j < p.size(); firstMember = false) {
                char32_t lo = p[j];
                if (lo == U']' && !firstMember) {
                    closed = true;
                    break;
                }
                // A "[:" with no closing ":]" falls through, and its "[" becomes an ordinary
                // member.
                if (lo == U'[' && j + 1 < p.size() && p[j + 1] == U':') {
                    const size_t end = p.find(U":]", j + 2);
                    if (end != std::u32string::npos) {
                        std::u32string name = p.substr(j + 2, end - j - 2);
                        // Without letter case both sides are folded to small letters: a capital
                        // in the name is one of [:upper:] and a small one of [:lower:] all the same.
                        if (!caseSensitive && (name == U"upper" || name == U"lower")) name = U"alpha";
                        set.classes.push_back(std::move(name));
                        j = end + 2;
                        continue;
                    }
                }
                if (lo == U'\\' && j + 1 < p.size()) lo = p[++j];
                ++j;
                char32_t hi = lo;
                // A '-' just before ']' is literal, so "[a-]" holds 'a' and '-'. A reversed range
                // such as "z-a" is kept as written and matches nothing, because Matches needs lo
                // <= x <= hi.
                if (j + 1 < p.size() && p[j] == U'-' && p[j + 1] != U']') {
                    hi = p[j + 1];
                    if (hi == U'\\' && j + 2 < p.size()) {
                        hi = p[j + 2];
                        ++j;
                    }
                    j += 2;
                }
                set.ranges.emplace_back(lo, hi);
            }
            if (closed) {
                tokens.push_back(std::move(set));
                // i lands on the closing ']'; the for step then moves past it.
                i = j;
            } else {
                // Without a closing ']', only the '[' becomes a literal, and parsing resumes at
                // the next code point: "[ab" matches the text "[ab".
                tokens.push_back(Compiled::Token::Of(Kind::Char, U'['));
            }
        } else {
            tokens.push_back(Compiled::Token::Of(Kind::Char, c));
        }
    }
}

// Defined here, where Compiled is complete, as unique_ptr's deleter requires.
NamePattern::~NamePattern() = default;
NamePattern::NamePattern(NamePattern&&) noexcept = default;
NamePattern& NamePattern::operator=(NamePattern&&) noexcept = default;

bool NamePattern::Matches(std::string_view name) const {
    using Kind = Compiled::Kind;
    const std::u32string s = CodePoints(caseSensitive_ ? std::string(name) : platform::FoldCase(name));
    const auto& tokens = compiled_->tokens;
    // Greedy with one point to come back to: the last star met takes one character more.
    size_t t = 0, k = 0;
    size_t starToken = std::string::npos, starText = 0;
    // Example: tokens [a, *, b] on "axb". 'a' matches; the star is recorded (starToken 1, starText
    // 1); 'x' fails against b, so the star takes 'x' and k resumes at 2; 'b' matches and both run
    // out.
    while (k < s.size()) {
        if (t < tokens.size() && tokens[t].kind == Kind::Star) {
            starToken = t++;
            starText = k;
        } else if (t < tokens.size() && tokens[t].Matches(s[k])) {
            ++t;
            ++k;
        } else if (starToken != std::string::npos) {
            t = starToken + 1;
            // The most recent star swallows one more character, and matching restarts from the
            // token after it.
            k = ++starText;
        } else {
            return false;
        }
    }
    while (t < tokens.size() && tokens[t].kind == Kind::Star) ++t;
    return t == tokens.size();
}

}  // namespace vbm::library
