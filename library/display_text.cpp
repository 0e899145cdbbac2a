/*
 * Rewrites untrusted text for display, and tests it, by scanning in runs: a run of printable ASCII
 * is copied as one block, and each other position is decoded as one strict UTF-8 sequence. A
 * sequence that fails to decode, or decodes to a control character, is written byte by byte as
 * \xNN. For example, "a\tb" becomes "a\x09b". The two predicates use the same scan, but only
 * report what they find.
 */
#include "library/display_text.h"

#include <cstdint>

namespace vbm::library {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0 when there is none.
size_t Utf8Sequence(std::string_view s, size_t i, uint32_t& codePoint) {
    // Each byte is read as unsigned, so the masks and comparisons below are right whether char is
    // signed or not.
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    size_t len;
    uint32_t min;
    if (b0 < 0x80) {
        codePoint = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, min = 0x80, codePoint = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, min = 0x800, codePoint = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, codePoint = b0 & 0x07;
    } else {
        return 0;
    }
    // A lead byte whose sequence would run past the end of the text is invalid, so a cut-off tail
    // is escaped.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms are rejected here, because they decode below the minimum for their length: C0
    // 80 gives 0, which is under 0x80. Surrogates and values above U+10FFFF are rejected as well.
    if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return len;
}

bool IsControl(uint32_t codePoint) {
    // C0 covers 0x00 to 0x1F, then DEL, then C1 covers 0x80 to 0x9F.
    return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint < 0xA0);
}

// The end of the run of printable ASCII characters from s[i] (most names are one such run).
size_t PrintableAsciiEnd(std::string_view s, size_t i) {
    while (i < s.size() && static_cast<uint8_t>(s[i]) >= 0x20 && static_cast<uint8_t>(s[i]) < 0x7F) ++i;
    return i;
}

}  // namespace

std::string DisplayText(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t plain = PrintableAsciiEnd(text, i);
        out.append(text.substr(i, plain - i));
        // The cursor jumps past the run of plain ASCII, and the loop stops here if the run reached
        // the end.
        if ((i = plain) == text.size()) break;
        uint32_t codePoint = 0;
        const size_t len = Utf8Sequence(text, i, codePoint);
        if (len == 0 || IsControl(codePoint)) {
            // An invalid byte is escaped alone and decoding starts again at the next byte. A
            // control character has every byte of its sequence escaped: U+0085 (C2 85) becomes
            // \xC2\x85.
            const size_t n = len == 0 ? 1 : len;
            for (size_t k = 0; k < n; ++k) {
                const auto b = static_cast<uint8_t>(text[i + k]);
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
            i += n;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

bool IsPlainText(std::string_view text) {
    size_t i = 0;
    while ((i = PrintableAsciiEnd(text, i)) < text.size()) {
        uint32_t codePoint = 0;
        const size_t len = Utf8Sequence(text, i, codePoint);
        if (len == 0 || IsControl(codePoint)) return false;
        i += len;
    }
    return true;
}

bool HoldsControlCharacters(std::string_view text) {
    size_t i = 0;
    while ((i = PrintableAsciiEnd(text, i)) < text.size()) {
        uint32_t codePoint = 0;
        const size_t len = Utf8Sequence(text, i, codePoint);
        if (len != 0 && IsControl(codePoint)) return true;
        // Invalid bytes are stepped over one at a time, since they do not count here.
        i += len == 0 ? 1 : len;
    }
    return false;
}

}  // namespace vbm::library
