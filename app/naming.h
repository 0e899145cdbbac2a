#pragma once
// Naming rules for new and imported items.

#include <string>

namespace vbm::storage {
class Storage;
}  // namespace vbm::storage

namespace vbm::app {

// "Folder N" / "Snippet N" with the smallest N from 1 up (then 0) that names no folder and no file
// in parentPath (which ends with "/"); names match without regard to letter case, so folder and
// snippet names block each other. Raises "Unable to find unique Name" when every number is taken.
std::string UniqueName(storage::Storage& storage, const std::string& parentPath, bool isFolder);

// Raises "</> is an invalid character", "<\> is an invalid character" or
// "Name must be at least 1 character long", the first that applies.
void CheckName(const std::string& name);
// Raises "Invalid Object name <PATH>" unless the path begins with "/".
void CheckObjectPath(const std::string& path);

std::string WithTrailingSlash(const std::string& path);
// The file name without its folder part and without the extension after its last ".".
std::string ImportBaseName(const std::string& fileName);

}  // namespace vbm::app
