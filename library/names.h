#pragma once
// Names and paths: the default names the window makes up, the checks of names and paths a user
// types, and what a name read from a library may be used for.
//
// Names read from a library are untrusted: a damaged or foreign file can hold any text in a name,
// including "/", "\", control characters, "." and "..". The engine takes "." and ".." as ordinary
// names, so nothing here reads them as the folder itself or its parent; they are refused where a
// name has to become a path of the host or of another library.

#include <string>

namespace vbm::storage {
class Storage;
}  // namespace vbm::storage

namespace vbm::library {

// ---- Names the window makes up and checks -------------------------------------------------------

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

// ---- Names read from a library ------------------------------------------------------------------

// Whether the name can be one component of a library path: non-empty, without "/" or "\".
bool IsUsableEntryName(const std::string& name);
// Whether the name can be one component of a host path: non-empty, not "." or "..", without "/"
// or NUL.
bool IsSafeHostName(const std::string& name);
// Why a name read from one library cannot become an entry name in another ("" when it can): it is
// empty ("the name is empty"), holds "/" or "\" ("the name holds a path separator"), is "." or ".."
// or holds a control character. The walk words a folder name it cannot descend into the same way.
std::string EntryNameProblem(const std::string& name);

// ---- Paths --------------------------------------------------------------------------------------

// Paths joined for the storage: parent "/" or "/a/b" (with or without a trailing "/").
std::string JoinPath(const std::string& parent, const std::string& name);

// Why a path inside the library typed by a user cannot be used ("" when it can): it is not valid
// UTF-8 or holds control characters, it is not absolute, or it has an empty, "." or ".." component
// (a single trailing "/", naming a folder, is allowed). `what` names the path in the message.
std::string LibraryPathProblem(const std::string& path, const char* what = "path");

}  // namespace vbm::library
