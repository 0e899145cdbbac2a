#pragma once
// The integrity check of a library file. It reads the on-disk format from raw bytes on its own,
// without the storage engine, and changes nothing. Every walk is bounded (by the number of blocks
// in the table or the bytes of the buffer), so no input can make it crash, hang or read outside
// the buffer; it is meant to be fed anything, fuzzers included.
//
// Its cost is linear in the file: it reads the header, every table block, and the content of every
// folder and attribute file once, block by block as the records need it (never a plain file's
// content, nor a size a chain cannot hold), and looks every name up once in a hash table. Paths in
// its messages are shortened as shown_name.h shows them, and only the lines kept are ever made.
//
// What it holds a healthy library to:
//  * block 0: the 28-byte signature, a version from 0x01000200 to 0x02000000, FirstTableBlock 1;
//  * the allocation table: one table block (1, 258, 515, ...) per group of 256 data blocks, every
//    table block wholly inside the file, every block number a chain or the free list uses inside it;
//  * chains (root folder, root attributes, every folder entry) end at a 0 entry, never loop, never
//    share a block, and have exactly max(1, ceil(size / 1024)) blocks;
//  * every data block of every group is either in exactly one chain or in the free list, which ends
//    and never loops; data blocks may lie beyond the end of the file (allocated but never written);
//  * folder content: records (length word | 0x8000, UTF-16LE name, flags 0/1/2, first block, size)
//    ended by 00 00 and nothing after it; in one folder no two entries of one name (letter case
//    aside) of the same kind, no plain file and folder of one name, no attribute entry without its
//    plain file or folder, no empty name and no "/" or "\" in a name;
//  * attribute files: (name, value) strings with a 32-bit length header (bit 31: UTF-16), ended
//    by an empty name and nothing after it;
//  * folder and attribute content lies inside the file. A plain file's bytes may lie beyond the end
//    of the file: growing a file links blocks without writing them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace vbm::library {

struct LibraryCheckReport {
    enum class Verdict { Clean, Damaged, NotALibrary };

    Verdict verdict = Verdict::Clean;
    // One line each; for NotALibrary the single reason.
    std::vector<std::string> problems;
    // Problems beyond the reporting cap are only counted.
    uint64_t problemCount = 0;
    std::string summary;

    // What the walk saw (valid as far as the file could be read).
    uint32_t version = 0;
    uint64_t fileSize = 0;
    uint32_t wholeBlocks = 0;  // blocks wholly inside the file
    uint32_t tableBlocks = 0;  // groups in the table
    uint32_t dataBlocks = 0;   // 256 per group
    uint32_t usedBlocks = 0;   // reached by a chain
    uint32_t freeBlocks = 0;   // reached by the free list
    uint32_t liveBlocks = 0;   // used blocks a compacted copy keeps (orphaned attribute files dropped)
    uint32_t folders = 0;      // the root included
    uint32_t files = 0;
    uint32_t attributeFiles = 0;  // the root's included

    // Levels below the root of the most deeply nested folder (0: the root holds no folder).
    uint32_t deepestFolder = 0;
    // What a clean library may hold that its user should know (folders nested deeper than the
    // commands that walk a whole tree go); one line each.
    std::vector<std::string> notes;
    // Name comparisons made to find names twice in one folder or one attribute file: linear in the
    // names, whatever their number.
    uint64_t nameComparisons = 0;

    // Bytes the file would have once compacted: worked out from the tree and compaction's layout
    // (compacted_size.h) when the library is clean, exact then; otherwise estimated from the live
    // blocks, and compactedSizeExact is false.
    int64_t compactedSize = 0;
    bool compactedSizeExact = false;
};

// At most this many problem lines are kept; the rest are counted.
constexpr size_t kMaxReportedProblems = 1000;

LibraryCheckReport CheckLibrary(std::span<const uint8_t> bytes);
// Reads the whole stream from position 0; a stream larger than a library can be (2 GiB) is not a
// library. Stream errors propagate.
LibraryCheckReport CheckLibrary(platform::Stream& stream);

}  // namespace vbm::library
