#pragma once
// An existing, empty file holds no library. The engine lays a new, empty library out in a file it
// opens for writing that is empty, so such a file is refused before it is opened: otherwise a file
// the user only meant to read from (an import, a listing) would be changed.

#include <string>

namespace vbm::library {

// How the refusal is worded: vbm and the window have said it differently since they began.
enum class EmptyFileWording {
    NotALibrary,      // "FILE is empty, not a library"
    NothingToImport,  // "FILE is empty: it holds no library to import"
};

// Raises StorageError (NotALibrary) when fileName names an existing regular file of length 0 whose
// write-ahead log holds no library either.
// Missing files, folders and anything else pass: opening them gives the platform's own message.
void RefuseEmptyFile(const std::string& fileName, EmptyFileWording wording = EmptyFileWording::NotALibrary);

}  // namespace vbm::library
