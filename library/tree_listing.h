#pragma once
// The rows `vbm ls` and `vbm tree` print: a folder's sub-folders, each followed by everything below
// it when the listing descends, then its files, all in stored order. Names are shown with
// DisplayText; a folder's row ends in "/".

#include <cstdint>
#include <functional>
#include <string>

#include "storage/storage.h"

namespace vbm::library {

struct TreeRow {
    std::string path;  // relative to the folder listed: "Beta/Inner/f", a folder "Beta/Inner/"
    std::string name;  // the last part of path: "f", a folder "Inner/"
    int depth = 1;     // 1 for the listed folder's own entries
    bool folder = false;
    uint32_t size = 0;  // a file's size from its record; 0 for folders
};

// Gives the rows of the existing folder folderPath to row as they are reached, and every entry the
// walk (walk.h) reports instead of visiting to damage, as "PATH: REASON"; the listing goes on past
// it. Without a damage callback the first report raises an Exception "PATH: REASON" instead.
void ListTree(storage::Storage& storage, const std::string& folderPath, bool descend,
              const std::function<void(const TreeRow&)>& row,
              const std::function<void(const std::string& message)>& damage = {});

}  // namespace vbm::library
