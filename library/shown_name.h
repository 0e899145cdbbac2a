#pragma once
// Names and paths in messages. A name read from a library or typed on the command line can be
// thousands of characters long (a name may hold 32767 UTF-16 code units, a path of nested folders
// any number of them); a message shows at most kMaxShownLength characters of it: the start and the
// end, with an ellipsis ("…") between. Control characters and invalid UTF-8 are shown as \xNN
// (display_text.h) before the length is counted.

#include <cstddef>
#include <string>
#include <string_view>

namespace vbm::library {

constexpr size_t kMaxShownLength = 200;

// Characters (code points) of valid UTF-8 text.
size_t CharacterCount(std::string_view utf8);

// Valid UTF-8 text cut to at most maxLength characters: the first half and the last, with "…"
// between them; text within the limit is returned as it is.
std::string ShortenMiddle(std::string_view utf8, size_t maxLength = kMaxShownLength);

// A name or path as a message shows it: DisplayText, shortened.
std::string ShownName(std::string_view text);

// The text of an error as vbm and the window show it. Messages made elsewhere (the engine's, the
// system's) keep their words; one that embeds a long name is shortened in the middle, where such a
// name stands, to at most kMaxShownLength characters beyond its own words (taken as
// kMaxShownLength more).
std::string ShownMessage(std::string_view message);

}  // namespace vbm::library
