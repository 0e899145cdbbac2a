#pragma once
// `vbm LIBRARY import OTHER [FOLDER]`: what the window's Import does. OTHER is opened with
// OpenMode::ReadWriteExclusive like any library the window opens (an older accepted version is
// upgraded, an empty file becomes an empty library); its folders and plain files, names and content,
// are copied depth first into FOLDER of the target, which must not exist yet. Attributes are not
// copied. An error ends the import; what was copied until then stays.

#include <string>

#include "storage/storage.h"

namespace vbm::cli {

void ImportLibrary(storage::Storage& storage, const std::string& otherFile, const std::string& target);

}  // namespace vbm::cli
