/*
 * Converts between a snippet file's bytes and the editor's text by splitting into lines at any
 * break and joining them again, each followed by LF for the editor or CR LF for the file, so both
 * directions share one splitting rule.
 */
#include "app/snippet_text.h"

namespace vbm::app {

std::vector<std::string> SplitLines(std::string_view bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        lines.emplace_back(bytes.substr(start, i - start));
        ++i;
        // A break of two characters is CR LF or LF CR, never CR CR or LF LF.
        if (i < bytes.size() && (bytes[i] == '\r' || bytes[i] == '\n') && bytes[i] != c) ++i;
        start = i;
    }
    // A trailing break leaves start at the end, so "a\n" gives just "a".
    if (start < bytes.size()) lines.emplace_back(bytes.substr(start));
    return lines;
}

namespace {
std::string JoinLines(const std::vector<std::string>& lines, std::string_view lineEnd) {
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += lineEnd;
    }
    return out;
}
}  // namespace

std::string EditorTextFromFile(std::string_view fileBytes) {
    return JoinLines(SplitLines(fileBytes), "\n");
}

std::string FileBytesFromEditorText(std::string_view editorText) {
    return JoinLines(SplitLines(editorText), "\r\n");
}

}  // namespace vbm::app
