#pragma once
// A snippet file holds its text and nothing else: every line followed by CR LF, the last line too;
// no header, no length, no byte-order mark. Reading splits at CR, LF, CR LF or LF CR; a last line
// without a break still counts, and a break at the very end adds no empty line. Bytes pass
// unconverted both ways.

#include <string>
#include <string_view>
#include <vector>

namespace vbm::app {

std::vector<std::string> SplitLines(std::string_view bytes);

// The editor keeps each line followed by a single LF, so "a\r\nb" and "a\r\nb\r\n" both show as
// "a\nb\n" and an empty line at the end stays distinct from none.
std::string EditorTextFromFile(std::string_view fileBytes);
std::string FileBytesFromEditorText(std::string_view editorText);

}  // namespace vbm::app
