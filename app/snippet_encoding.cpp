/*
 * Decides a snippet's encoding from its file bytes and converts between file bytes and the
 * editor's UTF-8 text, leaving the UTF-8 check to platform and the Windows-1252 mapping to
 * library. Decoding always yields text; encoding yields nothing when some character has no
 * Windows-1252 byte.
 */
#include "app/snippet_encoding.h"

#include "library/windows1252.h"
#include "platform/text.h"

namespace vbm::app {

// A single invalid sequence anywhere sends the whole file to Windows-1252; a pure ASCII file
// counts as UTF-8.
SnippetEncoding DetectEncoding(std::string_view fileBytes) {
    return platform::IsValidUtf8(fileBytes) ? SnippetEncoding::Utf8 : SnippetEncoding::Windows1252;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
    return library::Windows1252ToUtf8(bytes);
}

std::optional<std::string> Utf8ToWindows1252(std::string_view utf8) {
    return library::Utf8ToWindows1252(utf8);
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
