#pragma once
// Which encoding a snippet's bytes are in. A snippet whose whole content is valid UTF-8 is UTF-8;
// any other is Windows-1252, shown converted and saved back in it (the mapping lives in
// library/windows1252.h, which search shares).

#include <optional>
#include <string>
#include <string_view>

namespace vbm::app {

enum class SnippetEncoding { Utf8, Windows1252 };

SnippetEncoding DetectEncoding(std::string_view fileBytes);

// Windows-1252 bytes as UTF-8; total.
std::string Windows1252ToUtf8(std::string_view bytes);
// UTF-8 text as Windows-1252 bytes, or nothing when a character has no byte there (text that is
// not valid UTF-8 has none either).
std::optional<std::string> Utf8ToWindows1252(std::string_view utf8);
bool Windows1252CanHold(std::string_view utf8);

// File bytes to the editor's UTF-8 text and back, in the snippet's encoding.
std::string DecodeSnippet(std::string_view fileBytes, SnippetEncoding encoding);
std::optional<std::string> EncodeSnippet(std::string_view utf8, SnippetEncoding encoding);

}  // namespace vbm::app
