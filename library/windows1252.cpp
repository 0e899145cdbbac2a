/*
 * Converts between Windows-1252 bytes and UTF-8. Bytes below 0x80 and from 0xA0 up stand for the
 * code point of the same value, while 0x80 to 0x9F go through HighControls. Conversion to UTF-8
 * appends one to three bytes per input byte. The reverse checks the whole text as UTF-8 first,
 * then maps each code point back and fails on the first one with no byte.
 */
#include "library/windows1252.h"

#include <array>

#include "platform/text.h"

namespace vbm::library {

namespace {

// Code points of the bytes 80 to 9F; the five undefined bytes keep their own value.
constexpr char16_t HighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// UTF-8 length of each byte's character.
constexpr std::array<uint8_t, 256> MakeLengths() {
    // Built at compile time so that Windows1252Utf8Length needs one table lookup per byte. Every
    // mapped code point is below 0x10000, so no length exceeds 3; byte 0xE9, for example, is code
    // point 0xE9, which needs 2.
    std::array<uint8_t, 256> lengths{};
    for (int b = 0; b < 256; ++b) {
        const uint32_t cp = b >= 0x80 && b <= 0x9F ? HighControls[b - 0x80] : static_cast<uint32_t>(b);
        lengths[static_cast<size_t>(b)] = static_cast<uint8_t>(cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3);
    }
    return lengths;
}
constexpr std::array<uint8_t, 256> Lengths = MakeLengths();

// Writes at most three bytes, so cp must be below 0x10000, as every Windows-1252 code point is.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A reverse lookup by linear search over the 32 table entries. Because an undefined byte's entry
// holds its own value, 0x81 maps back to 0x81.
std::optional<uint8_t> ByteOf(uint32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<uint8_t>(cp);
    for (int i = 0; i < 32; ++i)
        if (HighControls[i] == cp) return static_cast<uint8_t>(0x80 + i);
    return std::nullopt;
}

// The code point at text[i] of valid UTF-8, and its length in bytes.
uint32_t NextCodePoint(std::string_view text, size_t i, size_t& length) {
    // Reads continuation bytes without bounds or form checks, so text must already be valid UTF-8.
    const auto b = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
    const uint8_t lead = b(0);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if (lead < 0xE0) {
        length = 2;
        return ((lead & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    }
    if (lead < 0xF0) {
        length = 3;
        return ((lead & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    }
    // A four-byte sequence is always above 0xFFFF, so ByteOf rejects it.
    length = 4;
    return ((lead & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
}

}  // namespace

uint32_t Windows1252CodePoint(uint8_t byte) {
    return byte >= 0x80 && byte <= 0x9F ? HighControls[byte - 0x80] : byte;
}

void AppendWindows1252AsUtf8(std::string_view bytes, std::string& out) {
    for (const char c : bytes) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte < 0x80)
            out += c;
        else
            AppendUtf8(out, Windows1252CodePoint(byte));
    }
}

std::string Windows1252ToUtf8(std::string_view bytes) {
    std::string out;
    // Extra room for high bytes that grow to two or three; beyond that, appends reallocate.
    out.reserve(bytes.size() + bytes.size() / 4);
    AppendWindows1252AsUtf8(bytes, out);
    return out;
}

size_t Windows1252Utf8Length(std::string_view bytes) {
    size_t length = 0;
    // Equals the size Windows1252ToUtf8 would produce, without building the string.
    for (const char c : bytes) length += Lengths[static_cast<uint8_t>(c)];
    return length;
}

std::optional<std::string> Utf8ToWindows1252(std::string_view utf8) {
    // Required before the loop, since NextCodePoint trusts its input to be well formed.
    if (!platform::IsValidUtf8(utf8)) return std::nullopt;
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        size_t length = 0;
        const std::optional<uint8_t> byte = ByteOf(NextCodePoint(utf8, i, length));
        if (!byte) return std::nullopt;
        out += static_cast<char>(*byte);
        i += length;
    }
    return out;
}

}  // namespace vbm::library
