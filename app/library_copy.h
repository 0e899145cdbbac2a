#pragma once
// Depth-first copy of a folder of one storage into another: each sub-folder is created and filled
// with its whole subtree before the next one, a folder's files after all its sub-folders. Names
// and contents only; attributes stay behind. The destination folder itself is never created on
// its own: it appears with the first item copied into it.

#include <string>

#include "app/window_host.h"

namespace vbm::storage {
class Storage;
}  // namespace vbm::storage

namespace vbm::app {

void CopyFolder(storage::Storage& source, const std::string& sourcePath, storage::Storage& destination,
                const std::string& destinationPath, Progress& progress);

}  // namespace vbm::app
