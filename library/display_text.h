#pragma once
// Names and attribute texts read from a library are untrusted: before they reach a terminal,
// control characters (which could steer the terminal) and bytes that are not valid UTF-8 are
// written as \xNN. Everything else passes unchanged.

#include <string>
#include <string_view>

namespace vbm::library {

std::string DisplayText(std::string_view text);

// True when the text is valid UTF-8 without control characters (C0, DEL, C1): the test for paths
// and names given on the command line.
bool IsPlainText(std::string_view text);

// True when the text holds a control character (C0, DEL, C1) among its well-formed UTF-8; bytes that
// are not valid UTF-8 do not count.
bool HoldsControlCharacters(std::string_view text);

}  // namespace vbm::library
