#pragma once
// Import: every folder and plain file of another library file (names and content; attributes stay
// behind) copied into a folder of the library, for the window's Import and `vbm import` alike.
//
// Steps, in order:
//  1. the other file is opened (OpenImportSource: the one place that decides how);
//  2. when the target folder exists: "Folder %S already exists in code library", nothing copied;
//  3. the walk of walk.h over the other library, folders first: each sub-folder is created and
//     filled with its whole subtree before the next, a folder's files after all its sub-folders.
//     The target folder itself is never created on its own: it appears with the first item copied
//     into it, so an empty library adds nothing.
// The other library's names are untrusted: a name that cannot be an entry name (empty, "." or "..",
// holding "/", "\" or a control character), a folder that would lie deeper than kMaxFolderDepth in
// the library (the target folder's own levels count), and any damage the walk finds end the import
// with a message naming the entry. An error ends the import and takes back what it copied (the
// target folder, which did not exist, goes again): the message ends "; nothing was imported", or
// says what stays when even that fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "library/empty_file.h"
#include "storage/storage.h"

namespace vbm::library {

struct ImportOptions {
    // Makes the storage object the other file is opened with; CreateStorage when empty.
    std::function<std::shared_ptr<storage::Storage>()> newStorage;
    // Told what was copied since it was last called: items (folders made, files copied) and bytes.
    std::function<void(int64_t items, int64_t bytes)> progress;
    EmptyFileWording emptyFileWording = EmptyFileWording::NotALibrary;
};

// The other library, attached to a storage object from options.newStorage: an empty file is refused
// (empty_file.h), anything else is opened with OpenMode::Read: nothing of it is changed, and a
// writer holding the file (this process's own included) makes the open fail.
std::shared_ptr<storage::Storage> OpenImportSource(const std::string& otherFile, const ImportOptions& options);

void ImportLibrary(storage::Storage& target, const std::string& otherFile, const std::string& targetFolder,
                   const ImportOptions& options = {});

}  // namespace vbm::library
