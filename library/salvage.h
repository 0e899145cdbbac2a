#pragma once
// Salvage: every folder and file that can still be read out of a damaged library, copied into a new,
// healthy one. The damaged file is only read, never written.
//
// It reads the raw bytes on its own (library/raw_format.h), the way the integrity check does, not
// through the engine, so that no damage stops it early; every walk claims the blocks it reads, so
// no block is read for two chains and the work stays linear in the file's size, whatever it holds.
//
//  * A file whose chain, table entries and record are intact comes back byte for byte.
//  * A file whose chain breaks, loops, leaves the table or runs into another chain comes back as far
//    as its chain can be read, with the attribute Salvaged saying so ("truncated at 3072 of 5120
//    bytes"). Where two chains meet, the one whose length fits its size keeps the shared blocks.
//  * A folder whose records cannot be read past some point keeps the entries before it.
//  * Chains no folder names any more (their records were lost) go to "/Lost and Found/": those that
//    parse as folder records as folders ("Folder 57", after their first block) with their content,
//    the others, when they hold data, as files ("File 57", trailing zero bytes cut: their size is
//    lost). Free blocks (reached by the free list) are never taken.
//  * A damaged header does not stop it: the table blocks lie at fixed places, and the root folder is
//    the chain that parses as folder records and that no other folder names (block 2 first).
//  * Only when nothing at all can be read is the result an error (SalvageError, before anything is
//    written).
//
// The new library is written through the engine in compaction's order (docs/FORMAT.md, section 8):
// for each folder its attributes, every sub-folder created, every plain file followed by its
// attributes, then each sub-folder's content, depth first. A library the integrity check finds clean
// therefore salvages to exactly the bytes compacting it gives. Attributes go through
// EntryInfo::SetAttribute, so 8-bit attribute texts come back in the UTF-16 form.
//
// Limits, so that no input makes the work grow faster than the file: folders nested deeper than
// kMaxFolderDepth below the root go to Lost and Found (the tree below them comes along), and the
// attribute pairs set one by one (each set rewrites the attribute file) stop at a budget of a fixed
// multiple of the file's size; the entries that lose attributes this way are marked.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "storage/storage.h"

namespace vbm::library {

// Nothing could be salvaged, or the salvage was refused before it began (the new file exists, or is
// the damaged one); nothing was written.
class SalvageError : public platform::Exception {
public:
    using platform::Exception::Exception;
};

enum class SalvageOutcome {
    Whole,    // came back byte for byte
    Partial,  // came back as far as it could be read (marked with the attribute Salvaged)
    Lost,     // could not be read at all; not in the new library
    Found,    // a chain no folder named, put into Lost and Found
};

struct SalvageItem {
    SalvageOutcome outcome = SalvageOutcome::Whole;
    bool folder = false;
    // In the new library (Whole, Partial, Found) or where it stood in the damaged one (Lost); shown
    // with DisplayText, long paths cut at the front.
    std::string path;
    // What happened, "" for a file that came back whole from an intact chain.
    std::string reason;
};

struct SalvageReport {
    // How the damaged library was read, when not simply as its file stands ("read through its
    // write-ahead log ...").
    std::string source;
    // What was found damaged about the file as a whole: the header, the root folder, a write-ahead
    // log that was not used, attribute entries of nothing.
    std::vector<std::string> notes;
    // Every file, and every folder that did not come back whole, in the order they were written
    // (lost ones where their folder was read).
    std::vector<SalvageItem> items;
    int64_t wholeFiles = 0, partialFiles = 0, lostFiles = 0, foundItems = 0;
    // Where the chains no folder names went: "/Lost and Found", or that name with " (2)" ... when the
    // root holds an entry of that name already.
    std::string lostAndFound = "/Lost and Found";
    int64_t folders = 0;  // folders written, the root included
    int64_t bytes = 0;    // bytes of file content written
    // Attribute files whose attributes came back but not their bytes: 8-bit texts (written in the
    // UTF-16 form), pairs with an empty value or a name that came before (never read), an attribute
    // file of no bytes at all (the engine writes at least the end marker). Nothing of what a reader
    // sees is lost; only the byte-for-byte equality with compaction is.
    int64_t attributeFilesRewritten = 0;
    // What reading cost: every time a block's bytes were read, and the blocks the file has (whole
    // or partial). Reads stay within a small multiple of the blocks, for any input.
    uint64_t blockReads = 0;
    uint64_t fileBlocks = 0;

    // Nothing lost, cut short or found, and nothing else damaged: the new library holds everything.
    bool AllWhole() const;
    // "12 whole, 1 partial, 0 lost; 2 found in /Lost and Found".
    std::string Summary() const;
};

struct SalvageOptions {
    // For the new library and for reading the damaged one through its write-ahead log.
    storage::StorageOptions storage;
    // Makes the storage object for the new library; CreateStorage(storage) when empty.
    std::function<std::shared_ptr<storage::Storage>()> newStorage;
    // After each file or folder written: how many, how many bytes. May be called from any thread the
    // salvage runs on.
    std::function<void(int64_t items, int64_t bytes)> progress;
    // Each item as it is decided, before the report is complete (for printing as it goes).
    std::function<void(const SalvageItem&)> onItem;
    // SalvageLibrary: once the working file (SalvageWorkingPath) is made, before anything is written
    // into it (for removing it, and its "-log", should the process be ended meanwhile).
    std::function<void(const std::string& workingFile)> started;
};

// Salvages the bytes of a damaged library into target, a new, empty library the caller opened (and
// closes). Raises SalvageError when nothing can be read; errors of the target pass on.
SalvageReport SalvageBytes(std::span<const uint8_t> bytes, storage::Storage& target,
                           const SalvageOptions& options = {});

// Salvages the library file `damaged` into the new library file `newFile`. The damaged library is
// read through its write-ahead log when one belongs to it (storage::OpenLibraryView); a log that does
// not belong is left alone and the file is read as it stands (a note says so). newFile must not
// exist (a file of that name, the damaged one included, is refused with SalvageError). The new
// library is built in SalvageWorkingPath(newFile), with the damaged file's permissions, and takes
// the name newFile once it is whole and closed; the working file goes again when the salvage fails.
SalvageReport SalvageLibrary(const std::string& damaged, const std::string& newFile,
                             const SalvageOptions& options = {});

// Where SalvageLibrary builds the new library: newFile + "-salvaging". One that exists (left by a
// salvage cut short) makes the next salvage into newFile refuse until it is removed.
std::string SalvageWorkingPath(const std::string& newFile);

}  // namespace vbm::library
