/*
 * Maps a snippet's name to the language it is highlighted in by two lookups on the lower-cased
 * name: first whole names, then the extension after the last dot. Both tables are scanned in order
 * and the first match wins; anything unmatched, or a name with no usable extension, is Pascal.
 */
#include "app/snippet_language.h"

#include <string>

namespace vbm::app {

namespace {

// Folds ASCII letters only, so the bytes of a UTF-8 name pass unchanged and "Makefile" or
// "FOO.CPP" match the lower-case tables.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Suffix {
    const char* extension;  // without the ".", lower case
    Language language;
};

// Entries are lower case and have no dot, because they are compared with the lowered text after
// the dot; TypeScript extensions share the JavaScript lexer.
constexpr Suffix Extensions[] = {
    {"pas", Language::Pascal},        {"pp", Language::Pascal},      {"dpr", Language::Pascal},
    {"inc", Language::Pascal},        {"c", Language::Cpp},          {"h", Language::Cpp},
    {"cpp", Language::Cpp},           {"cc", Language::Cpp},         {"cxx", Language::Cpp},
    {"c++", Language::Cpp},           {"hpp", Language::Cpp},        {"hh", Language::Cpp},
    {"hxx", Language::Cpp},           {"h++", Language::Cpp},        {"ipp", Language::Cpp},
    {"ino", Language::Cpp},           {"cs", Language::CSharp},      {"java", Language::Java},
    {"js", Language::JavaScript},     {"mjs", Language::JavaScript}, {"cjs", Language::JavaScript},
    {"jsx", Language::JavaScript},    {"ts", Language::JavaScript},  {"tsx", Language::JavaScript},
    {"mts", Language::JavaScript},    {"cts", Language::JavaScript}, {"py", Language::Python},
    {"pyw", Language::Python},        {"pyi", Language::Python},     {"sql", Language::Sql},
    {"sh", Language::Bash},           {"bash", Language::Bash},      {"ksh", Language::Bash},
    {"zsh", Language::Bash},          {"html", Language::Html},      {"htm", Language::Html},
    {"xhtml", Language::Html},        {"xml", Language::Xml},        {"xsd", Language::Xml},
    {"xsl", Language::Xml},           {"xslt", Language::Xml},       {"svg", Language::Xml},
    {"css", Language::Css},           {"json", Language::Json},      {"md", Language::Markdown},
    {"markdown", Language::Markdown}, {"mk", Language::Makefile},    {"mak", Language::Makefile},
    {"cmake", Language::CMake},       {"lua", Language::Lua},        {"pl", Language::Perl},
    {"pm", Language::Perl},           {"rb", Language::Ruby},        {"yml", Language::Yaml},
    {"yaml", Language::Yaml},         {"bat", Language::Batch},      {"cmd", Language::Batch},
};

struct WholeName {
    const char* name;  // lower case
    Language language;
};

// Checked before extensions, so "CMakeLists.txt" is CMake even though "txt" is in no table, and
// "Makefile" is found without having a dot.
constexpr WholeName Names[] = {
    {"makefile", Language::Makefile},
    {"gnumakefile", Language::Makefile},
    {"cmakelists.txt", Language::CMake},
};

}  // namespace

Language LanguageForName(std::string_view snippetName) {
    const std::string name = Lower(snippetName);
    for (const auto& whole : Names)
        if (name == whole.name) return whole.language;
    // Only the last dot counts: "a.tar.cpp" gives "cpp" and so Cpp.
    const size_t dot = name.rfind('.');
    // A leading dot (".bashrc") or a trailing one names no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return Language::Pascal;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    for (const auto& suffix : Extensions)
        if (extension == suffix.extension) return suffix.language;
    // A known-looking name with an unlisted extension, such as "notes.txt", falls back to Pascal
    // too.
    return Language::Pascal;
}

}  // namespace vbm::app
