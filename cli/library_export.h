#pragma once
// `vbm LIBRARY export DIR`: the library's folders and plain files written out as a directory tree
// (attributes are not exported).
//
// Names come from the library and are untrusted. A name that cannot be a safe file name ("", ".",
// "..", or holding "/" or NUL) is never used as a path: the item is refused with a message naming
// it, and the export goes on with the rest. Everything below DIR is created relative to directory
// descriptors (mkdirat/openat with O_NOFOLLOW, files with O_EXCL), so nothing is written outside
// DIR, no symbolic link found inside DIR is followed, and no existing file is overwritten.

#include <string>

#include "cli/vbm_cli.h"
#include "storage/storage.h"

namespace vbm::cli {

// DIR is created when missing. Returns the number of items that could not be exported (each
// reported on io.err); raises when DIR itself cannot be made or opened.
int ExportLibrary(storage::Storage& storage, const std::string& dir, const CliStreams& io);

}  // namespace vbm::cli
