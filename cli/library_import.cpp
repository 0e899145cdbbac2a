/*
 * Copies every folder and plain file of another library into a folder of the target storage that
 * does not exist yet. ImportLibrary refuses an empty OTHER file, opens it exclusively and checks
 * the target folder first, then hands both storages to CopyFolder. CopyFolder recurses through the
 * source tree, checking each name before it is used, creating each folder in the target and
 * copying each file's bytes into a newly created file. Any exception ends the copy where it
 * stands.
 */
#include "cli/library_import.h"

#include <vector>

#include "cli/cli_support.h"
#include "library/display_text.h"
#include "library/empty_file.h"
#include "library/names.h"
#include "platform/text.h"

namespace vbm::cli {

using library::DisplayText;
using library::IsUsableEntryName;
using library::JoinPath;
using platform::Exception;
using platform::Format;
using platform::OpenMode;
using platform::Stream;
using storage::Storage;
using storage::StorageError;
using storage::StorageErrorKind;

namespace {

// Throws with the joined path shown through DisplayText, so a name with control characters is
// reported readably, before that name ever reaches the target storage.
void CheckImportedName(const std::string& parent, const std::string& name) {
    if (!IsUsableEntryName(name))
        throw Exception(Format("Cannot import \"%s\": the name is empty or holds a path separator",
                               DisplayText(JoinPath(parent, name))));
}

// Depth first: each sub-folder is created and filled before the next; a folder's files come after
// all its sub-folders.
void CopyFolder(Storage& source, const std::string& sourcePath, Storage& target, const std::string& targetPath,
                int depth) {
    // depth is 0 for the source root and grows by one per level, so the refusal comes on entering
    // a folder more than kMaxFolderDepth levels below it.
    if (depth > kMaxFolderDepth)
        throw Exception(Format("Cannot import \"%s\": folders are nested too deeply", DisplayText(sourcePath)));
    const std::vector<std::string> folders = source.ListFolders(sourcePath);
    for (const std::string& name : folders) {
        CheckImportedName(sourcePath, name);
        const std::string destination = JoinPath(targetPath, name);
        target.CreateFolder(destination);
        // The source path is passed with a trailing "/", the same form the root "/" has in the
        // first call.
        CopyFolder(source, JoinPath(sourcePath, name) + "/", target, destination, depth + 1);
    }
    const std::vector<std::string> files = source.ListFiles(sourcePath);
    for (const std::string& name : files) {
        CheckImportedName(sourcePath, name);
        std::unique_ptr<Stream> from = source.OpenFile(JoinPath(sourcePath, name), OpenMode::ReadWrite);
        std::unique_ptr<Stream> to = target.OpenFile(JoinPath(targetPath, name), OpenMode::Create);
        // Copies from offset 0 into the file just made with OpenMode::Create.
        to->CopyFrom(*from, 0);
    }
}

}  // namespace

void ImportLibrary(Storage& storage, const std::string& otherFile, const std::string& target) {
    library::RefuseEmptyFile(otherFile);
    OpenedLibrary other(otherFile, OpenMode::ReadWriteExclusive);
    // Checked before anything is copied, so an existing folder leaves the target untouched.
    if (storage.FolderExists(target))
        throw StorageError(StorageErrorKind::Exists, Format("Folder %s already exists in code library", target));
    CopyFolder(*other, "/", storage, target, 0);
    other.Close();
}

}  // namespace vbm::cli
