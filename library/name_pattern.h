#pragma once
// Shell patterns for entry names, as fnmatch(3) reads them (without FNM_PATHNAME or FNM_PERIOD): "*"
// any run of characters, "?" one character, "[...]" one character of a set ("[!...]" or "[^...]"
// one that is not; ranges "a-z" by code point; classes "[:alpha:]", "[:digit:]", "[:alnum:]",
// "[:upper:]", "[:lower:]", "[:space:]", "[:punct:]", "[:xdigit:]" for ASCII), "\c" the character
// c itself. A "[" without its "]" stands for itself. Characters are code points of UTF-8, not bytes.
// Without letter case, both sides are folded as the engine folds names (platform::FoldCase), and
// "[:upper:]" and "[:lower:]" match a letter of either case.

#include <memory>
#include <string>
#include <string_view>

namespace vbm::library {

class NamePattern {
public:
    NamePattern(std::string_view pattern, bool caseSensitive);
    ~NamePattern();
    NamePattern(NamePattern&&) noexcept;
    NamePattern& operator=(NamePattern&&) noexcept;

    bool Matches(std::string_view name) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
    bool caseSensitive_;
};

}  // namespace vbm::library
