/*
 * Naming rules shared by the commands that create and import items: free default names, name and
 * path checks, and the base name of an imported file, with each failure raised as a
 * platform::Exception carrying the message the user sees.
 */
#include "app/naming.h"

#include <cstdint>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "storage/storage.h"

namespace vbm::app {

using platform::Exception;
using platform::Format;
using storage::Storage;

std::string UniqueName(Storage& storage, const std::string& parentPath, bool isFolder) {
    const std::string prefix = isFolder ? "Folder " : "Snippet ";
    uint32_t counter = 0;
    for (;;) {
        ++counter;  // wraps from 4294967295 to 0, the last candidate
        const std::string candidate = prefix + std::to_string(counter);
        // Both checks run on the same candidate, because a folder and a snippet may not share a
        // name under one parent.
        if (!storage.FolderExists(parentPath + candidate) && !storage.FileExists(parentPath + candidate))
            return candidate;
        // Counter 0 is tried just before this test, so reaching it means all 2^32 numbers were
        // taken.
        if (counter == 0) throw Exception("Unable to find unique Name");
    }
}

void CheckName(const std::string& name) {
    if (name.find('/') != std::string::npos) throw Exception("</> is an invalid character");
    if (name.find('\\') != std::string::npos) throw Exception("<\\> is an invalid character");
    if (name.empty()) throw Exception("Name must be at least 1 character long");
}

void CheckObjectPath(const std::string& path) {
    if (path.empty() || path[0] != '/') throw Exception(Format("Invalid Object name <%S>", path));
}

std::string WithTrailingSlash(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

std::string ImportBaseName(const std::string& fileName) {
    const size_t slash = fileName.find_last_of('/');
    std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    // Only the part after the last "/" is searched, so "/a.b/lib.tar.gz" gives "lib.tar", and
    // "/a.b/lib" gives "lib".
    if (dot != std::string::npos) base.erase(dot);
    return base;
}

}  // namespace vbm::app
