/*
 * Shortens UTF-8 text for display: characters are counted as bytes that are not continuation
 * bytes, and ShortenMiddle keeps a head and a tail around an ellipsis; ShownName and ShownMessage
 * pass text through DisplayText first.
 */
#include "library/shown_name.h"

#include "library/display_text.h"

namespace vbm::library {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// A byte of the form 10xxxxxx continues a character; any other byte starts one.
bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Byte offset of the character that begins count characters into text (or its size).
size_t OffsetOfCharacter(std::string_view text, size_t count) {
    size_t at = 0;
    while (at < text.size() && count > 0) {
        ++at;
        while (at < text.size() && IsContinuation(text[at])) ++at;
        --count;
    }
    return at;
}

}  // namespace

size_t CharacterCount(std::string_view utf8) {
    size_t n = 0;
    for (const char c : utf8)
        if (!IsContinuation(c)) ++n;
    return n;
}

std::string ShortenMiddle(std::string_view utf8, size_t maxLength) {
    const size_t length = CharacterCount(utf8);
    // A limit under 3 leaves the text whole, however long.
    if (length <= maxLength || maxLength < 3) return std::string(utf8);
    const size_t head = maxLength / 2;
    // The ellipsis counts as one character: maxLength 7 keeps head 3 and tail 3, 7 in all.
    const size_t tail = maxLength - head - 1;
    const size_t headEnd = OffsetOfCharacter(utf8, head);
    const size_t tailStart = OffsetOfCharacter(utf8, length - tail);
    std::string out(utf8.substr(0, headEnd));
    out += kEllipsis;
    out += utf8.substr(tailStart);
    return out;
}

std::string ShownName(std::string_view text) {
    return ShortenMiddle(DisplayText(text));
}

std::string ShownMessage(std::string_view message) {
    // Line by line: a message may run over several lines on purpose.
    std::string out;
    for (size_t start = 0;;) {
        const size_t end = message.find('\n', start);
        // On the last line end is npos, so end - start takes the rest; each line may show up to
        // 400 characters.
        out += ShortenMiddle(DisplayText(message.substr(start, end - start)), 2 * kMaxShownLength);
        if (end == std::string_view::npos) return out;
        out += '\n';
        start = end + 1;
    }
}

}  // namespace vbm::library
