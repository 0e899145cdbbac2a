#pragma once
// Temporary files in the system's temporary directory ($TMPDIR, else /tmp).
// Names are DIR/PREFIX + a five-digit counter from 00000 + ".tmp". The file is created exclusively
// (O_CREAT|O_EXCL, owner-only permissions, no link followed): a name that exists, be it a file or a
// link another user planted, is skipped for the next counter, never opened.

#include <memory>
#include <string>

#include "platform/file_stream.h"

namespace vbm::platform {

std::string TempDirectory();

struct TempFile {
    std::string fileName;
    std::unique_ptr<FileStream> stream;  // open for reading and writing, exclusively locked
};

// Raises FileCreateError when no name can be created.
TempFile CreateTempFile(const std::string& prefix);

}  // namespace vbm::platform
