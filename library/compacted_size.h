#pragma once
// The length of the file compaction would make of a library, worked out from the library's tree
// alone, following compaction's layout (docs/FORMAT.md, section 8), without compacting anything.
//
// Compaction fills a new library, whose blocks 2 and 3 hold the root folder and the root's
// attributes, by the path operations, and allocation then always takes the next data block: block
// 4, 5, ..., 257, then 259 after table block 258 (written when the block after it is first taken),
// and so on. Per folder, in this order:
//  1. the folder's attribute file (the root's goes into block 3; a sub-folder's becomes an
//     attribute entry of its parent, one block, and its content);
//  2. each sub-folder: its entry (one block), whose content, the two bytes 00 00, is written at once;
//  3. each plain file: its entry and content, then its attribute entry and content if it has one;
//  4. each sub-folder again, the whole of this from step 1.
// A new entry takes its block before its record is added to the folder; a folder whose records grow
// past the end of its last block takes the next block at that moment. Content is written whole, so
// a chain of s > 0 bytes ends at byte (s - 1) mod 1024 of its last block. The file ends with the
// last byte written, or with the last table block, whichever lies further; tidying at close cuts
// nothing from such an image, since no free block lies inside it.

#include <cstdint>
#include <vector>

namespace vbm::library {

// One plain file or sub-folder of a folder, as compaction copies it.
struct LayoutEntry {
    uint32_t nameUnits = 0;  // UTF-16 code units of the name as the engine writes it
    uint32_t size = 0;       // a file's size; unused for folders (their content is rebuilt)
    bool hasAttributes = false;
    uint32_t attributesSize = 0;
    uint32_t folder = 0;  // for a sub-folder: its index in LibraryLayout::folders
};

struct LayoutFolder {
    std::vector<LayoutEntry> folders;  // in stored order
    std::vector<LayoutEntry> files;    // in stored order
};

struct LibraryLayout {
    std::vector<LayoutFolder> folders;  // [0] is the root; every other folder is named by one entry
    uint32_t rootAttributesSize = 0;
};

// Bytes in the compacted file. The layout must be a tree: every folder but the root named by exactly
// one entry, as in a library the integrity check finds clean.
int64_t CompactedSize(const LibraryLayout& layout);

}  // namespace vbm::library
