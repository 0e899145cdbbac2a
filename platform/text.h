#pragma once
// Text helpers of the runtime: the engine's strings are UTF-8 std::string; UTF-16LE exists only at
// the on-disk boundary.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vbm::platform {

// ---- Format -------------------------------------------------------------------------------------
// printf-style formatting with the placeholders the messages use:
//   %d decimal, %s and %S a string (both the engine's UTF-8), %x upper-case hexadecimal,
//   %.Nx upper-case hexadecimal zero padded to at least N digits, %% a percent sign.
// Hexadecimal prints the value's 32 bits (a negative value as its two's complement).
// A placeholder without an argument prints nothing; an argument of the wrong kind prints as text.
using FormatArg = std::variant<int64_t, std::string>;
std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args);

namespace text_detail {
inline FormatArg ToArg(const std::string& s) {
    return s;
}
inline FormatArg ToArg(std::string_view s) {
    return std::string(s);
}
inline FormatArg ToArg(const char* s) {
    return std::string(s);
}
template <class T>
inline FormatArg ToArg(T v) requires std::is_integral_v<T> {
    return static_cast<int64_t>(v);
}
}  // namespace text_detail

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
    return FormatArgs(format, {text_detail::ToArg(args)...});
}

// ---- UTF-8 <-> UTF-16 ---------------------------------------------------------------------------
// Both directions are total: no input makes them fail, and UTF-16 read from a file comes back
// unchanged when converted to UTF-8 and back (names from other programs are rewritten bit for bit).
//  * UTF-16 -> UTF-8: pairs and ordinary units become UTF-8; a lone surrogate is written in the
//    three-byte form UTF-8 would give its code point (the "generalised UTF-8" of such units).
//  * UTF-8 -> UTF-16: valid sequences and the three-byte surrogate forms above become their units;
//    any other byte b that is not valid UTF-8 becomes the unit U+DC00+b (a lone low surrogate),
//    which the reverse direction writes as its three-byte form. Nothing is dropped.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// True when the bytes are well-formed UTF-8 (no surrogate code points, no overlong forms).
bool IsValidUtf8(std::string_view bytes);
// Each byte taken as a Latin-1 character, written as UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);
// 8-bit names and attribute texts stored by other programs: UTF-8 where the bytes are valid UTF-8,
// Latin-1 otherwise.
std::string EightBitToUtf8(std::string_view bytes);

// Number of UTF-16 code units the UTF-8 text converts to.
size_t Utf16Length(std::string_view utf8);

// ---- Case-insensitive names ---------------------------------------------------------------------
// Names compare without regard to letter case: A-Z match a-z, and letters outside ASCII fold too
// (Latin-1, Latin Extended-A/B, Greek, Cyrillic, Armenian, Latin Extended Additional, full-width
// forms), by simple one-to-one lower-casing of code points. Bytes that are not valid UTF-8 are
// compared as they are.
std::string FoldCase(std::string_view utf8);
// A hash of FoldCase(utf8), computed without building it for ASCII names: equal names (letter case
// aside) hash equal; different ones may too, so a hit is confirmed with SameText.
uint64_t FoldedHash(std::string_view utf8);
bool SameText(std::string_view a, std::string_view b);

}  // namespace vbm::platform
