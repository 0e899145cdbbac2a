#pragma once
// The library format read from raw bytes, for the tools that read a file on their own instead of
// through the engine: the integrity check and salvage. Nothing here trusts the bytes: every read is
// bounded by the buffer, and a value that cannot be is reported, never followed blindly.
//
// The grid (docs/FORMAT.md, sections 1 and 4): block b is the 1024 bytes at b*1024; block 0 is the
// header; group g is table block 257g+1 and its 256 data blocks 257g+2 .. 257g+257. A group exists
// when its table block lies wholly inside the file, and the entry of data block b (its next block,
// 0 for the last of a chain) is the 32-bit value at 4*((b-1) mod 257 - 1) of its table block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vbm::library::raw {

constexpr uint32_t kBlockSize = 1024;
constexpr uint32_t kGroupSpan = 257;       // one table block and its 256 data blocks
constexpr uint32_t kMaxBlocks = 1u << 21;  // block offsets are signed 32-bit values
constexpr uint32_t kMinimumVersion = 0x01000200;
constexpr uint32_t kCurrentVersion = 0x02000000;
constexpr uint64_t kMaxSize = 0x7FFFFFFF;                          // sizes are signed 32-bit values
constexpr char kSignature[] = "QzStructuredStorage file\r\n\x1a";  // 28 bytes with its final 0x00
static_assert(sizeof(kSignature) == 28);

// Header values, by their offset in block 0.
constexpr size_t kRootAttributesBlock = 996;
constexpr size_t kRootAttributesSize = 1000;
constexpr size_t kFirstTableBlock = 1004;
constexpr size_t kFirstFreeBlock = 1008;
constexpr size_t kRootFolderBlock = 1012;
constexpr size_t kRootFolderSize = 1016;
constexpr size_t kVersion = 1020;

// Blocks a chain of size bytes has: max(1, ceil(size / 1024)).
inline uint64_t BlocksFor(uint64_t size) {
    return size == 0 ? 1 : (size - 1) / kBlockSize + 1;
}

// A name or attribute text stored as n UTF-16LE units or n 8-bit characters, decoded as the engine
// decodes it (8-bit text as UTF-8 when it is valid UTF-8, else as Latin-1).
std::string DecodeText(const uint8_t* p, size_t units, bool wide);

// The blocks of a file as a buffer holds them.
class BlockGrid {
public:
    // Reads count bytes at offset into out and returns how many it got (fewer at the end of the file).
    using Reader = std::function<size_t(uint8_t* out, uint64_t offset, size_t count)>;

    // Over bytes in memory.
    explicit BlockGrid(std::span<const uint8_t> bytes);
    // Over a file of `size` bytes read on demand: the header once, each table block when an entry of
    // its group is first asked for (and kept), data blocks each time they are asked for. Memory follows
    // what is read, never the length the file claims (a sparse file costs its table, not its holes).
    BlockGrid(uint64_t size, Reader read);

    // The file's length (as far as the grid can address).
    uint64_t Size() const { return size_; }
    // Block 0 holds at least the signature.
    bool HasSignature() const;
    // A header value (offset 996 .. 1020); 0 when the file is shorter than a header.
    uint32_t HeaderValue(size_t offset) const;
    // Blocks wholly inside the file (at most kMaxBlocks).
    uint32_t WholeBlocks() const { return wholeBlocks_; }
    // Groups whose table block lies wholly inside the file.
    uint32_t Groups() const { return groups_; }
    // Every block number below this lies in a group of the table.
    uint32_t TableEnd() const { return groups_ == 0 ? 0 : groups_ * kGroupSpan + 1; }
    bool IsTableBlock(uint32_t b) const { return b != 0 && b < TableEnd() && (b - 1) % kGroupSpan == 0; }
    bool IsDataBlock(uint32_t b) const { return b != 0 && b < TableEnd() && (b - 1) % kGroupSpan != 0; }
    // The table entry of a data block (IsDataBlock(b) must hold).
    uint32_t NextBlock(uint32_t b) const;
    // Whether any byte of the block lies inside the file (a block beyond the end reads as zeros).
    bool InFile(uint32_t b) const { return uint64_t(b) * kBlockSize < size_; }
    // The bytes of the block that lie inside the file: 1024, fewer for a partial last block, none
    // beyond the end. Valid until the next call.
    std::span<const uint8_t> BlockBytes(uint32_t b) const;

private:
    void Layout();

    uint64_t size_ = 0;
    Reader read_;
    std::vector<uint8_t> header_;                              // block 0 (as much of it as the file holds)
    mutable std::vector<std::vector<uint8_t>> tableBlocks_;  // by group; empty until read
    mutable std::vector<uint8_t> block_;                       // the last data block asked for
    uint32_t wholeBlocks_ = 0;
    uint32_t groups_ = 0;
};

// One record of a folder's content (docs/FORMAT.md, section 5).
struct FolderRecord {
    std::string name;
    uint32_t flags = 0;  // as stored: 0 plain file, 1 folder, 2 attribute file; anything else is damage
    uint32_t firstBlock = 0;
    uint32_t size = 0;
    size_t offset = 0;  // of its length word in the content
};

enum class RecordsEnd {
    Terminator,    // 00 00 at `at`
    NoTerminator,  // the content ended exactly after a record (at == content size)
    CutShort,      // the record at `at` does not fit in what is left of the content
};

struct RecordsParse {
    RecordsEnd end = RecordsEnd::Terminator;
    size_t at = 0;
};

// Appends the records of a folder's content to out, up to the terminator or the first record that
// cannot be read whole.
RecordsParse ParseFolderRecords(std::span<const uint8_t> content, std::vector<FolderRecord>& out);

enum class AttributesEnd {
    EndMarker,    // the empty name (4 bytes in either form) at `at`
    NoEndMarker,  // the content ended after a whole pair, or is empty (at == content size)
    CutShort,     // the string at `at` (a name, or the value when cutValue) does not fit
};

struct AttributesParse {
    AttributesEnd end = AttributesEnd::EndMarker;
    size_t at = 0;
    bool cutValue = false;
    std::vector<std::pair<std::string, std::string>> pairs;  // in stored order
};

// Reads an attribute file's (name, value) pairs (docs/FORMAT.md, section 6).
AttributesParse ParseAttributes(std::span<const uint8_t> content);

}  // namespace vbm::library::raw
