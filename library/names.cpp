/*
 * Small helpers for entry names and paths. They make up default names probed against the storage,
 * raise on a name or object path a user typed, and judge names read from a library and paths typed
 * inside it. All of them work on UTF-8 byte strings.
 */
#include "library/names.h"

#include <cstdint>
#include <string_view>

#include "library/display_text.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/storage.h"

namespace vbm::library {

using platform::Exception;
using platform::Format;
using storage::Storage;

std::string UniqueName(Storage& storage, const std::string& parentPath, bool isFolder) {
    const std::string prefix = isFolder ? "Folder " : "Snippet ";
    uint32_t counter = 0;
    for (;;) {
        ++counter;  // wraps from 4294967295 to 0, the last candidate
        const std::string candidate = prefix + std::to_string(counter);
        // A candidate is taken only when neither a folder nor a file of that name exists in the
        // parent, so "Snippet 1" is skipped if a folder already holds that name.
        if (!storage.FolderExists(parentPath + candidate) && !storage.FileExists(parentPath + candidate))
            return candidate;
        // The throw follows the check of candidate 0, so all 2^32 numbers are tried before giving
        // up.
        if (counter == 0) throw Exception("Unable to find unique Name");
    }
}

void CheckName(const std::string& name) {
    // The separator checks run before the length check.
    if (name.find('/') != std::string::npos) throw Exception("</> is an invalid character");
    if (name.find('\\') != std::string::npos) throw Exception("<\\> is an invalid character");
    if (name.empty()) throw Exception("Name must be at least 1 character long");
}

void CheckObjectPath(const std::string& path) {
    if (path.empty() || path[0] != '/') throw Exception(Format("Invalid Object name <%S>", path));
}

std::string WithTrailingSlash(const std::string& path) {
    // An empty input gives "/".
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

std::string ImportBaseName(const std::string& fileName) {
    // Only '/' separates folders here: "dir/x.tar.gz" gives "x.tar", and ".profile" gives an empty
    // name.
    const size_t slash = fileName.find_last_of('/');
    std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos) base.erase(dot);
    return base;
}

bool IsUsableEntryName(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\") == std::string::npos;
}

bool IsSafeHostName(const std::string& name) {
    // Unlike IsUsableEntryName, a backslash passes here, while "." and ".." are refused.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string EntryNameProblem(const std::string& name) {
    if (name.empty()) return "the name is empty";
    if (!IsUsableEntryName(name)) return "the name holds a path separator";
    if (name == "." || name == "..") return Format("the name \"%s\" is reserved", name);
    if (HoldsControlCharacters(name)) return "the name holds control characters";
    return "";
}

std::string JoinPath(const std::string& parent, const std::string& name) {
    // A parent already ending in either separator gets no second one; an empty parent gives
    // "/name".
    if (!parent.empty() && (parent.back() == '/' || parent.back() == '\\')) return parent + name;
    return parent + "/" + name;
}

std::string LibraryPathProblem(const std::string& path, const char* what) {
    if (!IsPlainText(path))
        return Format("%s \"%s\" is not valid UTF-8 or contains control characters", what, DisplayText(path));
    std::string p = path;
    for (char& c : p)
        if (c == '\\') c = '/';
    if (p.empty() || p[0] != '/')
        return Format("%s \"%s\" is not absolute: library paths begin with \"/\"", what, path);
    // Components between separators; a single trailing "/" (naming a folder) is allowed.
    size_t start = 1;
    // Example: "/a//b" yields an empty part between the slashes and fails. "/a/" ends with start
    // equal to the size and passes. "/" alone has no parts and passes.
    while (start < p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        const std::string_view part(p.data() + start, end - start);
        if (part.empty() || part == "." || part == "..")
            return Format("%s \"%s\" has an empty, \".\" or \"..\" component", what, path);
        start = end + 1;
    }
    return "";
}

}  // namespace vbm::library
