#include "library/empty_file.h"

#include <sys/stat.h>

#include "platform/text.h"
#include "storage/storage.h"

namespace vbm::library {

using platform::Format;
using storage::StorageError;
using storage::StorageErrorKind;

void RefuseEmptyFile(const std::string& fileName, EmptyFileWording wording) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
    // A new library reaches its file at its first checkpoint; a crash before it leaves the file empty
    // and the library in its write-ahead log, which an open brings back.
    if (storage::OpenLibraryView(fileName)->Bytes().Size() != 0) return;
    throw StorageError(StorageErrorKind::NotALibrary,
                       wording == EmptyFileWording::NotALibrary
                           ? Format("%s is empty, not a library", fileName)
                           : Format("%s is empty: it holds no library to import", fileName));
}

}  // namespace vbm::library
