#pragma once
// Export: the library's folders and plain files written out as a directory tree (attributes are not
// exported), for `vbm export`.
//
// Names come from the library and are untrusted. A name that cannot be a safe file name ("", ".",
// "..", or holding "/" or NUL) or a library path component (holding "\") is never used as a path:
// the item is refused with a message naming it, and the export goes on with the rest. So is every
// entry the walk of walk.h reports (two names that differ only in letter case, a chain named twice,
// folders nested too deeply): two entries are never written over one another. Everything below DIR
// is created relative to directory descriptors (mkdirat/openat with O_NOFOLLOW, files with O_EXCL),
// so nothing is written outside DIR, no symbolic link found inside DIR is followed, and no existing
// file is overwritten.

#include <functional>
#include <string>

#include "storage/storage.h"

namespace vbm::library {

// Told when export starts writing a file it made (writing true: the file name in the directory open as
// directoryFd) and when it is done with it (writing false: closed whole, or removed again): a caller
// that is ended meanwhile removes the file rather than leave part of it.
using ExportWriting = std::function<void(int directoryFd, const std::string& name, bool writing)>;

// DIR is created when missing. Returns the number of items that could not be exported, each told to
// fail with its message; raises when DIR itself cannot be made or opened.
int ExportLibrary(storage::Storage& storage, const std::string& dir,
                  const std::function<void(const std::string& message)>& fail, const ExportWriting& writing = {});

}  // namespace vbm::library
