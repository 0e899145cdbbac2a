#include "app/snippet_encoding.h"

#include <cstdint>

#include "platform/text.h"

namespace vbm::app {

namespace {

// Code points of the bytes 80 to 9F; the five undefined bytes keep their own value.
constexpr char16_t HighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

uint32_t CodePointOf(uint8_t byte) {
    return byte >= 0x80 && byte <= 0x9F ? HighControls[byte - 0x80] : byte;
}

std::optional<uint8_t> ByteOf(uint32_t cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<uint8_t>(cp);
    for (int i = 0; i < 32; ++i)
        if (HighControls[i] == cp) return static_cast<uint8_t>(0x80 + i);
    return std::nullopt;
}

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

// The code point at text[i] of valid UTF-8, and its length in bytes.
uint32_t NextCodePoint(std::string_view text, size_t i, size_t& length) {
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
    length = 4;
    return ((lead & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
}

}  // namespace

SnippetEncoding DetectEncoding(std::string_view fileBytes) {
    return platform::IsValidUtf8(fileBytes) ? SnippetEncoding::Utf8 : SnippetEncoding::Windows1252;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char c : bytes) AppendUtf8(out, CodePointOf(static_cast<uint8_t>(c)));
    return out;
}

std::optional<std::string> Utf8ToWindows1252(std::string_view utf8) {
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

bool Windows1252CanHold(std::string_view utf8) {
    return Utf8ToWindows1252(utf8).has_value();
}

std::string DecodeSnippet(std::string_view fileBytes, SnippetEncoding encoding) {
    return encoding == SnippetEncoding::Utf8 ? std::string(fileBytes) : Windows1252ToUtf8(fileBytes);
}

std::optional<std::string> EncodeSnippet(std::string_view utf8, SnippetEncoding encoding) {
    if (encoding == SnippetEncoding::Utf8) return std::string(utf8);
    return Utf8ToWindows1252(utf8);
}

}  // namespace vbm::app
