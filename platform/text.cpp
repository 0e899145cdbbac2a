#include "platform/text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/exceptions.h"

namespace vbm::platform {

// ---- Format -------------------------------------------------------------------------------------

std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args) {
    std::string out;
    out.reserve(format.size() + 16);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        size_t j = i + 1;
        if (format[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        int precision = -1;
        if (format[j] == '.') {
            ++j;
            precision = 0;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9')
                precision = precision * 10 + (format[j++] - '0');
        }
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        const char kind = format[j];
        if (kind != 'd' && kind != 's' && kind != 'S' && kind != 'x' && kind != 'X') {
            out.append(format.substr(i, j - i + 1));
            i = j;
            continue;
        }
        i = j;
        if (next >= args.size()) continue;
        const FormatArg& arg = args[next++];
        if (kind == 's' || kind == 'S') {
            if (const auto* s = std::get_if<std::string>(&arg))
                out += *s;
            else
                out += std::to_string(std::get<int64_t>(arg));
            continue;
        }
        if (const auto* s = std::get_if<std::string>(&arg)) {
            out += *s;
            continue;
        }
        const int64_t v = std::get<int64_t>(arg);
        char buf[32];
        if (kind == 'd') {
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
        } else {
            const auto bits = static_cast<uint32_t>(v);
            std::snprintf(buf, sizeof buf, "%0*X", precision < 0 ? 0 : precision, bits);
        }
        out += buf;
    }
    return out;
}

ListError ListError::IndexOutOfBounds(int64_t index) {
    return ListError(Format("List index (%d) out of bounds", index));
}

// ---- UTF-8 <-> UTF-16 ---------------------------------------------------------------------------

namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length, or -1 when the bytes
// there do not form a sequence. With allowSurrogates the three-byte forms of U+D800..U+DFFF count.
int32_t DecodeUtf8(std::string_view s, size_t i, size_t& length, bool allowSurrogates) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    int n;
    int32_t cp;
    int32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return -1;
    }
    if (i + n > s.size()) return -1;
    for (int k = 1; k < n; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF) return -1;
    if (cp >= 0xD800 && cp <= 0xDFFF && !allowSurrogates) return -1;
    length = static_cast<size_t>(n);
    return cp;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        size_t length = 0;
        const int32_t cp = DecodeUtf8(utf8, i, length, true);
        if (cp < 0) {
            out += static_cast<char16_t>(0xDC00 + static_cast<uint8_t>(utf8[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += length;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    size_t ascii = 0;
    while (ascii < utf16.size() && utf16[ascii] < 0x80) ++ascii;
    if (ascii == utf16.size()) {
        out.resize(ascii);
        for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(utf16[i]);
        return out;
    }
    out.reserve(utf16.size() + 8);
    for (size_t i = 0; i < utf16.size(); ++i) {
        const uint32_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else {
            AppendUtf8(out, u);  // lone surrogates take their three-byte form
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t length = 0;
        if (DecodeUtf8(bytes, i, length, false) < 0) return false;
        i += length;
    }
    return true;
}

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) AppendUtf8(out, static_cast<uint8_t>(c));
    return out;
}

std::string EightBitToUtf8(std::string_view bytes) {
    return IsValidUtf8(bytes) ? std::string(bytes) : Latin1ToUtf8(bytes);
}

size_t Utf16Length(std::string_view utf8) {
    size_t units = 0;
    for (size_t i = 0; i < utf8.size();) {
        size_t length = 0;
        const int32_t cp = DecodeUtf8(utf8, i, length, true);
        if (cp < 0) {
            ++units;
            ++i;
            continue;
        }
        units += cp >= 0x10000 ? 2 : 1;
        i += length;
    }
    return units;
}

// ---- Case folding -------------------------------------------------------------------------------

namespace {

bool InRange(uint32_t cp, uint32_t lo, uint32_t hi) {
    return cp >= lo && cp <= hi;
}

// Simple lower-casing of one code point for the scripts names are usually written in.
uint32_t FoldCodePoint(uint32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    if (InRange(cp, 0xC0, 0xDE) && cp != 0xD7) return cp + 32;
    if (cp == 0x178) return 0xFF;
    if (cp == 0x130) return 'i';
    if (InRange(cp, 0x100, 0x137) || InRange(cp, 0x14A, 0x177)) return cp | 1;
    if (InRange(cp, 0x139, 0x148) || InRange(cp, 0x179, 0x17E)) return (cp & 1) ? cp + 1 : cp;
    if (InRange(cp, 0x1CD, 0x1DC)) return (cp & 1) ? cp + 1 : cp;
    if (InRange(cp, 0x1DE, 0x1EF) || InRange(cp, 0x1F8, 0x21F) || InRange(cp, 0x222, 0x233) ||
        InRange(cp, 0x246, 0x24F))
        return cp | 1;
    // Greek
    if (cp == 0x386) return 0x3AC;
    if (InRange(cp, 0x388, 0x38A)) return cp + 37;
    if (cp == 0x38C) return 0x3CC;
    if (cp == 0x38E || cp == 0x38F) return cp + 63;
    if (InRange(cp, 0x391, 0x3AB) && cp != 0x3A2) return cp + 32;
    if (cp == 0x3C2) return 0x3C3;
    if (InRange(cp, 0x3D8, 0x3EF)) return cp | 1;
    // Cyrillic
    if (InRange(cp, 0x400, 0x40F)) return cp + 80;
    if (InRange(cp, 0x410, 0x42F)) return cp + 32;
    if (InRange(cp, 0x460, 0x481) || InRange(cp, 0x48A, 0x4BF) || InRange(cp, 0x4D0, 0x52F)) return cp | 1;
    if (cp == 0x4C0) return 0x4CF;
    if (InRange(cp, 0x4C1, 0x4CE)) return (cp & 1) ? cp + 1 : cp;
    // Armenian
    if (InRange(cp, 0x531, 0x556)) return cp + 48;
    // Latin Extended Additional
    if (InRange(cp, 0x1E00, 0x1E95) || InRange(cp, 0x1EA0, 0x1EFF)) return cp | 1;
    // Full-width Latin
    if (InRange(cp, 0xFF21, 0xFF3A)) return cp + 32;
    // Deseret
    if (InRange(cp, 0x10400, 0x10427)) return cp + 40;
    return cp;
}

}  // namespace

std::string FoldCase(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<uint8_t>(utf8[i]);
        if (b < 0x80) {
            out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
            ++i;
            continue;
        }
        size_t length = 0;
        const int32_t cp = DecodeUtf8(utf8, i, length, true);
        if (cp < 0) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        AppendUtf8(out, FoldCodePoint(static_cast<uint32_t>(cp)));
        i += length;
    }
    return out;
}

namespace {
// Mixes the bytes into a hash eight at a time. With `fold`, ASCII capitals are made small first, and
// the answer is false at the first word holding a byte beyond ASCII.
bool HashWords(std::string_view bytes, bool fold, uint64_t& h) {
    constexpr uint64_t High = 0x8080808080808080ull;
    const size_t size = bytes.size();
    h = 0xcbf29ce484222325ull ^ size;
    for (size_t at = 0; at < size; at += 8) {
        uint64_t w = 0;
        if (size - at >= 8) {
            std::memcpy(&w, bytes.data() + at, 8);
        } else if (size >= 8) {
            // The last, short word: the eight bytes that end the text, those before the word shifted
            // out (the same value as the word's bytes followed by zeros, on a little-endian host).
            std::memcpy(&w, bytes.data() + size - 8, 8);
            w = std::endian::native == std::endian::little ? w >> (8 * (8 - (size - at)))
                                                           : w << (8 * (8 - (size - at)));
        } else {
            std::memcpy(&w, bytes.data() + at, size - at);
        }
        if (fold) {
            if ((w & High) != 0) return false;
            // Bytes from 'A' (0x41) to 'Z' (0x5A) get 0x20 added; below 0x80 no byte carries over.
            w |= ((w + 0x3F3F3F3F3F3F3F3Full) & ~(w + 0x2525252525252525ull) & High) >> 2;
        }
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return true;
}
}  // namespace

uint64_t FoldedHash(std::string_view utf8) {
    // A name of ASCII only is folded in place; any other through FoldCase, whose result is hashed as
    // it is (so that a folded form of ASCII only hashes alike either way).
    uint64_t h;
    if (HashWords(utf8, true, h)) return h;
    HashWords(FoldCase(utf8), false, h);
    return h;
}

namespace {
bool AllAscii(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if ((word & 0x8080808080808080ull) != 0) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<uint8_t>(s[i]) >= 0x80) return false;
    return true;
}
}  // namespace

bool SameText(std::string_view a, std::string_view b) {
    // Names looked up as they are stored: the same bytes are the same text.
    if (a == b) return true;
    // Fast path for the common ASCII case, compared from the end: names often share their beginning
    // ("Snippet 1", "Snippet 2"), and a differing ASCII ending decides whatever stands before it (ASCII
    // folds one byte to one byte, so the endings stay aligned).
    size_t i = a.size(), j = b.size();
    while (i > 0 && j > 0) {
        auto x = static_cast<uint8_t>(a[i - 1]);
        auto y = static_cast<uint8_t>(b[j - 1]);
        if ((x | y) >= 0x80) return FoldCase(a) == FoldCase(b);
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
        --i;
        --j;
    }
    if (i == 0 && j == 0) return true;
    // One is an ending of the other: an ASCII rest is more characters.
    if (AllAscii(i > 0 ? a.substr(0, i) : b.substr(0, j))) return false;
    return FoldCase(a) == FoldCase(b);
}

}  // namespace vbm::platform
