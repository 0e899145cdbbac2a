#pragma once
// The language a snippet is highlighted in, told by its name: the extension after the last "."
// (letter case aside), or a few whole names such as Makefile. A name that says nothing known is
// Pascal, the library's own language.

#include <string_view>

namespace vbm::app {

enum class Language {
    Pascal,
    Cpp,
    CSharp,
    Java,
    JavaScript,
    Python,
    Sql,
    Bash,
    Html,
    Xml,
    Css,
    Json,
    Markdown,
    Makefile,
    CMake,
    Lua,
    Perl,
    Ruby,
    Yaml,
    Batch,
};

Language LanguageForName(std::string_view snippetName);

}  // namespace vbm::app
