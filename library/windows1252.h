#pragma once
// Windows-1252, the encoding of every snippet whose content is not valid UTF-8. It leaves the bytes
// 81, 8D, 8F, 90 and 9D undefined: they read as the control characters U+0081, U+008D, U+008F,
// U+0090 and U+009D and are written back as the same bytes, so every byte sequence comes back
// exactly as it was read. The window shows such snippets converted; search matches them the same way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vbm::library {

// The code point a byte stands for.
uint32_t Windows1252CodePoint(uint8_t byte);
// Windows-1252 bytes as UTF-8; total.
std::string Windows1252ToUtf8(std::string_view bytes);
// Appends the UTF-8 form of bytes to out.
void AppendWindows1252AsUtf8(std::string_view bytes, std::string& out);
// The length in bytes of the UTF-8 form of bytes, without making it.
size_t Windows1252Utf8Length(std::string_view bytes);
// UTF-8 text as Windows-1252 bytes, or nothing when a character has no byte there (text that is
// not valid UTF-8 has none either).
std::optional<std::string> Utf8ToWindows1252(std::string_view utf8);

}  // namespace vbm::library
